/*
 * Runs the firmware update dialog: it fills a table from an update manager, lets the user pick
 * options, a folder or a single row's file, and drives a run from a 50 ms GUI timer. The
 * constructor creates a worker thread and a manager bound to it, reads the kept choices from the
 * profile and fills the table. A run goes through pauseSearch, then Start or StartRow, then
 * beginRun, then onTick until tick reports the end, then endRun, which resumes the search and
 * writes the summary. While a run is going, every path that would close the window cancels the run
 * instead, and the options, menus and buttons are disabled or ignored.
 */
#include "app/update_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <chrono>

#include "app/config_commands.h"
#include "app/flash_window.h"
#include "app/main_frame.h"
#include "app/settings_dialog.h"
#include "common/paths.h"
#include "common/profile.h"
#include "common/startup.h"
#include "common/strformat.h"
#include "devices/connection_manager.h"
#include "firmware/update_boot.h"
#include "widgets/device_tree_widget.h"
#include "widgets/progress_dialog.h"

namespace tavview {

namespace {

// Poll period of the run timer in milliseconds; each timeout calls onTick.
constexpr int kTickMs = 50;

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// "A (*.a)|*.a|B (*.b)|*.b|" as a Qt filter list "A (*.a);;B (*.b)".
QString qtFilter(const char* mfc) {
    // The parts alternate label and pattern, and only the labels are kept, since Qt reads the
    // patterns from inside the parentheses. Example: "A (*.a)|*.a|B (*.b)|*.b|" splits into four
    // parts, and indices 0 and 2 give "A (*.a);;B (*.b)". A trailing unpaired part is dropped.
    const QStringList parts = QString::fromUtf8(mfc).split(QLatin1Char('|'), Qt::SkipEmptyParts);
    QStringList out;
    for (int i = 0; i + 1 < parts.size(); i += 2) out << parts[i];
    return out.join(QStringLiteral(";;"));
}

// Maps a row state to a standard style icon; any other state gets an empty icon, so the row shows
// none.
QIcon stateIcon(int state) {
    QStyle* s = QApplication::style();
    switch (state) {
        case tav::kRowDoing:
            return s->standardIcon(QStyle::SP_BrowserReload);
        case tav::kRowReady:
            return s->standardIcon(QStyle::SP_DialogApplyButton);
        case tav::kRowError:
            return s->standardIcon(QStyle::SP_MessageBoxCritical);
        case tav::kRowChip:
            return s->standardIcon(QStyle::SP_DriveHDIcon);
        case tav::kRowUnknown:
            return s->standardIcon(QStyle::SP_MessageBoxQuestion);
        default:
            return {};
    }
}

}  // namespace

CDlgUpdate::CDlgUpdate(UpdateDialogSetup setup, QWidget* parent)
    : QDialog(parent), m_setup(std::move(setup)) {
    setWindowTitle(QStringLiteral("Firmware-Update"));
    setObjectName(QStringLiteral("CDlgUpdate"));
    // The worker is created before the manager and handed to it as a raw pointer; the member order
    // in the header makes the manager be destroyed first.
    m_worker = std::make_unique<tav::ThreadUpdateWorker>();
    m_update = std::make_unique<tav::CUpdateManager>(*m_setup.ui, m_setup.clock);
    m_update->setWorker(m_worker.get());
    m_update->setPageFlashOptions(m_setup.flashOptions);
    // An injected bootloader update is used as given. Otherwise the default one is built with the
    // setup's clock or the default clock, with a recorder only when a connection manager was
    // supplied.
    if (m_setup.bootloaderUpdate) {
        m_update->setBootloaderUpdate(m_setup.bootloaderUpdate);
    } else {
        tav::BootUpdateRecorder record;
        if (m_setup.manager) record = tav::RecordUpdateInConverter(*m_setup.manager);
        m_update->setBootloaderUpdate(tav::MakeBootloaderUpdate(
            m_setup.clock ? *m_setup.clock : tav::defaultClock(), std::move(record)));
    }

    m_table = new QTreeWidget(this);
    m_table->setRootIsDecorated(false);
    m_table->setIndentation(0);
    m_table->setTextElideMode(Qt::ElideNone);
    m_table->setIconSize(QSize(14, 14));
    m_table->setColumnCount(5);
    QStringList titles;
    for (const char* t : tav::kColumnTitles) titles << QString::fromUtf8(t);
    m_table->setHeaderLabels(titles);
    m_table->header()->setStretchLastSection(false);
    for (int i = 0; i < 5; ++i) m_table->setColumnWidth(i, tav::kColumnWidths[i]);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_table, &QWidget::customContextMenuRequested, this, [this](const QPoint& p) {
        auto* item = m_table->itemAt(p);
        // No menu is shown during a run, so a row's file or the folder cannot change under the
        // worker. The menu is built fresh for each request and deleted once exec returns.
        if (!item || running()) return;
        QMenu* menu = rowMenu(m_table->indexOfTopLevelItem(item));
        menu->exec(m_table->viewport()->mapToGlobal(p));
        delete menu;
    });

