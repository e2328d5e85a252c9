/*
 * Builds the device dialog of one logger as five tab pages, adds the main window's stand-alone
 * display dialogs, and installs both into the frame's hooks. The Display page's refresh,
 * Start/Stop and trigger each pause the connection manager's worker for one request, and give up
 * with a status text when the worker does not stand still. The clock and battery pages poll on
 * their own QTimer, started in showEvent and stopped in hideEvent. CDlgDisplay hands its
 * ConnectionRecord to all five pages through setConnection. screenshotDisplays drives the same
 * dialog through a timed run of reads and tab switches and saves each page as a PNG.
 */
#include "app/display_dialog.h"

#include <QApplication>
#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLegend>
#include <QLineSeries>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QValueAxis>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

#include "app/error_table_dialog.h"
#include "app/logbook_dialog.h"
#include "app/main_frame.h"
#include "app/settings_dialog.h"
#include "common/profile.h"
#include "common/ui.h"
#include "devices/connection_manager.h"
#include "widgets/device_tree_widget.h"

namespace tavview {

namespace {

QString qs(const std::string& s) {
    // Converts by explicit length rather than up to a terminator, so every byte of the string is
    // decoded as UTF-8.
    return QString::fromUtf8(s.data(), static_cast<int>(s.size()));
}

}  // namespace

// Callers on the pages pass a null ui, so no message box appears and they put kWorkerBusyText into
// their status label instead.
bool WorkerStandsStill(const tav::PauseWorker& pause, tav::Ui* ui) {
    if (pause.acknowledged()) return true;
    if (ui) ui->message(tav::kWorkerBusyText, {}, tav::Icon::Stop);
    return false;
}

// Port 0 means any port, so the first framed-protocol device in snapshot order that has a
// connection record wins. A device whose port has no record is skipped rather than ending the
// search. Null when none matches.
tav::ConnectionRecord* loggerConnection(tav::ConnectionManager& manager, uint32_t port) {
    for (const auto& d : manager.model().snapshot()) {
        if (d.protocol != tav::kProtocolFramed || (port != 0 && d.port != port)) continue;
        if (auto* record = manager.connectionOfPort(d.port)) return record;
    }
    return nullptr;
}

// ---- Display ----------------------------------------------------------------------------------

CDlgDisplay_Display::CDlgDisplay_Display(tav::ConnectionManager& manager, QWidget* parent)
    : QWidget(parent), m_manager(manager) {
    auto* layout = new QVBoxLayout(this);
    m_list = new QTreeWidget(this);
    m_list->setRootIsDecorated(false);
    m_list->setHeaderLabels({QStringLiteral("Status"), QStringLiteral("Wert")});
    m_list->setColumnWidth(0, 180);
    // The two rows are addressed by position in showState: row 0 is the recording number and row 1
    // the trigger point, so their order must stay.
    m_list->addTopLevelItem(new QTreeWidgetItem({QStringLiteral("Aufzeichnungsnummer"), "0"}));
    m_list->addTopLevelItem(new QTreeWidgetItem({QStringLiteral("Triggerpunkt"), "0"}));
    m_list->setMaximumHeight(90);
    layout->addWidget(m_list);
    auto* buttons = new QHBoxLayout;
    m_start = new QPushButton(QStringLiteral("Start"), this);
    m_trigger = new QPushButton(QStringLiteral("Trigger"), this);
    // Stays disabled until a RecordPage reports that triggering is allowed.
    m_trigger->setEnabled(false);
    buttons->addWidget(m_start);
    buttons->addWidget(m_trigger);
    buttons->addStretch();
    layout->addLayout(buttons);
    m_status = new QLabel(this);
    layout->addWidget(m_status);
    layout->addStretch();
    connect(m_start, &QPushButton::clicked, this, &CDlgDisplay_Display::startStop);
    connect(m_trigger, &QPushButton::clicked, this, &CDlgDisplay_Display::trigger);
}

void CDlgDisplay_Display::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // Re-reads the recording state every time the tab or window becomes visible; without a
    // connection record refresh does nothing.
    refresh();
}

