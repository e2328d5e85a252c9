// tavctl config in-process against a simulated LG7 on a pseudo-terminal, on virtual time (the
// logger's wake-up and the 5-second restart pass in no time). The description table for the
// device is written into the program folder, so that values show and edit as in the views.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "cli/session.h"
#include "common/clock.h"
#include "common/paths.h"
#include "common/test_dir.h"
#include "support/cli_harness.h"
#include "tavsim/imt_writer.h"
#include "tavsim/logger.h"
#include "tavsim/pty_server.h"
#include "tavsim/scenario.h"

namespace {

using nlohmann::json;

tavsim::ImtAttribute number(int32_t min, int32_t max) {
    tavsim::ImtAttribute a;
    a.format = 1;
    a.minimum = min;
    a.maximum = max;
    return a;
}
tavsim::ImtAttribute choice(uint32_t value, std::string text) {
    tavsim::ImtAttribute a;
    a.value = value;
    a.text = std::move(text);
    return a;
}

// RECORD holds "01 00 E8 03 0A 00 00 00": Modus 1, Intervall 1000, Kanal 10 ("CAN1"); Extra
// lies beyond the data. HW_INFO has no description and shows as bytes.
void writeTable(const std::filesystem::path& home) {
    tavsim::ImtDescription d;
    d.structures.push_back(
        {"RECORD",
         "RECORD",
         8,
         false,
         {{"Modus", 0, 8, true, 0, 0, 0, 512, {number(0, 3)}},
          {"Intervall", 2, 8, true, 0, 0, 0, 512, {number(10, 5000)}},
          {"Kanal", 4, 11, true, 0, 0, 0, 512, {choice(10, "CAN1"), choice(20, "CAN2")}},
          {"Extra", 8, 9, true, 0, 0, 0, 512, {number(0, 9)}}},
         {}});
    std::string error;
    // The device is named after the first structure of its first controller in the list.
    ASSERT_TRUE(tavsim::writeImtFile(d, (home / "LG7_IO.imt").string(), error)) << error;
}

struct Lg7 {
    explicit Lg7(const std::string& fault = {}) {
        tav::paths::setStateOverride(dir / "state");
        writeTable(dir.path());
        std::string error;
        tavsim::SimOptions options;
        options.fault = fault;
        auto d = tavsim::createDevice("lg7", options, error);
        EXPECT_TRUE(d) << error;
        device = dynamic_cast<tavsim::LoggerDevice*>(d.get());
        serial = std::make_unique<tavsim::InProcessSerial>(std::move(d));
        // Every sleep of the command lets the device answer: one thread, virtual time.
        serial->attach(clock);
        tav::setDefaultClock(&clock);
    }
    ~Lg7() {
        serial->detach();
        tav::setDefaultClock(nullptr);
        tav::paths::setStateOverride({});
    }

    int tavctl(std::vector<std::string> args) {
        args.insert(args.begin(), {"--home", dir.path().string()});
        return tavtest::runTavctl(std::move(args), out, err);
    }
    std::string port() const { return serial->slavePath(); }

    // The logger's image with RECORD's Intervall (bytes 2-3 of its data) set to `value`.
    tavsim::Bytes imageWithIntervall(uint16_t value) {
        auto image = device->configImage(0x7E);
        const tavsim::Bytes record{0x01, 0x00, 0xE8, 0x03, 0x0A, 0x00, 0x00, 0x00};
        auto at = std::search(image.begin(), image.end(), record.begin(), record.end());
        EXPECT_NE(at, image.end());
        at[2] = uint8_t(value);
        at[3] = uint8_t(value >> 8);
        return image;
    }

