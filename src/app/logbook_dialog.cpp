/*
 * Holds helpers shared by the display dialogs, plus the logbook widget and the temperature dialog.
 * CReadingThread runs one job at a time on a std::thread and posts its completion back to the
 * owning object's thread. The logbook widget uses it to read or clear the device's logbook inside
 * a PauseWorker scope, then sorts the entries into its list and signals entriesChanged. The
 * temperature dialog keeps a hidden logbook widget, points it at the logger connection before each
 * read, and rebuilds its chart on every entriesChanged.
 */
#include "app/logbook_dialog.h"

#include <QChart>
#include <QChartView>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineSeries>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QValueAxis>
#include <algorithm>
#include <memory>

#include "app/display_dialog.h"
#include "common/ui.h"
#include "devices/connection_manager.h"

namespace tavview {

namespace {

// Converts with the explicit byte length, so embedded zero bytes are kept.
QString qs(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<int>(s.size()));
}

}  // namespace

// A cancelled save dialog returns without any message; otherwise a missing .csv ending is added
// (case ignored, so "log.CSV" stays as it is while "log" becomes "log.csv") and write gets the
// final name.
void ExportWithDialog(QWidget* parent, tav::Ui& ui, const QString& defaultName,
                      const std::function<bool(const std::string&, std::string*)>& write,
                      const std::string& success) {
    QString file = QFileDialog::getSaveFileName(parent, QStringLiteral("Save CSV-File under ..."),
                                                defaultName, QStringLiteral("CSV (*.csv)"));
    if (file.isEmpty()) return;
    if (!file.endsWith(QStringLiteral(".csv"), Qt::CaseInsensitive)) file += QStringLiteral(".csv");
    std::string error;
    // A file that could not be written is said so, never reported as saved.
    if (!write(file.toStdString(), &error)) {
        ui.message(error, {}, tav::Icon::Stop);
        return;
    }
    ui.message(success, {}, tav::Icon::Information);
}

// Builds a flat list: no tree decoration, alternating row colours, one caption per column; widths
// apply in order from column 0, and columns without a width keep Qt's default.
QTreeWidget* MakeDisplayList(QWidget* parent, const QStringList& captions,
                             std::initializer_list<int> widths) {
    auto* list = new QTreeWidget(parent);
    list->setRootIsDecorated(false);
    list->setAlternatingRowColors(true);
    list->setHeaderLabels(captions);
    int column = 0;
    for (int w : widths) list->setColumnWidth(column++, w);
    return list;
}

// Null, or a record that is not USB, shows the "No USB" stop message and returns null; callers
// stop on null.
tav::ConnectionRecord* UsbRecordOrSay(tav::ConnectionRecord* record, tav::Ui& ui) {
    if (record && record->isUsb()) return record;
    ui.message("No USB", {}, tav::Icon::Stop);
    return nullptr;
}

// Only Yes counts; No, Cancel and closing the box all return false.
bool AskClearDeviceTable(tav::Ui& ui) {
    return ui.message("Fehlerspeicher löschen?", "Achtung", tav::Icon::Question,
                      tav::Buttons::YesNoCancel) == tav::Answer::Yes;
}

// Unlike reading, clearing also accepts a serial connection, but only while its port is open; null
// gives false.
bool ReachableForClearing(const tav::ConnectionRecord* record) {
    return record && (record->isUsb() || (record->m_pSerial && record->m_pSerial->IsOpen()));
}

// Joins any earlier thread first, so start blocks until the previous job has ended, then resets
// the cancel flag for the new job; m_running is set before the thread exists, so running() is true
// at once.
void CReadingThread::start(QObject* owner, std::function<void()> work, std::function<void()> done) {
    join();
    m_cancel.reset();
    m_running = true;
    m_thread = std::thread([this, owner, work = std::move(work), done = std::move(done)] {
        work();
        // The done step is queued onto owner's thread, so it never runs on this worker thread.
        QMetaObject::invokeMethod(owner, done, Qt::QueuedConnection);
        m_running = false;
    });
}

// Does nothing when no thread was started or it was already joined.
void CReadingThread::join() {
    if (m_thread.joinable()) m_thread.join();
}