void CDlgDisplay_Display::showState(const tav::RecordPage& page) {
    // Keeps the last state the page reported, so it outlives the RecordPage that showState was
    // given.
    m_state = page.state();
    m_list->topLevelItem(0)->setText(1, qs(page.recordNumberText()));
    m_list->topLevelItem(1)->setText(1, qs(page.triggerPointText()));
    m_start->setText(qs(page.buttonText()));
    m_trigger->setEnabled(page.triggerEnabled());
    m_status->setText(qs(page.statusText()));
}

void CDlgDisplay_Display::refresh() {
    if (!m_record) return;
    // The pause is held until the function returns, so the RecordPage below reads the logger while
    // the worker is stopped.
    tav::PauseWorker pause(m_manager);
    if (!WorkerStandsStill(pause, nullptr))
        return m_status->setText(QString::fromUtf8(tav::kWorkerBusyText));
    tav::RecordPage page(*m_record);
    page.Refresh();
    showState(page);
}

void CDlgDisplay_Display::startStop() {
    if (!m_record) {
        m_status->setText(QString::fromUtf8(tav::kNoLoggerText));
        return;
    }
    tav::PauseWorker pause(m_manager);
    if (!WorkerStandsStill(pause, nullptr))
        return m_status->setText(QString::fromUtf8(tav::kWorkerBusyText));
    // The callback captures the record pointer rather than this. When the page asks it to, it
    // drops the USB link and connects again, and it reports success only when Connect returns 1.
    // It returns false when the record has no USB object.
    tav::ConnectionRecord* record = m_record;
    tav::RecordPage page(*record, [record] {
        if (!record->m_pUsb) return false;
        record->m_pUsb->Disconnect();
        return record->m_pUsb->Connect() == 1;
    });
    page.StartStop();
    showState(page);
}

void CDlgDisplay_Display::trigger() {
    if (!m_record) return;
    tav::PauseWorker pause(m_manager);
    if (!WorkerStandsStill(pause, nullptr))
        return m_status->setText(QString::fromUtf8(tav::kWorkerBusyText));
    tav::RecordPage page(*m_record);
    // Refresh comes first so the page knows the current recording state before Trigger acts on it.
    page.Refresh();
    page.Trigger();
    showState(page);
}

// ---- Zeit -------------------------------------------------------------------------------------

CDlgDisplay_Time::CDlgDisplay_Time(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    m_date = new QDateEdit(this);
    m_date->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
    m_date->setCalendarPopup(true);
    m_time = new QTimeEdit(this);
    m_time->setDisplayFormat(QStringLiteral("HH:mm:ss"));
    row->addWidget(new QLabel(QStringLiteral("Datum"), this));
    row->addWidget(m_date);
    row->addWidget(new QLabel(QStringLiteral("Zeit"), this));
    row->addWidget(m_time);
    row->addStretch();
    layout->addLayout(row);
    auto* buttons = new QHBoxLayout;
    auto* read = new QPushButton(QStringLiteral("Zeit lesen"), this);
    auto* write = new QPushButton(QStringLiteral("Zeit schreiben"), this);
    auto* pc = new QPushButton(QStringLiteral("PC-Zeit schreiben"), this);
    for (auto* b : {read, write, pc}) buttons->addWidget(b);
    buttons->addStretch();
    layout->addLayout(buttons);
    m_readStatus = new QLabel(this);
    m_writeStatus = new QLabel(this);
    layout->addWidget(m_readStatus);
    layout->addWidget(m_writeStatus);
    layout->addStretch();
    m_timer.setInterval(kTimerMs);
    connect(&m_timer, &QTimer::timeout, this, &CDlgDisplay_Time::tick);
    connect(read, &QPushButton::clicked, this, [this] {
        if (!m_page) return;
        m_page->Read();
        tick();
    });
    connect(write, &QPushButton::clicked, this, [this] {
        if (!m_page) return;
        const QDate d = m_date->date();
        const QTime t = m_time->time();
        // QDate::dayOfWeek counts Monday as 1 through Sunday as 7; the modulo turns Sunday into 0
        // and leaves Monday to Saturday as 1 to 6. Milliseconds come from the time editor as well.
        m_page->Write({static_cast<uint16_t>(d.year()), static_cast<uint16_t>(d.month()),
                       static_cast<uint16_t>(d.dayOfWeek() % 7), static_cast<uint16_t>(d.day()),
                       static_cast<uint16_t>(t.hour()), static_cast<uint16_t>(t.minute()),
                       static_cast<uint16_t>(t.second()), static_cast<uint16_t>(t.msec())});
        tick();
    });
    connect(pc, &QPushButton::clicked, this, [this] {
        if (!m_page) return;
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        // Takes the local time, not UTC, as broken-down fields for the logger's clock.
        localtime_r(&now, &local);
        // The editors are refreshed only when the write succeeds. After a failure they keep what
        // the user had entered.
        if (m_page->WritePcClock(local)) showControls();
        tick();
    });
}