    tavtest::TempDir dir;
    tav::VirtualClock clock;
    tavsim::LoggerDevice* device = nullptr;
    std::unique_ptr<tavsim::InProcessSerial> serial;
    std::string out, err;
};

const json* findStructure(const json& j, int cid, const std::string& name) {
    for (const auto& c : j["controllers"])
        if (c["address"] == cid)
            for (const auto& s : c["structures"])
                if (s["name"] == name) return &s;
    return nullptr;
}

TEST(ConfigCli, ShowJsonDecodesDescribedStructuresAndShowsOthersAsBytes) {
    Lg7 sim;
    ASSERT_EQ(sim.tavctl({"config", "show", "--port", sim.port(), "--json"}), 0) << sim.err;
    const json j = json::parse(sim.out);
    ASSERT_EQ(j["controllers"].size(), 3u);
    const json* record = findStructure(j, 0x7E, "RECORD");
    ASSERT_NE(record, nullptr) << sim.out;
    EXPECT_EQ((*record)["display"], "RECORD");
    EXPECT_EQ((*record)["modified"], false);
    const auto& p = (*record)["parameters"];
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p[0]["name"], "Modus");
    EXPECT_EQ(p[0]["value"], "1");
    EXPECT_EQ(p[1]["value"], "1000");
    EXPECT_EQ(p[1]["writable"], true);
    EXPECT_EQ(p[2]["value"], "CAN1");
    EXPECT_TRUE(p[3]["value"].is_null()) << "bytes beyond the data have no value";
    const json* hw = findStructure(j, 0x7E, "HW_INFO");
    ASSERT_NE(hw, nullptr);
    EXPECT_TRUE((*hw)["parameters"].empty());
    EXPECT_EQ((*hw)["hex"][0].get<std::string>().substr(0, 13), "0000: DA 07 0");
}

TEST(ConfigCli, WriteWithSetAndPermanentLeavesTheExpectedImageAndRestarts) {
    Lg7 sim;
    const auto expected = sim.imageWithIntervall(2500);
    const auto others =
        std::make_pair(sim.device->configImage(0x7F), sim.device->configImage(0x80));
    ASSERT_EQ(sim.tavctl({"config", "write", "--port", sim.port(), "--set", "RECORD.Intervall=2500",
                          "--permanent", "--yes", "--json"}),
              0)
        << sim.err;
    const json j = json::parse(sim.out);
    ASSERT_EQ(j["changes"].size(), 1u) << sim.out;
    EXPECT_EQ(j["changes"][0]["parameter"], "Intervall");
    EXPECT_EQ(j["changes"][0]["before"], "1000");
    EXPECT_EQ(j["changes"][0]["after"], "2500");
    EXPECT_EQ(j["written"], json::array({0x7E}));
    EXPECT_EQ(j["restarted"], true);
    EXPECT_EQ(j["found_again"], true);
    EXPECT_EQ(sim.device->configImage(0x7E), expected);
    EXPECT_EQ(sim.device->configImage(0x7F), others.first);
    EXPECT_EQ(sim.device->configImage(0x80), others.second);
    EXPECT_TRUE(sim.device->configWrites(0x7F).empty()) << "unchanged controllers are not written";
    EXPECT_EQ(sim.device->configWrites(0x7E).back().mode, 2);
    EXPECT_EQ(sim.device->restarts(), 1);
}

// Every refusal happens before a byte goes to the device.
TEST(ConfigCli, RefusedWritesLeaveTheDeviceUntouched) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const std::vector<Case> cases{
        {{"--set", "RECORD.Intervall=6000", "--yes"}, 2, "out of limits (limits 10 .. 5000)"},
        {{"--set", "RECORD.Intervall=00", "--yes"}, 2, "not a valid number"},
        {{"--set", "RECORD.Nichts=1", "--yes"}, 2, "no parameter 'Nichts'"},
        {{"--set", "HW_INFO.X=1", "--yes"}, 2, "has no description"},
        {{"--set", "RECORD.Intervall"}, 2, "STRUCTURE.PARAMETER=VALUE"},
        // Without --yes and without a terminal the question is answered No.
        {{"--set", "RECORD.Intervall=2500"}, 1, "give --yes"},
    };
    Lg7 sim;
    const auto before = sim.device->configImage(0x7E);
    for (const auto& c : cases) {
        std::vector<std::string> args{"config", "write", "--port", sim.port()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(sim.tavctl(args), c.status) << c.args[1] << "\n" << sim.err;
        EXPECT_NE(sim.err.find(c.message), std::string::npos) << sim.err;
        EXPECT_TRUE(sim.device->configWrites(0x7E).empty()) << c.args[1];
    }
    EXPECT_EQ(sim.device->configImage(0x7E), before);
}