CDlgDisplay_ErrorLogbook::CDlgDisplay_ErrorLogbook(tav::ConnectionManager& manager, tav::Ui& ui,
                                                   QWidget* parent)
    : QWidget(parent), m_manager(manager), m_ui(ui) {
    auto* layout = new QVBoxLayout(this);
    auto* buttons = new QHBoxLayout;
    auto* read = new QPushButton(QStringLiteral("Logdatei lesen"), this);
    auto* sort = new QPushButton(QStringLiteral("Sortierung umkehren"), this);
    auto* csv = new QPushButton(QStringLiteral("Export CSV..."), this);
    m_clear = new QPushButton(QStringLiteral("Logdatei löschen"), this);
    for (auto* b : {read, sort, csv, m_clear}) buttons->addWidget(b);
    buttons->addStretch();
    layout->addLayout(buttons);
    m_list = MakeDisplayList(this, {"Nr", "Aktion", "Data", "Akku", "Netz", "Zeit"},
                             {50, 200, 150, 100, 100, 120});
    layout->addWidget(m_list);
    connect(read, &QPushButton::clicked, this, &CDlgDisplay_ErrorLogbook::ReadLogbook);
    connect(sort, &QPushButton::clicked, this, &CDlgDisplay_ErrorLogbook::ToggleSortOrder);
    connect(csv, &QPushButton::clicked, this, &CDlgDisplay_ErrorLogbook::ExportLogbook);
    connect(m_clear, &QPushButton::clicked, this, &CDlgDisplay_ErrorLogbook::ClearLogbook);
}

// Ignored while a job runs; the list and entries are emptied before the read, so a failed read
// leaves them empty.
void CDlgDisplay_ErrorLogbook::ReadLogbook() {
    if (m_thread.running()) return;
    tav::ConnectionRecord* record = UsbRecordOrSay(m_record, m_ui);
    if (!record) return;
    m_list->clear();
    m_entries.clear();
    // The result is shared by both lambdas, so it lives from the worker thread until the done step
    // has run on this thread.
    auto result = std::make_shared<tav::LogbookReadResult>();
    tav::ConnectionManager& manager = m_manager;
    tav::Ui& ui = m_ui;
    // The flag belongs to m_thread; handing it to ReadLogbook lets the request made by
    // CReadingThread's destructor reach a read still under way.
    tav::CancelFlag* cancel = &m_thread.cancel();
    m_thread.start(
        this,
        [result, record, &manager, &ui, cancel] {
            // The read runs only if WorkerStandsStill accepts the pause object, which lives until
            // the lambda ends.
            tav::PauseWorker pause(manager);
            if (WorkerStandsStill(pause, &ui)) *result = tav::ReadLogbook(*record, &ui, cancel);
        },
        [this, result] {
            // Only a finished reading replaces the list.
            if (result->ok()) setEntries(std::move(result->entries));
        });
}

// Replaces the entries and shows them in the current sort order; the done step of a successful
// read ends here too.
void CDlgDisplay_ErrorLogbook::setEntries(std::vector<tav::LogEntry> entries) {
    m_entries = std::move(entries);
    showEntries();
}

void CDlgDisplay_ErrorLogbook::showEntries() {
    // The entries themselves are re-sorted, so entries() and the CSV export follow the shown
    // order; order 1 puts the newest first.
    tav::SortLogbook(m_entries, m_sortOrder == 1);
    m_list->clear();
    QList<QTreeWidgetItem*> items;
    for (const auto& r : tav::LogbookRows(m_entries))
        items.push_back(new QTreeWidgetItem(
            QStringList{qs(r.nr), qs(r.action), qs(r.data), qs(r.akku), qs(r.netz), qs(r.zeit())}));
    m_list->addTopLevelItems(items);
    // Emitted after every redisplay, a sort toggle included, so the temperature plot is redrawn
    // then as well.
    emit entriesChanged();
}

void CDlgDisplay_ErrorLogbook::ToggleSortOrder() {
    m_sortOrder = m_sortOrder == 0 ? 1 : 0;
    showEntries();
}

void CDlgDisplay_ErrorLogbook::ExportLogbook() {
    ExportWithDialog(
        this, m_ui, QStringLiteral("TAVLG7_Logdatei.csv"),
        [this](const std::string& file, std::string* error) {
            return tav::ExportLogbook(file, m_entries, error);
        },
        "Logdatei erfolgreich gespeichert.");
}

void CDlgDisplay_ErrorLogbook::ClearLogbook() {
    // Nothing happens while a read or clear runs, or unless the answer is Yes.
    if (m_thread.running() || !AskClearDeviceTable(m_ui)) return;
    // The shown entries are dropped before reachability is checked; the device table itself is
    // cleared only when ReachableForClearing holds.
    m_entries.clear();
    m_list->clear();
    tav::ConnectionRecord* record = m_record;
    if (ReachableForClearing(record)) {
        tav::ConnectionManager& manager = m_manager;
        m_thread.start(
            this,
            [record, &manager, &ui = m_ui] {
                tav::PauseWorker pause(manager);
                if (WorkerStandsStill(pause, &ui)) tav::ClearLogbookInDevice(*record);
            },
            [] {});
    }
    // Once a clear was confirmed the button stays off for the rest of this widget's life, whether
    // or not the device was reached.
    m_clear->setEnabled(false);
}

