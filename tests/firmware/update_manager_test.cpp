// The update manager: which file each controller gets, the table and its text, the checks
// before a run, and whole runs against a simulated logger behind its USB socket (on virtual
// time), including a failing controller, a bundle that vanishes and a cancel.
#include "firmware/update_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/events.h"
#include "common/scripted_ui.h"
#include "common/test_dir.h"
#include "devices/connection_manager.h"
#include "support/manager_settings.h"
#include "support/update_rig.h"
#include "support/usb_sim.h"

namespace {

namespace fs = std::filesystem;
using tav::CUpdateManager;
using tavtest::TempDir;

// Packs the six identification bytes in the order the file names use: the first four make the
// name's prefix (ident(4, 1, 1, 1) looks for names starting "0401_0101"), and the last two are the
// major and minor version, 1.0 unless given.
std::array<uint8_t, 6> ident(uint8_t bid, uint8_t br, uint8_t cid, uint8_t cn, uint8_t major = 1,
                             uint8_t minor = 0) {
    return {bid, br, cid, cn, major, minor};
}

// ---- file names ------------------------------------------------------------------------------

TEST(FindFirmwareFile, FolderRulesTable) {
    TempDir dir;
    // Each name tests one folder rule: only the right extension and a four-hex-digit version
    // count, letter case is ignored, and a version of zero is never picked.
    for (const char* name :
         {"0401_0101_0102.hex", "0401_0101_0110.hex", "0401_0101_0200.bin",  // other extension
          "0401_0101.hex",                                                   // too short
          "0401_0101_XYZW.hex", "0401_0101_01G0.hex",                        // no version
          "0a02_0101_0103.HEX",                                              // letter case
          "0501_0001_0104.hex", "0501_0001_0104b.hex",                       // a tie
          "0701_0001_0007.rbf", "0701_0001_0009.txt",                        // controller 0
          "0601_0301_0000.bst"})                                             // version 0
        tavtest::writeBytes(dir / name, "x");
    // A directory with a higher version (0300) than any real file; if it counted, it would win for
    // 0401_0101 instead of 0110.
    fs::create_directory(dir / "0401_0101_0300.hex");  // a folder is no file

    struct Case {
        std::array<uint8_t, 6> id;
        int result;
        std::string file;
        uint16_t version;
    };
    // Worked cases: 4/1/1/1 picks 0110 over 0102, skipping the .bin, the short, non-hex and folder
    // names; 0A/2/1/1 matches the upper-case .HEX; 5/1/0/1 expects the plain 0104 name from the
    // tie; 7/1/0/1 takes the .txt at 0009 over the .rbf at 0007; 6/1/3/1 finds only version 0000
    // and so nothing; 4/1/2/1 has no file at all.
    const Case cases[] = {
        {ident(4, 1, 1, 1), 1, "0401_0101_0110.hex", 0x0110},
        {ident(0x0A, 2, 1, 1), 1, "0a02_0101_0103.HEX", 0x0103},
        {ident(5, 1, 0, 1), 1, "0501_0001_0104.hex", 0x0104},
        {ident(7, 1, 0, 1), 1, "0701_0001_0009.txt", 0x0009},
        {ident(6, 1, 3, 1), 0, "", 0},
        {ident(4, 1, 2, 1), 0, "", 0},
    };
    for (const auto& c : cases) {
        // Labels each case's failures with the prefix built from its id.
        SCOPED_TRACE(tav::FirmwarePrefix(c.id));
        tav::ScriptedUi ui;
        tav::FirmwareSearch where;
        where.useFolder = true;
        where.folder = dir.path();
        tav::FirmwareFile found;
        EXPECT_EQ(tav::FindFirmwareFile(c.id, where, ui, found), c.result);
        EXPECT_EQ(fs::path(found.name).filename().string(), c.file);
        EXPECT_EQ(found.version, c.version);
        // None of these cases, including the ones that find nothing, shows a message to the user.
        EXPECT_TRUE(ui.texts().empty());
    }
}

// Controller 9 has no extension rule: a matching file exists, yet the search returns 0 and shows a
// single Stop message that ends with the prefix.
TEST(FindFirmwareFile, ControllerWithoutExtensionRuleShowsMessageAndFindsNothing) {
    TempDir dir;
    tavtest::writeBytes(dir / "0401_0901_0102.hex", "x");
    tav::ScriptedUi ui;
    tav::FirmwareSearch where;
    where.useFolder = true;
    where.folder = dir.path();
    tav::FirmwareFile found;
    EXPECT_EQ(tav::FindFirmwareFile(ident(4, 1, 9, 1), where, ui, found), 0);
    EXPECT_TRUE(found.name.empty());
    const auto msgs = ui.messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].text, "Unknown controller ID and extension\n\n0401_0901");
    EXPECT_EQ(msgs[0].icon, tav::Icon::Stop);
}