// Names and values come from the terminal as UTF-8 and reach the device as its single-byte
// text exactly once: "Bär" is 42 E4 72 00, not a second conversion's "B?r".
TEST(ConfigCli, SetTextWithUmlautStoresTheDeviceText) {
    Lg7 sim;
    tavsim::ImtAttribute text;
    tavsim::ImtDescription d;
    d.structures.push_back({"RECORD",
                            "RECORD",
                            8,
                            false,
                            {{"Ger\xE4t", 4, 0, true, 0, 0, 0, 512, {text}}},  // 4-byte text
                            {}});
    std::string error;
    ASSERT_TRUE(tavsim::writeImtFile(d, (sim.dir / "LG7_IO.imt").string(), error)) << error;

    auto expected = sim.device->configImage(0x7E);
    const tavsim::Bytes record{0x01, 0x00, 0xE8, 0x03, 0x0A, 0x00, 0x00, 0x00};
    auto at = std::search(expected.begin(), expected.end(), record.begin(), record.end());
    ASSERT_NE(at, expected.end());
    const uint8_t bar[] = {0x42, 0xE4, 0x72, 0x00};
    std::copy(std::begin(bar), std::end(bar), at + 4);

    ASSERT_EQ(sim.tavctl({"config", "write", "--port", sim.port(), "--set", "RECORD.Gerät=Bär",
                          "--yes", "--json"}),
              0)
        << sim.err;
    const json j = json::parse(sim.out);
    ASSERT_EQ(j["changes"].size(), 1u) << sim.out;
    EXPECT_EQ(j["changes"][0]["parameter"], "Gerät");
    EXPECT_EQ(j["changes"][0]["after"], "Bär");
    EXPECT_EQ(sim.device->configImage(0x7E), expected);
}

TEST(ConfigCli, WriteAllWarnsAndSendsWriteMode3) {
    Lg7 sim;
    ASSERT_EQ(sim.tavctl({"config", "write", "--port", sim.port(), "--set", "RECORD.Kanal=CAN2",
                          "--all", "--yes"}),
              0)
        << sim.err;
    EXPECT_NE(sim.err.find("Achtung: Schreibgeschützte Bereiche werden mitüberschrieben!"),
              std::string::npos)
        << sim.err;
    EXPECT_NE(sim.out.find("RECORD.Kanal: CAN1 -> CAN2"), std::string::npos) << sim.out;
    ASSERT_FALSE(sim.device->configWrites(0x7E).empty());
    for (const auto& w : sim.device->configWrites(0x7E)) EXPECT_EQ(w.mode, 3);
    EXPECT_EQ(sim.device->restarts(), 0) << "without --permanent the device is not restarted";
}

TEST(ConfigCli, SavedFilesDifferAsTheDeviceChanged) {
    Lg7 sim;
    const auto a = (sim.dir / "a.idc").string(), b = (sim.dir / "b.idc").string();
    ASSERT_EQ(sim.tavctl({"config", "save", "--port", sim.port(), "--out", a}), 0) << sim.err;
    ASSERT_EQ(sim.tavctl({"config", "write", "--port", sim.port(), "--set", "RECORD.Intervall=2500",
                          "--yes"}),
              0)
        << sim.err;
    ASSERT_EQ(sim.tavctl({"config", "save", "--port", sim.port(), "--out", b}), 0) << sim.err;
    const auto pa = (sim.dir / "a.idp").string(), pb = (sim.dir / "b.idp").string();

    // With the device the files are laid onto its structures and decoded by its table.
    // Like diff(1): 1 when the two differ.
    ASSERT_EQ(sim.tavctl({"config", "diff", pa, pb, "--port", sim.port(), "--json"}), 1) << sim.err;
    const json j = json::parse(sim.out)["changes"];
    ASSERT_EQ(j.size(), 1u) << sim.out;
    EXPECT_EQ(j[0]["structure"], "RECORD");
    EXPECT_EQ(j[0]["before"], "1000");
    EXPECT_EQ(j[0]["after"], "2500");

    // The device now holds b: no difference.
    ASSERT_EQ(sim.tavctl({"config", "diff", "device", pb, "--port", sim.port()}), 0) << sim.err;
    EXPECT_EQ(sim.out, "No differences.\n");

    // Without a device controller files only know their structures by number.
    ASSERT_EQ(sim.tavctl({"config", "diff", pa, pb}), 1) << sim.err;
    EXPECT_EQ(sim.out, "CID 0x7E  Struct2.Bytes 2-3: E8 03 -> C4 09\n");
}

