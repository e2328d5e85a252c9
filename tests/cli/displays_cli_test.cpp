// tavctl logbook, errors, clock, battery, record and snapshot against tavsim's USB socket.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "../common/test_dir.h"
#include "support/cli_harness.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Gives each test its own tavsim process on a USB socket inside a fresh temporary folder. Members
// are built in declaration order, so m_dir exists before m_socket is formed from it, and the
// socket path exists before the process receives it. On destruction the process goes first and the
// folder last.
class UsbSim {
public:
    // The scenario is either a built-in name or, as the malformed-logbook and snapshot tests pass
    // it, the path of a JSON scenario file.
    explicit UsbSim(const std::string& scenario = "lg7service")
        : m_socket(m_dir / "usb.sock"),
          m_process({"--scenario", scenario, "--usb-socket", m_socket.string()}, m_socket) {}
    // tavctl's --usb takes the simulator's socket in the form sim:<path>.
    std::string usb() const { return "sim:" + m_socket.string(); }
    bool ready() const { return m_process.ready(); }
    const tavtest::TempDir& dir() const { return m_dir; }

private:
    tavtest::TempDir m_dir;
    fs::path m_socket;
    tavtest::TavsimProcess m_process;
};

// Runs tavctl and checks its exit status against expected, printing stderr on a mismatch. It
// returns stdout parsed as JSON. Unparseable output is a non-fatal failure and yields a null
// value, so the caller's field checks fail instead of the test stopping.
json run(std::vector<std::string> args, int expected = 0) {
    std::string out, err;
    const int status = tavtest::runTavctl(args, out, err);
    EXPECT_EQ(status, expected) << err;
    try {
        return json::parse(out);
    } catch (const std::exception&) {
        ADD_FAILURE() << "no JSON: " << out << err;
        return {};
    }
}