void CDlgDisplay_Time::setConnection(tav::ConnectionRecord* record) {
    m_record = record;
    // A new ClockPage is built on each call, over the record's display part; a null record leaves
    // no page, and every handler returns early.
    m_page = record ? std::make_unique<tav::ClockPage>(record->display) : nullptr;
}

void CDlgDisplay_Time::showControls() {
    const auto& c = m_page->controls();
    // QDate and QTime receive the page's fields unchecked. Out-of-range values give invalid
    // objects, which the editors will not show as a date.
    m_date->setDate(QDate(c.year, c.month, c.day));
    m_time->setTime(QTime(c.hour, c.minute, c.second));
}

void CDlgDisplay_Time::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    if (!m_page) return;
    m_page->Show();
    showControls();
    tick();
    // The timer starts only after a first Show and tick, so the editors hold the device's values
    // before polling begins.
    m_timer.start();
}

void CDlgDisplay_Time::hideEvent(QHideEvent* e) {
    m_timer.stop();
    QWidget::hideEvent(e);
}

void CDlgDisplay_Time::tick() {
    if (!m_page) return;
    const auto before = m_page->controls();
    m_page->Tick();
    // The editors are rewritten only when Tick changed the page's controls. A date or time the
    // user is typing stays untouched between polls.
    if (!(before == m_page->controls())) showControls();
    m_readStatus->setText(qs(m_page->readStatus()));
    m_writeStatus->setText(qs(m_page->writeStatus()));
}

// ---- Akku -------------------------------------------------------------------------------------

CDlgDisplay_Akku::CDlgDisplay_Akku(tav::Profile& profile, QWidget* parent)
    : QWidget(parent), m_profile(profile) {
    auto* layout = new QVBoxLayout(this);
    m_follow = new QCheckBox(QStringLiteral("Cursor folgt der neuesten Messung"), this);
    // Defaults to following the newest row when the profile has no "Cursorposition" entry. Each
    // toggle writes the choice straight back as 1 or 0.
    m_follow->setChecked(m_profile.getInt("Akku", "Cursorposition", 1) != 0);
    connect(m_follow, &QCheckBox::toggled, this,
            [this](bool on) { m_profile.setInt("Akku", "Cursorposition", on ? 1 : 0); });
    layout->addWidget(m_follow);
    auto* split = new QSplitter(Qt::Horizontal, this);
    m_list = new QTreeWidget(split);
    m_list->setRootIsDecorated(false);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    const QStringList captions{"Nr", "PowerBoard", "USB", "Akku"};
    const int widths[] = {40, 150, 150, 150};
    m_list->setHeaderLabels(captions);
    for (int i = 0; i < captions.size(); ++i) m_list->setColumnWidth(i, widths[i]);
    m_list->setFont(QFont(QStringLiteral("Monospace")));

    auto* plots = new QWidget(split);
    auto* plotLayout = new QVBoxLayout(plots);
    plotLayout->setContentsMargins(0, 0, 0, 0);
    const char* titles[2] = {"Spannungen", "Ströme"};
    const char* units[2] = {"Spannung [V]", "Strom [mA]"};
    const char* names[3] = {"Akku", "PowerBoard", "USB"};
    for (int k = 0; k < 2; ++k) {
        auto* chart = new QChart;
        chart->setTitle(QString::fromUtf8(titles[k]));
        m_axisX[k] = new QValueAxis;
        m_axisX[k]->setTitleText(QStringLiteral("Zeit [s]"));
        m_axisX[k]->setLabelFormat(QStringLiteral("%.0f"));
        m_axisX[k]->setRange(0, 10);
        m_axisY[k] = new QValueAxis;
        m_axisY[k]->setTitleText(QString::fromUtf8(units[k]));
        // Starting ranges before any data: 0 to 15 V for voltages and -500 to 500 mA for currents.
        // addMeasurements replaces them with the first point.
        m_axisY[k]->setRange(k == 0 ? 0 : -500, k == 0 ? 15 : 500);
        chart->addAxis(m_axisX[k], Qt::AlignBottom);
        chart->addAxis(m_axisY[k], Qt::AlignLeft);
        for (int i = 0; i < 3; ++i) {
            auto* series = new QLineSeries;
            series->setName(QString::fromUtf8(names[i]));
            chart->addSeries(series);
            series->attachAxis(m_axisX[k]);
            series->attachAxis(m_axisY[k]);
            // Slots 0 to 2 hold the voltage series and 3 to 5 the currents, each in the order
            // Akku, PowerBoard, USB. addMeasurements fills values[] in that same order.
            m_series[k * 3 + i] = series;
        }
        chart->legend()->setAlignment(Qt::AlignRight);
        m_charts[k] = new QChartView(chart, plots);
        m_charts[k]->setRenderHint(QPainter::Antialiasing);
        plotLayout->addWidget(m_charts[k]);
    }
    plots->setMinimumWidth(420);
    split->setStretchFactor(1, 1);
    split->setSizes({500, 560});  // the list with its four columns, the plots beside it
    layout->addWidget(split, 1);
    m_timer.setInterval(kTimerMs);
    connect(&m_timer, &QTimer::timeout, this, &CDlgDisplay_Akku::tick);
}

