/*
 * Lets the user look through a device disk and copy files from it, and adds the frame commands for
 * the disk manager and for TV3 files. The dialog gets its sector source from an opener on first
 * refresh, or from a disk image. It reads the directory with retries, groups the files by
 * extension in the left tree and lists the chosen kind on the right. Downloads run one batch at a
 * time on a worker thread, which posts progress and results back to the GUI thread.
 * ManagerUsbOpener pauses the connection manager's worker for as long as the USB source lives.
 */
#include "app/disk_manager_dialog.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QPushButton>
#include <QSplitter>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <chrono>
#include <map>
#include <thread>

#include "app/main_frame.h"
#include "app/settings_dialog.h"
#include "common/paths.h"
#include "common/strformat.h"
#include "common/ui.h"
#include "devices/connection_manager.h"
#include "disk/sector_source.h"
#include "disk/tv3_file.h"
#include "link/port_enum.h"
#include "widgets/progress_dialog.h"

namespace tavview {

namespace {

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// List rows store their index into m_items, so a selection still maps to the right file when the
// list is filtered by kind.
constexpr int kRowRole = Qt::UserRole + 1;

}  // namespace

// The directory is not read here; the caller calls refresh() after showing the dialog. Close is
// not in m_buttons, so it stays usable while a download runs.
CDlgDiskManager::CDlgDiskManager(SourceOpener opener, tav::Ui& ui, QWidget* parent)
    : QDialog(parent), m_opener(std::move(opener)), m_ui(ui) {
    setWindowTitle(QString::fromUtf8(kDiskManagerCaption));
    auto* layout = new QVBoxLayout(this);
    auto* split = new QSplitter(Qt::Horizontal, this);
    m_tree = new QTreeWidget(split);
    m_tree->setHeaderHidden(true);
    m_list = new QTreeWidget(split);
    m_list->setRootIsDecorated(false);
    m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_list->setHeaderLabels({QStringLiteral("Dateiname"), QStringLiteral("Größe"),
                             QStringLiteral("Datum"), QStringLiteral("Cluster")});
    m_list->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // The file list gets the extra width when the dialog grows.
    split->setStretchFactor(1, 1);
    layout->addWidget(split, 1);
    auto* row = new QHBoxLayout;
    auto button = [&](const char* text, auto slot) {
        auto* b = new QPushButton(QString::fromUtf8(text), this);
        connect(b, &QPushButton::clicked, this, slot);
        row->addWidget(b);
        m_buttons.push_back(b);
    };
    button("Aktualisieren", [this] { refresh(); });
    button("Speichern unter...", &CDlgDiskManager::onSave);
    button("Kopiere in...", &CDlgDiskManager::onCopy);
    button("Rettungsdownload...", &CDlgDiskManager::onRescue);
    button("Abbild öffnen...", &CDlgDiskManager::onImage);
    row->addStretch(1);
    auto* close = new QPushButton(QStringLiteral("Schließen"), this);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    row->addWidget(close);
    layout->addLayout(row);
    // Choosing a node in the left tree filters the list to that extension.
    connect(m_tree, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* node) { showKind(node); });
    resize(760, 420);
}

// Cancel is requested before joining, so the join does not wait for the whole batch. Joining
// before the source is reset means the worker never reads a source that is gone.
CDlgDiskManager::~CDlgDiskManager() {
    if (m_progress) m_progress->cancelFlag().request();
    waitForDownload();
    m_source.reset();
}

// Refused while a download runs, because the worker reads m_source. The opener is called only when
// there is no source yet, so an opened image is kept. The directory read is repeated up to
// kDirectoryCalls times, but only while it reports ReadFailed.
bool CDlgDiskManager::refresh() {
    if (downloadRunning()) return false;
    std::string error;
    if (!m_source && m_opener) m_source = m_opener(error);
    tav::DirectoryResult r;
    r.error = error;
    if (m_source) {
        for (int call = 0; call < tav::kDirectoryCalls; ++call) {
            r = tav::ReadDiskDirectory(*m_source);
            if (r.status != tav::DiskStatus::ReadFailed) break;
        }
    }
    // A failed read empties the list instead of keeping stale files.
    m_items = r.status == tav::DiskStatus::Ok ? r.items : std::vector<tav::DiskFileItem>{};
    fillViews(m_source ? qs(m_source->name()) : QString());
    if (r.status == tav::DiskStatus::Ok) return true;
    // A disk that could not be reached gets the device's message; a disk that makes no
    // sense says why.
    m_ui.message(r.status == tav::DiskStatus::BadVolume || !m_source
                     ? r.error
                     : tav::strformat(tav::kDirectoryFailedText, tav::kDirectoryCalls),
                 tav::kStatusCaption, tav::Icon::Stop);
    return false;
}

