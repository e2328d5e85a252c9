/*
 * Implements the command-line converter update. CDlgFlashXGW offers only the non-USB ports and
 * gathers the port, firmware file and bootloader generation into a FlashXgwChoice. RunFlashXgw
 * passes that choice to RunCommandLineFlash on the calling thread, with XgwWorkerUi as its Ui.
 * installFlashXgwCommandLine chains a Flash handler onto hooks.commandLine that runs the dialog
 * modally on the window's thread through a blocking call and creates a self-deleting progress
 * window there. The handler then runs the flash on its own thread and queues the window's finish
 * and the frame's close. Progress and the final text reach the window only through queued calls
 * guarded by QPointer.
 */
#include "app/flash_xgw_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <chrono>
#include <thread>

#include "app/config_commands.h"
#include "app/main_frame.h"
#include "app/settings_dialog.h"
#include "common/profile.h"
#include "devices/connection.h"
#include "widgets/progress_dialog.h"

namespace tavview {

namespace {

// Milliseconds the handler sleeps after queuing the close, because that close is not waited for.
constexpr int kClosePauseMs = 300;
const char* kFirmwareFilter = "Firmware (*.hex);;Tessaro Spezifikationstabelle (*.imt);;Alle (*.*)";

// The run's Ui on the worker: messages to the program's Ui, progress queued to the window,
// cancel from the window's flag.
class XgwWorkerUi final : public tav::Ui {
public:
    XgwWorkerUi(tav::Ui& messages, CProgressDialog* dialog)
        : m_messages(messages),
          m_dialog(dialog),
          m_cancel(dialog ? &dialog->cancelFlag() : nullptr) {}

    tav::Answer message(const std::string& text, const std::string& caption, tav::Icon icon,
                        tav::Buttons buttons) override {
        return m_messages.message(text, caption, icon, buttons);
    }
    void progressBegin(const std::string& title, int64_t total) override {
        m_total = total;
        const QString t = QString::fromStdString(title);
        queue([t, total](CProgressDialog& d) {
            d.setText(t);
            d.setProgress(0, total);
        });
    }
    void progress(int64_t position, const std::string&) override {
        queue([position, total = m_total](CProgressDialog& d) { d.setProgress(position, total); });
    }
    bool cancelled() const override { return m_cancel && m_cancel->requested(); }

private:
    template <typename F>
    void queue(F f) {
        QPointer<CProgressDialog> d = m_dialog;
        // Checked on this thread too, so nothing is queued for a window that is already gone.
        if (!d) return;
        QMetaObject::invokeMethod(
            d.data(),
            [d, f = std::move(f)] {
                if (d) f(*d);
            },
            Qt::QueuedConnection);
    }

    tav::Ui& m_messages;
    QPointer<CProgressDialog> m_dialog;
    tav::CancelFlag* m_cancel;  // the window outlives the run
    int64_t m_total = 0;
};

}  // namespace

CDlgFlashXGW::CDlgFlashXGW(const std::vector<tav::KonfigPort>& ports, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("Konverter-Update (Bootloader)"));
    // Only non-USB ports are kept, and the combo box index maps straight into m_ports.
    for (const auto& p : ports)
        if (!p.usb) m_ports.push_back(p);
    m_port = new QComboBox(this);
    for (const auto& p : m_ports) m_port->addItem(QString::fromStdString(p.label));
    m_file = new QLineEdit(this);
    auto* browseButton = new QPushButton(QStringLiteral("..."), this);
    auto* fileRow = new QHBoxLayout;
    fileRow->addWidget(m_file, 1);
    fileRow->addWidget(browseButton);
    m_generation2 =
        new QCheckBox(QStringLiteral("Bootloader Version 2 (TESSAROBOOT, 115200 Baud)"), this);
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Port:"), m_port);
    form->addRow(QStringLiteral("Firmware:"), fileRow);
    form->addRow(QString(), m_generation2);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_ok = buttons->button(QDialogButtonBox::Ok);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(browseButton, &QPushButton::clicked, this, &CDlgFlashXGW::browse);
    connect(m_file, &QLineEdit::textChanged, this, &CDlgFlashXGW::updateOk);
    updateOk();
    setMinimumWidth(460);
}

void CDlgFlashXGW::browse() {
    const QString f = QFileDialog::getOpenFileName(this, QStringLiteral("Firmware"), m_file->text(),
                                                   QString::fromUtf8(kFirmwareFilter));
    if (!f.isEmpty()) setFile(f);
}

void CDlgFlashXGW::updateOk() {
    // With no serial port Ok stays disabled, whatever file is typed.
    m_ok->setEnabled(!m_ports.empty() && !m_file->text().trimmed().isEmpty());
}

