#pragma once
// CDlgUpdate: the update of every controller of one device. The table shows each controller
// with its current version and the newest file found for it; "Update" runs them one after
// the other. The dialog's timer drives the update manager; the device work runs on a worker
// thread of the run (the connection's search worker is held back meanwhile), so the window
// never waits for the device.
#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <memory>

#include "common/clock.h"
#include "common/ui.h"
#include "firmware/update_manager.h"
#include "protocol/device_model.h"
#include "protocol/link.h"

class QCheckBox;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QTreeWidget;

namespace tav {
class ConnectionManager;
class Profile;
}  // namespace tav

namespace tavview {

class CMainFrame;
class CProgressDialog;
struct FrameHooks;

// Profile section and keys of the dialog's choices.
inline constexpr const char* kUpdateSection = "Update";
inline constexpr const char* kUpdateFolderKey = "Updatepfad";
inline constexpr const char* kUpdateUseFolderKey = "AusUpdatepfad";
inline constexpr const char* kUpdateNewerOnlyKey = "NurNeuere";

struct UpdateDialogSetup {
    tav::Link* link = nullptr;  // the device's connection; must outlive the dialog
    tav::DeviceRecord device;
    tav::Ui* ui = nullptr;                        // message boxes (safe from the worker)
    tav::Profile* profile = nullptr;              // the kept choices; may be null
    tav::ConnectionManager* manager = nullptr;    // its worker pauses for a run; may be null
    tav::Clock* clock = nullptr;                  // paces the device work; null: the link's
    std::filesystem::path bundleFolder;           // where the newest bundle is; empty: program
    std::filesystem::path updateFolder;           // used when the profile names none
    tav::UpdateOptions flashOptions;              // bootloader key, C16x loader
    std::shared_ptr<tav::C16xLoader> c16xLoader;  // what flashOptions.c16x points at, if owned
    tav::BootloaderUpdate bootloaderUpdate;       // protocol states 1, 2; empty: the default
};

class CDlgUpdate final : public QDialog {
    Q_OBJECT
public:
    explicit CDlgUpdate(UpdateDialogSetup setup, QWidget* parent = nullptr);
    ~CDlgUpdate() override;

    tav::CUpdateManager& updateManager() { return *m_update; }
    QTreeWidget* table() const { return m_table; }
    QCheckBox* folderOption() const { return m_useFolder; }
    QCheckBox* newerOption() const { return m_newerOnly; }
    QPushButton* updateButton() const { return m_start; }
    QProgressBar* itemBar() const { return m_itemBar; }
    CProgressDialog* progressWindow() const;
    bool running() const { return m_update->running(); }

    // The folder chosen with "Updatepfad..." (kept in the profile; the files are found anew).
    void setUpdateFolder(const QString& folder);
    // The context menu of a row (the second one when the update-folder option is set).
    QMenu* rowMenu(int row);
    // "Firmware..." of a row: the file chooser, then the confirmation and the run of that row.
    void chooseRowFirmware(int row);
    // The file chooser of "Firmware..." and "Updatepfad..." (tests answer it themselves):
    // folder mode returns a folder, else a file; empty when nothing was chosen.
    using Chooser =
        std::function<QString(bool folder, const QString& start, const QString& filter)>;
    void setChooser(Chooser chooser) { m_chooser = std::move(chooser); }
    // The table as text on the clipboard.
    void copyTable();

public slots:
    void startUpdate();

signals:
    void runFinished(bool failed);

protected:
    void closeEvent(QCloseEvent* e) override;
    void reject() override;

private:
    void applyOptions();
    void fillTable();
    // The settings the options and the folder line stand for.
    tav::UpdateSettings chosenSettings() const;
    void showRows();
    void beginRun();
    void onTick();
    void endRun();
    void pauseSearch();
    void resumeSearch();
    QString choose(bool folder, const QString& start, const QString& filter);

    UpdateDialogSetup m_setup;
    // Declared before the manager: the manager waits for its last job when it is destroyed.
    std::unique_ptr<tav::ThreadUpdateWorker> m_worker;
    std::unique_ptr<tav::CUpdateManager> m_update;
    Chooser m_chooser;

    QTreeWidget* m_table = nullptr;
    QCheckBox* m_useFolder = nullptr;
    QCheckBox* m_newerOnly = nullptr;
    QLabel* m_folderText = nullptr;
    QPushButton* m_start = nullptr;
    QPushButton* m_folderButton = nullptr;
    QPushButton* m_copy = nullptr;
    QPushButton* m_close = nullptr;
    QProgressBar* m_itemBar = nullptr;
    QLabel* m_status = nullptr;
    QPointer<CProgressDialog> m_progress;
    QTimer m_timer;
    bool m_paused = false;
};

// "Update"/"Updaten...": the dialog for the selected device (the first one when no row of a
// device is selected).
void installUpdateHooks(FrameHooks& hooks, tav::ConnectionManager& manager, tav::Ui& ui,
                        tav::Profile& profile);

}  // namespace tavview