    m_useFolder = new QCheckBox(QStringLiteral("Firmware aus dem Updatepfad (statt Paket)"), this);
    m_newerOnly = new QCheckBox(QStringLiteral("Nur neuere Versionen"), this);
    m_folderText = new QLabel(this);
    m_folderText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_folderButton = new QPushButton(QStringLiteral("Updatepfad..."), this);
    m_start = new QPushButton(QStringLiteral("Update"), this);
    m_copy = new QPushButton(QStringLiteral("Kopieren"), this);
    m_copy->setToolTip(QStringLiteral("Tabelle als Text in die Zwischenablage"));
    m_close = new QPushButton(QStringLiteral("Schließen"), this);
    m_itemBar = new QProgressBar(this);
    m_itemBar->setFormat(QStringLiteral("%v / %m"));
    m_itemBar->setRange(0, 1);
    m_itemBar->setValue(0);
    m_status = new QLabel(this);
    m_status->setWordWrap(true);

    auto* pathRow = new QHBoxLayout;
    pathRow->addWidget(new QLabel(QStringLiteral("Pfad:"), this));
    pathRow->addWidget(m_folderText, 1);
    pathRow->addWidget(m_folderButton);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_start);
    buttons->addWidget(m_copy);
    buttons->addStretch(1);
    buttons->addWidget(m_close);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_table, 1);
    layout->addWidget(m_useFolder);
    layout->addWidget(m_newerOnly);
    layout->addLayout(pathRow);
    layout->addWidget(m_itemBar);
    layout->addWidget(m_status);
    layout->addLayout(buttons);

    // The kept choices.
    QString folder = QString::fromStdString(m_setup.updateFolder.string());
    // A non-empty folder in the profile overrides the setup's folder; each check box counts as set
    // only when its stored value is exactly 1.
    if (m_setup.profile) {
        const auto& p = *m_setup.profile;
        const std::string kept = p.getString(kUpdateSection, kUpdateFolderKey, "");
        if (!kept.empty()) folder = qs(kept);
        m_useFolder->setChecked(p.getInt(kUpdateSection, kUpdateUseFolderKey, 0) == 1);
        m_newerOnly->setChecked(p.getInt(kUpdateSection, kUpdateNewerOnlyKey, 0) == 1);
    }
    // When neither the profile nor the setup names a folder, the program's own folder is shown.
    if (folder.isEmpty()) folder = qs(tav::paths::programFolder().string());
    m_folderText->setText(folder);

    // Each toggle stores the options and searches for the files anew (see applyOptions).
    connect(m_useFolder, &QCheckBox::toggled, this, [this] { applyOptions(); });
    connect(m_newerOnly, &QCheckBox::toggled, this, [this] { applyOptions(); });
    connect(m_folderButton, &QPushButton::clicked, this, [this] {
        const QString f = choose(true, m_folderText->text(), {});
        if (!f.isEmpty()) setUpdateFolder(f);
    });
    connect(m_start, &QPushButton::clicked, this, &CDlgUpdate::startUpdate);
    connect(m_copy, &QPushButton::clicked, this, &CDlgUpdate::copyTable);
    connect(m_close, &QPushButton::clicked, this, &CDlgUpdate::reject);
    m_timer.setInterval(kTickMs);
    connect(&m_timer, &QTimer::timeout, this, &CDlgUpdate::onTick);

    resize(540, 340);
    // The table is filled once from the setup's device; later changes only find the files again
    // through applyOptions.
    fillTable();
}

CDlgUpdate::~CDlgUpdate() {
    // The ticks stop first, so onTick cannot run against a manager that is being torn down.
    m_timer.stop();
    if (m_update->running()) m_update->cancel();
    // The manager waits for the job in hand; the worker then ends.
    m_update.reset();
    // The worker goes only after the manager, whose destruction waits for its last job.
    m_worker.reset();
    // The search is resumed only if this dialog paused it. Then the progress window, tracked
    // through a QPointer, is deleted if it still exists; deleting a null pointer does nothing.
    resumeSearch();
    delete m_progress.data();
}