// Rows and the set of row lengths as Python's csv module reads the file.
std::string pythonCsv(const fs::path& file) {
    // Python prints three things: the row count, the sorted set of field counts per row, and the
    // second field of the first data row. For the logbook, "14 [7] System Start" means a header
    // plus 13 entries, all of 7 fields.
    const std::string cmd =
        "python3 -c 'import csv,sys; r=list(csv.reader(open(sys.argv[1],encoding=\"utf-8\","
        "newline=\"\"),delimiter=\";\")); print(len(r), sorted(set(map(len,r))), r[1][1])' " +
        file.string();
    std::string out;
    // If the pipe cannot be opened, the result stays empty and the caller's comparison fails.
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

// Lists the lg7service logbook in each output form, then clears it. The simulator's entries are
// fixed, so exact values can be checked.
TEST(DisplaysCli, LogbookAsJsonCsvAndCleared) {
    UsbSim sim;
    ASSERT_TRUE(sim.ready());
    auto j = run({"logbook", "--usb", sim.usb(), "--json"});
    // ASSERT so that entries[12] below is not read from a shorter list.
    ASSERT_EQ(j["entries"].size(), 13u);
    EXPECT_EQ(j["entries"][0]["nr"], 0);
    EXPECT_EQ(j["entries"][0]["code"], 224);
    EXPECT_EQ(j["entries"][0]["action"], "System Start");
    EXPECT_EQ(j["entries"][0]["data"], "250mAh");
    EXPECT_EQ(j["entries"][0]["akku"], "12.610V (0.120A)");
    EXPECT_EQ(j["entries"][0]["netz"], "14.100V (0.900A)");
    EXPECT_EQ(j["entries"][0]["date"], "13.03.2026");
    EXPECT_EQ(j["entries"][0]["time"], "07:00:00");
    EXPECT_EQ(j["entries"][12]["code"], 1);  // no date: last
    // Reversing the order puts the entry with data 4000mV first.
    j = run({"logbook", "--usb", sim.usb(), "--json", "--newest-first"});
    EXPECT_EQ(j["entries"][0]["data"], "4000mV");

    const auto csv = sim.dir() / "log.csv";
    std::string out, err;
    ASSERT_EQ(tavtest::runTavctl({"logbook", "--usb", sim.usb(), "--csv", csv.string()}, out, err),
              0)
        << err;
    // The same 13 entries plus a header give 14 rows of 7 fields each, with the first entry
    // matching the JSON list.
    EXPECT_EQ(pythonCsv(csv), "14 [7] System Start\n");

    // --yes answers the confirmation, and the listing after it shows that the device side was
    // emptied.
    j = run({"logbook", "--usb", sim.usb(), "--clear", "--yes", "--json"});
    EXPECT_EQ(j["cleared"], true);
    j = run({"logbook", "--usb", sim.usb(), "--json"});
    EXPECT_TRUE(j["entries"].empty());
}

// Error descriptions come from ErrorCodes.ini in the --home folder. Codes without an entry get the
// text Keine Beschreibung.
TEST(DisplaysCli, ErrorsWithDescriptionsCsvAndDelete) {
    UsbSim sim;
    ASSERT_TRUE(sim.ready());
    tavtest::TempDir home;
    // A [DE] section with CRLF line endings, and a description that holds the CSV delimiter ';'.
    std::ofstream(home / "ErrorCodes.ini") << "[DE]\r\n513=Speicher; voll\r\n";
    auto j = run({"--home", home.path().string(), "errors", "--usb", sim.usb(), "--json"});
    ASSERT_EQ(j["errors"].size(), 3u);
    // The first error's code has no line in the file, so it takes the default description.
    EXPECT_EQ(j["errors"][0], json({{"nr", 0},
                                    {"code", "0103"},
                                    {"description", "Keine Beschreibung"},
                                    {"id", "0x01"},
                                    {"count", 3},
                                    {"first", "03.11.2009 [07:05]"},
                                    {"last", "04.11.2009 [08:16]"}}));
    EXPECT_EQ(j["errors"][1]["description"], "Speicher; voll");

    const auto csv = sim.dir() / "errors.csv";
    std::string out, err;
    ASSERT_EQ(tavtest::runTavctl({"--home", home.path().string(), "errors", "--usb", sim.usb(),
                                  "--csv", csv.string()},
                                 out, err),
              0)
        << err;
    // All 4 rows (header plus 3 errors) read as 6 fields, so the ';' inside a description must be
    // quoted in the file.
    EXPECT_EQ(pythonCsv(csv), "4 [6] 0103 (Keine Beschreibung)\n");

    // Without --yes and without a terminal the question is not answered: nothing is deleted.
    run({"errors", "--usb", sim.usb(), "--delete", "--json"}, 1);
    EXPECT_EQ(run({"errors", "--usb", sim.usb(), "--json"})["errors"].size(), 3u);
    EXPECT_EQ(run({"errors", "--usb", sim.usb(), "--delete", "--yes", "--json"})["deleted"], true);
    EXPECT_TRUE(run({"errors", "--usb", sim.usb(), "--json"})["errors"].empty());
}

// Reads the simulator's clock, sets it to a given time, sets it to the PC's time, and feeds it
// invalid times.
TEST(DisplaysCli, ClockGetAndSet) {
    UsbSim sim;
    ASSERT_TRUE(sim.ready());
    auto j = run({"clock", "get", "--usb", sim.usb(), "--json"});
    // Only the part up to the minute is compared, since seconds pass while the test runs.
    EXPECT_EQ(j["device"].get<std::string>().substr(0, 16), "2026-03-14 10:00");
    EXPECT_TRUE(j["drift_seconds"].is_number_integer());

    run({"clock", "set", "--usb", sim.usb(), "--time", "2030-01-02 03:04:05", "--json"});
    j = run({"clock", "get", "--usb", sim.usb(), "--json"});
    EXPECT_EQ(j["device"].get<std::string>().substr(0, 16), "2030-01-02 03:04");

    run({"clock", "set", "--usb", sim.usb(), "--pc", "--json"});
    j = run({"clock", "get", "--usb", sim.usb(), "--json"});
    // After --pc, the device and PC clocks may differ by up to 3 seconds of run time.
    EXPECT_LE(std::abs(j["drift_seconds"].get<int>()), 3) << j.dump();

    std::string out, err;
    // Each bad value is a usage error with status 2: a day February lacks, a year the command
    // refuses, hour 24, a date without a time, and free text.
    for (const char* bad : {"2030-02-30 00:00:00", "1999-12-31 23:59:59", "2030-01-02 24:00:00",
                            "2030-01-02", "yesterday"})
        EXPECT_EQ(tavtest::runTavctl({"clock", "set", "--usb", sim.usb(), "--time", bad}, out, err),
                  2)
            << bad;
}

// Reads three battery samples without waiting between them. It then walks the recorder through
// status, a refused trigger, start, trigger and stop.
TEST(DisplaysCli, BatterySeriesAndRecording) {
    UsbSim sim;
    ASSERT_TRUE(sim.ready());
    auto j = run({"battery", "--usb", sim.usb(), "--count", "3", "--interval", "0", "--json"});
    ASSERT_EQ(j["samples"].size(), 3u);
    EXPECT_EQ(j["samples"][2]["nr"], 2);
    EXPECT_DOUBLE_EQ(j["samples"][0]["usb_v"].get<double>(), 5.01);
    EXPECT_EQ(j["samples"][0]["powerboard_ma"], 310);
    EXPECT_NEAR(j["samples"][0]["akku_v"].get<double>(), 12.6, 0.05);

    j = run({"record", "status", "--usb", sim.usb(), "--json"});
    EXPECT_EQ(j, json({{"record_number", 12}, {"recording", false}, {"trigger_point", 0}}));
    // Triggering while not recording fails with status 1.
    run({"record", "trigger", "--usb", sim.usb(), "--json"}, 1);
    j = run({"record", "start", "--usb", sim.usb(), "--json"});
    EXPECT_EQ(j["recording"], true);
    j = run({"record", "trigger", "--usb", sim.usb(), "--json"});
    EXPECT_GE(j["trigger_point"].get<int>(), 1);
    j = run({"record", "stop", "--usb", sim.usb(), "--json"});
    // Stopping ends recording, clears the trigger point and moves the record number from 12 to 13.
    EXPECT_EQ(j, json({{"record_number", 13}, {"recording", false}, {"trigger_point", 0}}));
}

// A logger whose area answers describe no readable area: tavctl ends with the reason and
// status 1, and the CSV file asked for is not written.
TEST(DisplaysCli, MalformedLogbookAreaEndsWithTheReason) {
    // Each fault name goes into the scenario file and must produce its reason text after the
    // common prefix on stderr.
    const struct {
        const char* fault;
        const char* reason;
    } cases[] = {{"endBeforeStart", "flash area ends (0x8000) before it starts (0x8200)"},
                 {"slotTooSmall", "flash slot size 17 is below the 18 bytes of an entry"},
                 {"eepromPastEnd", "EEPROM area reaches past address 0xFFFF"}};
    tavtest::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        const auto scenario = dir / (std::string(c.fault) + ".json");
        // The raw string is split so that the fault name lands inside the quotes of the fault
        // field.
        std::ofstream(scenario) << R"({"name": "bad", "kind": "logger", "firstAddress": "0x7E",
          "controllers": [{"address": "0x7E", "logbook": {
          "flash": {"firstWord": "0x8000", "blocks": 2, "entriesPerBlock": 8, "slot": 32,
                    "entries": [{"code": 1}]},
          "eeprom": {"address": 256, "slot": 20, "slots": 1, "entries": [{"code": 2}]},
          "fault": ")" << c.fault
                                << R"("}}]})";
        UsbSim sim(scenario.string());
        ASSERT_TRUE(sim.ready());
        const auto csv = dir / (std::string(c.fault) + ".csv");
        std::string out, err;
        EXPECT_EQ(
            tavtest::runTavctl({"logbook", "--usb", sim.usb(), "--csv", csv.string()}, out, err),
            1);
        EXPECT_NE(err.find(std::string("the logbook could not be read: ") + c.reason),
                  std::string::npos)
            << err;
        // When the read fails, neither the CSV file nor a tab-separated table header on stdout
        // appears.
        EXPECT_FALSE(fs::exists(csv));
        EXPECT_EQ(out.find("Nr\t"), std::string::npos) << out;
    }
}

