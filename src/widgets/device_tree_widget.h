#pragma once
// The device tree (CTAVlinViewTreeAuto): draws the rows decided in tavcore.
#include <QTreeWidget>

#include "devices/device_tree.h"

namespace tavview {

class CTAVlinViewTreeAuto final : public QTreeWidget {
    Q_OBJECT
public:
    explicit CTAVlinViewTreeAuto(QWidget* parent = nullptr);
    // Replaces every row; the root ends up selected and expanded.
    void setRows(const tav::TreeRow& root);
    // Row data (device index << 16 | structure index) of the selected row, 0xFFFFFFFF without.
    uint32_t selectedData() const;
};

}  // namespace tavview
