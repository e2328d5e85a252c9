/*
 * Shows configuration rows in a two-column tree and turns user input into signals. setRows fills
 * top-level items with fillItem and child choice items with fillChoice, storing the row index,
 * editor kind and choice index in item data roles. When sameShape holds it updates the items in
 * place; otherwise it rebuilds them. m_updating is set during every fill so the itemChanged and
 * currentItemChanged handlers report only user actions. COptionDelegate reads those roles to pick
 * an editor for column 1 and passes changed text to commitRow, which emits rowEdited.
 */
#include "widgets/option_tree.h"

#include <QComboBox>
#include <QCompleter>
#include <QDateEdit>
#include <QHeaderView>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QTimeEdit>

namespace tavview {

namespace cfg = tav::config;

namespace {

QString qs(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<int>(s.size()));
}

// Editor kinds that open an editor in the value column. Any other kind, including check and radio
// lists whose children carry the choices, gets no editable value.
bool editorEdits(cfg::Editor e) {
    switch (e) {
        case cfg::Editor::Text:
        case cfg::Editor::Number:
        case cfg::Editor::NumberByName:
        case cfg::Editor::Float:
        case cfg::Editor::Combo:
        case cfg::Editor::Date:
        case cfg::Editor::Time:
        case cfg::Editor::IpAddress:
            return true;
        default:
            return false;
    }
}

}  // namespace

COptionTree::COptionTree(QWidget* parent) : QTreeWidget(parent) {
    setObjectName(QStringLiteral("optionTree"));
    setColumnCount(2);
    setHeaderLabels({QStringLiteral("Parameter"), QStringLiteral("Wert")});
    header()->setSectionResizeMode(0, QHeaderView::Interactive);
    header()->setStretchLastSection(true);
    setColumnWidth(0, 260);
    setRootIsDecorated(true);
    setAlternatingRowColors(true);
    setUniformRowHeights(true);
    setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked |
                    QAbstractItemView::EditKeyPressed);
    // The delegate keeps this tree to read its roles and to call commitRow.
    setItemDelegate(new COptionDelegate(this));

    connect(this, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int column) {
        // Only check-state changes on child rows count: column 0 holds the check box, and
        // top-level rows have no parent. A radio choice is reported only when ticked, so unticking
        // one emits nothing.
        if (m_updating || column != 0 || !item->parent()) return;
        const int choice = item->data(0, ChoiceRole).toInt();
        const int row = item->data(0, RowRole).toInt();
        const auto editor = static_cast<cfg::Editor>(item->data(0, EditorRole).toInt());
        const bool ticked = item->checkState(0) == Qt::Checked;
        if (editor == cfg::Editor::CheckList)
            emit choiceToggled(row, choice, ticked);
        else if (editor == cfg::Editor::RadioList && ticked)
            emit choiceSelected(row, choice);
    });
    // Moving the selection onto a radio choice selects it, as the old tree did.
    connect(this, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
        if (m_updating || !item || !item->parent()) return;
        // Only checkable radio children are selected by navigation; choices of a read-only parent
        // lack ItemIsUserCheckable and are skipped.
        if (static_cast<cfg::Editor>(item->data(0, EditorRole).toInt()) != cfg::Editor::RadioList ||
            !(item->flags() & Qt::ItemIsUserCheckable))
            return;
        emit choiceSelected(item->data(0, RowRole).toInt(), item->data(0, ChoiceRole).toInt());
    });
}

