#pragma once
// CDlgKonfigReadWrite: the reading tool of the "Konfig" start-up option. It shows what
// tav::CKonfigTool does: the port list, connect, the controller scan with its stop button,
// the read image as hex lines, and the write of the structures back.
#include <QDialog>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "config/konfig_tool.h"

class QComboBox;
class QListWidget;
class QProgressBar;
class QPushButton;
class QLabel;

namespace tavview {

class CHexView;

class CDlgKonfigReadWrite final : public QDialog {
    Q_OBJECT
public:
    CDlgKonfigReadWrite(std::vector<tav::KonfigPort> ports, tav::Ui& ui, bool writeAll,
                        tav::CKonfigTool::UsbFactory usb, QWidget* parent = nullptr,
                        tav::Clock* clock = nullptr);
    ~CDlgKonfigReadWrite() override;

    tav::CKonfigTool& tool() { return *m_tool; }
    QComboBox* portList() const { return m_ports; }
    QListWidget* controllerList() const { return m_controllers; }
    QPushButton* connectButton() const { return m_connect; }
    QPushButton* scanButton() const { return m_scan; }
    QPushButton* readButton() const { return m_read; }
    QPushButton* writeButton() const { return m_write; }
    QLabel* statusLabel() const { return m_status; }
    CHexView* hexView() const { return m_hex; }

private:
    void onConnect();
    void onScan();
    void onRead();
    void onWrite();
    void setBusy(bool busy);
    void done(int r) override;

    std::vector<tav::KonfigPort> m_portList;
    tav::Ui& m_ui;
    bool m_writeAll;
    std::unique_ptr<tav::CKonfigTool> m_tool;
    std::optional<tav::ControllerConfig> m_lastRead;
    QComboBox* m_ports = nullptr;
    QListWidget* m_controllers = nullptr;
    QPushButton* m_connect = nullptr;
    QPushButton* m_scan = nullptr;
    QPushButton* m_read = nullptr;
    QPushButton* m_write = nullptr;
    QProgressBar* m_progress = nullptr;
    QLabel* m_status = nullptr;
    CHexView* m_hex = nullptr;
};

}  // namespace tavview