// Over a serial link, errors and record work as they do over USB. logbook is refused with status 2
// and a message naming USB.
TEST(DisplaysCli, ErrorsClockAndRecordOverASerialPort) {
    tavtest::TavsimLink sim("lg7service");
    ASSERT_TRUE(sim.ready());
    EXPECT_EQ(run({"errors", "--port", sim.link(), "--json"})["errors"].size(), 3u);
    EXPECT_EQ(run({"record", "status", "--port", sim.link(), "--json"})["record_number"], 12);
    std::string out, err;
    EXPECT_EQ(tavtest::runTavctl({"logbook", "--port", sim.link()}, out, err), 2);
    EXPECT_NE(err.find("USB"), std::string::npos);
}

// Takes a snapshot of the lg7service simulator, then of a logger without a logbook, then tries an
// occupied folder.
TEST(DisplaysCli, SnapshotFillsItsFolderAndNamesWhatIsMissing) {
    UsbSim sim;
    ASSERT_TRUE(sim.ready());
    tavtest::TempDir out;
    const auto dir = out / "ticket";
    const auto j = run({"snapshot", "--usb", sim.usb(), "--out", dir.string(), "--json"});
    for (const char* f :
         {"scan.json", "logbook.csv", "errors.csv", "battery.csv", "clock.json", "summary.txt"})
        EXPECT_TRUE(fs::exists(dir / f)) << f;
    const std::string summary = tavtest::readBytes(dir / "summary.txt");
    EXPECT_NE(summary.find("Logbook: 13 entries"), std::string::npos) << summary;
    EXPECT_NE(summary.find("Errors: 3"), std::string::npos) << summary;
    // Six rows of 7 fields each; substr cuts off the third item Python prints.
    EXPECT_EQ(pythonCsv(dir / "battery.csv").substr(0, 6), "6 [7] ");
    EXPECT_TRUE(j["missing"].empty()) << j.dump();
    bool idc = false;
    for (const auto& f : j["files"]) idc = idc || f.get<std::string>().ends_with(".idc");
    EXPECT_TRUE(idc) << j.dump();
    EXPECT_NE(summary.find("Everything was read."), std::string::npos);

    // A logger without a logbook: everything else is there, the summary says what is not.
    std::ofstream(out / "nolog.json") << R"({"name": "nolog", "kind": "logger",
      "firstAddress": "0x7E", "count": 1,
      "controllers": [{"address": "0x7E", "ident": "10 01 7E 01 02 03"}]})";
    UsbSim bare((out / "nolog.json").string());
    ASSERT_TRUE(bare.ready());
    const auto dir2 = out / "ticket2";
    // A missing part makes the run exit with status 1, yet the other files are still written.
    const auto j2 = run({"snapshot", "--usb", bare.usb(), "--out", dir2.string(), "--json"}, 1);
    EXPECT_TRUE(fs::exists(dir2 / "errors.csv"));
    EXPECT_FALSE(fs::exists(dir2 / "logbook.csv"));
    EXPECT_NE(j2["missing"].dump().find("logbook"), std::string::npos) << j2.dump();
    EXPECT_NE(tavtest::readBytes(dir2 / "summary.txt").find("logbook"), std::string::npos);

    // An existing, non-empty folder is not touched.
    std::string o, e;
    // dir now holds the first snapshot, so reusing it is refused with status 2.
    EXPECT_EQ(tavtest::runTavctl({"snapshot", "--usb", sim.usb(), "--out", dir.string()}, o, e), 2);
}

}  // namespace