void COptionTree::fillItem(QTreeWidgetItem* item, const cfg::ConfigRow& row, int index) {
    item->setText(0, qs(row.name));
    item->setText(1, row.hasValue ? qs(row.value) : QString());
    item->setData(0, RowRole, index);
    item->setData(0, EditorRole, static_cast<int>(row.editor));
    // -1 marks a top-level row; child rows store their choice index under this role.
    item->setData(0, ChoiceRole, -1);
    // Editable needs a value, a writable row and a value editor kind. Without the flag, the view
    // never asks the delegate for an editor.
    const bool editable = row.hasValue && row.writable && editorEdits(row.editor);
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (editable) flags |= Qt::ItemIsEditable;
    item->setFlags(flags);
    // Combo choices are converted from Latin-1 to UTF-8, and their attribute order becomes the
    // combo's item order.
    if (row.editor == cfg::Editor::Combo && row.parameter) {
        QStringList choices;
        for (const auto& a : row.parameter->attributes)
            choices << qs(cfg::Latin1ToUtf8(a.optionText()));
        item->setData(0, ChoicesRole, choices);
    }
    // A parameter with no matching named value list gets an empty names list, so its line editor
    // opens without a completer.
    if (row.editor == cfg::Editor::NumberByName && row.parameter) {
        QStringList names;
        if (const auto* list = cfg::FindNamedValueList(m_lists, row.parameter->name()))
            for (const auto& v : list->values) names << qs(v.name);
        item->setData(0, NamesRole, names);
    }
    const QPalette pal = palette();
    QBrush text = pal.brush(QPalette::Active, QPalette::Text);
    if (row.style == cfg::RowStyle::ReadOnly) text = pal.brush(QPalette::Disabled, QPalette::Text);
    // Frame rows get dark text on a midlight background in both columns.
    if (row.style == cfg::RowStyle::Frame) {
        text = pal.brush(QPalette::Active, QPalette::Dark);
        item->setBackground(0, pal.brush(QPalette::Active, QPalette::Midlight));
        item->setBackground(1, pal.brush(QPalette::Active, QPalette::Midlight));
    }
    item->setForeground(0, text);
    item->setForeground(1, text);
    // A value that differs from the device's is set in bold until it is written.
    QFont f = font();
    f.setBold(row.modified);
    item->setFont(1, f);
    item->setToolTip(1, row.modified ? QStringLiteral("Geändert, noch nicht im Gerät") : QString());
}

void COptionTree::fillChoice(QTreeWidgetItem* item, const cfg::ConfigRow& parent,
                             const cfg::ConfigRow& choice, int row, int index) {
    item->setText(0, qs(choice.name));
    item->setData(0, RowRole, row);
    item->setData(0, EditorRole, static_cast<int>(parent.editor));
    item->setData(0, ChoiceRole, index);
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // Only choices of a writable row get a user-toggled check box. The check state is set either
    // way, so read-only choices still show their value.
    if (parent.writable) flags |= Qt::ItemIsUserCheckable;
    item->setFlags(flags);
    item->setCheckState(0, choice.checked ? Qt::Checked : Qt::Unchecked);
    if (!parent.writable)
        item->setForeground(0, palette().brush(QPalette::Disabled, QPalette::Text));
}

bool COptionTree::sameShape(const std::vector<cfg::ConfigRow>& rows) const {
    // Same shape means the same row count, the same child count per row and the same editor kind.
    // Texts, flags and styles may differ because fillItem and fillChoice rewrite them all.
    if (static_cast<int>(rows.size()) != topLevelItemCount()) return false;
    for (int i = 0; i < topLevelItemCount(); ++i) {
        const auto* item = topLevelItem(i);
        if (item->childCount() != static_cast<int>(rows[size_t(i)].children.size()) ||
            item->data(0, EditorRole).toInt() != static_cast<int>(rows[size_t(i)].editor))
            return false;
    }
    return true;
}

void COptionTree::setRows(const std::vector<cfg::ConfigRow>& rows) {
    m_updating = true;
    // Updating in place keeps the items alive, so an open editor and the current item stay.
    // m_updating is cleared on both paths.
    if (sameShape(rows)) {
        for (int i = 0; i < topLevelItemCount(); ++i) {
            auto* item = topLevelItem(i);
            fillItem(item, rows[size_t(i)], i);
            for (int c = 0; c < item->childCount(); ++c)
                fillChoice(item->child(c), rows[size_t(i)], rows[size_t(i)].children[size_t(c)], i,
                           c);
        }
        m_updating = false;
        return;
    }
    // clear deletes every item, so any open editor and the current item are lost on a rebuild.
    clear();
    for (size_t i = 0; i < rows.size(); ++i) {
        auto* item = new QTreeWidgetItem(this);
        fillItem(item, rows[i], static_cast<int>(i));
        for (size_t c = 0; c < rows[i].children.size(); ++c)
            fillChoice(new QTreeWidgetItem(item), rows[i], rows[i].children[c], static_cast<int>(i),
                       static_cast<int>(c));
        item->setExpanded(true);
    }
    m_updating = false;
}

namespace {
// The text a date or time editor showed when it was opened.
constexpr const char* kOpenedWith = "tavOpenedWith";
}  // namespace

