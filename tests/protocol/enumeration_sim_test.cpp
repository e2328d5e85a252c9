// Controller enumeration against the simulated devices on a pseudo-terminal, on virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/clock.h"
#include "common/events.h"
#include "common/scripted_ui.h"
#include "link/serial.h"
#include "protocol/enumeration.h"
#include "protocol/link.h"
#include "tavsim/pty_server.h"
#include "tavsim/scenario.h"

namespace {

using tav::event::DeviceListChanged;
using tav::event::EnumerationFinished;

// Builds a simulated device from a scenario name or a JSON file path; if creation fails, the
// reason from createDevice is recorded as a test failure and the pointer is still returned.
std::unique_ptr<tavsim::SimDevice> device(const std::string& scenario) {
    std::string error;
    auto d = tavsim::createDevice(scenario, {}, error);
    EXPECT_TRUE(d) << error;
    return d;
}

// Connects one simulated device to a real serial port object on virtual time. The link and the
// enumeration context share the same clock and UI, so every wait the enumeration makes shows up in
// clock.sleeps() and every message shows up in ui.
struct SerialBench {
    // Members are built in declaration order: clock exists before sim is attached to it, and sim
    // must come before port because the port opens the simulator's slave path.
    explicit SerialBench(const std::string& scenario)
        : sim(device(scenario)), port(sim.slavePath(), 1, 115200) {
        sim.attach(clock);
        EXPECT_EQ(port.Open(50), 1);
        link.m_pSerial = &port;
        link.m_pClock = &clock;
        link.m_pUi = &ui;
        ctx.model = &model;
        ctx.events = &events;
        ctx.ui = &ui;
        ctx.clock = &clock;
        // Port 1 is the key under which the enumeration stores the device, and the one addresses()
        // looks up with deviceOf.
        ctx.port = 1;
        ctx.portName = sim.slavePath();
        ctx.baud = 115200;
    }
    ~SerialBench() {
        sim.detach();
        port.Close();
    }
    std::vector<uint8_t> addresses() const {
        std::vector<uint8_t> out;
        // Returns controllers in the order the model keeps them, which the tests expect to be the
        // reverse of discovery. The list is empty when no device was stored for port 1.
        auto d = model.deviceOf(1);
        if (d)
            for (const auto& c : d->controllers) out.push_back(c.address);
        return out;
    }
    // Request frames the device received, as (Cmd, Dst, Src).
    std::vector<tavsim::Bytes> requests() {
        return sim.transcript().frames(tavsim::Direction::HostToDevice, "serial");
    }

    tav::VirtualClock clock;
    tavsim::InProcessSerial sim;
    tav::CSerial port;
    tav::Link link;
    tav::ScriptedUi ui;
    tav::DeviceModel model;
    tav::RecordingEventSink events;
    tav::EnumerationContext ctx;
};

// Returns the length of the longest run of consecutive sleeps of exactly `ms`. For example, sleeps
// {500, 500, 20, 500} give 2, and a list with no `ms` in it gives 0.
size_t longestRunOf(const std::vector<int64_t>& sleeps, int64_t ms) {
    size_t best = 0, run = 0;
    for (auto s : sleeps) {
        // Any other value breaks the run and starts the count again from zero.
        run = s == ms ? run + 1 : 0;
        best = std::max(best, run);
    }
    return best;
}

TEST(EnumerationSim, SleepingLoggerIsWokenAndListedInReverseWithTheSerialPauseFor128) {
    SerialBench b("lg7");
    ASSERT_EQ(tav::WakeUpAndEnumerate(b.link, 'W', b.ctx), 1)
        << ::testing::PrintToString(b.ui.texts());

    // 0x7E, 0x7F counted; 128 answers the Ping after the range and joins; shown reversed.
    EXPECT_EQ(b.addresses(), (std::vector<uint8_t>{0x80, 0x7F, 0x7E}));
    const auto d = *b.model.deviceOf(1);
    EXPECT_EQ(d.type, 'W');
    EXPECT_EQ(d.release, 1234);
    EXPECT_EQ(b.ctx.release, 1234);
    for (const auto& c : d.controllers) {
        EXPECT_EQ(c.role, tav::kRoleController);
        EXPECT_TRUE(c.identRead);
        EXPECT_EQ(c.ident.controllerId, c.address);
        ASSERT_TRUE(c.configLength.has_value());
        // The wake-up form gives every configured controller the first controller's id.
        EXPECT_EQ(c.processorId, (std::array<uint8_t, 6>{0x51, 0x01, 0x00, 0x00, 0x12, 0x34}));
    }
    EXPECT_EQ(b.port.m_OwnAddress, 3);
    EXPECT_EQ(b.port.m_DefaultDestination, 0x7E);

    const auto sleeps = b.clock.sleeps();
    EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), 5000), sleeps.end()) << "wake-up wait";
    // Eleven consecutive 500 ms sleeps are the pause the test name ties to address 128; the plain
    // 'lgu' form below expects no such run.
    EXPECT_EQ(longestRunOf(sleeps, 500), 11u);

    const auto frames = b.requests();
    ASSERT_GE(frames.size(), 6u);
    // Broadcasts blocked at 1 and 0x20 from source 0x22, then the address query to all.
    EXPECT_EQ(frames[0], (tavsim::Bytes{0x80, 0x01, 0x22, 0x49, 0x00, 0x01, 0xEC}));
    EXPECT_EQ(frames[1][1], 0x20);
    // Worked checksum: 0x80+0xFF+0xFF+0xAA+0x00+0x00 = 0x328; the low byte 0x28 minus one gives
    // 0x27.
    EXPECT_EQ(frames[2], (tavsim::Bytes{0x80, 0xFF, 0xFF, 0xAA, 0x00, 0x00, 0x27}));
    // The power-mode broadcast wakes it with mode 1.
    const bool woke = std::any_of(frames.begin(), frames.end(), [](const tavsim::Bytes& f) {
        // A 9-byte frame has Len 1 and so two data bytes; byte 5 is the first of them and must be
        // 1.
        return f.size() == 9 && f[1] == 0xFF && f[3] == 0xA6 && f[5] == 1;
    });
    EXPECT_TRUE(woke);
    // Address 0 was pinged (extra controller of the wake-up form) but did not join.
    const bool pingedZero = std::any_of(frames.begin(), frames.end(), [](const tavsim::Bytes& f) {
        return f[1] == 0x00 && f[3] == 0x66;
    });
    EXPECT_TRUE(pingedZero);

    EXPECT_EQ(b.events.count(EnumerationFinished), 1u);
    EXPECT_TRUE(b.ui.texts().empty());
}