// The device refuses the restart command (CLG7_API_BC_TimerEvent, 0xED): the factory
// configuration is set but not active, which must not read as success.
TEST(ConfigCli, DefaultReportsARestartTheDeviceDidNotTake) {
    Lg7 sim("refuse=0x19,cmd=0xED");
    EXPECT_EQ(
        sim.tavctl({"config", "default", "--port", sim.port(), "--cid", "0x80", "--yes", "--json"}),
        1)
        << sim.err;
    const json j = json::parse(sim.out);
    EXPECT_NE(j.value("error", "").find("did not take the restart command"), std::string::npos)
        << sim.out;
    EXPECT_EQ(sim.device->restarts(), 0);
}

// Controller files leave out each controller's first (identity) structure; the save says so
// per controller, and --json keeps standard output to the one object.
TEST(ConfigCli, SaveJsonIsOneObjectAndNamesTheStructuresLeftOut) {
    Lg7 sim;
    const auto a = (sim.dir / "a.idc").string();
    ASSERT_EQ(sim.tavctl({"config", "save", "--port", sim.port(), "--out", a, "--json"}), 0)
        << sim.err;
    ASSERT_EQ(std::count(sim.out.begin(), sim.out.end(), '\n'), 1) << sim.out;
    const json j = json::parse(sim.out);
    EXPECT_EQ(j["files"].size(), 3u);
    std::map<int, std::string> left;
    for (const auto& l : j["left_out"]) left[l["cid"].get<int>()] = l["structure"];
    EXPECT_EQ(left,
              (std::map<int, std::string>{{0x7E, "LG7"}, {0x7F, "LG7_CAN"}, {0x80, "LG7_IO"}}));
    EXPECT_NE(sim.err.find("controller 0x80: its first structure 'LG7_IO' (8 bytes)"),
              std::string::npos)
        << sim.err;
    EXPECT_NE(sim.err.find("the controller's file holds no structure"), std::string::npos);
    EXPECT_NE(sim.err.find("Konfiguration erfolgreich gespeichert."), std::string::npos);
}

// Ctrl+C while the first of two controllers is written: that one is finished, the second is
// not begun, the device is not restarted, and the output says so with status 130.
TEST(ConfigCli, WriteStopsBetweenControllersOnCtrlC) {
    Lg7 sim;
    tavsim::ImtDescription d;
    d.structures.push_back({"RECORD",
                            "RECORD",
                            8,
                            false,
                            {{"Intervall", 2, 8, true, 0, 0, 0, 512, {number(10, 5000)}}},
                            {}});
    d.structures.push_back({"LG7_CAN",
                            "LG7_CAN",
                            12,
                            false,
                            {{"Rate", 0, 7, true, 0, 0, 0, 512, {number(0, 255)}}},
                            {}});
    std::string error;
    ASSERT_TRUE(tavsim::writeImtFile(d, (sim.dir / "LG7_IO.imt").string(), error)) << error;
    sim.clock.setSleepHook([&sim](double now) {
        sim.serial->pump(now);
        if (!sim.device->configWrites(0x7F).empty()) tav::cli::interruptFlag().request();
    });
    EXPECT_EQ(sim.tavctl({"config", "write", "--port", sim.port(), "--set", "LG7_CAN.Rate=5",
                          "--set", "RECORD.Intervall=2500", "--permanent", "--yes"}),
              130)
        << sim.err;
    EXPECT_NE(sim.err.find("written to controller 0x7F; not written to 0x7E; not restarted"),
              std::string::npos)
        << sim.err;
    EXPECT_EQ(sim.device->configWrites(0x7F).size(), 1u);
    EXPECT_TRUE(sim.device->configWrites(0x7E).empty());
    EXPECT_EQ(sim.device->restarts(), 0);
    EXPECT_EQ(sim.out.find("Written to"), std::string::npos) << sim.out;
}

