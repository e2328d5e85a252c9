// The update dialog: a whole run against a simulated logger (virtual time) driven by the
// dialog's timer ends with every row ready and each controller's flash holding its file;
// the row menu runs a file chosen by hand for one row; the main window's "Update" command
// is there only with a device and opens the dialog. With TAV_SCREENSHOT_DIR set, the dialog
// is saved during and after the run (update-running.png, update-done.png).
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include "app/config_commands.h"
#include "app/main_frame.h"
#include "app/qt_ui.h"
#include "app/settings_dialog.h"
#include "app/update_dialog.h"
#include "common/events.h"
#include "common/profile.h"
#include "common/scripted_ui.h"
#include "common/test_dir.h"
#include "common/window_logic.h"
#include "devices/connection_manager.h"
#include "firmware/boot_rig.h"
#include "support/manager_settings.h"
#include "support/update_rig.h"
#include "support/usb_sim.h"
#include "tavsim/converter.h"
#include "tavsim/pty_server.h"
#include "tavsim/runner.h"
#include "widgets/progress_dialog.h"

namespace {

namespace fs = std::filesystem;
namespace win = tav::window;

// Grabs the widget as it is drawn at this moment and writes it to <dir>/<name>; with the variable
// unset or empty the call does nothing, so tests call it without checking first.
void saveShot(QWidget& w, const char* name) {
    const QByteArray dir = qgetenv("TAV_SCREENSHOT_DIR");
    if (!dir.isEmpty()) w.grab().save(QString::fromUtf8(dir) + QStringLiteral("/") + name);
}

// The simulated logger of the update scenario behind its USB socket, found by one search pass.
struct LoggerBench {
    // Settings go in before the connection is added and the search pass runs, so the pass searches
    // every port. The factory lambda copies the socket path, so it does not refer back to the
    // simulator. The update folder is written and the profile points at it with the use-folder
    // flag set to 1, which is why the dialog later opens with its folder option checked. If the
    // pass finds nothing, the device is an empty record, and the controller-count assertion then
    // fails instead of crashing.
    LoggerBench() : sim(tavtest::updateScenarioJson()) {
        manager.setSettings(tavtest::searchEveryPort());
        const std::string socket = sim.socketPath();
        manager.setUsbPipesFactory([socket] { return tav::makeSocketPipes(socket); });
        manager.addConnection("USB", "USB", tav::kUsbPortNumber);
        EXPECT_TRUE(manager.RunPass());
        device = model.deviceOf(tav::kUsbPortNumber).value_or(tav::DeviceRecord{});
        tavtest::writeUpdateFolder(folder.path());
        profile.setString(tavview::kUpdateSection, tavview::kUpdateFolderKey,
                          folder.path().string());
        profile.setInt(tavview::kUpdateSection, tavview::kUpdateUseFolderKey, 1);
    }
    // The dialog gets pointers into this bench: connection 0 (the USB one added above), the
    // scripted UI, the profile, the manager and the simulator's virtual clock. The bench must
    // therefore outlive every dialog built from it, which holds because each test declares the
    // bench first.
    tavview::UpdateDialogSetup setup() {
        tavview::UpdateDialogSetup s;
        s.link = &manager.connection(0);
        s.device = device;
        s.ui = &ui;
        s.profile = &profile;
        s.manager = &manager;
        s.clock = &sim.clock;
        s.bundleFolder = dir.path();
        return s;
    }
    // Reads the controller's flash from offset 0 at the file's address and compares it byte for
    // byte with the file's contents.
    bool flashHolds(const tavtest::UpdateFile& f) {
        const auto got = sim.logger()->flashBytes(f.address, 0, f.bytes.size());
        return std::equal(got.begin(), got.end(), f.bytes.begin());
    }
    // Takes the first 0x1000 bytes of the controller's flash and requires every one of them to be
    // 0xFF, the value the tests treat as never written.
    bool untouched(uint8_t address) {
        const auto got = sim.logger()->flashBytes(address, 0, 0x1000);
        return std::all_of(got.begin(), got.end(), [](uint8_t b) { return b == 0xFF; });
    }
    // Searches the update manager's rows linearly by controller address and returns -1 when none
    // matches, so the tests never assume that row order follows address order; callers assert the
    // result is not negative before using it.
    int rowOf(tavview::CDlgUpdate& dlg, uint8_t address) {
        const auto& rows = dlg.updateManager().rows();
        for (size_t i = 0; i < rows.size(); ++i)
            if (rows[i].address == address) return int(i);
        return -1;
    }

