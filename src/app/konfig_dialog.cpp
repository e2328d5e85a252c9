/*
 * Builds the read/write window around one tav::CKonfigTool and drives it through its steps.
 * Connect opens the chosen port and, on success, starts the controller scan at once. The scan
 * thread reports through queued calls that move the progress bar and fill the controller list.
 * Read shows the chosen controller's image as hex lines and keeps a good result in m_lastRead,
 * which Write sends back. setBusy keeps the buttons in line with whether a scan runs, and done and
 * the destructor stop the scan before the tool goes away.
 */
#include "app/konfig_dialog.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include "common/ui.h"
#include "config/config_model.h"
#include "widgets/hex_view.h"

namespace tavview {

namespace {

// Converts with the explicit byte length, so no terminating zero is needed and embedded zero bytes
// are kept.
QString qs(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<int>(s.size()));
}

}  // namespace

// The tool gets the clock (null by default), the same Ui the dialog uses for its own messages, and
// the USB factory; Read and Write start disabled until a controller is listed and a read has
// succeeded.
CDlgKonfigReadWrite::CDlgKonfigReadWrite(std::vector<tav::KonfigPort> ports, tav::Ui& ui,
                                         bool writeAll, tav::CKonfigTool::UsbFactory usb,
                                         QWidget* parent, tav::Clock* clock)
    : QDialog(parent),
      m_portList(std::move(ports)),
      m_ui(ui),
      m_writeAll(writeAll),
      m_tool(std::make_unique<tav::CKonfigTool>(clock, &ui, std::move(usb))) {
    setObjectName(QStringLiteral("CDlgKonfigReadWrite"));
    setWindowTitle(QStringLiteral("Konfiguration lesen/schreiben"));
    auto* layout = new QVBoxLayout(this);

    auto* top = new QHBoxLayout;
    m_ports = new QComboBox(this);
    // Combo index i stands for m_portList[i]; onConnect relies on this one-to-one order.
    for (const auto& p : m_portList) m_ports->addItem(qs(p.label));
    top->addWidget(m_ports, 1);
    m_connect = new QPushButton(QStringLiteral("Connect"), this);
    top->addWidget(m_connect);
    // Enabled only while a scan runs (see setBusy); the scanning callback replaces its text for
    // each controller tried.
    m_scan = new QPushButton(QStringLiteral("Stop Scan"), this);
    m_scan->setEnabled(false);
    top->addWidget(m_scan);
    layout->addLayout(top);

    m_progress = new QProgressBar(this);
    // The scanning callback sets the value to the controller id being tried, and the finished
    // callback fills the bar to the end of this range.
    m_progress->setRange(0, tav::kKonfigProgressRange);
    m_progress->setValue(0);
    layout->addWidget(m_progress);

    auto* middle = new QHBoxLayout;
    m_controllers = new QListWidget(this);
    middle->addWidget(m_controllers, 2);
    m_hex = new CHexView(this);
    middle->addWidget(m_hex, 3);
    layout->addLayout(middle, 1);

    m_status = new QLabel(this);
    layout->addWidget(m_status);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_read = buttons->addButton(QStringLiteral("Read"), QDialogButtonBox::ActionRole);
    m_write = buttons->addButton(QStringLiteral("Write"), QDialogButtonBox::ActionRole);
    m_read->setEnabled(false);
    m_write->setEnabled(false);
    layout->addWidget(buttons);

    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_connect, &QPushButton::clicked, this, &CDlgKonfigReadWrite::onConnect);
    // Only asks the tool to abort; the buttons return to idle in the finished callback, not here.
    connect(m_scan, &QPushButton::clicked, this, [this] { m_tool->AbortScan(); });
    connect(m_read, &QPushButton::clicked, this, &CDlgKonfigReadWrite::onRead);
    connect(m_write, &QPushButton::clicked, this, &CDlgKonfigReadWrite::onWrite);
    // Read follows the selection but stays off while a scan still runs; row -1, as after clear(),
    // disables it.
    connect(m_controllers, &QListWidget::currentRowChanged, this,
            [this](int row) { m_read->setEnabled(row >= 0 && !m_tool->scanning()); });
    resize(760, 460);
}

