/*
 * Read-only, non-wrapping text view in the system's fixed font. setLines joins the given UTF-8
 * lines, each followed by a newline, and replaces the whole text.
 */
#include "widgets/hex_view.h"

#include <QFontDatabase>

namespace tavview {

CHexView::CHexView(QWidget* parent) : QPlainTextEdit(parent) {
    setObjectName(QStringLiteral("hexView"));
    setReadOnly(true);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
}

void CHexView::setLines(const std::vector<std::string>& lines) {
    QString text;
    for (const auto& l : lines) {
        text += QString::fromUtf8(l.data(), static_cast<int>(l.size()));
        text += QLatin1Char('\n');
    }
    setPlainText(text);
}

}  // namespace tavview