    // Members are built in declaration order, and that order matters: the profile needs dir, and
    // the manager needs the simulator's clock plus the model, event sink and scripted UI declared
    // before it.
    tavtest::TempDir dir, folder;
    tav::Profile profile{dir.path() / "TAVview.ini"};
    tavtest::UsbSim sim;
    tav::DeviceModel model;
    tav::RecordingEventSink events;
    tav::ScriptedUi ui{tav::Answer::Yes};
    tav::ConnectionManager manager{model, events, &ui, &sim.clock};
    tav::DeviceRecord device;
};

TEST(UpdateDialog, WholeRunFromTheUpdateFolderFlashesEveryControllerAndEndsReady) {
    LoggerBench b;
    ASSERT_EQ(b.device.controllers.size(), 3u);
    tavview::CDlgUpdate dlg(b.setup());
    dlg.show();
    auto* table = dlg.table();
    ASSERT_EQ(table->topLevelItemCount(), 3);
    ASSERT_EQ(table->columnCount(), 5);
    EXPECT_EQ(table->headerItem()->text(1), QStringLiteral("Version.Aktuell"));
    EXPECT_EQ(table->columnWidth(4), 120);
    EXPECT_TRUE(dlg.folderOption()->isChecked());
    // The newest of the two files of the first controller, not the decoy.
    const int first = b.rowOf(dlg, 0x30);
    EXPECT_EQ(table->topLevelItem(first)->text(2), QStringLiteral("01.02"));
    EXPECT_FALSE(table->topLevelItem(first)->icon(0).isNull());

    // sawDoing shows that at least one row was seen in the doing state while the run went on.
    // shotRunning makes sure the running screenshot is taken only once.
    bool sawDoing = false, shotRunning = false;
    // failed starts as true, so the later check fails unless runFinished really reports success.
    bool finished = false, failed = true;
    QObject::connect(&dlg, &tavview::CDlgUpdate::runFinished, [&](bool f) {
        finished = true;
        failed = f;
        saveShot(dlg, "update-done.png");
    });
    // The click starts the run at once, so the running state, the disabled button and the visible
    // progress window can all be checked straight away.
    dlg.updateButton()->click();
    ASSERT_TRUE(dlg.running());
    EXPECT_FALSE(dlg.updateButton()->isEnabled());
    ASSERT_TRUE(dlg.progressWindow());
    EXPECT_TRUE(dlg.progressWindow()->isVisible());
    // The window stays responsive: the timer drives the run while this loop spins events.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // Polled on every turn of the wait loop. A negative currentRow means no row has
            // started yet, so it is checked before the rows are indexed.
            const auto p = dlg.updateManager().progress();
            if (p.currentRow >= 0 &&
                dlg.updateManager().rows()[size_t(p.currentRow)].state == tav::kRowDoing) {
                sawDoing = true;
                // The screenshot waits until more than two pages are done and the item bar has
                // moved, so the picture shows a run well under way.
                if (!shotRunning && p.pagesDone > 2 && dlg.itemBar()->value() >= 1) {
                    shotRunning = true;
                    saveShot(dlg, "update-running.png");
                }
            }
            // Returning finished ends the wait as soon as runFinished has fired; the 120000 ms
            // timeout only limits a run that hangs.
            return finished;
        },
        120000));
    EXPECT_TRUE(sawDoing);
    EXPECT_FALSE(failed);
    // For each scenario file, its controller's row must be ready and the flash must hold the file.
    // The row's errorText is printed when the state is wrong.
    for (const auto& f : tavtest::updateFiles()) {
        SCOPED_TRACE(f.name);
        const int row = b.rowOf(dlg, f.address);
        ASSERT_GE(row, 0);
        EXPECT_EQ(dlg.updateManager().rows()[size_t(row)].state, tav::kRowReady)
            << dlg.updateManager().rows()[size_t(row)].errorText;
        EXPECT_TRUE(b.flashHolds(f));
    }
    // The item bar ends at 3, one step for each of the three controllers.
    EXPECT_EQ(dlg.itemBar()->value(), 3);
    // The search worker was let go again.
    EXPECT_EQ(b.manager.m_Pause.load(), 0);
    // The end of a USB run sends the logger to standby and closes the window.
    EXPECT_EQ(b.sim.logger()->powerModeBroadcasts(), std::vector<uint8_t>{4});
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(dlg.result(), QDialog::Accepted);

    // The table is copied as text to the clipboard. Three "[Ready]" marks, one per row, show that
    // the final states reached the copy, and the header line begins with the status column.
    dlg.copyTable();
    const QString text = QApplication::clipboard()->text();
    EXPECT_EQ(text.count(QStringLiteral("[Ready]")), 3);
    EXPECT_TRUE(text.startsWith(QStringLiteral(" Status   Nr")));
}