// The current source is replaced only when the image opens; on failure the previous source stays.
bool CDlgDiskManager::useImage(const std::string& path) {
    std::string error;
    auto source = tav::openImageSectorSource(path, error);
    if (!source) {
        m_ui.message(error, tav::kStatusCaption, tav::Icon::Stop);
        return false;
    }
    m_source = std::move(source);
    return refresh();
}

// A std::map keeps one sorted entry per extension with its file count. For example, two files with
// extension X and one without any give the children "X (2)" and "(ohne) (1)" under the disk's root
// node.
void CDlgDiskManager::fillViews(const QString& diskName) {
    m_tree->clear();
    auto* root = new QTreeWidgetItem(m_tree, {QStringLiteral("Festplatte ") + diskName});
    std::map<std::string, int> kinds;
    for (const auto& item : m_items) ++kinds[item.extension()];
    for (const auto& [ext, count] : kinds)
        new QTreeWidgetItem(root, {qs((ext.empty() ? std::string("(ohne)") : ext) + " (" +
                                      std::to_string(count) + ")")});
    root->setExpanded(true);
    m_tree->setCurrentItem(root);
    showKind(root);
}

void CDlgDiskManager::showKind(QTreeWidgetItem* node) {
    m_list->clear();
    // A null node or the root means all files; otherwise the kind is the first space-separated
    // word of the node text, as fillViews wrote it.
    const bool all = !node || !node->parent();
    const std::string kind = all ? std::string() : node->text(0).section(' ', 0, 0).toStdString();
    for (size_t i = 0; i < m_items.size(); ++i) {
        const auto& item = m_items[i];
        // Files without an extension use the same "(ohne)" word as their tree node, so they can be
        // matched.
        const std::string ext = item.extension().empty() ? "(ohne)" : item.extension();
        if (!all && ext != kind) continue;
        auto* row = new QTreeWidgetItem(
            m_list, {qs(item.displayName()), QString::number(qulonglong(item.size)),
                     qs(item.timeText()), QString::number(item.firstCluster())});
        row->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
        row->setData(0, kRowRole, int(i));
    }
}

// Sorted, so a batch downloads in directory order, not in the order the rows were clicked.
std::vector<int> CDlgDiskManager::selectedRows() const {
    std::vector<int> rows;
    for (auto* item : m_list->selectedItems()) rows.push_back(item->data(0, kRowRole).toInt());
    std::sort(rows.begin(), rows.end());
    return rows;
}

void CDlgDiskManager::setBusy(bool busy) {
    for (auto* b : m_buttons) b->setEnabled(!busy);
}

// Refuses while busy, without a source, or with no requests. Joining first is required: a finished
// thread stays joinable, and assigning a new thread to a joinable std::thread terminates the
// program. The local progress pointer ties the worker to this batch's dialog.
bool CDlgDiskManager::start(std::vector<tav::DownloadRequest> requests) {
    if (downloadRunning() || !m_source || requests.empty()) return false;
    waitForDownload();
    m_results.clear();
    delete m_progress;
    m_progress = new CProgressDialog(QString::fromUtf8(kDiskManagerCaption), this);
    m_progress->setText(qs(requests.front().name));
    m_progress->show();
    setBusy(true);
    m_running = true;
    CProgressDialog* progress = m_progress;
    m_thread = std::thread([this, progress, requests = std::move(requests)] {
        std::vector<tav::DownloadResult> results;
        for (size_t i = 0; i < requests.size(); ++i) {
            tav::DownloadOptions o;
            o.ui = &m_ui;
            // Progress is reported only through onProgress, which posts it to the GUI thread.
            o.progressToUi = false;
            o.cancel = &progress->cancelFlag();
            // File numbers start at 1: the second of three requests reports 2 of 3.
            o.fileNumber = int(i + 1);
            o.fileCount = int(requests.size());
            o.onProgress = [progress](const tav::DownloadProgress& p) {
                const QString text = qs(p.text);
                const auto done = qint64(p.done), total = qint64(p.total);
                // Called on the worker thread; the values are copied into the lambda, and the call
                // runs in the progress dialog's thread.
                QMetaObject::invokeMethod(progress, [progress, text, done, total] {
                    progress->setText(text);
                    progress->setProgress(done, total);
                });
            };
            results.push_back(tav::DownloadToFile(*m_source, requests[i], o));
            // The batch stops at the first file that did not finish, and its result is the last
            // one kept.
            if (results.back().status != tav::DownloadStatus::Complete) break;
        }
        // Posted with the dialog as context, so the results, the running flag and the buttons
        // change only on the GUI thread.
        QMetaObject::invokeMethod(this, [this, progress, results = std::move(results)] {
            m_results = results;
            m_running = false;
            setBusy(false);
            progress->finish(QString(), true);
        });
    });
    return true;
}