TEST(FindFirmwareFile, BundleMembersMatchIgnoringCaseAndKeepTheFirstOfATie) {
    TempDir dir;
    std::vector<tav::BundleMemberData> members;
    // Prefix 0a01_0101 has a case-only tie at 0105, a lower 0104, and a higher 0109 whose .txt
    // extension does not count for this controller.
    for (const char* name : {"0a01_0101_0105.hex", "0A01_0101_0105.HEX", "0A01_0101_0104.hex",
                             "0602_0301_0102.bsh", "0602_0301_0102.bst", "0A01_0101_0109.txt"})
        members.push_back({name, {}, {1, 2, 3}});
    // Release 3 with every member holding the same three bytes, so only the names decide the
    // choice.
    const auto bytes = tav::BuildBundle(3, members);
    // The release number in this file name must match the 3 given to BuildBundle for the check at
    // the end of the test.
    const auto bundle = dir / "TAVview_0003.imz";
    tavtest::writeBytes(bundle, std::string(bytes.begin(), bytes.end()));

    tav::ScriptedUi ui;
    tav::FirmwareSearch where;
    where.bundle = bundle;
    tav::FirmwareFile found;
    // Only the bundle is set and no folder, so the result comes from the members: the first of the
    // two 0105 names is kept, and the .txt is skipped despite its higher version.
    ASSERT_EQ(tav::FindFirmwareFile(ident(0x0A, 1, 1, 1), where, ui, found), 1);
    EXPECT_EQ(found.name, "0a01_0101_0105.hex");
    EXPECT_EQ(found.version, 0x0105);
    EXPECT_TRUE(found.inBundle);
    // The bit stream, not its hardware description of the same name and version.
    ASSERT_EQ(tav::FindFirmwareFile(ident(6, 2, 3, 1), where, ui, found), 1);
    EXPECT_EQ(found.name, "0602_0301_0102.bst");
    // No bundle: nothing.
    where.bundle.clear();
    EXPECT_EQ(tav::FindFirmwareFile(ident(0x0A, 1, 1, 1), where, ui, found), 0);
    EXPECT_EQ(tav::BundleReleaseNumber(bundle), 3);
    // The four characters after the underscore must all be hex digits; "00x1" gives no number.
    EXPECT_EQ(tav::BundleReleaseNumber("TAVview_00x1.imz"), std::nullopt);
}

TEST(FirmwareNames, VersionCharactersAndNames) {
    // The version is the third underscore group as four hex digits, in either case and with or
    // without an extension; three digits, a space or an empty name give nothing.
    EXPECT_EQ(tav::FirmwareFileVersion("0401_0101_0110.hex"), 0x0110);
    EXPECT_EQ(tav::FirmwareFileVersion("0401_0101_abCD"), 0xABCD);
    EXPECT_EQ(tav::FirmwareFileVersion("0401_0101_011"), std::nullopt);
    EXPECT_EQ(tav::FirmwareFileVersion("0401_0101_01 0.hex"), std::nullopt);
    EXPECT_EQ(tav::FirmwareFileVersion(""), std::nullopt);
    // Unknown board and controller ids give "?", and controller 14 has a name only when the second
    // argument is true.
    EXPECT_STREQ(tav::BoardName(22), "CGW");
    EXPECT_STREQ(tav::BoardName(10), "?");
    EXPECT_STREQ(tav::ControllerName(14), "?");
    EXPECT_STREQ(tav::ControllerName(14, true), "XC886");
    // State words are bracketed and padded to one width; an unknown state gives "[?    ]".
    EXPECT_STREQ(tav::RowStateWord(4), "[Chip ]");
    EXPECT_STREQ(tav::RowStateWord(9), "[?    ]");
}

