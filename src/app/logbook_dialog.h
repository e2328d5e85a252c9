#pragma once
// CDlgDisplay_ErrorLogbook: the logger's logbook read on a reading thread, sorted by time,
// exported as CSV and cleared; and the "Temperatur" dialog that plots the logbook's
// temperature entries over time.
#include <QDialog>
#include <QStringList>
#include <QWidget>
#include <atomic>
#include <functional>
#include <initializer_list>
#include <thread>
#include <vector>

#include "common/progress.h"
#include "displays/logbook.h"

class QPushButton;
class QTreeWidget;
class QChartView;
class QLabel;

namespace tav {
class ConnectionManager;
struct ConnectionRecord;
class Ui;
}  // namespace tav

namespace tavview {

// One reading thread of a dialog at a time: a new one starts once the previous has ended;
// `done` runs on the window's thread afterwards (dropped when the window is gone).
class CReadingThread {
public:
    // A reading still under way is asked to stop and waited for.
    ~CReadingThread() {
        m_cancel.request();
        join();
    }
    bool running() const { return m_running.load(); }
    void start(QObject* owner, std::function<void()> work, std::function<void()> done);
    void join();
    tav::CancelFlag& cancel() { return m_cancel; }

private:
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    tav::CancelFlag m_cancel;
};

// The export of a display list: the save dialog ("Save CSV-File under ...", `defaultName`),
// `write` into the chosen file, then `success` (or why it failed).
void ExportWithDialog(QWidget* parent, tav::Ui& ui, const QString& defaultName,
                      const std::function<bool(const std::string& file, std::string* error)>& write,
                      const std::string& success);
// A display list with its column captions and widths.
QTreeWidget* MakeDisplayList(QWidget* parent, const QStringList& captions,
                             std::initializer_list<int> widths);
// The record when the device is reached over USB; otherwise "No USB" and null.
tav::ConnectionRecord* UsbRecordOrSay(tav::ConnectionRecord* record, tav::Ui& ui);
// The question before a device table is cleared ("Fehlerspeicher löschen?").
bool AskClearDeviceTable(tav::Ui& ui);
// A device that can be reached to clear its table: over USB, or on an open serial port.
bool ReachableForClearing(const tav::ConnectionRecord* record);

class CDlgDisplay_ErrorLogbook final : public QWidget {
    Q_OBJECT
public:
    CDlgDisplay_ErrorLogbook(tav::ConnectionManager& manager, tav::Ui& ui,
                             QWidget* parent = nullptr);
    void setConnection(tav::ConnectionRecord* record) { m_record = record; }

    void ReadLogbook();
    void ToggleSortOrder();
    void ExportLogbook();
    void ClearLogbook();

    QTreeWidget* list() const { return m_list; }
    const std::vector<tav::LogEntry>& entries() const { return m_entries; }
    bool reading() const { return m_thread.running(); }
    // The entries as a reading would leave them (used by screenshots and tests).
    void setEntries(std::vector<tav::LogEntry> entries);

signals:
    void entriesChanged();

private:
    void showEntries();  // 0x8028
    tav::ConnectionManager& m_manager;
    tav::Ui& m_ui;
    tav::ConnectionRecord* m_record = nullptr;
    QTreeWidget* m_list = nullptr;
    QPushButton* m_clear = nullptr;
    std::vector<tav::LogEntry> m_entries;
    int m_sortOrder = 0;  // 0 oldest first, 1 newest first
    CReadingThread m_thread;
};

// "Temperatur": the battery, regulator and inside temperatures of the logbook over time.
class CDlgDisplay_Temperatur final : public QDialog {
    Q_OBJECT
public:
    CDlgDisplay_Temperatur(tav::ConnectionManager& manager, tav::Ui& ui, QWidget* parent = nullptr);
    CDlgDisplay_ErrorLogbook* logbook() const { return m_logbook; }
    int pointCount() const { return m_points; }

private:
    void plot();
    CDlgDisplay_ErrorLogbook* m_logbook = nullptr;
    QChartView* m_chart = nullptr;
    QLabel* m_note = nullptr;
    int m_points = 0;
};

}  // namespace tavview