void CDlgDiskManager::waitForDownload() {
    if (m_thread.joinable()) m_thread.join();
}

bool CDlgDiskManager::saveFile(int row, const QString& chosen) {
    // Out-of-range rows start nothing and return false.
    if (row < 0 || size_t(row) >= m_items.size()) return false;
    return start(
        {tav::RequestFor(m_items[size_t(row)], tav::SingleFileTarget(chosen.toStdString()))});
}

bool CDlgDiskManager::copyFiles(const std::vector<int>& rows, const QString& folder,
                                const QString& base) {
    std::vector<tav::DownloadRequest> requests;
    // Out-of-range rows are skipped without a message.
    for (int row : rows)
        if (row >= 0 && size_t(row) < m_items.size())
            requests.push_back(tav::RequestFor(
                m_items[size_t(row)],
                tav::FolderTarget(folder.toStdString(), base.toStdString(), m_items[size_t(row)])));
    // Whenever SharedTargets reports anything, that text is shown and nothing is downloaded.
    if (const std::string shared = tav::SharedTargets(requests); !shared.empty()) {
        m_ui.message(shared, tav::kCopyErrorCaption, tav::Icon::Stop);
        return false;
    }
    return start(std::move(requests));
}

bool CDlgDiskManager::rescue(uint64_t startSector, uint64_t sectors, const QString& target) {
    tav::DownloadRequest r;
    r.firstSector = startSector;
    // The size is given in bytes: the default 2048 sectors ask for 2048 × kDiskSectorSize bytes
    // starting at startSector.
    r.size = sectors * tav::kDiskSectorSize;
    r.target = target.toStdString();
    r.name = r.target.filename().string();
    return start({r});
}

void CDlgDiskManager::onSave() {
    // Only the first selected file is saved, under a name the user chooses.
    const auto rows = selectedRows();
    if (rows.empty()) return;
    const QString chosen =
        QFileDialog::getSaveFileName(this, QString(), qs(m_items[size_t(rows.front())].baseName()),
                                     QStringLiteral("TV3 (*.TV3)"));
    if (!chosen.isEmpty()) saveFile(rows.front(), chosen);
}

void CDlgDiskManager::onCopy() {
    const auto rows = selectedRows();
    if (rows.empty()) return;
    const QString folder = QFileDialog::getExistingDirectory(this, QStringLiteral("Kopiere in..."));
    if (folder.isEmpty()) return;
    bool ok = false;
    // An empty base name is accepted; only Cancel stops the copy.
    const QString base = QInputDialog::getText(this, QStringLiteral("Kopiere in..."),
                                               QStringLiteral("Basisname (leer: keiner):"),
                                               QLineEdit::Normal, QString(), &ok);
    if (ok) copyFiles(rows, folder, base);
}

void CDlgDiskManager::onRescue() {
    bool ok = false;
    const QString start = QInputDialog::getText(this, QStringLiteral("Rettungsdownload"),
                                                QStringLiteral("Erster Sektor:"), QLineEdit::Normal,
                                                QStringLiteral("0"), &ok);
    if (!ok) return;
    const QString count = QInputDialog::getText(this, QStringLiteral("Rettungsdownload"),
                                                QStringLiteral("Anzahl Sektoren:"),
                                                QLineEdit::Normal, QStringLiteral("2048"), &ok);
    // ok holds the answer of the second dialog; since the first was already checked, a Cancel in
    // either one returns. Text that is not a number, and a count of zero, start nothing.
    bool okStart = false, okCount = false;
    const qulonglong first = start.toULongLong(&okStart);
    const qulonglong n = count.toULongLong(&okCount);
    if (!ok || !okStart || !okCount || n == 0) return;
    // The rescue always goes to the fixed state file kRescueFileName.
    rescue(first, n, qs(tav::paths::stateFile(kRescueFileName).string()));
}

void CDlgDiskManager::onImage() {
    const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Abbild öffnen"));
    if (!path.isEmpty()) useImage(path.toStdString());
}

// --- the frame's commands --------------------------------------------------------------------