// ---- the table -------------------------------------------------------------------------------

tav::ControllerRecord controller(uint8_t address, std::optional<std::array<uint8_t, 6>> id) {
    // With bytes given, the record counts as read and holds the parsed ident; without them it is
    // marked as a failed read, which the table shows as "-" and zero ids.
    tav::ControllerRecord c;
    c.address = address;
    if (id) {
        c.identRead = true;
        c.ident = *tav::IdentificationRecord::fromBytes(*id);
    } else {
        c.identStatus = tav::kIdentReadFailed;
    }
    return c;
}

// Fills the table from the update folder rather than a bundle, on a virtual clock and a default
// Link, with the UI answering Yes.
struct TableFixture {
    TableFixture() {
        tavtest::writeUpdateFolder(dir.path());
        tav::UpdateSettings s;
        s.useUpdateFolder = true;
        s.updateFolder = dir.path();
        manager.setSettings(s);
    }
    // Protocol 3 is the default unless a test passes another.
    void fill(std::vector<tav::ControllerRecord> controllers, uint32_t protocol = 3) {
        tav::DeviceRecord d;
        d.protocol = protocol;
        d.controllers = std::move(controllers);
        manager.Fill(d, link);
    }
    TempDir dir;
    tav::ScriptedUi ui{tav::Answer::Yes};
    tav::VirtualClock clock;
    tav::Link link;
    CUpdateManager manager{ui, &clock};
};

TEST(UpdateTable, ColumnsStatesAndTextExport) {
    TableFixture f;
    // Three rows: one with a matching file, one whose ident was not read, and one whose ids match
    // no file.
    f.fill({controller(0x30, ident(4, 1, 1, 0, 1, 0)), controller(0x29, std::nullopt),
            controller(0x31, ident(0x30, 1, 5, 2, 3, 4))});
    const auto& rows = f.manager.rows();
    ASSERT_EQ(rows.size(), 3u);
    using Cols = std::array<std::string, 5>;
    // The address shows as hex in four columns, versions as major.minor, and the id pairs with the
    // name of their first id; the unread row reads as 00.00 with "Device".
    EXPECT_EQ(f.manager.Columns(0),
              (Cols{"  30", "01.00", "01.02", "04.01 (CAN)", "01.00 (AT90)"}));
    EXPECT_EQ(f.manager.Columns(1), (Cols{"  29", "-", "-", "00.00 (?)", "00.00 (Device)"}));
    EXPECT_EQ(f.manager.Columns(2), (Cols{"  31", "03.04", "-", "30.01 (?)", "05.02 (USB)"}));
    // A row with no file still reads Chip; only the unread one is Unknown.
    EXPECT_EQ(rows[0].state, tav::kRowChip);
    EXPECT_EQ(rows[1].state, tav::kRowUnknown);
    EXPECT_EQ(rows[2].state, tav::kRowChip);
    EXPECT_EQ(fs::path(rows[0].fileName).filename(), "0401_0100_0102.hex");

    const std::string header =
        " Status   Nr   Version.Aktuell   Version.Neu            BID+BR#                CID+C#"
        "    [Path](Fehler)\n";
    // The export is the header, a dash line of its width, one line per row ending with
    // "[file](error)", then the given title and a closing dash line.
    const std::string expected =
        header + std::string(header.size() - 1, '-') + "\n" +
        "[Chip ]   30             01.00         01.02        04.01 (CAN)          01.00 (AT90)"
        "    [" +
        rows[0].fileName + "]()\n" +
        "[?    ]   29                 -             -          00.00 (?)        00.00 (Device)"
        "    []()\n" +
        "[Chip ]   31             03.04             -          30.01 (?)           05.02 (USB)"
        "    []()\n" +
        "TAVview\n\n---------------------------------------------------------\n\n\n";
    EXPECT_EQ(f.manager.ExportText("TAVview"), expected);
}