// A new user's first steps: without a table the output says so and how to get one; tavsim
// writes the tables of its scenario, and with them the structures show as values.
TEST(ConfigCli, ShowNamesAMissingTableAndTavsimWritesOne) {
    Lg7 sim;
    std::filesystem::remove(sim.dir / "LG7_IO.imt");
    ASSERT_EQ(sim.tavctl({"config", "show", "--port", sim.port(), "--json"}), 0) << sim.err;
    EXPECT_EQ(json::parse(sim.out)["description_table"], false);
    EXPECT_NE(sim.err.find("no description table for device 'LG7_IO'"), std::string::npos)
        << sim.err;
    EXPECT_NE(sim.err.find("tavsim --scenario NAME --tables DIR"), std::string::npos);

    const auto tables = sim.dir / "tables";
    std::filesystem::create_directory(tables);
    const std::string command =
        std::string(TAVSIM_PATH) + " --scenario lg7 --tables " + tables.string() + " > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::string out, err;
    ASSERT_EQ(tavtest::runTavctl(
                  {"--home", tables.string(), "config", "show", "--port", sim.port(), "--json"},
                  out, err),
              0)
        << err;
    const json j = json::parse(out);
    EXPECT_EQ(j["description_table"], true);
    const json* record = findStructure(j, 0x7E, "RECORD");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ((*record)["parameters"][1]["name"], "Intervall");
    EXPECT_EQ((*record)["parameters"][1]["value"], "1000");
    EXPECT_EQ(err.find("no description table"), std::string::npos) << err;
}

// A controller refuses to hand out its image: the configuration is incomplete, so save and
// write stop with status 1 instead of saving or writing what little was read.
TEST(ConfigCli, AnIncompleteReadIsNoSuccess) {
    Lg7 sim("refuse=0x19,cmd=0x55,count=1");
    const auto a = (sim.dir / "a.idc").string();
    EXPECT_EQ(sim.tavctl({"config", "save", "--port", sim.port(), "--out", a}), 1) << sim.err;
    EXPECT_NE(sim.err.find("the configuration could not be read completely"), std::string::npos)
        << sim.err;
    EXPECT_NE(sim.err.find("nothing was saved"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(sim.dir / "a.idp"));
}

// Long work shows where it is on standard error (forced here; a terminal turns it on):
// the search, the restart's five steps with the time left, the wait for the device.
TEST(ConfigCli, LongWorkShowsItsProgress) {
    Lg7 sim;
    ::setenv("TAVCTL_PROGRESS", "1", 1);
    const int scan = sim.tavctl({"scan", "--port", sim.port()});
    const std::string scanErr = sim.err;
    const int reset =
        sim.tavctl({"config", "default", "--port", sim.port(), "--cid", "0x80", "--yes"});
    ::unsetenv("TAVCTL_PROGRESS");
    EXPECT_EQ(scan, 0) << scanErr;
    EXPECT_NE(scanErr.find("\rSearching " + sim.port() + " (connection 1 of 1)"), std::string::npos)
        << scanErr;
    ASSERT_EQ(reset, 0) << sim.err;
    for (const std::string& part : std::vector<std::string>{
             "\rSearching " + sim.port(), "...in 5 Sekunden. Alle Verbindungen werden getrennt und",
             "3 of 5 steps (60 %)", " left", "\rWaiting for the device to come back"})
        EXPECT_NE(sim.err.find(part), std::string::npos) << part << "\n" << sim.err;
}

}  // namespace
