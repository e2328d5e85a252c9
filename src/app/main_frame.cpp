/*
 * Builds and runs the program's main window: a horizontal splitter with the device tree at index 0
 * and a replaceable view at index 1, menus and a tool bar whose buttons are the same QActions made
 * from the command table, and the periodic timers. The constructor hands the connection manager
 * three callbacks that its search worker uses, and the first show queues startSearch, which
 * creates the dialogs, sets the splitter width and starts the search. Events from the EventBridge
 * rebuild the tree, switch tool bars and leave offline mode. While m_offlineName is set, the tree
 * shows one offline device instead of the model's snapshot. Closing is a two-pass sequence: the
 * first close is ignored while the manager stops on another thread, and a 20 ms poll finishes the
 * work and closes again.
 */
#include "app/main_frame.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QSplitter>
#include <QStatusBar>
#include <QToolBar>
#include <chrono>
#include <thread>

#include "app/qt_ui.h"
#include "app/settings_dialog.h"
#include "common/events.h"
#include "common/profile.h"
#include "common/trace.h"
#include "devices/connection_manager.h"
#include "displays/power.h"
#include "widgets/device_tree_widget.h"

namespace tavview {

namespace win = tav::window;
using tav::window::cmd::Refresh;

namespace {

// Tree width used when the profile has no stored width and when a successful tree toggle yields no
// width of its own.
constexpr int kDefaultTreeWidth = 320;

// Returns a new label with no parent; the splitter takes it over, and setRightView deletes it once
// it is replaced.
QWidget* makeEmptyView() {
    // CTAVlinViewEmpty: nothing selected that has a view of its own.
    auto* v = new QLabel;
    v->setObjectName(QStringLiteral("CTAVlinViewEmpty"));
    v->setAutoFillBackground(true);
    v->setBackgroundRole(QPalette::Base);
    return v;
}

}  // namespace

// Order matters: m_tree must exist before buildMenus adds its context actions, and buildMenus must
// fill m_actions and m_ansicht before setToolbar reads them.
CMainFrame::CMainFrame(tav::ConnectionManager& manager, tav::DeviceModel& model,
                       EventBridge& events, QtUi& ui, tav::Profile& profile, FrameOptions options,
                       FrameHooks hooks)
    : m_manager(manager),
      m_model(model),
      m_events(events),
      m_ui(ui),
      m_profile(profile),
      m_options(std::move(options)),
      m_hooks(std::move(hooks)) {
    setWindowTitle(QString::fromUtf8(tav::startup::kDocumentName.data(),
                                     static_cast<int>(tav::startup::kDocumentName.size())) +
                   QStringLiteral(" - ") +
                   QString::fromUtf8(tav::startup::kProgramTitle.data(),
                                     static_cast<int>(tav::startup::kProgramTitle.size())));
    m_splitter = new QSplitter(Qt::Horizontal, this);
    m_splitter->setChildrenCollapsible(true);
    // Created with the splitter as parent, the tree is its index 0; treeWidth and setRightView
    // rely on the tree at index 0 and the view at index 1.
    m_tree = new CTAVlinViewTreeAuto(m_splitter);
    m_right = makeEmptyView();
    m_splitter->addWidget(m_right);
    // When the window is resized, the extra width goes to the right view and the tree keeps its
    // width.
    m_splitter->setStretchFactor(1, 1);
    setCentralWidget(m_splitter);
    // The tree's right-click menu is made of the actions added to it at the end of buildMenus.
    m_tree->setContextMenuPolicy(Qt::ActionsContextMenu);

    buildMenus();
    setToolbar(win::kToolbarStandard);
    statusBar();
    m_ui.setWindow(this);
    // Progress text reported through QtUi appears in the status bar.
    connect(&m_ui, &QtUi::progressChanged, this,
            [this](const QString& text) { statusBar()->showMessage(text); });
    connect(&m_events, &EventBridge::event, this, &CMainFrame::onEvent);

    // The timers of the frame (WM_CREATE).
    m_secondTimer.setInterval(win::timer::SecondMs);
    // The second timer feeds the counters that the refresh timer later reads; the views repaint
    // only on ticks where refreshTick returns true.
    connect(&m_secondTimer, &QTimer::timeout, this, [this] { m_counters.secondTick(); });
    m_onlineTimer.setInterval(win::timer::OnlineMs);
    connect(&m_onlineTimer, &QTimer::timeout, this, [this] {
        // The online timer runs all the time; a tick does nothing while the hook is empty.
        if (m_hooks.onlineTick) m_hooks.onlineTick(*this);
    });
    m_refreshTimer.setInterval(win::timer::RefreshMs);
    connect(&m_refreshTimer, &QTimer::timeout, this, [this] {
        if (!m_counters.refreshTick()) return;
        tav::trace::write(win::kUpdateViewTrace);
        ++m_refreshes;
        if (m_right) m_right->update();
    });
    m_secondTimer.start();
    m_onlineTimer.start();
    m_refreshTimer.start();
    m_closeTimer.setSingleShot(true);
    m_closeTimer.setInterval(win::timer::CloseMs);
    // Started only by startCloseTimer; its timeout goes through closeEvent like any other close.
    connect(&m_closeTimer, &QTimer::timeout, this, &QWidget::close);
    // Started only from closeEvent, to check every 20 ms whether the manager's Stop has returned.
    m_stopPoll.setInterval(20);

    // The search worker reaches the window only through these.
    m_manager.commandLineAction = [this](tav::ConnectionManager&) { return runCommandLine(); };
    m_manager.autostartWait = [this](tav::ConnectionManager&) { return autostartWait(); };
    m_manager.closeMainWindow = [this] {
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
    };
    // Fills the tree from the model at once, before any search has run.
    rebuildTree();
}

// Stop first, then wait for any Stop that closeEvent started, and only then clear the callbacks so
// the manager keeps no lambda that captures this.
CMainFrame::~CMainFrame() {
    // Never leave a worker running that could still call into this window.
    m_manager.Stop();
    if (m_stopping.valid()) m_stopping.wait();
    m_manager.commandLineAction = nullptr;
    m_manager.autostartWait = nullptr;
    m_manager.closeMainWindow = nullptr;
}

// Makes one QAction per command-table entry, keyed by id in m_actions, and hangs the same objects
// in the menus, the tool bar and the tree's context menu.
void CMainFrame::buildMenus() {
    for (const auto& e : win::commandTable()) {
        auto* a =
            new QAction(QString::fromUtf8(e.label.data(), static_cast<int>(e.label.size())), this);
        // Later checks override earlier ones: frame commands start enabled, and display commands
        // (any id for which displayCommandEnabled gives a value) start disabled until
        // createDialogs. Disk, online and Display commands depend on their hooks, and Update
        // commands wait for updateUpdateCommands.
        bool available = e.owner == win::CommandOwner::Frame;
        if (e.owner == win::CommandOwner::OnlineTrace) available = bool(m_hooks.startOnline);
        // Display commands wait for their dialogs (createDialogs).
        if (win::displayCommandEnabled(e.id, {})) available = false;
        if (e.owner == win::CommandOwner::Disk)
            available = e.id == win::cmd::FestplattenManager ? bool(m_hooks.diskManager)
                                                             : bool(m_hooks.openTv3);
        if (e.id == win::cmd::Display) available = bool(m_hooks.showDeviceDialog);
        if (e.owner == win::CommandOwner::Update) available = false;  // updateUpdateCommands
        a->setEnabled(available);
        const int id = e.id;
        // The id is captured by value, so every action dispatches through runCommand.
        connect(a, &QAction::triggered, this, [this, id] { runCommand(id); });
        m_actions[id] = a;
    }
    m_actions[win::cmd::Refresh]->setShortcut(QKeySequence(Qt::Key_F5));
    // The check state mirrors m_treeColumn.visible(); toggleTree and the OnlineStart command keep
    // it in step.
    m_actions[win::cmd::TreeToggle]->setCheckable(true);
    m_actions[win::cmd::TreeToggle]->setChecked(true);

    auto* datei = menuBar()->addMenu(QStringLiteral("&Datei"));
    datei->addAction(m_actions[win::cmd::Tv3Oeffnen]);
    datei->addSeparator();
    // "Beenden" calls close(), so it takes the same closeEvent sequence as the window's own close
    // button.
    datei->addAction(QStringLiteral("&Beenden"), this, &QWidget::close);
    m_ansicht = menuBar()->addMenu(QStringLiteral("&Ansicht"));
    auto* extras = menuBar()->addMenu(QStringLiteral("Extras"));
    for (int id : {win::cmd::Einstellungen, win::cmd::Display, win::cmd::Update})
        extras->addAction(m_actions[id]);
    extras->addSeparator();
    for (int id :
         {win::cmd::Nachrichten, win::cmd::Batterie, win::cmd::Temperatur, win::cmd::Fehlertabelle})
        extras->addAction(m_actions[id]);
    extras->addSeparator();
    extras->addAction(m_actions[win::cmd::ZeigeAlle]);
    auto* hilfe = menuBar()->addMenu(QStringLiteral("&Hilfe"));
    hilfe->addAction(QStringLiteral("Info über TAVview..."), this, [this] {
        QMessageBox::about(this, QStringLiteral("Info über TAVview"),
                           QString::fromUtf8(tav::startup::kProgramTitle.data(),
                                             static_cast<int>(tav::startup::kProgramTitle.size())));
    });

    // Context menu of the device tree.
    for (int id : {win::cmd::DataViewer, win::cmd::Werkseinstellung, win::cmd::Refresh})
        m_tree->addAction(m_actions[id]);
}

// The tool bar is created once and refilled on each call; its buttons are the shared QActions, so
// enabled states carry over. For example, kToolbarBoard10 gives the six standard buttons plus
// Batterie and Fehlertabelle, eight in all, while kToolbarOnline gives only OnlineEnd.
void CMainFrame::setToolbar(int id) {
    m_toolbarId = id;
    if (!m_toolbar) {
        m_toolbar = addToolBar(QStringLiteral("Symbolleiste"));
        m_toolbar->setObjectName(QStringLiteral("toolbar"));
        m_toolbar->setToolButtonStyle(Qt::ToolButtonTextOnly);
        m_ansicht->addAction(m_toolbar->toggleViewAction());
        m_toolbar->toggleViewAction()->setText(QStringLiteral("&Symbolleiste"));
    }
    m_toolbar->clear();
    std::vector<int> ids;
    if (id == win::kToolbarOnline) {
        ids = {win::cmd::OnlineEnd};
    } else {
        ids = {win::cmd::GeraeteManager, win::cmd::FestplattenManager, win::cmd::TreeToggle,
               win::cmd::Refresh,        win::cmd::OnlineStart,        win::cmd::Updaten};
        // The logger tool bars add the logger's own displays.
        if (id == win::kToolbarBoard10 || id == win::kToolbarBoard16)
            ids.insert(ids.end(), {win::cmd::Batterie, win::cmd::Fehlertabelle});
    }
    for (int i : ids) m_toolbar->addAction(m_actions[i]);
}

// Uses find rather than operator[], so an unknown id returns null and adds no entry.
QAction* CMainFrame::action(int id) const {
    auto it = m_actions.find(id);
    return it == m_actions.end() ? nullptr : it->second;
}

int CMainFrame::treeWidth() const {
    // value(0) yields 0 when the splitter has no sizes.
    return m_splitter->sizes().value(0);
}

// Keeps the total width and gives the rest to the right view. For example, sizes {320, 880} and
// width 400 give {400, 800}, and width 0 gives {0, 1200}, which collapses the tree. Before the
// first layout the sizes sum to 0, so the splitter's own width is used.
void CMainFrame::setTreeWidth(int width) {
    auto sizes = m_splitter->sizes();
    int total = 0;
    for (int s : sizes) total += s;
    if (total <= 0) total = m_splitter->width();
    m_splitter->setSizes({width, std::max(total - width, 1)});
}

// A null view is replaced by a fresh empty view, so even setting null twice swaps one empty label
// for another. The early return keeps the current view from being deleted, and the sizes are saved
// and restored around replaceWidget so the tree width survives the swap.
void CMainFrame::setRightView(QWidget* view) {
    if (!view) view = makeEmptyView();
    if (view == m_right) return;
    const auto sizes = m_splitter->sizes();
    QWidget* old = m_splitter->replaceWidget(1, view);
    m_right = view;
    m_splitter->setSizes(sizes);
    delete old;
}

// The flag limits the search to the first show only; the queued call lets show() finish before
// startSearch runs.
void CMainFrame::showEvent(QShowEvent* e) {
    QMainWindow::showEvent(e);
    if (!m_searchStarted) {
        m_searchStarted = true;
        // Once the window is on the screen, as the tree view's first set-up did it.
        QMetaObject::invokeMethod(this, &CMainFrame::startSearch, Qt::QueuedConnection);
    }
}

// The default width is set only when none is stored, so the restoreSplitterWidth call that follows
// applies a stored width if there is one. With no connections, the user gets a message and no
// search starts.
void CMainFrame::startSearch() {
    createDialogs();
    if (!win::storedSplitterWidth(m_profile)) setTreeWidth(kDefaultTreeWidth);
    restoreSplitterWidth();
    if (m_manager.connectionCount() == 0) {
        static_cast<tav::Ui&>(m_ui).message("No ComPorts...");
        return;
    }
    m_manager.StartSearch();
}

// Destroying first keeps repeated calls from piling up dialogs. m_displays is indexed by kind 0 to
// 3; a hook that returns null leaves a null QPointer in its slot.
void CMainFrame::createDialogs() {
    destroyDialogs();
    m_settings = new CDlgEinstellung(m_manager, m_profile, m_ui, this);
    // Switching the hardware-info option in the settings dialog rebuilds the tree.
    connect(m_settings, &CDlgEinstellung::showHwInfoChanged, this, &CMainFrame::rebuildTree);
    if (m_hooks.createDisplayDialog)
        for (int kind = 0; kind < 4; ++kind)
            m_displays.emplace_back(m_hooks.createDisplayDialog(*this, kind));
    updateDisplayCommands();
}

// Deleting through data() is safe to repeat because a QPointer becomes null once its widget is
// gone; the display commands are then disabled again.
void CMainFrame::destroyDialogs() {
    delete m_settings.data();
    for (auto& d : m_displays) delete d.data();
    m_displays.clear();
    updateDisplayCommands();
}

// exists[kind] is true only for a live dialog at that index; missing or null slots stay false.
// Only actions for which displayCommandEnabled returns a value are touched.
void CMainFrame::updateDisplayCommands() {
    std::array<bool, 4> exists{};
    for (size_t kind = 0; kind < exists.size() && kind < m_displays.size(); ++kind)
        exists[kind] = !m_displays[kind].isNull();
    // The tool-bar buttons are the same actions, so they follow.
    for (auto& [id, action] : m_actions)
        if (const auto enabled = win::displayCommandEnabled(id, exists))
            action->setEnabled(*enabled);
}

void CMainFrame::showSettings() {
    // A missing settings dialog causes createDialogs to rebuild all dialogs, the display dialogs
    // included.
    if (!m_settings) createDialogs();
    m_settings->show();
    m_settings->raise();
    m_settings->activateWindow();
}

// Called on the search worker; true means the program ends. ConfigAll writes the atomic
// m_writeAll, which the window's thread reads through writeAll(). Other actions go to the hook and
// give false when it is empty.
bool CMainFrame::runCommandLine() {
    using A = tav::startup::ArgumentAction;
    const auto action = tav::startup::classifyArgument(m_options.argument);
    switch (action) {
        case A::None:
            return false;
        case A::ConfigAll:
            m_writeAll = true;
            return false;
        case A::Experte:
            m_manager.m_Expert = 1;
            return false;
        default: {
            // Bundles, flashing and the configuration dialog belong to their own parts.
            return m_hooks.commandLine && m_hooks.commandLine(action, m_options.argument);
        }
    }
}

// Runs on the search worker. BlockingQueuedConnection makes the window's thread show the settings
// and blocks until that is done, so dialog is set before the loop; calling this on the window's
// own thread would deadlock. The worker then polls every 500 ms until a stop is requested or the
// dialog is hidden, and returns true only when cancelled() is 1.
bool CMainFrame::autostartWait() {
    if (m_options.skipAutostartWait) return false;
    CDlgEinstellung* dialog = nullptr;
    QMetaObject::invokeMethod(
        this,
        [this, &dialog] {
            showSettings();
            dialog = m_settings;
        },
        Qt::BlockingQueuedConnection);
    while (m_manager.m_Stop.load() == 0 && !dialog->hiddenFlag())
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return dialog->cancelled() == 1;
}

void CMainFrame::onEvent(quint32 id, quint64 wparam, qint64 lparam) {
    (void)lparam;
    switch (id) {
        // wparam is added to the counters that the refresh timer consumes.
        case tav::event::ViewUpdateCounter:
            m_counters.add(wparam);
            break;
        case tav::event::EnumerationFinished:
            // A finished enumeration picks the tool bar from the device snapshot, but never while
            // the online tool bar is up.
            if (m_viewMode == 1) rebuildTree();
            if (m_toolbarId != win::kToolbarOnline) {
                const int bar = tav::toolbarForDevices(m_model.snapshot(), m_toolbarId);
                if (bar != m_toolbarId) setToolbar(bar);
            }
            break;
        case tav::event::DeviceListChanged:
            // Leaving offline mode also replaces the right view and posts EnumerationFinished,
            // which rebuilds the tree once more.
            rebuildTree();
            deviceManagerMode();
            restoreSplitterWidth();
            break;
        case tav::event::HideWaiting:
            // The waiting dialog comes with the parts that show it.
            break;
        default:
            break;
    }
}

void CMainFrame::rebuildTree() {
    tav::DeviceTreeInput in;
    in.devices = m_model.snapshot();
    in.release = m_manager.releaseNumber();
    in.showHwInfo = tav::startup::readShowHwInfo(&m_profile);
    in.structures = m_structures;
    // In offline mode the single offline device and its structures replace the live snapshot; the
    // release number and hardware-info setting still come from the manager and profile.
    if (!m_offlineName.empty()) {
        in.devices = {m_offlineDevice};
        in.offlineName = m_offlineName;
        in.structures = m_offlineStructures;
    }
    m_tree->setRows(tav::buildDeviceTree(in));
    updateUpdateCommands();
}

void CMainFrame::updateUpdateCommands() {
    // For example, with the hook set, no offline name and two devices, Update and Updaten are
    // enabled; with zero devices both are disabled.
    const bool enabled =
        bool(m_hooks.updateDialog) && m_offlineName.empty() && m_model.deviceCount() > 0;
    for (int id : {win::cmd::Update, win::cmd::Updaten})
        if (auto* a = action(id)) a->setEnabled(enabled);
}

void CMainFrame::showOffline(const std::string& name, tav::DeviceRecord device,
                             tav::StructureLookup structures,
                             std::shared_ptr<const tav::DeviceConfig> config) {
    // The name is set before rebuildTree because an empty name is what selects the live devices.
    m_offlineName = name;
    m_offlineConfig = std::move(config);
    m_offlineDevice = std::move(device);
    m_offlineStructures = std::move(structures);
    rebuildTree();
    m_events.post({tav::event::EnumerationFinished, 0, 0});
}

// Drops offline mode, sets view mode 1, deletes the current right view in favour of an empty one,
// and posts EnumerationFinished so the tree and tool bar are refreshed.
void CMainFrame::deviceManagerMode() {
    m_offlineName.clear();
    m_viewMode = 1;
    setRightView(nullptr);
    m_events.post({tav::event::EnumerationFinished, 0, 0});
}

void CMainFrame::restoreSplitterWidth() {
    // A hidden tree (online mode, toggle) stays hidden.
    if (!m_treeColumn.visible()) return;
    if (const auto w = win::storedSplitterWidth(m_profile)) setTreeWidth(*w);
}

// m_treeColumn decides whether the toggle is allowed, given a visible update dialog, a paused
// manager and the current width. On refusal a stop message is shown and the width stays as it is;
// otherwise the new width is applied, or 320 when none is given.
void CMainFrame::toggleTree() {
    const bool updateVisible = m_updateDialog && m_updateDialog->isVisible();
    const auto r = m_treeColumn.toggle(m_profile, updateVisible, m_manager.paused(),
                                       m_splitter != nullptr, treeWidth());
    const auto text = win::refusalText(r.outcome);
    if (!text.empty()) {
        static_cast<tav::Ui&>(m_ui).message(std::string(text), std::string(win::kStatusCaption),
                                            tav::Icon::Stop);
    } else {
        setTreeWidth(r.newWidth.value_or(kDefaultTreeWidth));
    }
    // A checkable action flips itself when triggered, so the check is reset to the real
    // visibility, which matters most after a refusal.
    m_actions[win::cmd::TreeToggle]->setChecked(m_treeColumn.visible());
}

void CMainFrame::runCommand(int id) {
    switch (id) {
        case win::cmd::TreeToggle:
            toggleTree();
            break;
        case win::cmd::Refresh:
            // Refresh rebuilds the tree only in device-manager mode.
            if (m_viewMode == 1) rebuildTree();
            break;
        case win::cmd::GeraeteManager:
            deviceManagerMode();
            break;
        case win::cmd::Einstellungen:
            showSettings();
            break;
        case win::cmd::FestplattenManager:
            if (m_hooks.diskManager) m_hooks.diskManager(*this);
            break;
        case win::cmd::Tv3Oeffnen:
            if (m_hooks.openTv3) m_hooks.openTv3(*this);
            break;
        case win::cmd::OnlineStart:
            // Only when the hook reports that the trace started does the tree collapse to width 0
            // and the online tool bar appear.
            if (m_hooks.startOnline && m_hooks.startOnline(*this)) {
                m_treeColumn.collapse();
                m_actions[win::cmd::TreeToggle]->setChecked(false);
                setTreeWidth(0);
                setToolbar(win::kToolbarOnline);
            }
            break;
        case win::cmd::OnlineEnd:
            if (m_hooks.endOnline) m_hooks.endOnline(*this);
            // The standard tool bar comes back even when the hook is empty, but the tree stays
            // collapsed until it is toggled.
            setToolbar(tav::toolbarForDevices(m_model.snapshot(), win::kToolbarStandard));
            break;
        case win::cmd::Nachrichten:
        case win::cmd::Fehlertabelle:
        case win::cmd::Temperatur:
        case win::cmd::Batterie: {
            const int kind = win::displayKind(id);
            // Null or missing dialogs are skipped; otherwise each trigger flips the dialog's
            // visibility.
            if (kind < static_cast<int>(m_displays.size()) && m_displays[size_t(kind)]) {
                QWidget* d = m_displays[size_t(kind)];
                d->setVisible(!d->isVisible());
            }
            break;
        }
        case win::cmd::Display:
            if (m_hooks.showDeviceDialog) m_hooks.showDeviceDialog(*this);
            break;
        case win::cmd::Update:
        case win::cmd::Updaten:
            // One update window at a time.
            if (m_updateDialog && m_updateDialog->isVisible()) {
                m_updateDialog->raise();
                break;
            }
            // The device count is checked here too, because the action's enabled state can lag
            // behind the model.
            if (m_hooks.updateDialog && m_model.deviceCount() > 0) m_hooks.updateDialog(*this);
            break;
        case win::cmd::ZeigeAlle:
            showAllDisplays();
            break;
        default:
            break;
    }
}

// A second call, made while any dialog it showed is still visible, hides them all instead.
// Otherwise the dialogs are tiled over the union of the available areas of all screens.
void CMainFrame::showAllDisplays() {
    bool anyVisible = false;
    for (auto& d : m_displays) anyVisible = anyVisible || (d && d->isVisible());
    if (m_shownAll && anyVisible) {
        for (auto& d : m_displays)
            if (d) d->hide();
        m_shownAll = false;
        return;
    }
    // Over every screen, so that a second monitor takes its share.
    QRect area;
    for (QScreen* s : QGuiApplication::screens()) area = area.united(s->availableGeometry());
    if (area.isEmpty()) area = QRect(0, 0, 1024, 768);
    // QRect's right() is left + width - 1, so adding 1 gives exclusive edges. For example, two
    // 1920x1040 screens side by side give {0, 0, 3840, 1040}.
    const auto tiles = tav::DisplayTiles(
        {area.left(), area.top(), area.right() + 1, area.bottom() + 1}, m_displays.size());
    // Tile i belongs to display i; a null display leaves its tile empty rather than passing it on.
    for (size_t i = 0; i < m_displays.size() && i < tiles.size(); ++i) {
        if (!m_displays[i]) continue;
        const auto& t = tiles[i];
        m_displays[i]->setGeometry(t.left, t.top, t.right - t.left, t.bottom - t.top);
        m_displays[i]->show();
        m_displays[i]->raise();
    }
    m_shownAll = true;
}

void CMainFrame::startCloseTimer() {
    m_closeTimer.start();
}

tav::window::WindowPlacement CMainFrame::currentPlacement() const {
    win::WindowPlacement w;
    w.showCmd = isMinimized()   ? win::kShowMinimized
                : isMaximized() ? win::kShowMaximized
                                : win::kShowNormal;
    // normalGeometry is the restored rectangle of a maximized or minimized window; when it is
    // invalid, the current geometry is used.
    QRect r = normalGeometry();
    if (!r.isValid()) r = geometry();
    w.normal = {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
    return w;
}

void CMainFrame::applyStartPlacement() {
    QSize screen(1024, 768);
    if (auto* s = QGuiApplication::primaryScreen()) screen = s->availableGeometry().size();
    // loadPlacement gets the primary screen size, or 1024x768 when there is no primary screen.
    auto p = win::loadPlacement(m_profile, screen.width(), screen.height());
    const int w = p.normal.right - p.normal.left;
    const int h = p.normal.bottom - p.normal.top;
    // A stored rectangle without a usable size cannot be shown.
    if (w < 50 || h < 50 || w > 32767 || h > 32767)
        p = win::defaultPlacement(screen.width(), screen.height());
    setGeometry(p.normal.left, p.normal.top, p.normal.right - p.normal.left,
                p.normal.bottom - p.normal.top);
    if (p.showCmd == win::kShowMaximized) setWindowState(Qt::WindowMaximized);
}

// Two passes: every close is ignored until m_closeDone is set, and while m_closing is set, further
// closes are dropped.
void CMainFrame::closeEvent(QCloseEvent* e) {
    if (m_closeDone) {
        e->accept();
        return;
    }
    e->ignore();
    if (m_closing) return;
    // A firmware run of the update window is asked to stop first: it ends after its current
    // page, and its worker may wait for a message box that only this thread can show. The
    // program closes once the update window could.
    if (m_updateDialog && m_updateDialog->isVisible() && !m_updateDialog->close()) {
        QTimer::singleShot(200, this, [this] { close(); });
        return;
    }
    m_closing = true;
    // The worker may be in the middle of a device exchange (or waiting for a message box that
    // this thread shows): join it elsewhere and keep the window alive meanwhile.
    m_manager.m_Stop = 1;
    // Keeping the future in a member stops its destructor from blocking here; the destructor waits
    // on it instead.
    m_stopping = std::async(std::launch::async, [this] { m_manager.Stop(); });
    connect(&m_stopPoll, &QTimer::timeout, this, [this] {
        if (m_stopping.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
        m_stopPoll.stop();
        destroyDialogs();
        win::storePlacement(m_profile, currentPlacement());
        // A collapsed tree (width 0) keeps the width stored before, so the next start restores a
        // visible tree.
        if (m_splitter && treeWidth() != 0) win::storeSplitterWidth(m_profile, true, treeWidth());
        m_closeDone = true;
        // With m_closeDone set, this close is accepted.
        close();
    });
    m_stopPoll.start();
}

}  // namespace tavview