void CDlgFlashXGW::setFile(const QString& file) {
    m_file->setText(file);
}
void CDlgFlashXGW::setGeneration2(bool on) {
    m_generation2->setChecked(on);
}
void CDlgFlashXGW::selectPort(int index) {
    m_port->setCurrentIndex(index);
}
bool CDlgFlashXGW::okEnabled() const {
    return m_ok->isEnabled();
}

FlashXgwChoice CDlgFlashXGW::choice() const {
    FlashXgwChoice c;
    const int i = m_port->currentIndex();
    // With no valid index, portName and portNumber keep their defaults.
    if (i >= 0 && size_t(i) < m_ports.size()) {
        c.portName = m_ports[size_t(i)].device;
        c.portNumber = m_ports[size_t(i)].number;
    }
    c.fileName = m_file->text().trimmed().toStdString();
    // A checked box sends kBootGeneration2Type; otherwise the device type is 0.
    c.deviceType = m_generation2->isChecked() ? tav::kBootGeneration2Type : 0;
    return c;
}

tav::CommandLineFlashStatus RunFlashXgw(const FlashXgwChoice& choice, tav::Ui& messages,
                                        CProgressDialog* dialog, tav::Clock& clock,
                                        tav::BootLinkResult& result) {
    XgwWorkerUi ui(messages, dialog);
    tav::CommandLineFlashRequest r;
    r.portName = choice.portName;
    r.portNumber = choice.portNumber;
    r.deviceType = choice.deviceType;
    r.fileName = choice.fileName;
    // A pacing override, when set, takes precedence over the profile's pacing setting.
    r.pacing = tav::pacingOverride().value_or(tav::PacingSetting(tav::Profile::global()));
    const auto status = tav::RunCommandLineFlash(r, ui, clock, result);
    // Only a Done status gets the finish text and the message; any other status returns with no
    // message here.
    if (status == tav::CommandLineFlashStatus::Done) {
        const char* text = result.ok ? tav::kBootFinishedOk : tav::kBootFinishedError;
        if (dialog) {
            QPointer<CProgressDialog> d = dialog;
            QMetaObject::invokeMethod(
                d.data(),
                [d, text] {
                    if (d) d->finish(QString::fromUtf8(text));
                },
                Qt::QueuedConnection);
        }
        // Shown through the program's Ui, not through the worker Ui.
        messages.message(text, {}, result.ok ? tav::Icon::Information : tav::Icon::Stop);
    }
    return status;
}

void installFlashXgwCommandLine(FrameHooks& hooks, CMainFrame*& frame, tav::Ui& ui) {
    auto previous = hooks.commandLine;
    hooks.commandLine = [previous, &frame, &ui](tav::startup::ArgumentAction action,
                                                const std::string& argument) {
        if (action != tav::startup::ArgumentAction::Flash || !frame)
            return previous ? previous(action, argument) : false;
        CMainFrame* f = frame;
        // The dialog is modal on the window's thread; the search waits in this action, so the
        // port is ours until the program ends.
        bool accepted = false;
        FlashXgwChoice choice;
        // Created inside the blocking call but read here; the QPointer turns null if the window is
        // closed and deleted meanwhile through WA_DeleteOnClose.
        QPointer<CProgressDialog> progress;
        QMetaObject::invokeMethod(
            f,
            [f, &accepted, &choice, &progress] {
                // A local of the lambda, so it is destroyed before the blocking call returns; only
                // its choice is copied out.
                CDlgFlashXGW dlg(KonfigPortsOf(f->manager()), f);
                accepted = dlg.exec() == QDialog::Accepted;
                if (!accepted) return;
                choice = dlg.choice();
                progress = new CProgressDialog(QStringLiteral("Konverter-Update"), f, "steps");
                progress->setAttribute(Qt::WA_DeleteOnClose);
                progress->show();
            },
            Qt::BlockingQueuedConnection);
        if (accepted) {
            tav::BootLinkResult result;
            // The status and result are not used further, since RunFlashXgw has already shown any
            // message.
            RunFlashXgw(choice, ui, progress.data(), tav::defaultClock(), result);
        }
        // Queued rather than blocking, so the handler does not wait for the finish and the close.
        QMetaObject::invokeMethod(
            f,
            [f, progress] {
                if (progress) progress->finish({}, true);
                f->close();
            },
            Qt::QueuedConnection);
        std::this_thread::sleep_for(std::chrono::milliseconds(kClosePauseMs));
        // True marks the action as handled, whether or not anything was flashed.
        return true;
    };
}

}  // namespace tavview