QWidget* COptionDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                       const QModelIndex& index) const {
    // Only the value column gets an editor; column 0 never opens one.
    if (index.column() != 1) return nullptr;
    // The roles live on column 0, so they are read through the sibling index.
    const QModelIndex first = index.siblingAtColumn(0);
    const auto editor = static_cast<cfg::Editor>(first.data(COptionTree::EditorRole).toInt());
    switch (editor) {
        case cfg::Editor::Combo: {
            auto* box = new QComboBox(parent);
            box->addItems(first.data(COptionTree::ChoicesRole).toStringList());
            return box;
        }
        case cfg::Editor::Date: {
            auto* date = new QDateEdit(parent);
            date->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
            date->setCalendarPopup(true);
            return date;
        }
        case cfg::Editor::Time: {
            auto* time = new QTimeEdit(parent);
            time->setDisplayFormat(QStringLiteral("HH:mm:ss"));
            return time;
        }
        case cfg::Editor::IpAddress: {
            auto* line = new QLineEdit(parent);
            // The pattern checks only the form: four dot-separated groups of one to three digits,
            // e.g. 10.0.0.1.
            static const QRegularExpression ip(
                QStringLiteral("^(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})$"));
            line->setValidator(new QRegularExpressionValidator(ip, line));
            return line;
        }
        case cfg::Editor::Text:
        case cfg::Editor::Number:
        case cfg::Editor::NumberByName:
        case cfg::Editor::Float: {
            auto* line = new QLineEdit(parent);
            // Only NumberByName rows get a names list from fillItem, so only they get a
            // case-insensitive completer.
            const QStringList names = first.data(COptionTree::NamesRole).toStringList();
            if (!names.isEmpty()) {
                auto* completer = new QCompleter(names, line);
                completer->setCaseSensitivity(Qt::CaseInsensitive);
                line->setCompleter(completer);
            }
            return line;
        }
        default:
            return QStyledItemDelegate::createEditor(parent, option, index);
    }
}

void COptionDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    const QString text = index.data(Qt::DisplayRole).toString();
    if (auto* box = qobject_cast<QComboBox*>(editor)) {
        // findText returns -1 when the shown text is not one of the choices. That leaves the combo
        // without a selection, and setModelData then commits nothing.
        box->setCurrentIndex(box->findText(text));
    } else if (auto* date = qobject_cast<QDateEdit*>(editor)) {
        date->setDate(QDate::fromString(text, QStringLiteral("dd.MM.yyyy")));
        // Stored bytes that are no valid date open the editor at some other date; only what
        // the user changes there may be committed.
        editor->setProperty(kOpenedWith, date->date().toString(QStringLiteral("dd.MM.yyyy")));
    } else if (auto* time = qobject_cast<QTimeEdit*>(editor)) {
        time->setTime(QTime::fromString(text, QStringLiteral("HH:mm:ss")));
        editor->setProperty(kOpenedWith, time->time().toString(QStringLiteral("HH:mm:ss")));
    } else if (auto* line = qobject_cast<QLineEdit*>(editor)) {
        line->setText(text);
    } else {
        QStyledItemDelegate::setEditorData(editor, index);
    }
}

void COptionDelegate::setModelData(QWidget* editor, QAbstractItemModel*,
                                   const QModelIndex& index) const {
    // The tree's owner stores the text through the codecs and shows what was stored.
    QString text;
    if (auto* box = qobject_cast<QComboBox*>(editor)) {
        if (box->currentIndex() < 0) return;  // "[Not defined]" stays until a choice is made
        text = box->currentText();
    } else if (auto* date = qobject_cast<QDateEdit*>(editor)) {
        text = date->date().toString(QStringLiteral("dd.MM.yyyy"));
    } else if (auto* time = qobject_cast<QTimeEdit*>(editor)) {
        text = time->time().toString(QStringLiteral("HH:mm:ss"));
    } else if (auto* line = qobject_cast<QLineEdit*>(editor)) {
        text = line->text();
    } else {
        return;
    }
    // Unchanged text is not committed; e.g. a time cell showing 12:00:00 that is left at 12:00:00
    // emits nothing.
    if (text == index.data(Qt::DisplayRole).toString()) return;
    // For date and time editors whose shown text could not be parsed, the editor opens at some
    // other value. Comparing against that opened value drops a close without changes.
    if (const QVariant opened = editor->property(kOpenedWith);
        opened.isValid() && opened.toString() == text)
        return;  // the editor was opened and closed without a change
    // The row index comes from column 0's RowRole, which is the index that setRows gave to
    // fillItem.
    m_tree->commitRow(index.siblingAtColumn(0).data(COptionTree::RowRole).toInt(), text);
}

}  // namespace tavview