bool OpenTv3File(CMainFrame& frame, tav::Ui& ui, const std::string& path,
                 const tav::DescriptionFinder& finder) {
    // A file that cannot be read only shows its error; nothing is opened.
    const tav::Tv3Contents contents = tav::ReadTv3File(path);
    if (!contents.ok) {
        ui.message(contents.error, "TV3-Datei öffnen", tav::Icon::Stop);
        return false;
    }
    // Shared, so the structure callback and the offline view keep the same configuration alive.
    auto config = std::make_shared<tav::DeviceConfig>(tav::Tv3DeviceConfig(contents, path, finder));
    tav::DeviceRecord device;
    device.port = 0;
    device.portName = path;
    device.protocol = tav::kProtocolFramed;
    // Each controller from the file becomes a record whose ident counts as read, since it comes
    // from the file.
    for (const auto& c : config->controllers) {
        tav::ControllerRecord r;
        r.address = c.cid;
        r.ident = c.ident;
        r.identRead = true;
        r.configLength = c.configLength;
        device.controllers.push_back(r);
    }
    frame.showOffline(
        path, device,
        [config](const tav::DeviceRecord&, const tav::ControllerRecord& c) {
            std::vector<tav::TreeStructure> out;
            // An address the configuration does not know yields an empty structure list.
            if (auto* cc = config->controller(c.address))
                for (const auto& s : cc->structures) out.push_back({s.name, s.modified});
            return out;
        },
        config);
    return true;
}

namespace {

// The disk over the search's USB link: the search stands still while the source lives.
class PausedSource final : public tav::SectorSource {
public:
    PausedSource(std::unique_ptr<tav::PauseWorker> pause, std::unique_ptr<tav::SectorSource> disk)
        : m_pause(std::move(pause)), m_disk(std::move(disk)) {}
    bool reopen() override { return m_disk->reopen(); }
    bool readCapacity() override { return m_disk->readCapacity(); }
    uint64_t sectorCount() const override { return m_disk->sectorCount(); }
    bool readSectors(uint64_t first, uint32_t count, uint8_t* out) override {
        return m_disk->readSectors(first, count, out);
    }
    size_t readRuns(std::span<const tav::SectorRead> reads) override {
        return m_disk->readRuns(reads);
    }
    std::string name() const override { return m_disk->name(); }

private:
    std::unique_ptr<tav::PauseWorker> m_pause;  // ends after the disk (declared before it)
    std::unique_ptr<tav::SectorSource> m_disk;
};

}  // namespace

// The manager is captured by reference and must outlive the opener. The pause is taken before the
// search, so the search stands still before the USB link is used; the first USB connection with a
// link is taken.
CDlgDiskManager::SourceOpener ManagerUsbOpener(tav::ConnectionManager& manager) {
    return [&manager](std::string& error) -> std::unique_ptr<tav::SectorSource> {
        auto pause = std::make_unique<tav::PauseWorker>(manager);
        if (!pause->acknowledged()) {
            // When the pause is not acknowledged, no source is made and the busy text becomes the
            // error.
            error = tav::kWorkerBusyText;
            return nullptr;
        }
        for (size_t i = 0; i < manager.connectionCount(); ++i) {
            auto& r = manager.connection(i);
            if (r.isUsbConnection() && r.m_UsbLink)
                return std::make_unique<PausedSource>(std::move(pause),
                                                      tav::makeUsbSectorSource(*r.m_UsbLink));
        }
        error = "Keine USB-Verbindung zum Gerät.";
        return nullptr;
    };
}

// manager and ui are captured by reference and must outlive the hooks; finder is copied into the
// TV3 hook.
void installDiskHooks(FrameHooks& hooks, tav::ConnectionManager& manager, tav::Ui& ui,
                      tav::DescriptionFinder finder) {
    hooks.diskManager = [&manager, &ui](CMainFrame& frame) {
        auto* dialog = new CDlgDiskManager(ManagerUsbOpener(manager), ui, &frame);
        // The dialog deletes itself when closed; its parent is the frame.
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->show();
        // The directory is read only after the dialog is shown, so error messages appear over the
        // open dialog.
        dialog->refresh();
    };
    hooks.openTv3 = [&ui, finder](CMainFrame& frame) {
        const QString path = QFileDialog::getOpenFileName(
            &frame, QStringLiteral("TV3-Datei öffnen"), QStringLiteral("*.TV3"),
            QStringLiteral("TV3-Datei (*.TV3)"));
        // A cancelled file dialog opens nothing.
        if (!path.isEmpty()) OpenTv3File(frame, ui, path.toStdString(), finder);
    };
}

}  // namespace tavview