CProgressDialog* CDlgUpdate::progressWindow() const {
    return m_progress.data();
}

void CDlgUpdate::applyOptions() {
    // Ignored during a run; showRows has disabled the check boxes by then anyway.
    if (running()) return;
    if (m_setup.profile) {
        // Stored as 0 or 1, which matches the == 1 test that reads them back in the constructor.
        m_setup.profile->setInt(kUpdateSection, kUpdateUseFolderKey, m_useFolder->isChecked());
        m_setup.profile->setInt(kUpdateSection, kUpdateNewerOnlyKey, m_newerOnly->isChecked());
    }
    m_update->setSettings(chosenSettings());
    // FindFiles uses the settings just set; the table is then redrawn from the manager's rows.
    m_update->FindFiles();
    showRows();
}

tav::UpdateSettings CDlgUpdate::chosenSettings() const {
    tav::UpdateSettings s;
    s.useUpdateFolder = m_useFolder->isChecked();
    // The folder label is the only source of the folder: setUpdateFolder writes it before the
    // settings are rebuilt.
    s.updateFolder = m_folderText->text().toStdString();
    s.newerOnly = m_newerOnly->isChecked();
    s.bundleFolder = m_setup.bundleFolder;
    return s;
}

void CDlgUpdate::fillTable() {
    m_update->setSettings(chosenSettings());
    // Without a link the manager is not filled, and the table shows whatever rows the manager
    // already has.
    if (m_setup.link) m_update->Fill(m_setup.device, *m_setup.link);
    showRows();
}

void CDlgUpdate::setUpdateFolder(const QString& folder) {
    // During a run neither the folder label nor the profile changes.
    if (running()) return;
    m_folderText->setText(folder);
    if (m_setup.profile)
        m_setup.profile->setString(kUpdateSection, kUpdateFolderKey, folder.toStdString());
    applyOptions();
}

void CDlgUpdate::showRows() {
    const auto& rows = m_update->rows();
    // Items are recreated only when the row count changes; otherwise the existing ones are
    // overwritten in place, which keeps the selection.
    if (m_table->topLevelItemCount() != int(rows.size())) {
        m_table->clear();
        for (size_t i = 0; i < rows.size(); ++i) new QTreeWidgetItem(m_table);
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        auto* item = m_table->topLevelItem(int(i));
        const auto cols = m_update->Columns(i);
        for (int c = 0; c < 5; ++c) item->setText(c, qs(cols[size_t(c)]));
        item->setIcon(0, stateIcon(rows[i].state));
        // The tooltip starts with the state word and adds the file name, the error text and the
        // note, each on its own line when present. The same tip is set on all five columns.
        QString tip = QString::fromUtf8(tav::RowStateWord(rows[i].state));
        if (!rows[i].fileName.empty()) tip += QStringLiteral("\n") + qs(rows[i].fileName);
        if (!rows[i].errorText.empty()) tip += QStringLiteral("\n") + qs(rows[i].errorText);
        if (!rows[i].note.empty()) tip += QStringLiteral("\n") + qs(rows[i].note);
        for (int c = 0; c < 5; ++c) item->setToolTip(c, tip);
    }
    const bool idle = !running();
    // Update needs an idle manager and at least one row. Close is disabled during a run, and
    // reject cancels the run instead.
    m_start->setEnabled(idle && !rows.empty());
    m_useFolder->setEnabled(idle);
    m_newerOnly->setEnabled(idle);
    m_folderButton->setEnabled(idle);
    m_close->setEnabled(idle);
}

QMenu* CDlgUpdate::rowMenu(int row) {
    auto* menu = new QMenu(this);
    // The row index is captured by value; chooseRowFirmware checks it again, because the rows may
    // change before the action fires.
    menu->addAction(QStringLiteral("Firmware..."), this, [this, row] { chooseRowFirmware(row); });
    // The second menu (update folder) also chooses the folder.
    if (m_useFolder->isChecked())
        menu->addAction(QStringLiteral("Updatepfad..."), m_folderButton, &QPushButton::click);
    menu->addSeparator();
    menu->addAction(QStringLiteral("Tabelle kopieren"), this, &CDlgUpdate::copyTable);
    return menu;
}

