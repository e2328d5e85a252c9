// The disk manager on an image made with mkfs.vfat and mcopy: its list, a folder copy on the
// download thread with the progress window, a disk that cannot be reached; a saved recording
// opened offline in the device tree. With TAV_SCREENSHOT_DIR set, the windows are saved there
// (docs/screenshots).
#include <gtest/gtest.h>

#include <QApplication>
#include <QSplitter>
#include <QTest>
#include <QTreeWidget>
#include <cstdlib>

#include "app/demo.h"
#include "app/disk_manager_dialog.h"
#include "app/main_frame.h"
#include "app/qt_ui.h"
#include "app/settings_dialog.h"
#include "common/events.h"
#include "common/profile.h"
#include "common/scripted_ui.h"
#include "devices/connection_manager.h"
#include "disk/disk_fixture.h"
#include "disk/sector_source.h"
#include "link/port_enum.h"
#include "link/usb_link.h"
#include "support/manager_settings.h"
#include "widgets/device_tree_widget.h"

namespace {

namespace fs = std::filesystem;

// Saves a picture of the widget into the folder named by TAV_SCREENSHOT_DIR; without that variable
// it returns at once. The wait lets pending layout and painting run before grab().
void screenshot(QWidget& w, const char* name) {
    const char* dir = std::getenv("TAV_SCREENSHOT_DIR");
    if (!dir) return;
    QTest::qWait(300);
    w.grab().save(QString::fromStdString((fs::path(dir) / name).string()));
}

// Each call of the returned opener opens the image file anew and hands the dialog a fresh sector
// source.
tavview::CDlgDiskManager::SourceOpener imageOpener(const fs::path& image) {
    return
        [image](std::string& error) { return tav::openImageSectorSource(image.string(), error); };
}

TEST(DiskManager, ListsTheDiskAndCopiesTheSelectedFilesIntoAFolder) {
    tavtest::TempDir dir;
    const fs::path image = dir / "disk.img";
    ASSERT_FALSE(tavtest::makeStandardImage(dir, image).is_null());
    tav::ScriptedUi ui;
    tavview::CDlgDiskManager dialog(imageOpener(image), ui);
    dialog.show();
    // refresh reads the disk through the opener and fills the file list; the rows are checked
    // against standardRecordings() below.
    ASSERT_TRUE(dialog.refresh());

    QTreeWidget* list = dialog.fileList();
    QStringList headers;
    for (int c = 0; c < list->columnCount(); ++c) headers << list->headerItem()->text(c);
    EXPECT_EQ(headers, QStringList({"Dateiname", "Größe", "Datum", "Cluster"}));
    ASSERT_EQ(list->topLevelItemCount(), int(tavtest::standardRecordings().size()));
    EXPECT_EQ(list->topLevelItem(2)->text(0), "RC000002.TAV");
    EXPECT_EQ(list->topLevelItem(2)->text(1), "65025");
    // The date shows as day.month.year, then two spaces, then the time.
    EXPECT_EQ(list->topLevelItem(2)->text(2), "15.03.2024  13:45:58");
    list->topLevelItem(1)->setSelected(true);
    list->topLevelItem(3)->setSelected(true);
    screenshot(dialog, "disk-manager.png");

    const fs::path out = dir / "out";
    fs::create_directories(out);
    // Rows 1 and 3 match the two selected items. "Tag" is the prefix of the output names, and the
    // copy runs on the download thread, so the call returns before it ends.
    ASSERT_TRUE(dialog.copyFiles({1, 3}, QString::fromStdString(out.string()), "Tag"));
    // qWaitFor keeps the event loop running, so the thread's queued reports reach the window.
    // waitForDownload then waits for the download to end before lastResults is read.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog.downloadRunning(); }, 60000));
    dialog.waitForDownload();
    ASSERT_EQ(dialog.lastResults().size(), 2u);
    for (const auto& r : dialog.lastResults())
        EXPECT_EQ(r.status, tav::DownloadStatus::Complete) << r.message;
    // Each copy must equal its source byte for byte, saved as Tag_<name> with the extension .TV3.
    EXPECT_EQ(tavtest::readBytes(out / "Tag_RC000001.TV3"),
              tavtest::readBytes(dir / "src_RC000001.TAV"));
    EXPECT_EQ(tavtest::readBytes(out / "Tag_RC000003.TV3"),
              tavtest::readBytes(dir / "src_RC000003.TAV"));
    // Two complete copies leave no message for the user.
    EXPECT_TRUE(ui.messages().empty());
}

TEST(DiskManager, ADiskThatCannotBeReachedGivesAMessageAndAnEmptyList) {
    tav::ScriptedUi ui;
    // An opener that fails returns nullptr and sets the error text. refresh must then return
    // false, leave the list empty and show exactly that text once, with the stop icon.
    tavview::CDlgDiskManager dialog(
        [](std::string& error) -> std::unique_ptr<tav::SectorSource> {
            error = "Keine USB-Verbindung zum Gerät.";
            return nullptr;
        },
        ui);
    EXPECT_FALSE(dialog.refresh());
    EXPECT_EQ(dialog.fileList()->topLevelItemCount(), 0);
    ASSERT_EQ(ui.messages().size(), 1u);
    EXPECT_EQ(ui.messages()[0].text, "Keine USB-Verbindung zum Gerät.");
    EXPECT_EQ(ui.messages()[0].icon, tav::Icon::Stop);
}

TEST(Tv3Open, TheRecordingsConfigurationAppearsOfflineInTheDeviceTree) {
    tavtest::TempDir dir;
    // A block at 512 with one controller (0x21, BID 0x16) and two structures.
    std::string image = std::string("\x16\x00", 2) + std::string(20, '\x05') +
                        "START*0#LG7_GENERAL*4#RECORD*16#" + std::string(1, '\0');
    // The block is two header bytes, eight controller bytes, the length of `image` as two bytes
    // high first, then `image`. Here `image` is 2 + 20 + 32 + 1 = 55 bytes, so the length bytes
    // are 0x00 and 0x37.
    std::string block = std::string("\x81\x01", 2) +
                        std::string("\x00\x21\x16\x01\x21\x01\x02\x10", 8) +
                        char(image.size() >> 8) + char(image.size()) + image;
    // Zero padding fills the block to 512 bytes, so the file written below is 1024 bytes long.
    block.resize(512, '\0');
    const fs::path file = dir / "RC000007.TV3";
    tavtest::writeBytes(file, std::string(512, '\x11') + block);

    tav::Profile profile(dir.path() / "TAVview.ini");
    profile.setInt("Setting", "Autostart", 0);
    tav::DeviceModel model;
    tavview::EventBridge events;
    tavview::QtUi qtUi;
    tav::ConnectionManager manager(model, events, &qtUi);
    manager.addConnection("USB", "USB", tav::kUsbPortNumber);
    tavview::FrameHooks hooks;
    // A hook that does nothing, so the file is opened only by the test's own OpenTv3File call.
    hooks.openTv3 = [](tavview::CMainFrame&) {};
    tavview::CMainFrame frame(manager, model, events, qtUi, profile, tavview::FrameOptions{},
                              hooks);
    frame.applyStartPlacement();
    EXPECT_TRUE(frame.action(33140)->isEnabled());

    tav::ScriptedUi ui;
    // With an empty description finder, the structures still appear as rows named from the block.
    ASSERT_TRUE(tavview::OpenTv3File(frame, ui, file.string(), {}));
    auto* tree = frame.deviceTree();
    ASSERT_GE(tree->topLevelItemCount(), 1);
    QTreeWidgetItem* root = tree->topLevelItem(0);
    // The offline root row is the file path followed by " (Offline)".
    EXPECT_EQ(root->text(0).toStdString(), file.string() + " (Offline)");
    tree->expandAll();
    QStringList rows;
    for (QTreeWidgetItemIterator it(tree); *it; ++it) rows << (*it)->text(0);
    EXPECT_TRUE(rows.contains("RECORD")) << rows.join(" | ").toStdString();
    EXPECT_TRUE(rows.contains("LG7_GENERAL")) << rows.join(" | ").toStdString();
    frame.resize(900, 420);
    frame.show();
    QTest::qWait(500);  // the frame's own start-up (search, splitter width) first
    frame.splitter()->setSizes({600, 300});
    tree->expandAll();
    screenshot(frame, "tv3-offline.png");

    // A file without the block leaves the tree as it was and says so.
    tavtest::writeBytes(dir / "empty.TV3", std::string(4096, '\x11'));
    // A file of filler bytes alone holds no block, so the open fails with exactly one message.
    EXPECT_FALSE(tavview::OpenTv3File(frame, ui, (dir / "empty.TV3").string(), {}));
    ASSERT_EQ(ui.messages().size(), 1u);
    EXPECT_NE(ui.messages()[0].text.find("keine Informationen"), std::string::npos);
    frame.close();
    // close() is asynchronous enough that the test waits for the frame to become hidden.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !frame.isVisible(); }, 10000));
}

}  // namespace

