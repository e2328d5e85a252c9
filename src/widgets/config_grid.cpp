/*
 * Qt table that shows a ConfigGrid whose column 0 is a grey label column and whose later columns
 * map to the model's columns shifted by one. setGrid fills the items while m_updating is set, so
 * the itemChanged handler forwards only edits made by the user, as cellEdited with the column
 * minus one. Double-clicking an editable cell emits cellEntered so the owner can react to the
 * opened editor.
 */
#include "widgets/config_grid.h"

#include <QHeaderView>

namespace tavview {

namespace {
QString qs(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<int>(s.size()));
}
}  // namespace

CConfigGrid::CConfigGrid(QWidget* parent) : QTableWidget(parent) {
    setObjectName(QStringLiteral("configGrid"));
    verticalHeader()->setVisible(false);
    horizontalHeader()->setStretchLastSection(true);
    setAlternatingRowColors(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked |
                    QAbstractItemView::EditKeyPressed | QAbstractItemView::AnyKeyPressed);
    connect(this, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        // Changes made by setGrid are ignored through m_updating. Grid column c is reported as
        // column c-1, so column 0 itself is never reported.
        if (m_updating || item->column() == 0) return;
        emit cellEdited(item->row(), item->column() - 1, item->text());
    });
    connect(this, &QTableWidget::itemDoubleClicked, this, [this](QTableWidgetItem* item) {
        if (item->column() > 0 && (item->flags() & Qt::ItemIsEditable))
            emit cellEntered(item->row(), item->column() - 1);
    });
}

void CConfigGrid::setGrid(const tav::config::ConfigGrid& grid) {
    m_updating = true;
    const int columns = static_cast<int>(grid.headings.size());
    const int rows = static_cast<int>(grid.rows.size());
    // Only a change of size clears and recreates the items. Otherwise the existing items are
    // reused, so the current cell survives a refresh.
    if (columnCount() != columns || rowCount() != rows) {
        clear();
        setColumnCount(columns);
        setRowCount(rows);
    }
    QStringList headings;
    for (const auto& h : grid.headings) headings << qs(h);
    setHorizontalHeaderLabels(headings);
    const QPalette pal = palette();
    for (int r = 0; r < rows; ++r) {
        const auto& cells = grid.rows[size_t(r)];
        // A row with fewer cells than headings leaves its remaining items untouched, or empty
        // after a resize.
        for (int c = 0; c < columns && c < static_cast<int>(cells.size()); ++c) {
            const auto& cell = cells[size_t(c)];
            auto* item = this->item(r, c);
            if (!item) {
                item = new QTableWidgetItem;
                setItem(r, c, item);
            }
            item->setText(qs(cell.text));
            Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
            if (cell.editable) flags |= Qt::ItemIsEditable;
            item->setFlags(flags);
            // Column 0 is always drawn grey, even when its cell is marked editable.
            if (c == 0 || !cell.editable)
                item->setForeground(pal.brush(QPalette::Disabled, QPalette::Text));
            else
                item->setForeground(pal.brush(QPalette::Active, QPalette::Text));
            QFont f = font();
            f.setBold(cell.modified);
            item->setFont(f);
        }
    }
    if (columns > 0) resizeColumnToContents(0);
    m_updating = false;
}

}  // namespace tavview