// Only a strictly higher version counts: controller 0x30 at 1.2 gets no 0102 file, while 0x31 at
// 1.1 does.
TEST(UpdateTable, NewerOnlyShowsAndAppliesOnlyHigherVersions) {
    TableFixture f;
    auto s = f.manager.settings();
    s.newerOnly = true;
    f.manager.setSettings(s);
    f.fill({controller(0x30, ident(4, 1, 1, 0, 1, 2)), controller(0x31, ident(4, 1, 1, 0, 1, 1))});
    EXPECT_EQ(f.manager.Columns(0)[2], "-");
    EXPECT_TRUE(f.manager.rows()[0].fileName.empty());
    EXPECT_EQ(f.manager.Columns(1)[2], "01.02");
}

TEST(UpdateStart, VersionZeroBlocksUnlessAddress21OrUpdateFolder) {
    struct Case {
        uint8_t address;
        bool folder;
        bool blocks;
    };
    // Version 0.0 blocks at address 0x7E, but address 0x21 or running from the update folder is
    // exempt.
    const Case cases[] = {{0x7E, false, true}, {0x21, false, false}, {0x7E, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.address));
        TableFixture f;
        auto s = f.manager.settings();
        // The fixture turns the folder on, so each case sets it explicitly.
        s.useUpdateFolder = c.folder;
        f.manager.setSettings(s);
        f.fill({controller(0x30, ident(4, 1, 1, 0, 1, 0)),
                controller(c.address, ident(4, 1, 1, 0, 0, 0))});
        const std::string blocker = f.manager.StartBlocker();
        if (!c.blocks) {
            EXPECT_EQ(blocker, "");
            continue;
        }
        // The blocker names the address in upper-case hex.
        EXPECT_EQ(blocker,
                  "Update nicht möglich!\nDer Controller 0x7E enthält keine "
                  "Versions-Information.\nBitte Datenlogger neu starten!");
        // Start refuses with a single Stop message captioned "Fehler", and BeginRun refuses as
        // well, so neither path runs.
        EXPECT_EQ(f.manager.Start(), CUpdateManager::StartResult::Blocked);
        const auto msgs = f.ui.messages();
        ASSERT_EQ(msgs.size(), 1u);
        EXPECT_EQ(msgs[0].caption, "Fehler");
        EXPECT_EQ(msgs[0].icon, tav::Icon::Stop);
        EXPECT_FALSE(f.manager.running());
        EXPECT_FALSE(f.manager.BeginRun());
    }
}

TEST(UpdateStart, OnlyYesStartsAndAnEmptyTableDoesNothing) {
    TableFixture f;
    // An empty table is reported as Empty.
    EXPECT_EQ(f.manager.Start(), CUpdateManager::StartResult::Empty);
    f.fill({controller(0x30, ident(4, 1, 1, 0, 1, 0))});
    // Both No and Cancel count as declining; only Yes starts a run.
    for (auto a : {tav::Answer::No, tav::Answer::Cancel}) {
        f.ui.script({a});
        EXPECT_EQ(f.manager.Start(), CUpdateManager::StartResult::Declined);
        EXPECT_FALSE(f.manager.running());
    }
    const auto msgs = f.ui.messages();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back().text, "Wollen sie den Firmware-Update-Vorgang wirklich starten?");
    EXPECT_EQ(msgs.back().caption, "Update starten");
    EXPECT_EQ(msgs.back().buttons, tav::Buttons::YesNoCancel);
}

