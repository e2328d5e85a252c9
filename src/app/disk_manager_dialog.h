#pragma once
// The disk manager ("   Festplatten-Manager"): the recordings on the logger's disk in a tree
// (the disk and its file kinds) and a list ("Dateiname", "Größe", "Datum", "Cluster"), with
// refresh, saving one file, copying the selected files into a folder ("Kopiere in..."), the
// rescue download, and a disk image or card reader in place of the device. Downloads run on
// a thread of their own and show the progress window; the list stays as it is.
#include <QDialog>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/transfer.h"
#include "disk/disk_directory.h"
#include "disk/download.h"

class QTreeWidget;
class QTreeWidgetItem;
class QPushButton;

namespace tav {
class ConnectionManager;
class SectorSource;
class Ui;
}  // namespace tav

namespace tavview {

class CMainFrame;
class CProgressDialog;
struct FrameHooks;

inline constexpr const char* kDiskManagerCaption = "   Festplatten-Manager";
inline constexpr const char* kRescueFileName = "LG7Resue.tv3";

class CDlgDiskManager final : public QDialog {
    Q_OBJECT
public:
    // Opens the disk (nullptr and a message when it cannot be reached).
    using SourceOpener = std::function<std::unique_ptr<tav::SectorSource>(std::string& error)>;

    CDlgDiskManager(SourceOpener opener, tav::Ui& ui, QWidget* parent = nullptr);
    ~CDlgDiskManager() override;

    // Reads the directory (up to 10 times) and fills tree and list; false when it failed.
    bool refresh();
    // Uses a disk image or block device from now on.
    bool useImage(const std::string& path);

    // The commands without their file dialogs; each starts a download thread.
    bool saveFile(int row, const QString& chosen);
    bool copyFiles(const std::vector<int>& rows, const QString& folder, const QString& base);
    bool rescue(uint64_t startSector, uint64_t sectors, const QString& target);

    bool downloadRunning() const { return m_thread.joinable() && m_running; }
    void waitForDownload();
    const std::vector<tav::DownloadResult>& lastResults() const { return m_results; }

    QTreeWidget* folderTree() const { return m_tree; }
    QTreeWidget* fileList() const { return m_list; }
    CProgressDialog* progressDialog() const { return m_progress; }
    const std::vector<tav::DiskFileItem>& items() const { return m_items; }

private slots:
    void onSave();
    void onCopy();
    void onRescue();
    void onImage();

private:
    void fillViews(const QString& diskName);
    void showKind(QTreeWidgetItem* node);
    std::vector<int> selectedRows() const;
    bool start(std::vector<tav::DownloadRequest> requests);
    void setBusy(bool busy);

    SourceOpener m_opener;
    tav::Ui& m_ui;
    std::unique_ptr<tav::SectorSource> m_source;
    std::vector<tav::DiskFileItem> m_items;
    QTreeWidget* m_tree = nullptr;
    QTreeWidget* m_list = nullptr;
    std::vector<QPushButton*> m_buttons;
    CProgressDialog* m_progress = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    std::vector<tav::DownloadResult> m_results;
};

// The disk behind the connection manager's USB connection: pauses the search and waits until
// its worker stands still, so that the dialog uses the link alone; the pause ends with the
// source.
CDlgDiskManager::SourceOpener ManagerUsbOpener(tav::ConnectionManager& manager);

// Shows the configuration stored in a saved recording offline in the frame's device tree.
// False (with a message) when the file holds none.
bool OpenTv3File(CMainFrame& frame, tav::Ui& ui, const std::string& path,
                 const tav::DescriptionFinder& finder);

// The frame's commands 33003 and 33140: the disk manager on the manager's USB connection
// (the search pauses while it is open) and the open-file dialog of "TV3-Datei öffnen".
void installDiskHooks(FrameHooks& hooks, tav::ConnectionManager& manager, tav::Ui& ui,
                      tav::DescriptionFinder finder);

}  // namespace tavview