CDlgKonfigReadWrite::~CDlgKonfigReadWrite() {
    // The scan thread may be waiting for a message box on this thread: let it finish first.
    m_tool->AbortScan();
    // Pumps events in 20 ms slices with a 1 ms sleep until scanning() turns false; only then is
    // WaitScan called to join the thread.
    while (m_tool->scanning()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    m_tool->WaitScan();
}

// Runs for OK, Cancel and closing alike: the scan is stopped as in the destructor, then the tool
// disconnects before the result is returned.
void CDlgKonfigReadWrite::done(int r) {
    m_tool->AbortScan();
    while (m_tool->scanning()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    m_tool->Disconnect();
    QDialog::done(r);
}

// Busy means a scan runs: port choice and Connect are locked and Stop Scan is free; Read also
// needs a selected row and Write a kept successful read.
void CDlgKonfigReadWrite::setBusy(bool busy) {
    m_connect->setEnabled(!busy);
    m_ports->setEnabled(!busy);
    m_scan->setEnabled(busy);
    m_read->setEnabled(!busy && m_controllers->currentRow() >= 0);
    m_write->setEnabled(!busy && m_lastRead.has_value());
}

void CDlgKonfigReadWrite::onConnect() {
    const int index = m_ports->currentIndex();
    // An empty port list gives index -1, and nothing happens.
    if (index < 0 || size_t(index) >= m_portList.size()) return;
    // A new connection drops the old controllers, hex image and kept read, so Write cannot send a
    // configuration read over another port.
    m_controllers->clear();
    m_hex->setLines({});
    m_lastRead.reset();
    // An empty string means success; any other text goes both to the status line and into a stop
    // message.
    const std::string failed = m_tool->Connect(m_portList[size_t(index)]);
    if (!failed.empty()) {
        m_status->setText(qs(failed));
        m_ui.message(failed, {}, tav::Icon::Stop, tav::Buttons::Ok);
        setBusy(false);
        return;
    }
    onScan();
}

void CDlgKonfigReadWrite::onScan() {
    // Busy is set before the thread starts, so Connect cannot be pressed during the scan.
    setBusy(true);
    m_progress->setValue(0);
    // The scan thread reports through queued calls; they are dropped once the dialog is gone.
    tav::KonfigScanCallbacks callbacks;
    // Runs on the scan thread; cid, the controller and the text are captured by value because the
    // arguments do not outlive the call.
    callbacks.scanning = [this](uint8_t cid) {
        QMetaObject::invokeMethod(
            this,
            [this, cid] {
                m_scan->setText(qs(tav::KonfigStopText(cid)));
                m_progress->setValue(cid);
            },
            Qt::QueuedConnection);
    };
    callbacks.found = [this](const tav::KonfigController& c) {
        QMetaObject::invokeMethod(
            this,
            [this, c] {
                // The controller id is kept in the item's user role, so onRead finds the id
                // without relying on row order.
                auto* item = new QListWidgetItem(qs(c.line), m_controllers);
                item->setData(Qt::UserRole, int(c.cid));
            },
            Qt::QueuedConnection);
    };
    // Whatever the scan found, the finished text becomes the status line and the bar is filled.
    callbacks.finished = [this](const std::string& text) {
        QMetaObject::invokeMethod(
            this,
            [this, text] {
                m_status->setText(qs(text));
                m_scan->setText(QStringLiteral("Stop Scan"));
                m_progress->setValue(tav::kKonfigProgressRange);
                setBusy(false);
            },
            Qt::QueuedConnection);
    };
    // If the tool refuses to start, no finished callback will come, so the buttons are freed here.
    if (!m_tool->StartScan(std::move(callbacks))) setBusy(false);
}

void CDlgKonfigReadWrite::onRead() {
    auto* item = m_controllers->currentItem();
    if (!item) return;
    const auto cid = static_cast<uint8_t>(item->data(Qt::UserRole).toInt());
    const auto read = m_tool->Read(cid);
    // The hex view is filled even after a failed read, with whatever the result holds in shown.
    m_hex->setLines(tav::config::HexLines(read.shown));
    if (read.ok) {
        // Only a successful read is kept; a failed read also drops an earlier good one and
        // disables Write.
        m_lastRead = read.controller;
        m_status->setText(QStringLiteral("Ready"));
    } else {
        m_lastRead.reset();
        m_status->setText(qs(read.error));
    }
    m_write->setEnabled(m_lastRead.has_value());
}

void CDlgKonfigReadWrite::onWrite() {
    if (!m_lastRead) return;
    // Sends the configuration of the last successful read; m_writeAll, fixed at construction, is
    // passed on unchanged.
    const bool ok = m_tool->Write(*m_lastRead, m_writeAll);
    m_status->setText(ok ? QStringLiteral("Ready")
                         : QStringLiteral("Error in write configuration"));
}

}  // namespace tavview