// Ticks until the run ends, bounded to 200000 ticks of half a millisecond each so that a stuck run
// fails instead of hanging.
void runToEnd(CUpdateManager& m) {
    for (int i = 0; i < 200000 && m.tick(); ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    ASSERT_TRUE(m.finished()) << "the run did not end";
}

// A device of the single-byte protocol goes through the serial bootloader link.
TEST(UpdateRun, SkippedRowsAreReadyAndTheBootloaderSeamGetsTheItem) {
    TableFixture f;
    tav::InlineUpdateWorker inline_;
    // The inline worker runs each item as the run is ticked.
    f.manager.setWorker(&inline_);
    f.fill({controller(0x30, ident(4, 1, 1, 0, 1, 0)), controller(0x31, ident(4, 1, 1, 0, 1, 0))},
           tav::kProtocolSingleByte);
    // "-" marks row 0 to be skipped; it ends Ready without any work.
    ASSERT_TRUE(f.manager.SetRowFile(0, "-"));
    // Without the link, the row with a file fails and says why.
    ASSERT_EQ(f.manager.Start(), CUpdateManager::StartResult::Started);
    runToEnd(f.manager);
    EXPECT_EQ(f.manager.rows()[0].state, tav::kRowReady);
    EXPECT_EQ(f.manager.rows()[1].state, tav::kRowError);
    EXPECT_EQ(f.manager.rows()[1].errorText, tav::kNoBootloaderLinkText);
    EXPECT_TRUE(f.manager.failed());

    std::string seenFile, seenBytes;
    int seenMode = -1;
    // The seam receives the job and returns 1, which the run treats as success.
    f.manager.setBootloaderUpdate([&](const tav::BootloaderJob& job) {
        seenFile = job.fileName;
        // The file is read inside the callback because the copy is removed once the job returns.
        seenBytes = tavtest::readBytes(job.fileName);
        seenMode = job.mode;
        return 1;
    });
    // The files are looked up again after the first run, and the skip for row 0 is set again
    // before the second start.
    f.manager.FindFiles();
    ASSERT_TRUE(f.manager.SetRowFile(0, "-"));
    // Cleared so that only the second run's sleeps are compared below.
    f.clock.clearSleeps();
    ASSERT_EQ(f.manager.Start(), CUpdateManager::StartResult::Started);
    runToEnd(f.manager);
    EXPECT_FALSE(f.manager.failed());
    EXPECT_EQ(f.manager.rows()[0].state, tav::kRowReady);
    EXPECT_EQ(f.manager.rows()[1].state, tav::kRowReady);
    EXPECT_EQ(seenMode, 0);
    EXPECT_EQ(fs::path(seenFile).filename(), "0401_0100_0102.hex");
    EXPECT_EQ(seenBytes, tavtest::readBytes(f.dir / "0401_0100_0102.hex"));
    EXPECT_FALSE(fs::exists(seenFile)) << "the private copy is removed";
    // Four seconds after the item that ran.
    EXPECT_EQ(f.clock.sleeps(), std::vector<int64_t>{4000});
}

// ---- whole runs against the simulated logger -------------------------------------------------

constexpr uint32_t kUsbPort = 256;

// Enumerates a simulated logger through its USB socket; the connection manager and the update
// manager share the simulator's clock, and bundles are looked up in the temporary folder.
struct LoggerBench {
    explicit LoggerBench(const std::string& scenario = tavtest::updateScenarioJson())
        : sim(scenario) {
        manager.setSettings(tavtest::searchEveryPort());
        const std::string socket = sim.socketPath();
        manager.setUsbPipesFactory([socket] { return tav::makeSocketPipes(socket); });
        manager.addConnection("USB", "USB", kUsbPort);
        EXPECT_TRUE(manager.RunPass());
        device = model.deviceOf(kUsbPort).value_or(tav::DeviceRecord{});
        tav::UpdateSettings s;
        s.bundleFolder = dir.path();
        update.setSettings(s);
    }
    tav::Link& link() { return manager.connection(0); }
    tavsim::LoggerDevice& logger() { return *sim.logger(); }
    // Compares flash from offset 0 of the controller with the file's bytes.
    bool flashHolds(const tavtest::UpdateFile& f) {
        const auto got = logger().flashBytes(f.address, 0, f.bytes.size());
        return std::equal(got.begin(), got.end(), f.bytes.begin());
    }
    // Untouched means the first 0x1000 bytes are all still 0xFF.
    bool untouched(uint8_t address) {
        const auto got = logger().flashBytes(address, 0, 0x1000);
        return std::all_of(got.begin(), got.end(), [](uint8_t b) { return b == 0xFF; });
    }
    // Counts the logger's received requests that carry the given command byte.
    size_t requestsOf(uint8_t cmd) {
        const auto r = logger().requests();
        return size_t(
            std::count_if(r.begin(), r.end(), [&](const auto& f) { return f.cmd == cmd; }));
    }
    // Looks a row up by address and throws if there is none, so a missing row fails the test.
    const tav::UpdateRow& row(uint8_t address) {
        for (const auto& r : update.rows())
            if (r.address == address) return r;
        throw std::runtime_error("no row");
    }

    TempDir dir;
    tavtest::UsbSim sim;
    tav::DeviceModel model;
    tav::RecordingEventSink events;
    tav::ScriptedUi ui{tav::Answer::Yes};
    tav::ConnectionManager manager{model, events, &ui, &sim.clock};
    tav::DeviceRecord device;
    CUpdateManager update{ui, &sim.clock};
};

TEST(UpdateRun, WholeDeviceFromTheNewestBundle) {
    LoggerBench b;
    ASSERT_EQ(b.device.controllers.size(), 3u);
    tavtest::writeUpdateBundle(b.dir.path());
    tavtest::writeBytes(b.dir / "TAVview_0009.imz", "old");  // not the newest
    b.update.Fill(b.device, b.link());
    // Fill chose the newest bundle, not the "old" one written beside it.
    ASSERT_EQ(b.update.bundleRelease(), tavtest::kUpdateRelease);
    for (const auto& f : tavtest::updateFiles()) EXPECT_EQ(b.row(f.address).fileName, f.name);

    ASSERT_EQ(b.update.Start(), CUpdateManager::StartResult::Started);
    runToEnd(b.update);
    EXPECT_FALSE(b.update.failed());
    for (const auto& f : tavtest::updateFiles()) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(b.row(f.address).state, tav::kRowReady) << b.row(f.address).errorText;
        EXPECT_TRUE(b.flashHolds(f));
        // The controller restarted with the file's version.
        const auto id = b.logger().ident(f.address);
        // The version the logger reports after the restart and the one the row read back both
        // match the file name's version.
        EXPECT_EQ(uint16_t(id[4] << 8 | id[5]), *tav::FirmwareFileVersion(f.name));
        EXPECT_EQ(uint16_t(b.row(f.address).ident[4] << 8 | b.row(f.address).ident[5]),
                  *tav::FirmwareFileVersion(f.name));
    }
    // The release is set to 0 first and to the bundle's number only at the end of the run.
    EXPECT_EQ(b.logger().releaseSets(), (std::vector<uint16_t>{0, tavtest::kUpdateRelease}));
    EXPECT_EQ(b.update.releaseSent(), tavtest::kUpdateRelease);
    // A single power-mode broadcast of 4 follows, with the standby-done text and a request to
    // close.
    EXPECT_EQ(b.logger().powerModeBroadcasts(), std::vector<uint8_t>{4});
    EXPECT_TRUE(b.update.closeRequested());
    const auto texts = b.ui.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), tav::kStandbyDone), texts.end());
    const auto p = b.update.progress();
    EXPECT_EQ(p.itemsDone, 3);
    EXPECT_EQ(p.itemsTotal, 3);
}