// Cancel in the progress window stops the run after the current page: that row ends with an
// error, the controllers after it are untouched, and the search is let go again.
TEST(UpdateDialog, CancelInTheProgressWindowStopsTheRun) {
    LoggerBench b;
    tavview::CDlgUpdate dlg(b.setup());
    dlg.show();
    bool finished = false, failed = false;
    QObject::connect(&dlg, &tavview::CDlgUpdate::runFinished, [&](bool f) {
        finished = true;
        failed = f;
    });
    dlg.updateButton()->click();
    ASSERT_TRUE(dlg.progressWindow());
    // The first push button inside the progress window is taken to be its Cancel button.
    auto* cancel = dlg.progressWindow()->findChild<QPushButton*>();
    ASSERT_TRUE(cancel);
    int cancelledRow = -1;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const auto p = dlg.updateManager().progress();
            // Cancel is clicked once, after more than one page of the current row is done.
            // Recording cancelledRow blocks any second click and names the row that must end in
            // error.
            if (cancelledRow < 0 && p.currentRow >= 0 && p.pagesDone > 1) {
                cancelledRow = p.currentRow;
                cancel->click();
            }
            return finished;
        },
        120000));
    ASSERT_GE(cancelledRow, 0);
    EXPECT_TRUE(failed);
    EXPECT_TRUE(dlg.updateManager().cancelledRun());
    const auto& rows = dlg.updateManager().rows();
    EXPECT_EQ(rows[size_t(cancelledRow)].state, tav::kRowError);
    // Only the rows after the cancelled one are checked: none of them may be ready, and their
    // flash must still be unwritten.
    for (size_t i = size_t(cancelledRow) + 1; i < rows.size(); ++i) {
        EXPECT_NE(rows[i].state, tav::kRowReady);
        EXPECT_TRUE(b.untouched(rows[i].address));
    }
    EXPECT_EQ(b.manager.m_Pause.load(), 0);
    // The window stays open with the result, ready for another run.
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_TRUE(dlg.updateButton()->isEnabled());
}