QString CDlgUpdate::choose(bool folder, const QString& start, const QString& filter) {
    // An installed chooser replaces the native dialogs and gets the same arguments.
    if (m_chooser) return m_chooser(folder, start, filter);
    if (folder) return QFileDialog::getExistingDirectory(this, QStringLiteral("Updatepfad"), start);
    return QFileDialog::getOpenFileName(this, QStringLiteral("Firmware"), start, filter);
}

void CDlgUpdate::chooseRowFirmware(int row) {
    // Checked again here, because a menu action can fire after the rows have changed.
    if (running() || row < 0 || size_t(row) >= m_update->rows().size()) return;
    const auto& r = m_update->rows()[size_t(row)];
    // The chooser starts in the update folder with the controller's own names.
    const QString start = m_folderText->text() + QStringLiteral("/") +
                          qs(tav::FirmwarePrefix(r.ident)) + QStringLiteral("*");
    const QString file = choose(false, start, qtFilter(tav::kManualFileFilter));
    if (file.isEmpty()) return;
    // The file is set and shown before the run starts, so a refused start still leaves the chosen
    // file in the row.
    m_update->SetRowFile(size_t(row), file.toStdString());
    showRows();
    // The search is paused before StartRow, so its wait job is queued ahead of the row's work; a
    // refused start undoes the pause.
    pauseSearch();
    if (m_update->StartRow(size_t(row)) != tav::CUpdateManager::StartResult::Started) {
        resumeSearch();
        return;
    }
    beginRun();
}

void CDlgUpdate::copyTable() {
    // The program title heads the exported text.
    const std::string title(tav::startup::kProgramTitle);
    QApplication::clipboard()->setText(qs(m_update->ExportText(title)));
}

void CDlgUpdate::startUpdate() {
    if (running()) return;
    pauseSearch();
    // Same order as chooseRowFirmware: pause first, and resume if the manager refuses to start.
    if (m_update->Start() != tav::CUpdateManager::StartResult::Started) {
        resumeSearch();
        return;
    }
    beginRun();
}

void CDlgUpdate::pauseSearch() {
    // One pause per dialog: m_paused pairs it with exactly one resume, and without a manager there
    // is nothing to pause.
    if (m_paused || !m_setup.manager) return;
    m_paused = true;
    auto* manager = m_setup.manager;
    // Counted like every other pause (a display page may hold one too); the window does not
    // wait for the acknowledgement.
    manager->pause(std::chrono::milliseconds(0));
    // The first job of the run waits until the search has let go of the ports, so that
    // only the run's worker talks to the device.
    m_worker->post([manager] { manager->waitUntilPaused(); });
}

void CDlgUpdate::resumeSearch() {
    if (!m_paused || !m_setup.manager) return;
    m_paused = false;
    m_setup.manager->resume();
}

void CDlgUpdate::beginRun() {
    // A window of its own per run: its cancel flag belongs to that run.
    delete m_progress.data();
    m_progress = new CProgressDialog(QStringLiteral("Firmware-Update"), this, "pages");
    m_progress->setModal(false);
    connect(m_progress, &CProgressDialog::cancelRequested, this, [this] { m_update->cancel(); });
    m_progress->setText(QStringLiteral("Update startet..."));
    m_progress->setProgress(0, 0);
    m_progress->show();
    m_status->clear();
    m_status->setMinimumHeight(0);
    // The bar's maximum is at least 1, because QProgressBar shows a busy indicator for a 0..0
    // range, as a run of zero items would give.
    const auto p = m_update->progress();
    m_itemBar->setRange(0, std::max(p.itemsTotal, 1));
    m_itemBar->setValue(0);
    showRows();
    m_timer.start();
}

void CDlgUpdate::onTick() {
    // tick returns false once the run is over; the progress is still read and shown for that last
    // tick before endRun.
    const bool goesOn = m_update->tick();
    const auto p = m_update->progress();
    m_itemBar->setRange(0, std::max(p.itemsTotal, 1));
    // The done count is capped at the bar's maximum; for example, 4 done of 3 total shows 3.
    m_itemBar->setValue(std::min(p.itemsDone, std::max(p.itemsTotal, 1)));
    if (m_progress) {
        QString text = qs(p.stepText);
        // The prefix is added only for a valid current row. Example: row address 0x1A with 0 of 3
        // items done gives "Controller 0x1A (1/3): " before the step text.
        if (p.currentRow >= 0 && size_t(p.currentRow) < m_update->rows().size())
            text =
                QString::fromStdString(tav::strformat(
                    "Controller 0x%2.2X (%d/%d): ", m_update->rows()[size_t(p.currentRow)].address,
                    p.itemsDone + 1, p.itemsTotal)) +
                text;
        m_progress->setText(text);
        // The page bar is updated only once a page count is known; until then it keeps its
        // previous value.
        if (p.pagesTotal > 0) m_progress->setProgress(p.pagesDone, p.pagesTotal);
    }
    showRows();
    if (!goesOn) endRun();
}