TEST(UpdateRun, AFailingControllerStopsTheRunWithAnError) {
    LoggerBench b;
    tavtest::writeUpdateBundle(b.dir.path());
    b.update.Fill(b.device, b.link());
    ASSERT_EQ(b.update.rows().size(), 3u);
    const uint8_t first = b.update.rows()[0].address;
    const uint8_t failing = b.update.rows()[1].address;
    const uint8_t last = b.update.rows()[2].address;
    tavsim::FlashFault fault;
    // The controller stops answering from its tenth page onward.
    fault.silentFrom = 10;  // in the middle of its pages
    b.logger().setFlashFault(failing, fault);

    ASSERT_EQ(b.update.Start(), CUpdateManager::StartResult::Started);
    runToEnd(b.update);
    EXPECT_TRUE(b.update.failed());
    EXPECT_EQ(b.row(first).state, tav::kRowReady);
    EXPECT_EQ(b.row(failing).state, tav::kRowError);
    EXPECT_FALSE(b.row(failing).errorText.empty());
    // The run stops at the failure: the third controller keeps its Chip state and erased flash.
    EXPECT_EQ(b.row(last).state, tav::kRowChip);
    EXPECT_TRUE(b.untouched(last));
    // A failed run never writes the bundle's release, but the power-mode broadcast is still sent
    // with the incomplete text.
    EXPECT_EQ(b.logger().releaseSets(), std::vector<uint16_t>{0});
    EXPECT_EQ(b.logger().powerModeBroadcasts(), std::vector<uint8_t>{4});
    const auto texts = b.ui.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), tav::kStandbyIncomplete), texts.end());
    EXPECT_NE(b.update.ExportText("T").find("[Error]"), std::string::npos);
}

