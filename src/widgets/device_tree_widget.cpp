/*
 * Rebuilds a tree widget from a TreeRow hierarchy and stores each row's data value under
 * Qt::UserRole, so selectedData can return it for the current item.
 */
#include "widgets/device_tree_widget.h"

namespace tavview {

namespace {

void addChildren(QTreeWidgetItem* parent, const tav::TreeRow& row) {
    // Recurses depth-first, so children keep the order of row.children at every level.
    for (const auto& child : row.children) {
        auto* item = new QTreeWidgetItem(parent, {QString::fromStdString(child.text)});
        item->setData(0, Qt::UserRole, child.data);
        addChildren(item, child);
    }
}

}  // namespace

CTAVlinViewTreeAuto::CTAVlinViewTreeAuto(QWidget* parent) : QTreeWidget(parent) {
    setHeaderHidden(true);
    setObjectName(QStringLiteral("deviceTree"));
}

void CTAVlinViewTreeAuto::setRows(const tav::TreeRow& root) {
    // Painting is off during the rebuild so that clearing and re-adding items does not redraw once
    // per item.
    setUpdatesEnabled(false);
    clear();
    auto* top = new QTreeWidgetItem(this, {QString::fromStdString(root.text)});
    top->setData(0, Qt::UserRole, root.data);
    addChildren(top, root);
    top->setExpanded(true);
    setCurrentItem(top);
    setUpdatesEnabled(true);
}

uint32_t CTAVlinViewTreeAuto::selectedData() const {
    const auto* item = currentItem();
    return item ? item->data(0, Qt::UserRole).toUInt() : 0xFFFFFFFFu;
}

}  // namespace tavview
