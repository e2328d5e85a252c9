#pragma once
// Command-line flashing of a converter through its serial bootloader ("flash"): the small
// dialog CDlgFlashXGW chooses the port, the firmware file and the bootloader generation; the
// flash then runs on the search worker behind the progress window, ends with the success or
// failure message and closes the program.
#include <QDialog>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/ui.h"
#include "config/konfig_tool.h"
#include "firmware/boot_link.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

namespace tavview {

class CMainFrame;
class CProgressDialog;
struct FrameHooks;

// What the dialog chose.
struct FlashXgwChoice {
    std::string portName;  // OS name
    uint32_t portNumber = 0;
    std::string fileName;
    uint32_t deviceType = 0;  // tav::kBootGeneration2Type when the box is ticked, else 0
};

class CDlgFlashXGW final : public QDialog {
    Q_OBJECT
public:
    // `ports`: the serial ports of the connection list (USB entries are left out).
    explicit CDlgFlashXGW(const std::vector<tav::KonfigPort>& ports, QWidget* parent = nullptr);

    FlashXgwChoice choice() const;
    // For tests and the file button.
    void setFile(const QString& file);
    void setGeneration2(bool on);
    void selectPort(int index);
    bool okEnabled() const;

private:
    void browse();
    void updateOk();

    std::vector<tav::KonfigPort> m_ports;
    QComboBox* m_port = nullptr;
    QLineEdit* m_file = nullptr;
    QCheckBox* m_generation2 = nullptr;
    QPushButton* m_ok = nullptr;
};

// The flash of one choice on the calling thread (a worker): progress goes to `dialog` (queued;
// its Cancel is read while waiting for the device and between pages), questions and messages
// to `messages`. Shows the closing message after an update ran. Returns the run's status.
tav::CommandLineFlashStatus RunFlashXgw(const FlashXgwChoice& choice, tav::Ui& messages,
                                        CProgressDialog* dialog, tav::Clock& clock,
                                        tav::BootLinkResult& result);

// Takes the "flash" word of the command line: dialog, flash, message, the program ends.
void installFlashXgwCommandLine(FrameHooks& hooks, CMainFrame*& frame, tav::Ui& ui);

}  // namespace tavview
