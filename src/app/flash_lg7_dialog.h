#pragma once
// Command-line flashing of one controller ("FlashLG7", "FlashCGW"): CDlgFlashLG7 opens a
// link of its own on the chosen port, scans the bus on a thread of its own and lists the
// controllers that answer; on OK the chosen controller is flashed behind the progress window
// (through the command set, or for "FlashCGW" through the C16x bootstrap loader), the result
// is shown and the program ends.
#include <QDialog>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/ui.h"
#include "config/konfig_tool.h"
#include "firmware/flash_scan.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace tavview {

class CMainFrame;
struct FrameHooks;

class CDlgFlashLG7 final : public QDialog {
    Q_OBJECT
public:
    // `cgw`: the "FlashCGW" word (the default controller is offered, the file goes to the
    // C16x bootstrap loader). `clock` null: the program's clock.
    CDlgFlashLG7(const std::vector<tav::KonfigPort>& ports, tav::Ui& ui, bool cgw,
                 tav::CKonfigTool::UsbFactory usb = {}, tav::Clock* clock = nullptr,
                 QWidget* parent = nullptr);
    ~CDlgFlashLG7() override;  // stops the scan and waits for its thread

    // Connects to the chosen port and scans on the scan thread; the button stops it.
    void startScan();
    void stopScan();
    bool scanning() const { return m_scanning.load(); }
    // Waits (without events) for the scan thread to end.
    void waitScan();

    QListWidget* list() const { return m_list; }
    QPushButton* scanButton() const { return m_scan; }
    QCheckBox* showAllBox() const { return m_showAll; }
    QCheckBox* defaultBox() const { return m_default; }
    void setFile(const QString& file);
    void selectPort(int index);
    bool okEnabled() const;
    // The entries found (all of them, whatever the list shows).
    std::vector<tav::FlashScanEntry> entries() const;
    // The chosen entry; false when none is selected.
    bool chosen(tav::FlashScanEntry& entry) const;
    std::string fileName() const;
    tav::KonfigPort port() const;
    // The link of the scan (connected when the scan could open it); the flash uses it.
    tav::CKonfigTool& tool() { return *m_tool; }

private:
    void browse();
    void updateOk();
    void showEntries();
    void scanEnded(const QString& error);

    std::vector<tav::KonfigPort> m_ports;
    tav::Ui& m_ui;
    bool m_cgw;
    std::unique_ptr<tav::CKonfigTool> m_tool;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_scanning{false};
    mutable std::mutex m_mutex;
    std::vector<tav::FlashScanEntry> m_entries;

    QComboBox* m_port = nullptr;
    QPushButton* m_scan = nullptr;
    QListWidget* m_list = nullptr;
    QCheckBox* m_showAll = nullptr;
    QCheckBox* m_default = nullptr;
    QLineEdit* m_file = nullptr;
    QPushButton* m_ok = nullptr;
};

// Flashes the chosen controller through the command set on the calling thread (a worker),
// with the progress window; returns 1 on success. Shows "Update successfull"/"Update error".
int RunFlashLg7(CDlgFlashLG7& dialog, const tav::FlashScanEntry& entry, const std::string& file,
                tav::Ui& ui, QWidget* parent);

// "FlashCGW": asks for the update switches, flashes `file` into the XC164 behind the dialog's
// serial port through its bootstrap loader (the loader's texts go to standard output and the
// trace) and shows the result; returns 1 on success.
int RunFlashCgw(CDlgFlashLG7& dialog, const std::string& file, tav::Ui& ui, tav::Clock& clock);

// Takes the words "FlashLG7" and "FlashCGW" of the command line: dialog, flash, message, the
// program ends.
void installFlashLg7CommandLine(FrameHooks& hooks, CMainFrame*& frame, tav::Ui& ui,
                                tav::CKonfigTool::UsbFactory usb = {}, tav::Clock* clock = nullptr);

}  // namespace tavview
