#pragma once
// CMainFrame: the program's frame window with the device tree, the right-hand view, the
// menus and tool bar, the timers, the worker's events and the close sequence.
#include <QMainWindow>
#include <QPointer>
#include <QTimer>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>

#include "common/startup.h"
#include "common/window_logic.h"
#include "devices/device_tree.h"
#include "protocol/device_model.h"

namespace tav {
struct DeviceConfig;
}

class QAction;
class QSplitter;
class QToolBar;
class QMenu;

namespace tav {
class ConnectionManager;
class Profile;
}  // namespace tav

namespace tavview {

class QtUi;
class EventBridge;
class CDlgEinstellung;
class CTAVlinViewTreeAuto;

// Where later parts of the program plug into the frame. A command whose hook is empty is
// shown but disabled.
struct FrameHooks {
    // The online trace: 32978 starts it for the selected device (true when it started; the
    // frame then collapses the tree and shows tool bar 199), 32979 ends it with the export
    // offer, onlineTick runs every 50 ms (timer 0x8018).
    std::function<bool(class CMainFrame&)> startOnline;
    std::function<void(class CMainFrame&)> endOnline;
    std::function<void(class CMainFrame&)> onlineTick;
    // The display dialogs (kind 0 messages "TLV-Botschaften", 1 error table, 2 temperature,
    // 3 battery), created when the device tree is first set up.
    std::function<QWidget*(class CMainFrame&, int kind)> createDisplayDialog;
    // "Display": the device dialog of the selected logger.
    std::function<void(class CMainFrame&)> showDeviceDialog;
    // The command-line actions that belong to later parts (bundle, flash, configuration
    // dialog). Runs on the search worker; true when the program ends.
    std::function<bool(tav::startup::ArgumentAction, const std::string& argument)> commandLine;
    // The disk manager (33003) and opening a saved recording (33140).
    std::function<void(class CMainFrame&)> diskManager;
    std::function<void(class CMainFrame&)> openTv3;
    // "Update"/"Updaten...": the update dialog of the selected device.
    std::function<void(class CMainFrame&)> updateDialog;
};

struct FrameOptions {
    std::string argument;            // the command-line argument kept at start-up
    bool skipAutostartWait = false;  // the demo shows its devices at once
};

class CMainFrame final : public QMainWindow {
    Q_OBJECT
public:
    // `manager` must be filled with its connections and outlive the frame; the frame starts
    // its search when it is first shown.
    CMainFrame(tav::ConnectionManager& manager, tav::DeviceModel& model, EventBridge& events,
               QtUi& ui, tav::Profile& profile, FrameOptions options, FrameHooks hooks = {});
    ~CMainFrame() override;

    tav::ConnectionManager& manager() { return m_manager; }
    tav::DeviceModel& model() { return m_model; }
    FrameHooks& hooks() { return m_hooks; }
    void setStructureLookup(tav::StructureLookup lookup) { m_structures = std::move(lookup); }
    // Shows a configuration taken from a file in the device tree ("%s (Offline)" with
    // `name`) until the device list changes or the device manager is chosen again.
    // `config`, when given, is what the configuration views show of it, read-only.
    void showOffline(const std::string& name, tav::DeviceRecord device,
                     tav::StructureLookup structures,
                     std::shared_ptr<const tav::DeviceConfig> config = nullptr);
    // The configuration shown offline; null while the tree shows the devices.
    std::shared_ptr<const tav::DeviceConfig> offlineConfig() const {
        return m_offlineName.empty() ? nullptr : m_offlineConfig;
    }

    // Puts a view into column 1 (the frame owns it); null shows the empty view.
    void setRightView(QWidget* view);
    QWidget* rightView() const { return m_right; }
    CTAVlinViewTreeAuto* deviceTree() const { return m_tree; }
    QSplitter* splitter() const { return m_splitter; }
    CDlgEinstellung* settingsDialog() const { return m_settings; }
    QAction* action(int id) const;
    int toolbarId() const { return m_toolbarId; }
    bool treeVisible() const { return m_treeColumn.visible(); }
    int refreshCount() const { return m_refreshes; }
    int treeWidth() const;
    // The document's write-all flag ("ConfigAll").
    bool writeAll() const { return m_writeAll.load(); }
    // Placement as it would be stored now.
    tav::window::WindowPlacement currentPlacement() const;
    // Opens with the stored (or default) placement.
    void applyStartPlacement();

    // The 100 ms one-shot timer 0x8014 that closes the window (the configuration write
    // starts it).
    void startCloseTimer();
    // "Zeige Alle": the display dialogs side by side over the screens, or hidden again.
    void showAllDisplays();
    // The update dialog shown now: its visibility refuses the tree toggle.
    void setUpdateDialog(QWidget* dialog) { m_updateDialog = dialog; }
    QWidget* updateDialog() const { return m_updateDialog; }
    // The connection manager's pause flag counts as a running download.

public slots:
    void onEvent(quint32 id, quint64 wparam, qint64 lparam);
    void rebuildTree();
    void runCommand(int id);
    void showSettings();

protected:
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    void buildMenus();
    void setToolbar(int id);
    void startSearch();
    void createDialogs();
    void destroyDialogs();
    void updateDisplayCommands();
    // "Update"/"Updaten..." need the dialog and a device.
    void updateUpdateCommands();
    void toggleTree();
    void deviceManagerMode();
    void restoreSplitterWidth();
    void setTreeWidth(int width);
    bool runCommandLine();
    bool autostartWait();

    tav::ConnectionManager& m_manager;
    tav::DeviceModel& m_model;
    EventBridge& m_events;
    QtUi& m_ui;
    tav::Profile& m_profile;
    FrameOptions m_options;
    FrameHooks m_hooks;
    tav::StructureLookup m_structures;
    std::string m_offlineName;
    tav::DeviceRecord m_offlineDevice;
    tav::StructureLookup m_offlineStructures;
    std::shared_ptr<const tav::DeviceConfig> m_offlineConfig;

    QSplitter* m_splitter = nullptr;
    CTAVlinViewTreeAuto* m_tree = nullptr;
    QWidget* m_right = nullptr;
    QToolBar* m_toolbar = nullptr;
    QMenu* m_ansicht = nullptr;
    int m_toolbarId = tav::window::kToolbarStandard;
    std::map<int, QAction*> m_actions;
    int m_viewMode = 1;  // 0 disk manager, 1 device manager

    tav::window::TreeColumn m_treeColumn;
    tav::window::ViewUpdateCounters m_counters;
    int m_refreshes = 0;
    QTimer m_secondTimer, m_onlineTimer, m_refreshTimer, m_closeTimer;

    QPointer<CDlgEinstellung> m_settings;
    std::vector<QPointer<QWidget>> m_displays;
    QPointer<QWidget> m_updateDialog;

    std::atomic<bool> m_writeAll{false};
    bool m_searchStarted = false;
    bool m_shownAll = false;  // "Zeige Alle" showed the display dialogs
    bool m_closing = false;
    bool m_closeDone = false;
    std::future<void> m_stopping;
    QTimer m_stopPoll;
};

}  // namespace tavview