// "Firmware..." of one row: the chosen file, the confirmation naming it, and that row alone.
TEST(UpdateDialog, RowMenuRunsAHandChosenFileForThatRowAlone) {
    LoggerBench b;
    tavview::CDlgUpdate dlg(b.setup());
    const int row = b.rowOf(dlg, 0x32);
    ASSERT_GE(row, 0);
    QString start, filter;
    const auto file = tavtest::updateFiles()[2];
    // The chooser stands in for the file dialog. It records the start path and filter it is given,
    // requires a file rather than a folder to be asked for, and returns the third scenario file
    // from the update folder.
    dlg.setChooser([&](bool folder, const QString& s, const QString& f) {
        EXPECT_FALSE(folder);
        start = s;
        filter = f;
        return QString::fromStdString((b.folder / file.name).string());
    });
    // rowMenu hands over a new menu; the unique_ptr deletes it at the end of the test.
    std::unique_ptr<QMenu> menu(dlg.rowMenu(row));
    QAction* firmware = nullptr;
    for (auto* a : menu->actions())
        if (a->text() == QStringLiteral("Firmware...")) firmware = a;
    ASSERT_TRUE(firmware);
    bool finished = false;
    QObject::connect(&dlg, &tavview::CDlgUpdate::runFinished, [&](bool) { finished = true; });
    firmware->trigger();
    // The start path is derived from the row's controller and ends in a file-name pattern, which
    // is checked here as the exact suffix.
    EXPECT_TRUE(start.endsWith(QStringLiteral("/0902_0401*"))) << start.toStdString();
    EXPECT_TRUE(filter.startsWith(QStringLiteral("Firmware (*.hex);;Tessaro")))
        << filter.toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished; }, 60000));
    // The scripted UI answers Yes, and its first message must be the confirmation. rfind with
    // position 0 is a starts-with check, and the file's name must appear somewhere in the text.
    const auto msgs = b.ui.messages();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(
        msgs[0].text.rfind("Wollen sie den Firmware-Update-Vorgang wirklich starten?\n\n[", 0), 0u);
    EXPECT_NE(msgs[0].text.find(file.name), std::string::npos);
    EXPECT_EQ(dlg.updateManager().rows()[size_t(row)].state, tav::kRowReady);
    EXPECT_TRUE(b.flashHolds(file));
    // The other two controllers stay unwritten, so the hand-chosen file went to this row alone.
    EXPECT_TRUE(b.untouched(0x30));
    EXPECT_TRUE(b.untouched(0x31));
}

// A converter tells no version: its one row takes a file by hand, the update is recorded in
// the HW_INFO block that "Konfiguration vom PC laden..." wrote to it, and its serial
// bootloader takes the file. The converter answers on the simulator's thread in real time.
TEST(UpdateDialog, AConverterTakesAHandChosenFileAndItsUpdateIsRecorded) {
    tavtest::TempDir dir;
    std::string error;
    // The simulated converter has its own device type, and dynamic_cast throws if the created
    // device is of a different type.
    auto device = tavsim::createDevice("sgw", {}, error);
    ASSERT_TRUE(device) << error;
    auto& converter = dynamic_cast<tavsim::ConverterDevice&>(*device);
    tavsim::PtyEndpoint pty(*device, nullptr);
    ASSERT_TRUE(pty.open({}, error)) << error;
    tavsim::Runner runner;
    runner.add(pty);
    // From here on the runner's thread serves the pty, so the converter answers in real time while
    // the test thread drives the manager.
    ASSERT_TRUE(runner.start(error)) << error;

    tav::DeviceModel model;
    tav::RecordingEventSink events;
    tav::ScriptedUi ui{tav::Answer::Yes};
    // No clock is passed, unlike the logger bench, so this run uses real time.
    tav::ConnectionManager manager{model, events, &ui};
    manager.setSettings(tavtest::searchEveryPort());
    auto& record = manager.addConnection(pty.slavePath(), "SGW", 7);
    ASSERT_TRUE(manager.RunPass());
    // Two blocks are queued and written back to the converter, as the configuration load would do.
    // HW_INFO is filled with 40 bytes of 0x5A, so a recorded update stands out from the old
    // contents.
    record.queueBlocks({{1, "SGW", false, false, {0x02, 0x00, 0x10, 0x27}},
                        {2, "HW_INFO", false, false, std::vector<uint8_t>(40, 0x5A)}});
    ASSERT_EQ(manager.WriteSingleByteConfiguration(record).size(), 2u);

    tav::Profile profile(dir / "TAVview.ini");
    tavview::UpdateDialogSetup setup;
    setup.link = &record;
    setup.device = model.deviceOf(7).value_or(tav::DeviceRecord{});
    setup.ui = &ui;
    setup.profile = &profile;
    setup.manager = &manager;
    // The setup leaves out the clock; the dialog runs against the real-time converter.
    setup.bundleFolder = dir.path();
    tavview::CDlgUpdate dlg(setup);
    dlg.show();
    ASSERT_EQ(dlg.table()->topLevelItemCount(), 1);
    const auto image = tavtest::firmwareImage({0, 1});
    // This file name is what the converter must later hold inside HW_INFO, starting at byte 8.
    const auto file = dir / "2101_0100_0107.hex";
    tavtest::writeBytes(file, tavtest::hexOfImage(image));
    dlg.setChooser([&](bool, const QString&, const QString&) {
        return QString::fromStdString(file.string());
    });
    bool finished = false;
    QObject::connect(&dlg, &tavview::CDlgUpdate::runFinished, [&](bool) { finished = true; });
    std::unique_ptr<QMenu> menu(dlg.rowMenu(0));
    // The converter's menu is used through its first action rather than found by its text.
    menu->actions().front()->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished; }, 60000));
    saveShot(dlg, "update-converter.png");

    EXPECT_EQ(dlg.updateManager().rows()[0].state, tav::kRowReady)
        << dlg.updateManager().rows()[0].errorText;
    // The block is copied out of the converter, and the recorded name is read from byte 8 onward
    // as a terminated string.
    const auto stamped = converter.blocks().at(2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stamped.data() + 8)), "2101_0100_0107.hex");
    QStringList texts;
    // The result text may sit in any label, so all label texts are joined with "|" and searched
    // together.
    for (auto* label : dlg.findChildren<QLabel*>()) texts << label->text();
    EXPECT_TRUE(
        texts.join(QStringLiteral("|"))
            .contains(QStringLiteral("Update abgeschlossen.\n0x00: update recorded in HW_INFO")))
        << texts.join(QStringLiteral("|")).toStdString();
    ASSERT_TRUE(converter.bootloader());
    const auto flash = converter.bootloader()->flash();
    // Only the first 512 bytes of the image are compared with the bootloader's flash.
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 512, flash.begin()));
    // The simulator's thread is stopped while the dialog, manager and connection that talk to it
    // still exist; those are destroyed only after this line.
    runner.stop();
}

