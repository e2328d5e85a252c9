#pragma once
// Raw bytes of a structure that no description table describes: offset and 16 bytes a line.
#include <QPlainTextEdit>
#include <string>
#include <vector>

namespace tavview {

class CHexView final : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit CHexView(QWidget* parent = nullptr);
    void setLines(const std::vector<std::string>& lines);
};

}  // namespace tavview