int CDlgDisplay_Akku::rowCount() const {
    return m_list->topLevelItemCount();
}

void CDlgDisplay_Akku::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // Set only on the first show, so the time axis keeps counting across later hides and shows
    // instead of restarting at zero.
    if (m_startMs < 0) m_startMs = QDateTime::currentMSecsSinceEpoch();
    tick();
    m_timer.start();
}

void CDlgDisplay_Akku::hideEvent(QHideEvent* e) {
    m_timer.stop();
    QWidget::hideEvent(e);
}

void CDlgDisplay_Akku::tick() {
    if (!m_record) return;
    // Does nothing when no new measurements arrived. Every record of one tick is plotted at the
    // same elapsed time.
    const auto records = tav::BatteryTick(m_record->display, this);
    if (records.empty()) return;
    addMeasurements(records,
                    static_cast<double>(QDateTime::currentMSecsSinceEpoch() - m_startMs) / 1000.0);
}

void CDlgDisplay_Akku::addMeasurements(const std::vector<tav::BatteryRecord>& records,
                                       double seconds) {
    for (const auto& r : records) {
        // The row number comes from the count before the new row is added: the first measurement
        // gets 0 and the next 1.
        const auto row = tav::MakeBatteryRow(static_cast<size_t>(rowCount()), r);
        auto* item = new QTreeWidgetItem(
            QStringList{qs(row.nr), qs(row.powerBoard), qs(row.usb), qs(row.akku)});
        m_list->addTopLevelItem(item);
        if (m_follow->isChecked()) {
            m_list->clearSelection();
            item->setSelected(true);
            m_list->scrollToItem(item);
        }
        // Millivolts become volts for the upper plot, while currents stay in milliamperes.
        const double values[6] = {r.batteryMv / 1000.0, r.powerBoardMv / 1000.0, r.usbMv / 1000.0,
                                  double(r.batteryMa),  double(r.powerBoardMa),  double(r.usbMa)};
        for (int i = 0; i < 6; ++i) {
            // i / 3 picks the plot: i 0 to 2 go to the voltages (k = 0) and i 3 to 5 to the
            // currents (k = 1).
            const int k = i / 3;
            m_series[i]->append(seconds, values[i]);
            // The minima and maxima are never reset, so the y ranges only widen over the page's
            // life.
            m_min[k] = std::min(m_min[k], values[i]);
            m_max[k] = std::max(m_max[k], values[i]);
        }
        for (int k = 0; k < 2; ++k) {
            // The x axis shows at least 10 s and then grows with the elapsed time. At 25 s it runs
            // from 0 to 25.
            m_axisX[k]->setRange(0, std::max(10.0, seconds));
            // The margin is 10 % of the span, but at least 0.2 V or 20 mA. Example: voltages seen
            // between 3.7 and 12.0 V give a span of 8.3 and a margin of 0.83, so the range is 2.87
            // to 12.83 V. A single point has a span of 0 and gets the minimum margin.
            const double pad = std::max(k == 0 ? 0.2 : 20.0, (m_max[k] - m_min[k]) * 0.1);
            m_axisY[k]->setRange(m_min[k] - pad, m_max[k] + pad);
        }
    }
}