// ---- the main window's command -----------------------------------------------------------

tav::DeviceRecord loggerAt(uint32_t port) {
    // Builds a device record at the given port with two framed-protocol controllers, 0x30 and
    // 0x31. fromBytes's result is dereferenced directly, so these six bytes must parse.
    tav::DeviceRecord d;
    d.port = port;
    d.protocol = tav::kProtocolFramed;
    for (uint8_t a : {uint8_t(0x30), uint8_t(0x31)}) {
        tav::ControllerRecord c;
        c.address = a;
        c.identRead = true;
        c.ident = *tav::IdentificationRecord::fromBytes(std::array<uint8_t, 6>{4, 1, 1, a, 1, 0});
        d.controllers.push_back(c);
    }
    return d;
}

TEST(MainFrame, UpdateCommandNeedsADeviceAndOpensTheUpdateDialog) {
    tavtest::TempDir dir;
    tav::Profile profile(dir.path() / "TAVview.ini");
    tavview::QtUi ui;
    tavview::EventBridge events;
    tav::DeviceModel model;
    tav::ConnectionManager manager(model, events, &ui);
    // A real ProfileSettings is used here instead of the bench's search-every-port settings.
    manager.setSettings(tav::ProfileSettings(profile));
    manager.addConnection("/dev/tav-no-such-port", "Logger", 7);
    manager.addConnection("USB", "USB", tav::kUsbPortNumber);
    tavview::FrameHooks hooks;
    // The update hooks are installed before the frame is built, so the frame is created with the
    // Update and Updaten commands wired to the dialog.
    tavview::installUpdateHooks(hooks, manager, ui, profile);
    tavview::CMainFrame frame(manager, model, events, ui, profile, {}, hooks);
    for (int id : {win::cmd::Update, win::cmd::Updaten})
        EXPECT_FALSE(frame.action(id)->isEnabled()) << id;

    // Command enabling follows the posted DeviceListChanged event, which is delivered later, so
    // the test waits for it instead of checking at once.
    model.setDevice(loggerAt(7));
    events.post({tav::event::DeviceListChanged, 0, 0});
    ASSERT_TRUE(QTest::qWaitFor([&] { return frame.action(win::cmd::Update)->isEnabled(); }));
    EXPECT_TRUE(frame.action(win::cmd::Updaten)->isEnabled());

    frame.action(win::cmd::Updaten)->trigger();
    auto* dlg = frame.findChild<tavview::CDlgUpdate*>();
    ASSERT_TRUE(dlg);
    EXPECT_TRUE(dlg->isVisible());
    // The frame keeps track of the dialog it opened, and that is what later lets it refuse the
    // tree toggle.
    EXPECT_EQ(frame.updateDialog(), dlg);
    ASSERT_EQ(dlg->table()->topLevelItemCount(), 2);
    // Row 1 belongs to controller 0x31: column 0 shows its address, and column 4 the version text
    // built from its identification bytes.
    EXPECT_EQ(dlg->table()->topLevelItem(1)->text(0), QStringLiteral("  31"));
    EXPECT_EQ(dlg->table()->topLevelItem(1)->text(4), QStringLiteral("01.31 (AT90)"));
    // The tree column cannot be hidden while the update window is open.
    QStringList boxes;
    // The refusal box is modal and would block runCommand. This timer checks for a modal box every
    // 10 ms, records its text and clicks OK. It keeps running, so the box in the later
    // device-choice step is answered the same way.
    QTimer answer;
    answer.setInterval(10);
    QObject::connect(&answer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            boxes << box->text();
            box->button(QMessageBox::Ok)->click();
        }
    });
    answer.start();
    frame.runCommand(win::cmd::TreeToggle);
    EXPECT_EQ(boxes, QStringList{QString::fromUtf8(win::kToggleRefusedUpdate.data(),
                                                   int(win::kToggleRefusedUpdate.size()))});
    EXPECT_TRUE(frame.treeVisible());
    // The dialog is deleted after it closes, not at once, so the test waits for it to disappear
    // from the frame's children.
    dlg->close();
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return frame.findChild<tavview::CDlgUpdate*>() == nullptr; }));

    // Two devices and the root row: the user is asked to choose one.
    model.setDevice(loggerAt(8));
    events.post({tav::event::DeviceListChanged, 0, 0});
    // There is nothing to wait for here, because the update command was already enabled; the short
    // wait only lets the posted event be handled.
    QTest::qWait(100);
    boxes.clear();
    frame.action(win::cmd::Updaten)->trigger();
    EXPECT_EQ(boxes, QStringList{QString::fromUtf8(tavview::kSelectDeviceRowText)});
    EXPECT_EQ(frame.findChild<tavview::CDlgUpdate*>(), nullptr);

    // With the model cleared, the command must become disabled again.
    model.clear();
    events.post({tav::event::DeviceListChanged, 0, 0});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !frame.action(win::cmd::Update)->isEnabled(); }));
}

