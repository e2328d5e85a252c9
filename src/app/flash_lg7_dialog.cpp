/*
 * Implements the dialog used for command-line flashing and the two runners that flash the chosen
 * controller. startScan connects m_tool on a std::thread and scans the bus; each found entry is
 * appended to m_entries under m_mutex, and the list is refreshed through queued calls guarded by a
 * QPointer, while m_scanning and m_stop are atomics read by both threads.
 * installFlashLg7CommandLine chains a handler onto hooks.commandLine that runs off the window's
 * thread: it builds and execs the dialog there through blocking calls, waits for the scan thread,
 * calls RunFlashLg7 or RunFlashCgw, then deletes the dialog and closes the frame.
 */
#include "app/flash_lg7_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <chrono>

#include "app/config_commands.h"
#include "app/flash_window.h"
#include "app/main_frame.h"
#include "app/settings_dialog.h"
#include "common/profile.h"
#include "common/strformat.h"
#include "firmware/c16x_loader.h"
#include "firmware/page_flash.h"
#include "firmware/update_manager.h"
#include "widgets/progress_dialog.h"

namespace tavview {

namespace {

// Milliseconds the handler sleeps after a declined dialog, once the dialog and frame are gone.
constexpr int kCancelPauseMs = 100;
const char* kFirmwareFilter =
    "Firmware (*.hex);;Tessaro Spezifikationstabelle (*.imt);;Binärdatei (*.bin);;Cyclone "
    "(*.rbf);;FPSLIC device (*.bst);;Alle (*.*)";

// Runs `f` on the window's thread and waits for it (the caller is a worker).
template <typename F>
void onWindowThread(QObject* target, F&& f) {
    // A BlockingQueuedConnection deadlocks when called from the target's own thread, so every
    // caller must be on another thread; references captured by f stay valid because this returns
    // only after f ran.
    QMetaObject::invokeMethod(target, std::forward<F>(f), Qt::BlockingQueuedConnection);
}

}  // namespace

CDlgFlashLG7::CDlgFlashLG7(const std::vector<tav::KonfigPort>& ports, tav::Ui& ui, bool cgw,
                           tav::CKonfigTool::UsbFactory usb, tav::Clock* clock, QWidget* parent)
    : QDialog(parent),
      m_ports(ports),
      m_ui(ui),
      m_cgw(cgw),
      m_tool(std::make_unique<tav::CKonfigTool>(clock, &ui, std::move(usb))) {
    setWindowTitle(cgw ? QStringLiteral("CGW flashen") : QStringLiteral("Controller flashen"));
    m_port = new QComboBox(this);
    for (const auto& p : m_ports) m_port->addItem(QString::fromStdString(p.label));
    m_scan = new QPushButton(QString::fromUtf8(tav::kScanRestartText), this);
    auto* portRow = new QHBoxLayout;
    portRow->addWidget(m_port, 1);
    portRow->addWidget(m_scan);
    m_list = new QListWidget(this);
    m_list->setMinimumHeight(160);
    m_showAll = new QCheckBox(
        QString::fromStdString(tav::strformat(tav::kShowAllFormat, tav::kEnumStartAddress)), this);
    m_default = new QCheckBox(QString::fromStdString(tav::strformat("DefaultID 0x%2.2X anbieten",
                                                                    tav::kEnumStartAddress)),
                              this);
    // The converter in its update switch position does not answer on the bus.
    m_default->setChecked(cgw);
    m_file = new QLineEdit(this);
    auto* browseButton = new QPushButton(QStringLiteral("..."), this);
    auto* fileRow = new QHBoxLayout;
    fileRow->addWidget(m_file, 1);
    fileRow->addWidget(browseButton);
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Port:"), portRow);
    form->addRow(QStringLiteral("Controller:"), m_list);
    form->addRow(QString(), m_showAll);
    form->addRow(QString(), m_default);
    form->addRow(QStringLiteral("Firmware:"), fileRow);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_ok = buttons->button(QDialogButtonBox::Ok);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(browseButton, &QPushButton::clicked, this, &CDlgFlashLG7::browse);
    connect(m_file, &QLineEdit::textChanged, this, &CDlgFlashLG7::updateOk);
    connect(m_list, &QListWidget::currentRowChanged, this, &CDlgFlashLG7::updateOk);
    connect(m_showAll, &QCheckBox::toggled, this, &CDlgFlashLG7::showEntries);
    // While scanning, the button only sets the stop flag; the thread ends on its own and scanEnded
    // restores the text.
    connect(m_scan, &QPushButton::clicked, this, [this] {
        if (scanning())
            stopScan();
        else
            startScan();
    });
    setMinimumWidth(620);
    // Ok starts disabled, since no controller is selected and no file is typed yet.
    updateOk();
}

CDlgFlashLG7::~CDlgFlashLG7() {
    // Set before joining so that ScanForFlash, which reads m_stop, can end; without it the join
    // could wait for a whole scan.
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
}

void CDlgFlashLG7::startScan() {
    // The exchange tests and sets in one step, so a second call while scanning returns without
    // starting a second thread.
    if (m_scanning.exchange(true)) return;
    // The previous thread has already cleared m_scanning but may still be finishing; assigning to
    // a joinable std::thread would call std::terminate.
    if (m_thread.joinable()) m_thread.join();
    const int i = m_port->currentIndex();
    // With no valid port (an empty port list gives index -1) the flag is reset so that a later
    // call can start.
    if (i < 0 || size_t(i) >= m_ports.size()) {
        m_scanning = false;
        return;
    }
    const tav::KonfigPort port = m_ports[size_t(i)];
    {
        // Cleared under the mutex like every other access to m_entries.
        std::lock_guard lock(m_mutex);
        m_entries.clear();
    }
    m_list->clear();
    // After a stop request m_stop stays true, so without this reset the new scan would end at
    // once.
    m_stop = false;
    m_scan->setText(QString::fromUtf8(tav::kScanStopText));
    m_port->setEnabled(false);
    updateOk();
    tav::FlashScanOptions options;
    options.defaultEntry = m_default->isChecked();
    // The thread uses this for m_tool, m_mutex and m_entries, which the destructor keeps alive by
    // joining; queued calls use self because they may run after the dialog is gone.
    QPointer<CDlgFlashLG7> self(this);
    // Opening the port waits for the device: it is part of the scan thread's work.
    m_thread = std::thread([this, self, port, options] {
        QString error;
        const std::string connect = m_tool->Connect(port);
        // A non-empty return is an error text: the scan is skipped and the text reaches scanEnded.
        if (!connect.empty()) {
            error = QString::fromStdString(connect);
        } else {
            tav::FlashScanCallbacks cb;
            cb.scanning = [self](uint8_t address) {
                const QString text = QString::fromStdString(tav::ScanStopText(address));
                QMetaObject::invokeMethod(
                    self.data(),
                    [self, text] {
                        // Only applied while the scan still runs, so a late update cannot
                        // overwrite the restart text that scanEnded sets.
                        if (self && self->scanning()) self->m_scan->setText(text);
                    },
                    Qt::QueuedConnection);
            };
            // Stored under the lock on the scan thread; the list is rebuilt later on the window's
            // thread from a copy.
            cb.found = [this, self](const tav::FlashScanEntry& e) {
                {
                    std::lock_guard lock(m_mutex);
                    m_entries.push_back(e);
                }
                QMetaObject::invokeMethod(
                    self.data(),
                    [self] {
                        if (self) self->showEntries();
                    },
                    Qt::QueuedConnection);
            };
            tav::ScanForFlash(m_tool->link(), options, m_stop, cb);
        }
        // Cleared before scanEnded is queued, so the updateOk inside scanEnded already sees the
        // scan as over and can enable Ok.
        m_scanning = false;
        QMetaObject::invokeMethod(
            self.data(),
            [self, error] {
                if (self) self->scanEnded(error);
            },
            Qt::QueuedConnection);
    });
}

void CDlgFlashLG7::scanEnded(const QString& error) {
    m_scan->setText(QString::fromUtf8(tav::kScanRestartText));
    m_port->setEnabled(true);
    showEntries();
    updateOk();
    // A dialog already closed has nobody left to tell.
    if (error.isEmpty() || !isVisible()) return;
    const bool usb = port().usb;
    // A USB port gets the caption "Error", any other port an empty caption.
    m_ui.message(error.toStdString(), usb ? "Error" : "", tav::Icon::Stop);
}

void CDlgFlashLG7::stopScan() {
    m_stop = true;
}

void CDlgFlashLG7::waitScan() {
    if (m_thread.joinable()) m_thread.join();
}

void CDlgFlashLG7::showEntries() {
    const auto all = entries();
    // The selection is kept by position, so toggling the show-all box can put a different entry at
    // that row.
    int keep = m_list->currentRow();
    m_list->clear();
    for (const auto& e : all) {
        // Controllers above the enumeration start address only on request.
        if (e.address > tav::kEnumStartAddress && !m_showAll->isChecked()) continue;
        auto* item = new QListWidgetItem(QString::fromStdString(e.line), m_list);
        // Address and default flag are stored on the item so that chosen() can find the entry in
        // m_entries again.
        item->setData(Qt::UserRole, int(e.address));
        item->setData(Qt::UserRole + 1, e.isDefault);
    }
    // A kept row beyond the rebuilt list becomes -1, which means no selection.
    if (keep >= m_list->count()) keep = -1;
    m_list->setCurrentRow(keep);
    updateOk();
}

std::vector<tav::FlashScanEntry> CDlgFlashLG7::entries() const {
    std::lock_guard lock(m_mutex);
    // Returns a copy, so callers iterate without holding the lock while the scan thread appends.
    return m_entries;
}

bool CDlgFlashLG7::chosen(tav::FlashScanEntry& entry) const {
    const auto* item = m_list->currentItem();
    if (!item) return false;
    const int address = item->data(Qt::UserRole).toInt();
    const bool isDefault = item->data(Qt::UserRole + 1).toBool();
    // Both the address and the default flag must match, and the first match wins; with no match
    // the result is false.
    for (const auto& e : entries())
        if (e.address == address && e.isDefault == isDefault) {
            entry = e;
            return true;
        }
    return false;
}

void CDlgFlashLG7::browse() {
    const QString f = QFileDialog::getOpenFileName(this, QStringLiteral("Firmware"), m_file->text(),
                                                   QString::fromUtf8(kFirmwareFilter));
    if (!f.isEmpty()) setFile(f);
}

void CDlgFlashLG7::updateOk() {
    // Ok needs the scan to be over, a selected controller, and a file name that is not blank after
    // trimming.
    m_ok->setEnabled(!scanning() && m_list->currentItem() != nullptr &&
                     !m_file->text().trimmed().isEmpty());
}

void CDlgFlashLG7::setFile(const QString& file) {
    m_file->setText(file);
}

void CDlgFlashLG7::selectPort(int index) {
    m_port->setCurrentIndex(index);
}

bool CDlgFlashLG7::okEnabled() const {
    return m_ok->isEnabled();
}

std::string CDlgFlashLG7::fileName() const {
    return m_file->text().trimmed().toStdString();
}

tav::KonfigPort CDlgFlashLG7::port() const {
    const int i = m_port->currentIndex();
    // An out-of-range index gives a default-constructed port; the runners then test usb and device
    // before using it.
    return i >= 0 && size_t(i) < m_ports.size() ? m_ports[size_t(i)] : tav::KonfigPort{};
}

int RunFlashLg7(CDlgFlashLG7& dialog, const tav::FlashScanEntry& entry, const std::string& file,
                tav::Ui& ui, QWidget* parent) {
    tav::UpdateItem item;
    tav::FillFlashItem(entry, item);
    tav::UpdateOptions options;
    options.commandLine = true;
    // The bootloader key comes from the global profile, not from the dialog.
    options.bootloaderKey = tav::BootloaderKeyFromProfile(tav::Profile::global());
    std::unique_ptr<tav::C16xLoader> c16x;
    // The C16x loader is built only for a non-USB port with a device name; it lives in c16x until
    // this function returns, after the run has ended, while options holds only the raw pointer.
    if (const tav::KonfigPort port = dialog.port(); !port.usb && !port.device.empty()) {
        c16x = tav::makeConnectionC16xLoader(dialog.tool().link(), port.device, c16xTextSink());
        options.c16x = c16x.get();
    }
    CFlashRun* run = nullptr;
    // Without a parent, the dialog receives the blocking calls; both live on the window's thread.
    QObject* target = parent ? static_cast<QObject*>(parent) : static_cast<QObject*>(&dialog);
    // The run is created and started on the window's thread because it is a QObject with a widget
    // parent; run is captured by reference, which the blocking call allows.
    onWindowThread(target, [&] {
        run = new CFlashRun(dialog.tool().link(), ui, parent);
        run->start(item, file, options);
    });
    // The flash runs on the window's worker; this thread only waits for it.
    while (run->running()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int result = run->result();
    // Deleted on the window's thread; its destructor joins the worker, which has already posted
    // its result.
    onWindowThread(target, [&] { delete run; });
    // A nonzero result counts as success.
    if (result)
        ui.message(tav::kUpdateSuccessText, {}, tav::Icon::Exclamation);
    else
        ui.message(tav::kUpdateErrorText, {}, tav::Icon::Stop);
    return result;
}

int RunFlashCgw(CDlgFlashLG7& dialog, const std::string& file, tav::Ui& ui, tav::Clock& clock) {
    // The switch request is shown before the port is released.
    ui.message(tav::kSwitchesToUpdate, {}, tav::Icon::Information);
    const tav::KonfigPort port = dialog.port();
    // The loader opens the port itself.
    dialog.tool().Disconnect();
    int ok = 0;
    // For a USB port or an empty device name nothing is flashed: ok stays 0 and the failure text
    // is shown.
    if (!port.usb && !port.device.empty()) {
        tav::FlashC16x loader(port.device, clock, c16xTextSink(), ui);
        // Flash returns 0 on success; this maps it to the 1-for-success return of this function.
        ok = loader.Flash(file) == 0 ? 1 : 0;
    }
    ui.message(ok ? tav::kC16xSuccess : tav::kC16xFailure, {},
               ok ? tav::Icon::Information : tav::Icon::Stop);
    return ok;
}

void installFlashLg7CommandLine(FrameHooks& hooks, CMainFrame*& frame, tav::Ui& ui,
                                tav::CKonfigTool::UsbFactory usb, tav::Clock* clock) {
    // The earlier handler is kept and called for every other action, so install functions can be
    // chained.
    auto previous = hooks.commandLine;
    hooks.commandLine = [previous, &frame, &ui, usb, clock](tav::startup::ArgumentAction action,
                                                            const std::string& argument) {
        using A = tav::startup::ArgumentAction;
        // Also passes the action on when no frame exists yet; frame is read through the reference
        // at call time.
        if ((action != A::FlashLG7 && action != A::FlashCGW) || !frame)
            return previous ? previous(action, argument) : false;
        const bool cgw = action == A::FlashCGW;
        CMainFrame* f = frame;
        // The dialog is modal on the window's thread; the search waits in this action, so the
        // ports are ours until the program ends.
        QPointer<CDlgFlashLG7> dialog;
        // Written inside the blocking call and read after it; the references stay valid because
        // onWindowThread waits.
        bool accepted = false;
        tav::FlashScanEntry entry;
        std::string file;
        onWindowThread(f, [&] {
            dialog = new CDlgFlashLG7(KonfigPortsOf(f->manager()), ui, cgw, usb, clock, f);
            // Starts the scan from the event loop that exec runs, once the dialog is up; the
            // QPointer skips it if the dialog is gone.
            QTimer::singleShot(0, dialog.data(), [d = dialog] {
                if (d) d->startScan();
            });
            // Acceptance needs both OK and an entry still found for the selected row.
            accepted = dialog->exec() == QDialog::Accepted && dialog->chosen(entry);
            // Ok is enabled only when no scan runs, but Cancel is not, so the scan is told to stop
            // here.
            dialog->stopScan();
            file = dialog->fileName();
        });
        // Joined on this thread, not the window's, so the scan thread's queued calls can still run
        // while it ends.
        if (dialog) dialog->waitScan();
        if (accepted && dialog) {
            if (cgw)
                RunFlashCgw(*dialog, file, ui, clock ? *clock : tav::defaultClock());
            else
                RunFlashLg7(*dialog, entry, file, ui, f);
        }
        // Deleted only now because both runners use its tool's link; deleting the null pointer of
        // a vanished dialog does nothing.
        onWindowThread(f, [&] {
            delete dialog.data();
            f->close();
        });
        if (!accepted) std::this_thread::sleep_for(std::chrono::milliseconds(kCancelPauseMs));
        // True marks the action as handled, whether or not anything was flashed.
        return true;
    };
}

}  // namespace tavview