void CDlgUpdate::endRun() {
    m_timer.stop();
    resumeSearch();
    const bool failed = m_update->failed();
    QString text = failed ? QStringLiteral("Update nicht vollständig.")
                          : QStringLiteral("Update abgeschlossen.");
    // A cancelled run replaces both texts, and the per-row remarks are still appended.
    if (m_update->cancelledRun()) text = QStringLiteral("Update abgebrochen.");
    for (const auto& r : m_update->rows()) {
        // Error rows report their error text and all other rows their note; a row with neither
        // adds no line. Example: error "timeout" at address 0x21 gives the line "0x21: timeout".
        const std::string& why = r.state == tav::kRowError ? r.errorText : r.note;
        if (!why.empty())
            text += QStringLiteral("\n") +
                    QString::fromStdString(tav::strformat("0x%2.2X: ", r.address)) + qs(why);
    }
    m_status->setText(text);
    // One line per row with a remark: the table gives up room for them rather than the
    // remarks being cut off.
    m_status->setMinimumHeight(m_status->heightForWidth(m_status->width()));
    // activate makes the layout apply the new minimum height now, rather than on a later event
    // loop pass.
    layout()->activate();
    if (m_progress) m_progress->finish(text, true);
    showRows();
    emit runFinished(failed);
    // At the end of a USB run the device goes to standby: the dialog closes.
    if (m_update->closeRequested()) accept();
}

void CDlgUpdate::closeEvent(QCloseEvent* e) {
    // The run finishes (or is cancelled) first; the window stays until it has.
    if (running()) {
        // The close is refused and the run cancelled; the window can be closed once endRun has
        // run.
        m_update->cancel();
        e->ignore();
        return;
    }
    QDialog::closeEvent(e);
}

void CDlgUpdate::reject() {
    // Escape and the Close button come here; during a run they only cancel it.
    if (running()) {
        m_update->cancel();
        return;
    }
    QDialog::reject();
}

void installUpdateHooks(FrameHooks& hooks, tav::ConnectionManager& manager, tav::Ui& ui,
                        tav::Profile& profile) {
    hooks.updateDialog = [&manager, &ui, &profile](CMainFrame& frame) {
        // Works on a snapshot of the model; with no devices the command does nothing.
        const auto devices = manager.model().snapshot();
        if (devices.empty()) return;
        size_t index = 0;
        // The upper 16 bits of the selected tree data give the device index, and the all-ones
        // value stands for no tree. Example: 0x00020005 with three devices picks index 2; with one
        // device and no usable selection, index 0 is used.
        const uint32_t data = frame.deviceTree() ? frame.deviceTree()->selectedData() : 0xFFFFFFFF;
        if (data != 0xFFFFFFFF && (data >> 16) < devices.size()) {
            index = data >> 16;
        } else if (devices.size() > 1) {
            // The root row (or none): with several devices the user says which one.
            ui.message(kSelectDeviceRowText, "Update", tav::Icon::Information);
            return;
        }
        const auto& device = devices[index];
        // A device whose port has no connection record gets no dialog.
        tav::ConnectionRecord* link = manager.connectionOfPort(device.port);
        if (!link) return;
        UpdateDialogSetup s;
        s.link = link;
        s.device = device;
        s.ui = &ui;
        s.profile = &profile;
        s.manager = &manager;
        s.flashOptions.bootloaderKey = tav::BootloaderKeyFromProfile(profile);
        // An XC164 is flashed through its bootstrap loader on the serial port.
        if (!link->isUsbConnection()) {
            // The loader stays in the setup as a shared pointer, so the raw pointer placed in the
            // flash options stays valid as long as the dialog keeps its setup.
            s.c16xLoader = tav::makeConnectionC16xLoader(*link, link->m_Device, c16xTextSink());
            s.flashOptions.c16x = s.c16xLoader.get();
        }
        // The frame is the dialog's Qt parent. WA_DeleteOnClose deletes the dialog when it is
        // closed, and open() shows it window-modal without blocking.
        auto* dialog = new CDlgUpdate(std::move(s), &frame);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        frame.setUpdateDialog(dialog);
        dialog->open();
    };
}

}  // namespace tavview
