// The reading tool against the simulated LG7 on a pseudo-terminal, on virtual time (the
// wake-up wait passes in no time). The logger's controllers are moved into the scanned id
// range 1..63; a fourth controller holds an image whose directory cannot be parsed and a
// fifth a 598-byte structure, so that its write image is 600 bytes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/scripted_ui.h"
#include "config/konfig_tool.h"
#include "tavsim/logger.h"
#include "tavsim/pty_server.h"
#include "tavsim/scenario.h"

namespace {

using nlohmann::json;

std::string movedLg7() {
    json j = json::parse(tavsim::builtinScenario("lg7"));
    j["firstAddress"] = "0x10";
    j["unsolicited"][0]["frame"] = "80 03 10 90 01 90 01";
    const char* addresses[] = {"0x10", "0x11", "0x12"};
    // The three built-in controllers get 0x10, 0x11 and 0x12 in order, which become the first
    // three lines of the scan test.
    for (size_t i = 0; i < 3; ++i) j["controllers"][i]["address"] = addresses[i];
    // "TEMP*4" has no closing "#".
    j["controllers"].push_back({{"address", "0x2A"},
                                {"ident", "30 01 2A 00 01 00"},
                                {"powerMode", 2},
                                {"config", {{"image", "06 00 41 42 43 44 54 45 4D 50 2A 34 00"}}}});
    // With the structure starting at image offset 2 (as the write test relies on), this
    // controller's image is 2 + 598 = 600 bytes, which splits into three write chunks.
    j["controllers"].push_back(
        {{"address", "0x30"},
         {"ident", "31 01 30 00 01 00"},
         {"powerMode", 2},
         {"config", {{"version", "0x0001"}, {"structures", {{{"name", "BIG"}, {"size", 598}}}}}}});
    // The scenario is passed back as text because createDeviceFromJson takes a JSON string.
    return j.dump();
}

// Each test builds one of these, so every test gets a fresh device, transcript and virtual clock.
struct Tool {
    Tool() {
        std::string error;
        // EXPECT rather than ASSERT because a constructor cannot return early; a failed creation
        // leaves device null.
        auto d = tavsim::createDeviceFromJson(movedLg7(), "moved lg7", {}, error);
        EXPECT_TRUE(d) << error;
        // The raw pointer stays valid after the device moves into the serial, which owns it; the
        // tests use it to inspect what the device stored.
        device = dynamic_cast<tavsim::LoggerDevice*>(d.get());
        serial = std::make_unique<tavsim::InProcessSerial>(std::move(d));
        // Attaching to the virtual clock is what lets the tool's wake-up wait pass in no time.
        serial->attach(clock);
    }
    ~Tool() {
        // The tool is released before the serial detaches, so it is torn down while the simulated
        // device is still attached.
        tool.reset();
        serial->detach();
    }
    // Port number 7 yields the label "COM7 (Sim)", which the scan test checks.
    tav::KonfigPort port() const { return tav::KonfigSerialPort(7, serial->slavePath(), "Sim"); }
    // Frames with command `cmd` that went to the device.
    std::vector<tavsim::Bytes> sent(uint8_t cmd) const {
        std::vector<tavsim::Bytes> out;
        for (auto& f : serial->transcript().frames(tavsim::Direction::HostToDevice))
            if (f.size() > 5 && f[3] == cmd) out.push_back(f);
        return out;
    }

