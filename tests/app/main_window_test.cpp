// The desktop program's windows on the offscreen platform: tree rebuild on the worker's
// events, placement and splitter width kept over a restart, view refresh pacing, the tree
// toggle refusals, the COM-port page, message boxes raised from a worker, and closing while
// the search runs.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QScreen>
#include <QSplitter>
#include <QTest>
#include <QToolBar>
#include <QTreeWidget>
#include <thread>

#include "app/flash_lg7_dialog.h"
#include "app/main_frame.h"
#include "app/qt_ui.h"
#include "app/settings_dialog.h"
#include "common/events.h"
#include "common/profile.h"
#include "common/test_dir.h"
#include "common/window_logic.h"
#include "devices/connection_manager.h"
#include "tavsim/pty_server.h"
#include "tavsim/runner.h"
#include "widgets/device_tree_widget.h"

namespace {

namespace win = tav::window;

// A line with nothing on it: the search keeps trying it.
class SilentLine final : public tavsim::SerialDevice {
public:
    // Ignores every byte it receives and never answers.
    void onSerialBytes(std::span<const uint8_t>, uint32_t, uint64_t,
                       tavsim::OutputQueue&) override {}
};

// Answers the next message box with `button` and keeps its text.
struct BoxAnswerer {
    // Every 10 ms it looks at the active modal widget. Each message box found is recorded with its
    // text and window title and closed with the chosen button. It therefore answers every box that
    // appears while the timer runs.
    explicit BoxAnswerer(QMessageBox::StandardButton b) : button(b) {
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                texts << box->text();
                captions << box->windowTitle();
                box->button(button)->click();
            }
        });
        timer.start();
    }
    QMessageBox::StandardButton button;
    QStringList texts, captions;
    QTimer timer;
};

struct FrameBench {
    // Members are initialised in declaration order: dir before profile, whose file lies in it, and
    // model, events and ui before the manager that takes them.
    FrameBench() : profile(dir.path() / "TAVview.ini"), manager(model, events, &ui) {
        manager.setSettings(tav::ProfileSettings(profile));
        profile.setInt("Setting", "Autostart", 0);
    }
    // Builds a frame over the shared profile and manager. applyStartPlacement sets the geometry
    // from the stored placement before the window is shown.
    std::unique_ptr<tavview::CMainFrame> makeFrame(tavview::FrameOptions options = {},
                                                   tavview::FrameHooks hooks = {}) {
        // Like the program, the list ends with the USB connection (here without a device).
        if (manager.connectionCount() == 0 ||
            !manager.connection(manager.connectionCount() - 1).isUsbConnection())
            manager.addConnection("USB", "USB", tav::kUsbPortNumber);
        auto f = std::make_unique<tavview::CMainFrame>(manager, model, events, ui, profile,
                                                       std::move(options), std::move(hooks));
        f->applyStartPlacement();
        return f;
    }
    // The window may not hide at once on close(), so the check waits up to ten seconds.
    void closeAndWait(tavview::CMainFrame& f) {
        f.close();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !f.isVisible(); }, 10000));
    }
    tavtest::TempDir dir;
    tav::Profile profile;
    tav::DeviceModel model;
    tavview::EventBridge events;
    tavview::QtUi ui;
    tav::ConnectionManager manager;
};

// One framed-protocol device on the given port, with a single controller at 0x7E whose ident is
// read and gives board 0x16.
tav::DeviceRecord logger(uint32_t port) {
    tav::DeviceRecord d;
    d.port = port;
    d.protocol = tav::kProtocolFramed;
    tav::ControllerRecord c;
    c.address = 0x7E;
    c.identRead = true;
    c.ident.boardId = 0x16;
    d.controllers = {c};
    return d;
}

// The root's text followed by those of its direct children; empty when the tree has no root.
QStringList topTexts(QTreeWidget* tree) {
    QStringList out;
    if (auto* root = tree->topLevelItem(0)) {
        out << root->text(0);
        for (int i = 0; i < root->childCount(); ++i) out << root->child(i)->text(0);
    }
    return out;
}