TEST(UpdateRun, ABundleThatVanishesEndsTheRowWithAnErrorBeforeAnyWrite) {
    LoggerBench b;
    const auto bundle = tavtest::writeUpdateBundle(b.dir.path());
    b.update.Fill(b.device, b.link());
    // The bundle is removed after Fill chose it, so the file is missing only when the row runs.
    fs::remove(bundle);
    ASSERT_EQ(b.update.Start(), CUpdateManager::StartResult::Started);
    runToEnd(b.update);
    EXPECT_TRUE(b.update.failed());
    const auto& r = b.update.rows()[0];
    EXPECT_EQ(r.state, tav::kRowError);
    // rfind from position 0 tests that the error text starts with this prefix.
    EXPECT_EQ(r.errorText.rfind("Firmware file cannot be read: " + r.fileName, 0), 0u)
        << r.errorText;
    // Neither the erase command 0x24 nor the write command 0x1F reached the logger.
    EXPECT_EQ(b.requestsOf(0x24), 0u) << "nothing erased";
    EXPECT_EQ(b.requestsOf(0x1F), 0u) << "nothing written";
    EXPECT_EQ(b.logger().releaseSets(), std::vector<uint16_t>{0});
}

// Cancels once the device has programmed a few pages.
class CancelAfterPages final : public tav::Ui {
public:
    explicit CancelAfterPages(tavsim::LoggerDevice& d, size_t pages) : m_d(d), m_pages(pages) {}
    // Every question is answered Yes, so only the cancel check stops the run.
    tav::Answer message(const std::string&, const std::string&, tav::Icon, tav::Buttons) override {
        return tav::Answer::Yes;
    }
    // Reads the whole request log on each call and counts the 0x25 requests.
    bool cancelled() const override {
        const auto r = m_d.requests();
        return size_t(std::count_if(r.begin(), r.end(),
                                    [](const auto& f) { return f.cmd == 0x25; })) >= m_pages;
    }

private:
    tavsim::LoggerDevice& m_d;
    size_t m_pages;
};

