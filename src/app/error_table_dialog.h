#pragma once
// CDlgDisplay_ErrorTable: the logger's error table read on a reading thread, shown with the
// descriptions of the codes, exported as CSV and deleted.
#include <QWidget>
#include <vector>

#include "app/logbook_dialog.h"
#include "common/window_logic.h"
#include "displays/error_table.h"

class QAction;
class QLabel;
class QPushButton;
class QTreeWidget;

namespace tav {
class Profile;
}

namespace tavview {

class CDlgDisplay_ErrorTable final : public QWidget {
    Q_OBJECT
public:
    CDlgDisplay_ErrorTable(tav::ConnectionManager& manager, tav::Profile& profile, tav::Ui& ui,
                           QWidget* parent = nullptr);
    void setConnection(tav::ConnectionRecord* record) { m_record = record; }

    void ReadErrorTable();
    void ExportErrorTable();
    void DeleteErrorTable();

    QTreeWidget* list() const { return m_list; }
    // The tool-bar toggle: the cursor follows the last row ("ErrorTable"/"Cursorposition").
    QAction* cursorToggle() const { return m_follow; }
    bool reading() const { return m_thread.running(); }
    void setRecords(std::vector<tav::ErrorRecord> records);

private:
    void fillList();  // 0x8029
    void followCursor();
    tav::ConnectionManager& m_manager;
    tav::Ui& m_ui;
    tav::ConnectionRecord* m_record = nullptr;
    QTreeWidget* m_list = nullptr;
    QLabel* m_note = nullptr;
    QPushButton* m_export = nullptr;
    QAction* m_follow = nullptr;
    tav::window::CursorToggle m_cursor;
    std::vector<tav::ErrorRecord> m_records;
    std::vector<tav::ErrorRow> m_rows;
    CReadingThread m_thread;
};

}  // namespace tavview