    tav::VirtualClock clock;
    tav::ScriptedUi ui{tav::Answer::Yes};
    tavsim::LoggerDevice* device = nullptr;
    std::unique_ptr<tavsim::InProcessSerial> serial;
    // Declared after clock and ui because the tool is built from pointers to both.
    std::unique_ptr<tav::CKonfigTool> tool = std::make_unique<tav::CKonfigTool>(&clock, &ui);
};

TEST(KonfigTool, ConnectWakesTheLoggerAndTheScanListsEveryControllerButOurOwnAddress) {
    Tool t;
    EXPECT_EQ(t.port().label, "COM7 (Sim)");
    // Connect returns an empty string on success and an error text otherwise; on failure the UI
    // texts are printed to help diagnosis.
    ASSERT_EQ(t.tool->Connect(t.port()), "") << ::testing::PrintToString(t.ui.texts());
    EXPECT_EQ(t.tool->ownAddress(), 3);
    // The controller at 0x10 is in power mode 1 after Connect, which is how this test sees the
    // wake-up.
    EXPECT_EQ(t.device->powerMode(0x10), 1);

    std::vector<uint8_t> scanned;
    std::vector<std::string> lines;
    std::string end;
    // The three callbacks receive each id as it is asked, each controller that answers, and the
    // final status text.
    ASSERT_TRUE(t.tool->StartScan({[&](uint8_t cid) { scanned.push_back(cid); },
                                   [&](const tav::KonfigController& c) { lines.push_back(c.line); },
                                   [&](const std::string& text) { end = text; }}));
    t.tool->WaitScan();
    EXPECT_EQ(end, "Ready");
    // Ids 1 to 63 are 63 ids; leaving out our own address 3 gives 62.
    ASSERT_EQ(scanned.size(), 62u);
    EXPECT_EQ(scanned.front(), 1);
    EXPECT_EQ(scanned[1], 2);
    EXPECT_EQ(scanned[2], 4) << "our own address 3 is not asked";
    EXPECT_EQ(scanned.back(), 63);
    // No scan query (command 0x66) carries our own address at index 1.
    for (const auto& f : t.sent(0x66)) EXPECT_NE(f[1], 3);
    const std::vector<std::string> expected{"ID:0x10  PID 510100001234  BID 0x10 Rev 1   SW 02.03",
                                            "ID:0x11  PID 520100005678  BID 0x16 Rev 1   SW 01.00",
                                            "ID:0x12  PID 530100009ABC  BID 0x11 Rev 2   SW 01.05",
                                            "ID:0x2A  PID 000000000000  BID 0x30 Rev 1   SW 01.00",
                                            "ID:0x30  PID 000000000000  BID 0x31 Rev 1   SW 01.00"};
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(t.tool->found().size(), 5u);
    EXPECT_EQ(tav::KonfigStopText(0x2A), "Stop Scan [0x2A]");
}

TEST(KonfigTool, AbortEndsTheScanAtTheNextId) {
    Tool t;
    ASSERT_EQ(t.tool->Connect(t.port()), "");
    std::vector<uint8_t> scanned;
    std::string end;
    // AbortScan is called from inside the callback for 0x11, so this test covers aborting from the
    // scan's own thread of callbacks.
    ASSERT_TRUE(t.tool->StartScan({[&](uint8_t cid) {
                                       scanned.push_back(cid);
                                       if (cid == 0x11) t.tool->AbortScan();
                                   },
                                   {},
                                   [&](const std::string& text) { end = text; }}));
    t.tool->WaitScan();
    EXPECT_EQ(end, "Abort Scan");
    ASSERT_FALSE(scanned.empty());
    EXPECT_EQ(scanned.back(), 0x11);
    // Only 0x10 and 0x11 answered before the abort, so exactly two controllers are found.
    ASSERT_EQ(t.tool->found().size(), 2u);
    EXPECT_EQ(t.tool->found().back().cid, 0x11);
    // No query went beyond 0x11, so the abort took effect before the next id was sent.
    for (const auto& f : t.sent(0x66)) EXPECT_LE(f[1], 0x11);
}

TEST(KonfigTool, ConnectFailures) {
    Tool t;
    EXPECT_EQ(t.tool->Connect(tav::KonfigSerialPort(9, "/dev/tav-no-such-port", "x")),
              "No connect!");
    EXPECT_EQ(t.tool->Connect(tav::KonfigUsbPort(0)), "No connect!") << "no USB backend given";
    EXPECT_FALSE(t.tool->connected());

    // A single-byte converter answers no framed question.
    std::string error;
    // The port opens here but gets no framed answer, so Connect fails with a different text than
    // for a port that cannot be opened.
    tavsim::InProcessSerial sgw(tavsim::createDevice("sgw", {}, error));
    tav::VirtualClock clock;
    sgw.attach(clock);
    // A null UI is accepted, because this failure path asks nothing.
    tav::CKonfigTool tool(&clock, nullptr);
    EXPECT_EQ(tool.Connect(tav::KonfigSerialPort(8, sgw.slavePath(), "SGW")),
              "Receive no messages!");
    EXPECT_FALSE(tool.connected());
    sgw.detach();
}

TEST(KonfigTool, ReadShowsTheImageToItsDirectoryEndOrNamesTheError) {
    Tool t;
    ASSERT_EQ(t.tool->Connect(t.port()), "");

    const auto read = t.tool->Read(0x10);
    ASSERT_TRUE(read.ok) << read.error;
    // On success, `shown` holds the whole configuration image as the device keeps it.
    EXPECT_EQ(read.shown, t.device->configImage(0x10));
    std::vector<std::string> names;
    for (const auto& s : read.controller.structures) names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{"LG7", "HW_INFO", "HW_INFO1", "RECORD"}));

    const auto broken = t.tool->Read(0x2A);
    EXPECT_FALSE(broken.ok);
    EXPECT_EQ(broken.error, "ParseError");
    // A parse failure still returns the raw bytes in `shown`.
    EXPECT_EQ(broken.shown, t.device->configImage(0x2A)) << "the bytes are shown for diagnosis";
    EXPECT_TRUE(t.ui.texts().empty()) << "the tool asks nothing";

    // A silent id yields "LenError" rather than "ParseError".
    EXPECT_EQ(t.tool->Read(0x21).error, "LenError") << "nobody answers at 0x21";
}