TEST(UpdateRun, CancelStopsBetweenPagesAndLeavesTheReleaseAtZero) {
    LoggerBench b;
    tavtest::writeUpdateBundle(b.dir.path());
    CancelAfterPages ui(b.logger(), 2);
    // A separate manager built on the cancelling UI, sharing the simulator's clock.
    CUpdateManager update(ui, &b.sim.clock);
    // Copies the bench's settings so that the new manager looks in the same bundle folder.
    auto s = b.update.settings();
    update.setSettings(s);
    update.Fill(b.device, b.link());
    // BeginRun starts without the confirmation question.
    ASSERT_TRUE(update.BeginRun());
    runToEnd(update);
    EXPECT_TRUE(update.cancelledRun());
    EXPECT_EQ(update.rows()[0].state, tav::kRowError);
    EXPECT_EQ(update.rows()[0].errorText, tav::kCancelledText);
    // The cancel is checked between pages, so the count stops at exactly two.
    EXPECT_EQ(b.requestsOf(0x25), 2u) << "no page after the cancel";
    EXPECT_EQ(update.rows()[1].state, tav::kRowChip);
    EXPECT_EQ(b.logger().releaseSets(), std::vector<uint16_t>{0});
    // After a cancel, the release stays at 0 and no power-mode broadcast is sent.
    EXPECT_TRUE(b.logger().powerModeBroadcasts().empty());
}

TEST(UpdateRun, UpdateFolderRunWritesNoReleaseNumber) {
    LoggerBench b;
    tavtest::writeUpdateFolder(b.dir.path());
    auto s = b.update.settings();
    s.useUpdateFolder = true;
    s.updateFolder = b.dir.path();
    b.update.setSettings(s);
    b.update.Fill(b.device, b.link());
    ASSERT_TRUE(b.update.BeginRun());
    runToEnd(b.update);
    EXPECT_FALSE(b.update.failed());
    for (const auto& f : tavtest::updateFiles()) EXPECT_TRUE(b.flashHolds(f)) << f.name;
    // A run from the update folder writes only the initial 0 release, even though every file was
    // flashed.
    EXPECT_EQ(b.logger().releaseSets(), std::vector<uint16_t>{0});
}

// Boards with id 0x10 get the boot image and no restart wait: written and verified, the row
// counts as ready instead of waiting for ever.
TEST(UpdateRun, BootImageBoardIsReadyOnceWrittenAndVerified) {
    std::string scenario = tavtest::updateScenarioJson();
    // Turns the first controller with this ident into board 0x10; the row lookup below shows it is
    // the one at 0x30.
    scenario.replace(scenario.find("04 01 01 00 01 00"), 17, "10 01 01 00 01 00");
    LoggerBench b(scenario);
    std::vector<uint8_t> image(0x500, 0);
    // Bytes i*7+1 make every offset differ, so a misplaced block would fail the compare.
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7 + 1);
    std::string hex;
    // Eighty records of 16 bytes each cover the 0x500 bytes, followed by an end record of type 1.
    for (size_t at = 0; at < image.size(); at += 16)
        hex += tavtest::hexRecord(
            0, uint16_t(at),
            std::vector<uint8_t>(image.begin() + long(at), image.begin() + long(at + 16)));
    hex += tavtest::hexRecord(1, 0, {});
    std::vector<tav::BundleMemberData> members{
        {"1001_0100_0102.hex", {}, std::vector<uint8_t>(hex.begin(), hex.end())}};
    const auto bytes = tav::BuildBundle(5, members);
    tavtest::writeBytes(b.dir / "TAVview_0005.imz", std::string(bytes.begin(), bytes.end()));
    b.update.Fill(b.device, b.link());
    ASSERT_EQ(b.row(0x30).fileName, "1001_0100_0102.hex");
    ASSERT_TRUE(b.update.BeginRun());
    runToEnd(b.update);
    const auto& r = b.row(0x30);
    EXPECT_EQ(r.state, tav::kRowReady) << r.errorText;
    // The note records that the row counts as ready without the restart wait.
    EXPECT_FALSE(r.note.empty());
    const auto got = b.logger().flashBytes(0x30, 0, image.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), image.begin()));
    // The other two controllers have no file in this bundle: nothing to do, ready.
    EXPECT_FALSE(b.update.failed());
    // The bundle's release 5 is written because the run did not fail.
    EXPECT_EQ(b.logger().releaseSets(), (std::vector<uint16_t>{0, 5}));
}

}  // namespace
