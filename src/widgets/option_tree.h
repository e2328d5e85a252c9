#pragma once
// The option tree of the configuration view: one row per parameter with a typed editor in the
// value column (text, number, choice list, date, time, IP address), check and radio choices
// as child rows, and group rows that frame the rows between them. The widget only shows rows
// decided in tavcore and reports what the user entered; it never touches data bytes itself.
#include <QStyledItemDelegate>
#include <QTreeWidget>
#include <vector>

#include "config/config_model.h"

namespace tavview {

class COptionTree final : public QTreeWidget {
    Q_OBJECT
public:
    // Item data roles of the rows.
    enum Role {
        RowRole = Qt::UserRole,  // index of the row in the list given to setRows
        EditorRole,              // tav::config::Editor as int
        ChoiceRole,              // index of the choice for child rows, -1 for a row
        ChoicesRole,             // QStringList: the choices of a combo row
        NamesRole,               // QStringList: the names a number row accepts
    };

    explicit COptionTree(QWidget* parent = nullptr);

    // Shows `rows`; when the rows have the same shape as the shown ones they are updated in
    // place, so an open editor and the selection survive a store.
    void setRows(const std::vector<tav::config::ConfigRow>& rows);
    // The named value lists whose names a number row (COptionComboID) offers while typing.
    void setNamedValueLists(tav::config::NamedValueLists lists) { m_lists = std::move(lists); }
    int rowCount() const { return topLevelItemCount(); }
    QTreeWidgetItem* rowItem(int row) const { return topLevelItem(row); }
    // What an editor of the row reports when its edit ends (also used by tests).
    void commitRow(int row, const QString& text) { emit rowEdited(row, text); }

signals:
    void rowEdited(int row, const QString& text);
    void choiceToggled(int row, int choice, bool ticked);  // check-box choices
    void choiceSelected(int row, int choice);              // radio choices

private:
    void fillItem(QTreeWidgetItem* item, const tav::config::ConfigRow& row, int index);
    void fillChoice(QTreeWidgetItem* item, const tav::config::ConfigRow& parent,
                    const tav::config::ConfigRow& choice, int row, int index);
    bool sameShape(const std::vector<tav::config::ConfigRow>& rows) const;
    bool m_updating = false;
    tav::config::NamedValueLists m_lists;
};

// Creates the editor that a row's value asks for and reports the entered text to the tree.
class COptionDelegate final : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit COptionDelegate(COptionTree* tree) : QStyledItemDelegate(tree), m_tree(tree) {}
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model,
                      const QModelIndex& index) const override;

private:
    COptionTree* m_tree;
};

}  // namespace tavview