// The edited structures go back in 256-byte chunks: 600 bytes are 256 + 256 + 88.
TEST(KonfigTool, WriteSendsTheStructuresInChunksAndTheDeviceKeepsThem) {
    Tool t;
    ASSERT_EQ(t.tool->Connect(t.port()), "");
    auto read = t.tool->Read(0x30);
    ASSERT_TRUE(read.ok) << read.error;
    ASSERT_EQ(read.controller.structures.size(), 1u);
    // `big` is a reference into read.controller, so the edits below change what Write sends.
    auto& big = read.controller.structures[0];
    ASSERT_EQ(big.data.size(), 598u);
    big.data[0] = 0x11;
    big.data[597] = 0x99;
    auto expected = t.device->configImage(0x30);
    expected[2] = 0x11;
    // Structure data starts at image offset 2, so data[i] is image[2 + i]: the first and last data
    // bytes sit at 2 and 599.
    expected[2 + 597] = 0x99;

    ASSERT_TRUE(t.tool->Write(read.controller, false)) << ::testing::PrintToString(t.ui.texts());
    EXPECT_EQ(t.device->configImage(0x30), expected);
    const auto heads = t.sent(0x56);
    // Each 0x56 frame is the head of one chunk; 600 bytes need three of them.
    ASSERT_EQ(heads.size(), 3u);
    // The third value is the last offset within the chunk: 255 for each full 256-byte chunk and 87
    // for the remaining 600 - 512 = 88 bytes.
    const uint8_t wanted[3][4] = {{0, 0, 255, 2}, {1, 0, 255, 2}, {2, 0, 87, 2}};
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(tavsim::Bytes(heads[i].begin() + 5, heads[i].begin() + 9),
                  tavsim::Bytes(std::begin(wanted[i]), std::end(wanted[i])))
            << "chunk " << i;
    // The device logs every write; the last one is the whole 600-byte image.
    EXPECT_EQ(t.device->configWrites(0x30).back().image.size(), 600u);
    EXPECT_EQ(t.device->restarts(), 0) << "the tool leaves the restart to the user";
}

}  // namespace