// Closing the program while a run goes on: the run is cancelled first (it stops after its
// current page) and the program closes once it has ended, with the update window gone.
TEST(MainFrame, ClosingDuringAnUpdateRunEndsTheRunFirstThenCloses) {
    LoggerBench b;
    tavview::EventBridge events;
    tavview::QtUi frameUi;
    // The frame gets no update hooks; the dialog is created and registered by hand below.
    tavview::CMainFrame frame(b.manager, b.model, events, frameUi, b.profile, {});
    frame.show();
    // A QPointer becomes null when the dialog is deleted, and WA_DeleteOnClose makes closing
    // delete it. Together they let the end of the test see that the window is gone.
    QPointer<tavview::CDlgUpdate> dlg = new tavview::CDlgUpdate(b.setup(), &frame);
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    // Registering the dialog with the frame is what lets the frame's close see the running update.
    frame.setUpdateDialog(dlg);
    dlg->show();
    bool finished = false, failed = false;
    QObject::connect(dlg, &tavview::CDlgUpdate::runFinished, [&](bool f) {
        finished = true;
        failed = f;
    });
    dlg->updateButton()->click();
    // The test waits until the run is well into its pages, so closing really interrupts it.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return dlg->updateManager().progress().pagesDone > 1; }, 60000));

    // The first close request is held back while the run winds down. The frame hides only after
    // runFinished, which the next wait observes.
    frame.close();
    EXPECT_TRUE(frame.isVisible()) << "the program waits for the run";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !frame.isVisible(); }, 60000));
    EXPECT_TRUE(finished);
    EXPECT_TRUE(failed) << "the cancelled run is not reported as done";
    EXPECT_TRUE(dlg.isNull());
    EXPECT_EQ(b.manager.m_Stop.load(), 1);
}

}  // namespace