namespace {

TEST(DiskManager, OnTheDemoLoggerTheSearchPausesAndItsRecordingsAreListed) {
    tavview::DemoDevices demo;
    std::string error;
    ASSERT_TRUE(demo.start(error)) << error;
    const std::string socket = demo.usbSocket();
    tav::DeviceModel model;
    tav::RecordingEventSink events;
    tav::ScriptedUi ui;
    tav::ConnectionManager manager(model, events, &ui);
    manager.setSettings(tavtest::searchEveryPort());
    manager.addConnection("USB", "USB", tav::kUsbPortNumber);
    manager.setUsbPipesFactory([socket] { return tav::makeSocketPipes(socket); });
    ASSERT_TRUE(manager.StartSearch());
    // The logger must be found before the disk manager asks the manager for its USB connection.
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.deviceCount() == 1; }, 30000));

    {
        tavview::CDlgDiskManager dialog(tavview::ManagerUsbOpener(manager), ui);
        // The demo's logger has four recordings, the last stored in two parts.
        EXPECT_TRUE(dialog.refresh());
        // While the dialog holds the disk, the manager reports its search as paused.
        EXPECT_EQ(manager.m_Paused.load(), 1);
        EXPECT_TRUE(ui.messages().empty());
        QTreeWidget* list = dialog.fileList();
        QStringList names;
        for (int i = 0; i < list->topLevelItemCount(); ++i) names << list->topLevelItem(i)->text(0);
        EXPECT_EQ(names,
                  QStringList({"RC000000.TAV", "RC000001.TAV", "RC000002.TAV", "RC000030.TAV"}));
        // The expected size of the two-part recording is 96 × 4096 + 200017 = 593233 bytes.
        EXPECT_EQ(list->topLevelItem(3)->text(1), QString::number(96 * 4096 + 200017));
    }
    // The search goes on with the device it had.
    EXPECT_EQ(manager.m_Pause.load(), 0);
    // Once the dialog is gone, the pause request is already 0 and the worker leaves its pause
    // within 5 s. It keeps the one device it had.
    EXPECT_TRUE(QTest::qWaitFor([&] { return manager.m_Paused.load() == 0; }, 5000));
    EXPECT_EQ(model.deviceCount(), 1u);
    manager.Stop();
    demo.stop();
}

}  // namespace