// ---- the device dialog ------------------------------------------------------------------------

CDlgDisplay::CDlgDisplay(tav::ConnectionManager& manager, tav::Profile& profile, tav::Ui& ui,
                         QWidget* parent)
    : QDialog(parent) {
    resize(900, 560);
    auto* layout = new QVBoxLayout(this);
    m_tabs = new QTabWidget(this);
    layout->addWidget(m_tabs);
    m_display = new CDlgDisplay_Display(manager, this);
    m_time = new CDlgDisplay_Time(this);
    m_errors = new CDlgDisplay_ErrorTable(manager, profile, ui, this);
    m_logbook = new CDlgDisplay_ErrorLogbook(manager, ui, this);
    m_akku = new CDlgDisplay_Akku(profile, this);
    m_tabs->addTab(m_display, QStringLiteral("Display"));
    m_tabs->addTab(m_time, QStringLiteral("Zeit"));
    m_tabs->addTab(m_errors, QStringLiteral("Fehlertabelle"));
    m_tabs->addTab(m_logbook, QStringLiteral("Logdatei"));
    m_tabs->addTab(m_akku, QStringLiteral("Akku"));
}

void CDlgDisplay::setConnection(tav::ConnectionRecord* record) {
    m_record = record;
    m_display->setConnection(record);
    m_time->setConnection(record);
    m_errors->setConnection(record);
    m_logbook->setConnection(record);
    m_akku->setConnection(record);
}

void CDlgDisplay::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    // The title is set once, on the first show that has a record. Later shows and later
    // setConnection calls leave it alone.
    if (m_titled || !m_record) return;
    m_titled = true;
    setWindowTitle(
        qs(tav::DisplayDialogTitle(m_record->isUsbConnection(), m_record->m_nPort,
                                   m_record->workingBaudRate(), m_record->m_Description)));
}

namespace {

// A display dialog of the main window: one page in a window of its own, on the first logger.
template <typename Page>
QDialog* pageDialog(const QString& title, Page* page, QWidget* parent,
                    tav::ConnectionManager& manager) {
    auto* d = new QDialog(parent);
    d->setWindowTitle(title);
    d->resize(760, 460);
    auto* layout = new QVBoxLayout(d);
    // Reparenting hands the page to the dialog, so it is deleted with the dialog.
    page->setParent(d);
    layout->addWidget(page);
    page->setConnection(loggerConnection(manager));
    auto* timer = new QTimer(d);
    // Once a second, while the page is visible, the logger is looked up again. The page then
    // follows whichever framed device is first at that moment, or receives null when there is
    // none.
    QObject::connect(timer, &QTimer::timeout, d, [page, &manager] {
        if (page->isVisible()) page->setConnection(loggerConnection(manager));
    });
    timer->start(1000);
    return d;
}

}  // namespace