TEST(MainFrame, TreeFollowsTheWorkersEventsWithTheRootSelectedAndExpanded) {
    FrameBench b;
    auto f = b.makeFrame();
    // Every controller gets the two structures LG7_CAN and SW_INFO.
    f->setStructureLookup([](const tav::DeviceRecord&, const tav::ControllerRecord&) {
        return std::vector<tav::TreeStructure>{{"LG7_CAN", false}, {"SW_INFO", false}};
    });
    // Before any device exists, the tree holds only the root.
    EXPECT_EQ(topTexts(f->deviceTree()), QStringList{"Tessaro Release 0"});

    // The model is changed directly; the frame learns of the change only through the posted event.
    b.model.setDevice(logger(7));
    b.events.post({tav::event::DeviceListChanged, 0, 0});
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return f->deviceTree()->topLevelItem(0)->childCount() == 1; }));
    auto* root = f->deviceTree()->topLevelItem(0);
    EXPECT_TRUE(root->isExpanded());
    EXPECT_EQ(f->deviceTree()->currentItem(), root);
    // SW_INFO is filtered while ShowHWINFO is 0.
    ASSERT_EQ(root->child(0)->childCount(), 1);
    EXPECT_EQ(root->child(0)->child(0)->text(0), "LG7_CAN");
    // 0x801B posts 0x801A, which loads the tool bar of board 0x16.
    ASSERT_TRUE(QTest::qWaitFor([&] { return f->toolbarId() == win::kToolbarBoard16; }));

    // ShowHWINFO 1 lets SW_INFO through. Devices on ports 8 and 9 replace the one on port 7, and
    // EnumerationFinished triggers the rebuild.
    b.profile.setInt("Sonstige", "ShowHWINFO", 1);
    b.model.removeDevicesOf(7);
    b.model.setDevice(logger(8));
    b.model.setDevice(logger(9));
    b.events.post({tav::event::EnumerationFinished, 8, 115200});
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return f->deviceTree()->topLevelItem(0)->childCount() == 2; }));
    // With the filter off, the second device's controller carries both structures.
    EXPECT_EQ(f->deviceTree()->topLevelItem(0)->child(1)->childCount(), 2);
}

TEST(MainFrame, PlacementAndSplitterWidthSurviveARestart) {
    FrameBench b;
    // The default is three quarters of the available area at (0, 0): a 1920 x 1080 area gives 1440
    // x 810.
    const QSize screen = QGuiApplication::primaryScreen()->availableGeometry().size();
    {
        auto f = b.makeFrame();
        // First start: three quarters of the screen at the top-left corner.
        EXPECT_EQ(f->geometry(), QRect(0, 0, screen.width() * 3 / 4, screen.height() * 3 / 4));
        f->setGeometry(40, 50, 640, 480);
        f->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(f.get()));
        // The sizes set are 150 and 490, yet after closing the stored Splitter/Col is 200.
        f->splitter()->setSizes({150, 490});
        b.closeAndWait(*f);
    }
    EXPECT_EQ(b.profile.getInt("Splitter", "Col", -1), 200);
    const auto stored = b.profile.getBinary("Fenster", "Position");
    ASSERT_TRUE(stored);
    // The placement is stored as a 44-byte binary value.
    ASSERT_EQ(stored->size(), 44u);
    {
        auto f = b.makeFrame();
        EXPECT_EQ(f->geometry(), QRect(40, 50, 640, 480));
        f->show();
        // The stored width comes back with the first device list.
        b.events.post({tav::event::DeviceListChanged, 0, 0});
        ASSERT_TRUE(QTest::qWaitFor([&] { return f->treeWidth() == 200; }));
        b.closeAndWait(*f);
    }
    // Closed while minimised: the next start opens the default rectangle.
    auto w = win::WindowPlacement::fromBytes(*b.profile.getBinary("Fenster", "Position"));
    w->showCmd = win::kShowMinimized;
    const auto bytes = w->toBytes();
    b.profile.setBinary("Fenster", "Position", bytes);
    auto f = b.makeFrame();
    EXPECT_EQ(f->geometry(), QRect(0, 0, screen.width() * 3 / 4, screen.height() * 3 / 4));
}

// Ten counter events posted before one refresh tick are folded into a single refresh.
TEST(MainFrame, TenCounterMessagesInOneTickRefreshTheViewOnce) {
    FrameBench b;
    auto f = b.makeFrame();
    for (int i = 0; i < 10; ++i) b.events.post({tav::event::ViewUpdateCounter, 1, 0});
    ASSERT_TRUE(QTest::qWaitFor([&] { return f->refreshCount() > 0; }));
    // Several more refresh ticks pass without news.
    QTest::qWait(3 * win::timer::RefreshMs);
    // Three more refresh periods without events add no refresh.
    EXPECT_EQ(f->refreshCount(), 1);
}

