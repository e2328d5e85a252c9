#pragma once
// The grid of a table structure: column 0 the row number, then one column per column group.
// Cells that may not be edited are drawn grey and open no editor; an edited cell is reported
// with its record and column, and the owner shows what the codecs stored.
#include <QTableWidget>

#include "config/config_model.h"

namespace tavview {

class CConfigGrid final : public QTableWidget {
    Q_OBJECT
public:
    explicit CConfigGrid(QWidget* parent = nullptr);
    // Same geometry: the texts are updated in place (the current cell stays).
    void setGrid(const tav::config::ConfigGrid& grid);

signals:
    // `record` from 0, `column` from 0 = the first column group.
    void cellEdited(int record, int column, const QString& text);
    // An editor opened on a cell (the owner traces the read).
    void cellEntered(int record, int column);

private:
    bool m_updating = false;
};

}  // namespace tavview