void installDisplayHooks(FrameHooks& hooks, tav::ConnectionManager& manager, tav::Profile& profile,
                         tav::Ui& ui) {
    // Kinds not handled here go to the hook that was installed before, so earlier installers keep
    // their kinds.
    auto previous = hooks.createDisplayDialog;
    hooks.createDisplayDialog = [&manager, &profile, &ui, previous](CMainFrame& frame,
                                                                    int kind) -> QWidget* {
        switch (kind) {
            case 1:
                return pageDialog(QStringLiteral("Fehlertabelle"),
                                  new CDlgDisplay_ErrorTable(manager, profile, ui), &frame,
                                  manager);
            case 2:
                // The temperature dialog is a window of its own and is not wrapped by pageDialog.
                return new CDlgDisplay_Temperatur(manager, ui, &frame);
            case 3:
                return pageDialog(QStringLiteral("Batterie"), new CDlgDisplay_Akku(profile), &frame,
                                  manager);
            default:
                return previous ? previous(frame, kind) : nullptr;
        }
    };
    hooks.showDeviceDialog = [&manager, &profile, &ui](CMainFrame& frame) {
        const uint32_t selected =
            frame.deviceTree() ? frame.deviceTree()->selectedData() : 0xFFFFFFFFu;
        const auto devices = frame.model().snapshot();
        const uint32_t index = selected >> 16;
        const uint32_t port = index < devices.size() ? devices[index].port : 0;
        tav::ConnectionRecord* record = loggerConnection(manager, port);
        // When the selected device has no logger connection, the first logger is taken instead.
        if (!record) record = loggerConnection(manager);
        if (!record) {
            ui.message(tav::kNoLoggerText, {}, tav::Icon::Stop);
            return;
        }
        auto* d = new CDlgDisplay(manager, profile, ui, &frame);
        // The dialog frees itself on close; nothing else keeps the pointer.
        d->setAttribute(Qt::WA_DeleteOnClose);
        d->setConnection(record);
        d->show();
    };
}

void screenshotDisplays(CMainFrame& frame, tav::ConnectionManager& manager, tav::Profile& profile,
                        tav::Ui& ui, const QString& prefix, std::function<void()> done) {
    tav::ConnectionRecord* record = loggerConnection(manager);
    if (!record) {
        // Without a logger nothing is opened, and done still runs so the caller can go on.
        done();
        return;
    }
    auto* d = new CDlgDisplay(manager, profile, ui, &frame);
    d->resize(1100, 640);
    d->setConnection(record);
    // Measures every 500 ms instead of kTimerMs, so the 40 s wait collects more points.
    d->batteryPage()->setInterval(500);
    d->show();
    d->tabs()->setCurrentIndex(4);  // the battery page measures while the rest is read
    auto* temperature = new CDlgDisplay_Temperatur(manager, ui, &frame);
    temperature->logbook()->setConnection(record);
    auto* errors = d->findChild<CDlgDisplay_ErrorTable*>();
    auto* logbook = d->findChild<CDlgDisplay_ErrorLogbook*>();
    errors->ReadErrorTable();
    // Shared so that every copy of the lambda counts the same steps of 500 ms.
    auto step = std::make_shared<int>(0);
    auto* timer = new QTimer(d);
    QObject::connect(timer, &QTimer::timeout, d, [=] {
        ++*step;
        // The reads are spread out: the error table at once, the dialog's logbook at step 3 (1.5
        // s) and the temperature window's logbook at step 6 (3 s).
        if (*step == 3) logbook->ReadLogbook();
        if (*step == 6) temperature->logbook()->ReadLogbook();
        if (*step < 80) return;  // 40 s of battery measurements
        timer->stop();
        const char* names[] = {"display", "zeit", "fehlertabelle", "logdatei", "akku"};
        // The pages are saved in the order battery, logbook, error table, Display. processEvents
        // lets each tab paint before it is grabbed.
        for (int i : {4, 3, 2, 0}) {
            d->tabs()->setCurrentIndex(i);
            QApplication::processEvents();
            d->grab().save(prefix + "-" + names[i] + ".png");
        }
        // The clock page asks for the time when it is shown; the next poll brings it.
        d->tabs()->setCurrentIndex(1);
        // 2.5 s after switching to the clock page it is saved. The temperature window is then
        // shown and grabbed 0.7 s later, and only after that is done called.
        QTimer::singleShot(2500, d, [=] {
            d->grab().save(prefix + "-" + names[1] + ".png");
            temperature->show();
            QTimer::singleShot(700, d, [=] {
                temperature->grab().save(prefix + "-temperatur.png");
                done();
            });
        });
    });
    timer->start(500);
}

}  // namespace tavview