TEST(MainFrame, TreeToggleRefusedDuringUpdateAndDownload) {
    FrameBench b;
    auto f = b.makeFrame();
    f->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(f.get()));
    // A tree width of 260 must survive the refusals and is the value stored when the tree is
    // hidden.
    f->splitter()->setSizes({260, 500});
    QWidget updateDialog;
    updateDialog.show();
    f->setUpdateDialog(&updateDialog);
    BoxAnswerer answer(QMessageBox::Ok);

    // The first toggle is refused because an update dialog is visible.
    f->runCommand(win::cmd::TreeToggle);
    b.manager.m_Pause = 1;
    updateDialog.hide();
    // The update dialog is now hidden but m_Pause is set, so the refusal names the download
    // instead.
    f->runCommand(win::cmd::TreeToggle);
    EXPECT_EQ(answer.texts, (QStringList{QString::fromUtf8(win::kToggleRefusedUpdate.data()),
                                         "Während dem Download nicht erlaubt!"}));
    // Both refusals come as boxes titled Status and answered Ok; the tree stays visible at its
    // width.
    EXPECT_EQ(answer.captions, (QStringList{"Status", "Status"}));
    EXPECT_TRUE(f->treeVisible());
    EXPECT_EQ(f->treeWidth(), 260);

    b.manager.m_Pause = 0;
    // With neither condition holding, the toggle hides the tree and stores 260 under Splitter/Col;
    // the next toggle brings the width back.
    f->runCommand(win::cmd::TreeToggle);
    EXPECT_FALSE(f->treeVisible());
    EXPECT_EQ(f->treeWidth(), 0);
    EXPECT_EQ(b.profile.getInt("Splitter", "Col", -1), 260);
    f->runCommand(win::cmd::TreeToggle);
    EXPECT_TRUE(f->treeVisible());
    EXPECT_EQ(f->treeWidth(), 260);
    // Commands of parts not built yet are there but disabled.
    ASSERT_TRUE(f->action(win::cmd::Updaten));
    EXPECT_FALSE(f->action(win::cmd::Updaten)->isEnabled());
    EXPECT_TRUE(f->action(win::cmd::Refresh)->isEnabled());
}

// A display command and its tool-bar button are enabled only when its dialog exists; "Zeige
// Alle" when all four do, and it then shows them together and hides them again.
TEST(MainFrame, DisplayCommandsWaitForTheirDialogs) {
    // Kinds 0 to 3 index this array in the order the hook receives them.
    const int displays[] = {win::cmd::Nachrichten, win::cmd::Fehlertabelle, win::cmd::Temperatur,
                            win::cmd::Batterie};
    // built = 1 creates only the dialog of kind 0; built = 4 creates all four.
    for (const int built : {1, 4}) {
        SCOPED_TRACE(built);
        FrameBench b;
        tavview::FrameHooks hooks;
        // Returns null for kinds at or above built. Each created widget is a tool window owned by
        // the frame and named display<kind>, so findChild can reach it.
        hooks.createDisplayDialog = [built](tavview::CMainFrame& frame, int kind) -> QWidget* {
            if (kind >= built) return nullptr;
            auto* d = new QWidget(&frame, Qt::Tool);
            d->setObjectName(QStringLiteral("display%1").arg(kind));
            return d;
        };
        auto f = b.makeFrame({}, hooks);
        // Before show no dialog exists, so all four actions are disabled.
        for (const int id : displays) EXPECT_FALSE(f->action(id)->isEnabled()) << id;
        f->show();
        // The action states are read only once the settings dialog exists.
        ASSERT_TRUE(QTest::qWaitFor([&] { return f->settingsDialog() != nullptr; }));
        for (int kind = 0; kind < 4; ++kind)
            EXPECT_EQ(f->action(displays[kind])->isEnabled(), kind < built) << kind;
        EXPECT_EQ(f->action(win::cmd::ZeigeAlle)->isEnabled(), built == 4);
        // The logger's tool bar holds the same actions.
        b.model.setDevice(logger(7));
        b.events.post({tav::event::DeviceListChanged, 0, 0});
        ASSERT_TRUE(QTest::qWaitFor([&] { return f->toolbarId() == win::kToolbarBoard16; }));
        auto* bar = f->findChild<QToolBar*>(QStringLiteral("toolbar"));
        ASSERT_TRUE(bar);
        EXPECT_TRUE(bar->actions().contains(f->action(win::cmd::Batterie)));
        if (built == 4) {
            // ZeigeAlle shows all four dialogs; run a second time, it hides them all.
            f->runCommand(win::cmd::ZeigeAlle);
            for (int kind = 0; kind < 4; ++kind)
                EXPECT_TRUE(
                    f->findChild<QWidget*>(QStringLiteral("display%1").arg(kind))->isVisible());
            f->runCommand(win::cmd::ZeigeAlle);
            for (int kind = 0; kind < 4; ++kind)
                EXPECT_FALSE(
                    f->findChild<QWidget*>(QStringLiteral("display%1").arg(kind))->isVisible());
        }
        b.closeAndWait(*f);
    }
}

