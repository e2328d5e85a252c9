// tavctl update against the simulated logger behind its USB socket, on virtual time: from an
// update folder and from the newest bundle, the plan of --dry-run (nothing that writes reaches
// the device), the JSON shape, and the refusal without --yes when nobody can be asked.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "cli/session.h"
#include "common/clock.h"
#include "common/paths.h"
#include "common/test_dir.h"
#include "firmware/update_manager.h"
#include "support/cli_harness.h"
#include "support/update_rig.h"
#include "tavsim/logger.h"
#include "tavsim/pty_server.h"
#include "tavsim/scenario.h"
#include "tavsim/usb_socket_server.h"

namespace {

using nlohmann::json;

// Holds one simulated logger built from the update scenario and reaches it either through a USB
// socket, served by a pump thread, or through an in-process serial port. For the bench's lifetime
// the state folder points into the temporary folder and the bench clock is the default clock; the
// destructor undoes both.
struct UpdateCliBench {
    // overUsb picks the transport and the matching scenario variant. The clock becomes the default
    // before the serial attach or the pump thread starts, so code that reads the default clock
    // shares this virtual time.
    explicit UpdateCliBench(bool overUsb = true) {
        tav::paths::setStateOverride(dir / "state");
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(folder);
        std::string error;
        tavsim::SimOptions o;
        o.awake = true;
        auto d = tavsim::createDeviceFromJson(tavtest::updateScenarioJson(overUsb), "update cli", o,
                                              error);
        EXPECT_TRUE(d) << error;
        // A non-owning pointer: the device itself moves into the serial or USB wrapper below, and
        // this pointer keeps addressing it for as long as that wrapper holds it.
        logger = dynamic_cast<tavsim::LoggerDevice*>(d.get());
        tav::setDefaultClock(&clock);
        if (!overUsb) {
            // The serial path needs no pump thread; it is attached to the clock here and detached
            // in the destructor.
            serial = std::make_unique<tavsim::InProcessSerial>(std::move(d));
            serial->attach(clock);
            return;
        }
        usb = std::make_unique<tavsim::InProcessUsb>(std::move(d), (dir / "usb.sock").string());
        // Until stop is set, the pump drives the simulated USB device with the current virtual
        // time, about every 200 µs of real time.
        pump = std::thread([this] {
            while (!stop) {
                usb->pump(clock.nowMs());
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    // The pump is stopped and joined first, because it still reads the clock and the USB wrapper
    // that the later steps and member destruction release.
    ~UpdateCliBench() {
        stop = true;
        if (pump.joinable()) pump.join();
        if (serial) serial->detach();
        tav::setDefaultClock(nullptr);
        tav::paths::setStateOverride({});
    }
    // Builds "--home <home> update <args> --port <slave path>" for serial, or "... --usb
    // sim:<socket>" for USB. The serial branch wins whenever a serial wrapper exists.
    tavtest::CliResult tavctl(std::vector<std::string> args) {
        args.insert(args.begin(), {"--home", home.string(), "update"});
        if (serial)
            args.insert(args.end(), {"--port", serial->slavePath()});
        else
            args.insert(args.end(), {"--usb", "sim:" + usb->socketPath()});
        return tavtest::runTavctl(args);
    }
    // Requests of the codes that change the device: page writes, erase, programming, reset,
    // release number and power mode.
    size_t writes() const {
        // Scans the whole request log each call. A request of code 0x7C counts only when it
        // carries data and its first byte is 1; the other listed codes always count.
        size_t n = 0;
        for (const auto& f : logger->requests())
            if (f.cmd == 0x1F || f.cmd == 0x20 || f.cmd == 0x24 || f.cmd == 0x23 || f.cmd == 0x25 ||
                f.cmd == 0x18 || f.cmd == 0x1E || f.cmd == 0xA6 ||
                (f.cmd == 0x7C && !f.data.empty() && f.data[0] == 1))
                ++n;
        return n;
    }
    // Compares each update file with flash read from offset 0 at that file's controller address,
    // over the file's length, and stops at the first mismatch.
    bool flashHoldsEveryFile() const {
        for (const auto& f : tavtest::updateFiles()) {
            const auto got = logger->flashBytes(f.address, 0, f.bytes.size());
            if (!std::equal(got.begin(), got.end(), f.bytes.begin())) return false;
        }
        return true;
    }

    // dir is declared before home and folder because their initialisers read it, and members are
    // initialised in declaration order.
    tavtest::TempDir dir;
    std::filesystem::path home = dir / "home";
    std::filesystem::path folder = dir / "folder";
    tav::VirtualClock clock;
    tavsim::LoggerDevice* logger = nullptr;
    std::unique_ptr<tavsim::InProcessUsb> usb;
    std::unique_ptr<tavsim::InProcessSerial> serial;
    std::thread pump;
    // Atomic because the pump thread reads it while the destructor writes it.
    std::atomic<bool> stop{false};
};

// The search resumes one character past the last match, so overlapping matches count: "aaa" holds
// "aa" twice.
int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The folder holds two versions for one controller. Only the newer 0102 file may be listed; the
// three "[Chip ]" rows come from the table before the update, and the three "[Ready]" rows from
// the table after it.
TEST(UpdateCli, UpdatesEveryControllerFromAFolder) {
    UpdateCliBench b;
    tavtest::writeUpdateFolder(b.folder);
    const auto r = b.tavctl({"--yes", "--folder", b.folder.string()});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    // The table before (files chosen, states "Chip") and after (all ready).
    EXPECT_EQ(count(r.out, "[Chip ]"), 3) << r.out;
    EXPECT_EQ(count(r.out, "[Ready]"), 3) << r.out;
    EXPECT_NE(r.out.find("0401_0100_0102.hex"), std::string::npos);
    EXPECT_EQ(r.out.find("0401_0100_0101.hex"), std::string::npos) << "the older file";
    EXPECT_TRUE(b.flashHoldsEveryFile());
    // An update folder writes no release number at the end.
    EXPECT_EQ(b.logger->releaseSets(), std::vector<uint16_t>{0});
}

// The bundle is written into the home folder, so no --folder is needed. Every row must have
// exactly six fields. The release log gains kUpdateRelease after its 0 entry, unlike the folder
// run.
TEST(UpdateCli, UpdatesFromTheNewestBundleAndReportsJson) {
    UpdateCliBench b;
    tavtest::writeUpdateBundle(b.home);
    const auto r = b.tavctl({"--yes", "--json"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    const json j = json::parse(r.out);
    ASSERT_EQ(j["devices"].size(), 1u);
    const auto& d = j["devices"][0];
    // The port text is the transport name, a space, then the --usb argument.
    EXPECT_EQ(d["port"], "USB sim:" + b.usb->socketPath());
    EXPECT_EQ(d["release_before"], 11);
    EXPECT_EQ(d["release_after"], tavtest::kUpdateRelease);
    ASSERT_EQ(d["rows"].size(), 3u);
    for (const auto& row : d["rows"]) {
        EXPECT_EQ(row.size(), 6u) << row.dump();
        EXPECT_EQ(row["state"], "Ready") << row.dump();
        EXPECT_EQ(row["error"], "");
        EXPECT_EQ(row["current"], row["new"]);
        EXPECT_TRUE(row["file"].is_string());
        EXPECT_TRUE(row["address"].is_number());
    }
    EXPECT_TRUE(b.flashHoldsEveryFile());
    EXPECT_EQ(b.logger->releaseSets(), (std::vector<uint16_t>{0, tavtest::kUpdateRelease}));
    // Over USB only one power-mode broadcast is sent; the serial test below expects a second one.
    EXPECT_EQ(b.logger->powerModeBroadcasts(), std::vector<uint8_t>{4});
}

// Over RS-232 the device is put into standby and woken again at the end.
TEST(UpdateCli, UpdatesOverASerialPortAndWakesTheDeviceAfterTheStandby) {
    // false selects the serial transport.
    UpdateCliBench b(false);
    tavtest::writeUpdateBundle(b.home);
    const auto r = b.tavctl({"--yes"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_TRUE(b.flashHoldsEveryFile());
    EXPECT_EQ(b.logger->releaseSets(), (std::vector<uint16_t>{0, tavtest::kUpdateRelease}));
    EXPECT_EQ(b.logger->powerModeBroadcasts(), (std::vector<uint8_t>{4, 1}));
    EXPECT_EQ(r.out.find(tav::kStandbyDone), std::string::npos) << "the text is for USB only";
}

// Two dry runs, one as text and one as JSON; writes() counts across both, so neither may send a
// counted request. Unlike a real run, the release log stays empty, with not even the 0 entry.
TEST(UpdateCli, DryRunPrintsThePlanAndSendsNothingThatWrites) {
    UpdateCliBench b;
    tavtest::writeUpdateBundle(b.home);
    auto r = b.tavctl({"--dry-run"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count(r.out, "[Chip ]"), 3) << r.out;
    EXPECT_NE(r.out.find("Nothing was changed on the device."), std::string::npos);
    r = b.tavctl({"--dry-run", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json::parse(r.out);
    EXPECT_EQ(j["dry_run"], true);
    // A dry run reports no release after the update, so release_after is null.
    EXPECT_TRUE(j["devices"][0]["release_after"].is_null());
    EXPECT_EQ(j["devices"][0]["rows"][0]["state"], "Chip");
    EXPECT_EQ(b.writes(), 0u);
    EXPECT_TRUE(b.logger->releaseSets().empty());
}

// No arguments beyond the device: the run exits with status 1, its error text names --yes, and no
// counted request is sent.
TEST(UpdateCli, WithoutYesAndWithoutATerminalNothingIsDone) {
    UpdateCliBench b;
    tavtest::writeUpdateBundle(b.home);
    const auto r = b.tavctl({});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("--yes"), std::string::npos) << r.err;
    EXPECT_EQ(b.writes(), 0u);
}

// Controller 0x31 gets a FlashFault with silentFrom 12. The run exits with 1, reports
// release_after as 0, and exactly one row, the 0x31 one, ends in Error with a non-empty message.
TEST(UpdateCli, AControllerThatStopsAnsweringFailsTheRun) {
    UpdateCliBench b;
    tavtest::writeUpdateBundle(b.home);
    tavsim::FlashFault fault;
    fault.silentFrom = 12;
    b.logger->setFlashFault(0x31, fault);
    const auto r = b.tavctl({"--yes", "--json"});
    EXPECT_EQ(r.status, 1) << r.err;
    const json j = json::parse(r.out);
    const auto& d = j["devices"][0];
    EXPECT_EQ(d["release_after"], 0);
    int errors = 0;
    for (const auto& row : d["rows"])
        if (row["state"] == "Error") {
            ++errors;
            EXPECT_EQ(row["address"], 0x31);
            EXPECT_NE(row["error"], "");
        }
    EXPECT_EQ(errors, 1);
}

// Ctrl+C: the current page is finished, nothing after it is written, exit status 130.
TEST(UpdateCli, InterruptStopsAfterTheCurrentPage) {
    UpdateCliBench b;
    tavtest::writeUpdateBundle(b.home);
    // done ends the watcher if tavctl returns before the trigger is seen; the watcher gives up on
    // its own after 20000 polls about 100 µs apart in real time.
    std::atomic<bool> done{false};
    std::thread ctrlC([&] {
        for (int i = 0; i < 20000 && !done; ++i) {
            const auto r = b.logger->requests();
            // The watcher raises the interrupt flag once the request log holds at least two
            // requests of code 0x25.
            if (std::count_if(r.begin(), r.end(), [](const auto& f) { return f.cmd == 0x25; }) >=
                2) {
                tav::cli::interruptFlag().request();
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    const auto r = b.tavctl({"--yes", "--json"});
    done = true;
    ctrlC.join();
    // Status 130 marks the interrupted run. Fewer than three rows may end Ready, any Error row
    // must carry kCancelledText, the release log keeps only its 0 entry, and no power mode is
    // broadcast.
    EXPECT_EQ(r.status, 130) << r.err;
    const json j = json::parse(r.out);
    int ready = 0;
    for (const auto& row : j["devices"][0]["rows"]) {
        if (row["state"] == "Ready") ++ready;
        if (row["state"] == "Error") {
            EXPECT_EQ(row["error"], tav::kCancelledText);
        }
    }
    EXPECT_LT(ready, 3);
    EXPECT_EQ(b.logger->releaseSets(), std::vector<uint16_t>{0});
    EXPECT_TRUE(b.logger->powerModeBroadcasts().empty());
}

// These calls run without a bench, so no device exists. Every usage error exits with status 2, and
// the error text names the option at fault.
TEST(UpdateCli, UsageErrors) {
    const auto r = tavtest::runTavctl({"update", "--yes"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("no device given"), std::string::npos) << r.err;
    const auto f = tavtest::runTavctl(
        {"update", "--yes", "--folder", "/nonexistent/update", "--usb", "sim:/nonexistent.sock"});
    EXPECT_EQ(f.status, 2);
    EXPECT_NE(f.err.find("--folder"), std::string::npos) << f.err;
    // A hand-chosen file is checked before any device is opened.
    for (const char* spec :
         {"31", "zz=fw.hex", "100=fw.hex", "=fw.hex", "31=/nonexistent/fw.hex"}) {
        const auto h = tavtest::runTavctl(
            {"update", "--yes", "--file", spec, "--usb", "sim:/nonexistent.sock"});
        EXPECT_EQ(h.status, 2) << spec;
        EXPECT_NE(h.err.find("--file"), std::string::npos) << spec << ": " << h.err;
    }
}

// "--file ADDR=FILE" is the update window's "Firmware..." of one row: "-" leaves that
// controller alone, and an address the device does not have stops before anything is sent.
TEST(UpdateCli, HandChosenFilesGoToTheirRows) {
    UpdateCliBench b;
    tavtest::writeUpdateFolder(b.folder);
    // Even with --dry-run, an unknown address ends the run with status 2 and no counted request.
    auto r = b.tavctl({"--dry-run", "--folder", b.folder.string(), "--file", "40=-"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("no controller at address 40"), std::string::npos) << r.err;
    EXPECT_EQ(b.writes(), 0u);

    // "0x31=-" is accepted, so the address may carry a 0x prefix. Every controller except 0x31
    // must then hold its file.
    r = b.tavctl({"--yes", "--json", "--folder", b.folder.string(), "--file", "0x31=-"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    const json rows = json::parse(r.out)["devices"][0]["rows"];
    for (const auto& f : tavtest::updateFiles()) {
        const auto got = b.logger->flashBytes(f.address, 0, f.bytes.size());
        const bool holds = std::equal(got.begin(), got.end(), f.bytes.begin());
        EXPECT_EQ(holds, f.address != 0x31) << int(f.address);
    }
    ASSERT_EQ(rows.size(), 3u);
    // The test expects the second row to be the 0x31 one, listed with file "-" yet still reported
    // Ready.
    EXPECT_EQ(rows[1]["file"], "-");
    EXPECT_EQ(rows[1]["state"], "Ready");
}

}  // namespace