CDlgDisplay_Temperatur::CDlgDisplay_Temperatur(tav::ConnectionManager& manager, tav::Ui& ui,
                                               QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("Temperatur"));
    resize(720, 520);
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    auto* read = new QPushButton(QStringLiteral("Logdatei lesen"), this);
    m_note = new QLabel(this);
    top->addWidget(read);
    top->addWidget(m_note, 1);
    layout->addLayout(top);
    m_chart = new QChartView(this);
    m_chart->setRenderHint(QPainter::Antialiasing);
    layout->addWidget(m_chart, 1);
    // Hidden child used only for its reading thread and entries; its own list is never shown in
    // this dialog.
    m_logbook = new CDlgDisplay_ErrorLogbook(manager, ui, this);
    m_logbook->hide();  // the plot shows its entries
    // Each read first points the logbook at loggerConnection's current answer; manager is captured
    // by reference and has to outlive the dialog.
    connect(read, &QPushButton::clicked, this, [this, &manager] {
        m_logbook->setConnection(loggerConnection(manager));
        m_logbook->ReadLogbook();
    });
    connect(m_logbook, &CDlgDisplay_ErrorLogbook::entriesChanged, this,
            &CDlgDisplay_Temperatur::plot);
    // The first plot has no entries and shows the "no temperatures" note.
    plot();
}

// Builds a new chart from the logbook's current entries: battery is always plotted, regulator and
// inside only where a sample has them. The y range starts at 0 to 40, widens to hold every value
// and gets 5 degrees of margin; battery values 12 and 47 give -5 to 52.
void CDlgDisplay_Temperatur::plot() {
    auto* chart = new QChart;
    chart->setTitle(QStringLiteral("Temperaturen aus der Logdatei"));
    const char* names[] = {"Akku", "Regler", "Innen"};
    QLineSeries* series[3];
    for (int i = 0; i < 3; ++i) {
        series[i] = new QLineSeries;
        series[i]->setName(QString::fromUtf8(names[i]));
        series[i]->setPointsVisible(true);
    }
    const auto samples = tav::LogbookTemperatures(m_logbook->entries());
    // Each sample's secondsSince2000 is added to this base; x values are milliseconds since the
    // epoch, as QDateTimeAxis expects.
    const QDateTime base(QDate(2000, 1, 1), QTime(0, 0));
    double lo = 0, hi = 40;
    for (const auto& t : samples) {
        const double x = double(base.addSecs(t.secondsSince2000).toMSecsSinceEpoch());
        series[0]->append(x, t.battery);
        lo = std::min<double>(lo, t.battery);
        hi = std::max<double>(hi, t.battery);
        if (t.regulator) {
            series[1]->append(x, *t.regulator);
            lo = std::min<double>(lo, *t.regulator);
            hi = std::max<double>(hi, *t.regulator);
        }
        if (t.inside) {
            series[2]->append(x, *t.inside);
            lo = std::min<double>(lo, *t.inside);
            hi = std::max<double>(hi, *t.inside);
        }
    }
    m_points = static_cast<int>(samples.size());
    auto* axisX = new QDateTimeAxis;
    axisX->setFormat(QStringLiteral("dd.MM.yy hh:mm"));
    axisX->setTitleText(QStringLiteral("Zeit"));
    auto* axisY = new QValueAxis;
    axisY->setTitleText(QStringLiteral("°C"));
    axisY->setRange(lo - 5, hi + 5);
    chart->addAxis(axisX, Qt::AlignBottom);
    chart->addAxis(axisY, Qt::AlignLeft);
    for (auto* s : series) {
        chart->addSeries(s);
        s->attachAxis(axisX);
        s->attachAxis(axisY);
    }
    // With samples, the time axis runs from 600 s before the first sample to 600 s after the last;
    // with none it keeps its default range.
    if (!samples.empty()) {
        axisX->setRange(base.addSecs(samples.front().secondsSince2000 - 600),
                        base.addSecs(samples.back().secondsSince2000 + 600));
    }
    // setChart hands back ownership of the previous chart, so it is deleted here after the new
    // chart is in place.
    QChart* old = m_chart->chart();
    m_chart->setChart(chart);
    delete old;
    m_note->setText(samples.empty() ? QStringLiteral("Keine Temperaturen gelesen")
                                    : QStringLiteral("%1 Messungen").arg(samples.size()));
}

}  // namespace tavview