// The flash words of the command line open the controller flash dialog (the scan starts by
// itself); after Cancel nothing is flashed and the program ends.
TEST(MainFrame, FlashWordsOpenTheFlashDialogAndEndTheProgramOnCancel) {
    // Both flash words open the controller flash dialog; only FlashCGW opens it with its default
    // box checked.
    for (const char* word : {"FlashLG7", "FlashCGW"}) {
        SCOPED_TRACE(word);
        FrameBench b;
        QStringList titles, boxes;
        bool defaultOffered = false;
        QTimer cancel;
        cancel.setInterval(10);
        // Polled every 10 ms. Message boxes are recorded and closed with Ok; the flash dialog's
        // title and default box are read before it is rejected.
        QObject::connect(&cancel, &QTimer::timeout, [&] {
            // Without a device behind the USB entry the scan says so first.
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                boxes << box->text();
                box->button(QMessageBox::Ok)->click();
            } else if (auto* d = qobject_cast<tavview::CDlgFlashLG7*>(
                           QApplication::activeModalWidget())) {
                titles << d->windowTitle();
                defaultOffered = d->defaultBox()->isChecked();
                d->reject();
            }
        });
        cancel.start();
        tavview::FrameOptions options;
        options.argument = word;
        tavview::FrameHooks hooks;
        tavview::CMainFrame* framePtr = nullptr;
        // The hooks are installed with framePtr still null; it is assigned right after the frame
        // is made.
        tavview::installFlashLg7CommandLine(hooks, framePtr, b.ui);
        auto f = b.makeFrame(options, hooks);
        framePtr = f.get();
        f->show();
        // After Cancel the program ends by hiding the main window.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !f->isVisible(); }, 10000));
        // The flash dialog was seen exactly once.
        EXPECT_EQ(titles.size(), 1);
        EXPECT_EQ(defaultOffered, std::string(word) == "FlashCGW");
        // The scan may end before or after the Cancel: at most its one message.
        EXPECT_LE(boxes.size(), 1);
        for (const auto& t : boxes) EXPECT_EQ(t, QStringLiteral("No connect!"));
        // The search must stop within five seconds.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !b.manager.running(); }, 5000));
        // Cleared before f is destroyed at the end of the iteration.
        framePtr = nullptr;
    }
}