TEST(EnumerationSim, OwnAddressAndOwnPlusFourAreNotIdentified) {
    SerialBench b("lgu");
    ASSERT_EQ(tav::EnumerateControllers(b.link, 'C', b.ctx), 1);
    EXPECT_EQ(b.link.m_nLongRead, 1u);
    EXPECT_EQ(b.addresses(), (std::vector<uint8_t>{9, 8, 7, 6, 5}));
    const auto d = *b.model.deviceOf(1);
    for (const auto& c : d.controllers) {
        // In the 'lgu' scenario, address 5 (own) gets role 7 and 5+4 = 9 gets role 6. All other
        // controllers keep role 0, and only those have their ident read.
        const uint8_t want = c.address == 5 ? 7 : c.address == 9 ? 6 : 0;
        EXPECT_EQ(c.role, want) << int(c.address);
        EXPECT_EQ(c.identRead, want == 0) << int(c.address);
        EXPECT_EQ(c.processorId, (std::array<uint8_t, 6>{})) << "plain form clears it";
    }
    // No controller at 128: no pause; no ping of address 0 in the plain form.
    EXPECT_EQ(longestRunOf(b.clock.sleeps(), 500), 0u);
    for (const auto& f : b.requests()) {
        EXPECT_FALSE(f[1] == 0x00 && f[3] == 0x66);
        EXPECT_NE(f[3], 0x49) << "the plain form does not block broadcasts";
    }
    // Because the plain form sends no blocking broadcasts, the first request is the address query
    // to all.
    EXPECT_EQ(b.requests().front(), (tavsim::Bytes{0x80, 0xFF, 0xFF, 0xAA, 0x00, 0x00, 0x27}));
}

TEST(EnumerationSim, LoggerThatStaysAsleepEndsWithTheWakeUpMessage) {
    // The process id in the folder name keeps concurrent test runs from writing the same scenario
    // file.
    const auto dir =
        std::filesystem::temp_directory_path() / ("enum_sleep_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "sleepy.json";
    // A 600000 ms wake delay is far beyond the waits the wake-up makes, so this logger never
    // answers as awake.
    std::ofstream(path) << R"({"name": "sleepy", "kind": "logger", "probe": "W", "usb": false,
      "rs232Address": 3, "firstAddress": 16, "count": 1, "wakeDelayMs": 600000,
      "controllers": [{"address": 16, "ident": "10 01 10 01 01 00", "powerMode": 2}]})";
    {
        // The bench lives in an inner scope so that the simulator is detached and the port closed
        // before the folder holding its scenario file is removed.
        SerialBench b(path.string());
        EXPECT_EQ(tav::WakeUpAndEnumerate(b.link, 'W', b.ctx), 0);
        const auto messages = b.ui.messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].text, "Error LG7 - PowerMode - WakeUp");
        EXPECT_EQ(messages[0].icon, tav::Icon::Stop);
        // A failed wake-up stores no device and sends no finished event.
        EXPECT_EQ(b.model.deviceCount(), 0u);
        EXPECT_EQ(b.events.count(EnumerationFinished), 0u);
    }
    std::filesystem::remove_all(dir);
}

TEST(EnumerationSim, NoDocumentOrWindowMeansNoEnumeration) {
    SerialBench b("lgu");
    // With no model to fill, the enumeration returns 0 before putting any frame on the line.
    b.ctx.model = nullptr;
    EXPECT_EQ(tav::EnumerateControllers(b.link, 'C', b.ctx), 0);
    EXPECT_TRUE(b.requests().empty());
}

}  // namespace