TEST(SettingsDialog, PortPageLinesChecksAndHiding) {
    FrameBench b;
    SilentLine silent;
    tavsim::PtyEndpoint pty(silent, nullptr);
    std::string error;
    ASSERT_TRUE(pty.open({}, error)) << error;
    // A missing device path on port 3, the silent pty on port 9 and the USB entry. Only the first
    // gets search enabled, and RunPass runs one pass of the search.
    b.manager.addConnection("/dev/tav-no-such-port", "Missing", 3);
    b.manager.addConnection(pty.slavePath(), "Leer", 9);
    b.manager.addConnection("USB", "USB", tav::kUsbPortNumber);
    b.manager.connection(0).m_ReReadSetting[0] = 0;
    b.manager.connection(0).m_SearchEnabled = 1;
    b.manager.RunPass();

    tavview::CDlgEinstellung dlg(b.manager, b.profile, b.ui, nullptr);
    dlg.show();
    auto* list = dlg.portList();
    // The USB entry is not on the page: two lines, in port order.
    ASSERT_EQ(list->topLevelItemCount(), 2);
    // The missing port's line carries the not-available note, stays checked and is drawn in a
    // colour different from the working line.
    EXPECT_EQ(list->topLevelItem(0)->text(0),
              "Com3 - Missing  (Port wird bereits benutzt oder ist nicht verfügbar!) ");
    EXPECT_EQ(list->topLevelItem(0)->checkState(0), Qt::Checked);
    EXPECT_NE(list->topLevelItem(0)->foreground(0).color(),
              list->topLevelItem(1)->foreground(0).color());
    // The silent line has no note and is unchecked.
    EXPECT_EQ(list->topLevelItem(1)->text(0), "Com9 - Leer ");
    EXPECT_EQ(list->topLevelItem(1)->checkState(0), Qt::Unchecked);

    // Checking a line writes PortScan/COM9 = 1 at once and enables the search on that connection.
    list->topLevelItem(1)->setCheckState(0, Qt::Checked);
    EXPECT_EQ(b.profile.getInt("PortScan", "COM9", 0), 1);
    EXPECT_EQ(b.manager.connection(1).m_SearchEnabled, 1);

    // Clicking the HW-info box writes 1 to Sonstige/ShowHWINFO.
    dlg.showHwInfoBox()->click();
    EXPECT_EQ(b.profile.getInt("Sonstige", "ShowHWINFO", 0), 1);

    // reject() hides the dialog and sets cancelled() to 1.
    EXPECT_FALSE(dlg.hiddenFlag());
    dlg.reject();
    EXPECT_TRUE(dlg.hiddenFlag());
    EXPECT_EQ(dlg.cancelled(), 1);
    pty.close();
}

TEST(QtUi, WorkerWaitsForTheAnswerAndTheGuiThreadDoesNotDeadlock) {
    tavview::QtUi ui;
    BoxAnswerer answer(QMessageBox::No);
    tav::Answer fromWorker = tav::Answer::Ok;
    std::atomic<bool> done{false};
    // The worker's question is shown while qWaitFor keeps the GUI thread processing events. The
    // worker therefore gets its No answer without a deadlock.
    std::thread worker([&] {
        fromWorker = ui.message("Frage?", "Titel", tav::Icon::Question, tav::Buttons::YesNo);
        done = true;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 10000));
    worker.join();
    EXPECT_EQ(fromWorker, tav::Answer::No);
    // A call from the GUI thread itself also returns, answered by the same timer while the box
    // runs its own event loop.
    EXPECT_EQ(ui.message("Direkt", "", tav::Icon::None, tav::Buttons::YesNo), tav::Answer::No);
    // Both boxes were seen, in call order.
    EXPECT_EQ(answer.texts, (QStringList{"Frage?", "Direkt"}));
}

TEST(MainFrame, ClosingStopsARunningSearchAndStoresThePlacement) {
    FrameBench b;
    SilentLine silent;
    tavsim::PtyEndpoint pty(silent, nullptr);
    std::string error;
    ASSERT_TRUE(pty.open({}, error)) << error;
    tavsim::Runner runner;
    runner.add(pty);
    ASSERT_TRUE(runner.start(error)) << error;
    auto& r = b.manager.addConnection(pty.slavePath(), "Leer", 9);
    // Search is enabled on the silent line, so the manager keeps running once the frame is shown.
    r.m_ReReadSetting[0] = 0;
    r.m_SearchEnabled = 1;

    auto f = b.makeFrame();
    f->show();
    // Showing the frame starts the manager within five seconds and builds the settings dialog.
    ASSERT_TRUE(QTest::qWaitFor([&] { return b.manager.running(); }, 5000));
    ASSERT_TRUE(f->settingsDialog());
    // Closing must set m_Stop, end the search, drop the settings dialog and write the placement.
    b.closeAndWait(*f);
    EXPECT_EQ(b.manager.m_Stop, 1);
    EXPECT_FALSE(b.manager.running());
    EXPECT_FALSE(f->settingsDialog());
    EXPECT_TRUE(b.profile.getBinary("Fenster", "Position"));
    runner.stop();
    pty.close();
}

}  // namespace

int main(int argc, char** argv) {
    // The platform has to be set before QApplication is constructed; offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication takes its own arguments out of argv before gtest parses the rest.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
