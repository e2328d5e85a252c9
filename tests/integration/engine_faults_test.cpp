// The engine and the connection manager against simulated devices with injected faults, on
// virtual time: every sleep of the code under test lets the in-process device answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "common/clock.h"
#include "common/events.h"
#include "common/scripted_ui.h"
#include "devices/connection_manager.h"
#include "link/serial.h"
#include "protocol/cmd_identity.h"
#include "protocol/link.h"
#include "support/manager_settings.h"
#include "tavsim/pty_server.h"
#include "tavsim/scenario.h"

namespace {

using tavsim::Bytes;
using tavsim::Direction;

std::unique_ptr<tavsim::SimDevice> device(const std::string& scenario, const std::string& fault) {
    std::string error;
    tavsim::SimOptions options;
    options.fault = fault;
    auto d = tavsim::createDevice(scenario, options, error);
    EXPECT_TRUE(d) << error;
    return d;
}

// The awake LGU behind a pseudo-terminal, its port opened by the program's CSerial.
struct FaultBench {
    explicit FaultBench(const std::string& fault)
        : sim(device("lgu", fault)), port(sim.slavePath(), 1, 115200) {
        sim.attach(clock);
        EXPECT_EQ(port.Open(50), 1);
        port.m_OwnAddress = 5;
        link.m_pSerial = &port;
        link.m_pClock = &clock;
        link.m_pUi = &ui;
    }
    ~FaultBench() {
        sim.detach();
        port.Close();
    }
    size_t requestsSent() { return sim.transcript().frames(Direction::HostToDevice).size(); }

    tav::VirtualClock clock;
    tavsim::InProcessSerial sim;
    tav::CSerial port;
    tav::Link link;
    tav::ScriptedUi ui;
};

enum class Command { ProcessorId, Identity, Ping };

struct FaultCase {
    const char* name;
    const char* fault;
    Command command;
    int result;           // of the first execution
    size_t sent;          // request frames on the line for it
    const char* message;  // shown by the engine, empty for none
    bool recovers;        // a second execution succeeds
};

int execute(Command c, tav::Link& link, std::array<uint8_t, 6>& out) {
    switch (c) {
        case Command::ProcessorId: {
            tav::CLG7_API_GetProzessorID cmd(6);
            const int r = cmd.Execute(link);
            out = cmd.m_ProzessorID;
            return r;
        }
        case Command::Identity: {
            tav::CLG7_API_GetCIDBIDSW cmd(6);
            const int r = cmd.Execute(link);
            out = cmd.m_Bytes;
            return r;
        }
        case Command::Ping:
            return tav::CLG7_API_Ping(6).Execute(link);
    }
    return 0;
}

class EngineFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(EngineFaults, RetriesReportsAndRecovers) {
    const FaultCase& c = GetParam();
    FaultBench b(c.fault);
    std::array<uint8_t, 6> bytes{};
    EXPECT_EQ(execute(c.command, b.link, bytes), c.result);
    EXPECT_EQ(b.requestsSent(), c.sent);
    const auto messages = b.ui.messages();
    if (*c.message) {
        ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(b.ui.texts());
        EXPECT_EQ(messages[0].text, c.message);
        // Only the missing answer carries the stop icon; the others are plain boxes.
        const bool noResponse = std::string(c.message).rfind("No response", 0) == 0;
        EXPECT_EQ(messages[0].icon, noResponse ? tav::Icon::Stop : tav::Icon::None);
    } else {
        EXPECT_TRUE(messages.empty()) << ::testing::PrintToString(b.ui.texts());
    }
    if (c.result == 1 && c.command == Command::ProcessorId) {
        EXPECT_EQ(bytes, (std::array<uint8_t, 6>{0x61, 0x01, 0x00, 0x00, 0x00, 0x01}));
    }
    if (c.recovers) {
        std::array<uint8_t, 6> again{};
        EXPECT_EQ(execute(c.command, b.link, again), 1);
        if (c.command == Command::ProcessorId) {
            EXPECT_EQ(again, (std::array<uint8_t, 6>{0x61, 0x01, 0x00, 0x00, 0x00, 0x01}));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, EngineFaults,
    ::testing::Values(
        // Answers cut into pieces, or behind a foreign or a broken frame, are still found.
        FaultCase{"split", "split=4", Command::ProcessorId, 1, 1, "", true},
        FaultCase{"foreign", "foreign", Command::ProcessorId, 1, 1, "", true},
        FaultCase{"badcrc", "badcrc", Command::ProcessorId, 1, 1, "", true},
        FaultCase{"all_three", "split=3,foreign,badcrc", Command::ProcessorId, 1, 1, "", true},
        // Two lost requests: the third attempt answers.
        FaultCase{"silence_2", "silence=2", Command::ProcessorId, 1, 3, "", true},
        FaultCase{"silence", "silence=1000", Command::ProcessorId, 0, 4,
                  "No response in CLG7_API_GetProzessorID [CID=0x06] nRepeat=4", false},
        // The identity query never reports a missing answer; a Ping is tried once, silently.
        FaultCase{"silence_identity", "silence=1000", Command::Identity, 0, 4, "", false},
        FaultCase{"silence_ping", "silence=1000", Command::Ping, 0, 1, "", false},
        FaultCase{"status_0", "status=0,count=1", Command::ProcessorId, 0, 1,
                  "Error in 2ya CLG7_API_GetProzessorID [CID=0x06]", true},
        FaultCase{"status_ff", "status=0xFF,count=1", Command::ProcessorId, 0, 1,
                  "Unkown Command in CLG7_API_GetProzessorID [CID=0x06]", true},
        FaultCase{"refused", "refuse=4,count=1", Command::ProcessorId, 0, 1, "", true},
        FaultCase{"status_0_identity", "status=0,count=1", Command::Identity, 0, 1, "", true}),
    [](const ::testing::TestParamInfo<FaultCase>& p) { return std::string(p.param.name); });

TEST(EngineFaults, RetriesWaitLongerEachTime) {
    FaultBench b("silence=1000");
    std::array<uint8_t, 6> bytes{};
    ASSERT_EQ(execute(Command::ProcessorId, b.link, bytes), 0);
    // 90 / 30: three reads per attempt after sleeps of (attempt + 1) x 30, 200 between tries.
    const std::vector<int64_t> want{30, 30, 30, 200, 60,  60,  60,  200,
                                    90, 90, 90, 200, 120, 120, 120, 200};
    auto sleeps = b.clock.sleeps();
    sleeps.erase(std::remove(sleeps.begin(), sleeps.end(), 0), sleeps.end());
    EXPECT_EQ(sleeps, want);
}

// Frames and single probe bytes in a byte stream (Len at offset 4).
size_t emissions(const Bytes& all) {
    size_t n = 0;
    for (size_t i = 0; i < all.size(); ++n) {
        if (!(all[i] & 0x80) || all.size() - i < 5) {
            ++i;
            continue;
        }
        i += size_t(all[i + 4]) + 7;
    }
    return n;
}

struct ManagerBench {
    explicit ManagerBench(const std::string& fault)
        : sim(device("lgu", fault)), manager(model, events, &ui, &clock) {
        sim.attach(clock);
        manager.setSettings(tavtest::searchEveryPort());
        record = &manager.addConnection(sim.slavePath(), "Serial", 7);
    }
    ~ManagerBench() { sim.detach(); }

    tav::VirtualClock clock;
    tavsim::InProcessSerial sim;
    tav::DeviceModel model;
    tav::RecordingEventSink events;
    tav::ScriptedUi ui;
    tav::ConnectionManager manager;
    tav::ConnectionRecord* record = nullptr;
};

TEST(ManagerFaults, DeviceThatIsCutOffIsRemovedWithListChanged) {
    // A clean run counts what the device sends until it is set up.
    size_t sentBySetUp = 0;
    {
        ManagerBench b("");
        ASSERT_TRUE(b.manager.RunPass());
        ASSERT_EQ(b.model.deviceCount(), 1u);
        sentBySetUp = emissions(b.sim.transcript().bytes(Direction::DeviceToHost, "serial"));
    }
    ASSERT_GT(sentBySetUp, 0u);
    // The same device goes off the line right after its last answer.
    ManagerBench b("disconnect=" + std::to_string(sentBySetUp));
    ASSERT_TRUE(b.manager.RunPass());
    ASSERT_EQ(b.model.deviceCount(), 1u);
    ASSERT_EQ(b.record->m_Found, 1);
    b.events.clear();
    for (int pass = 0; pass < 50 && b.record->m_Found == 1; ++pass)
        ASSERT_TRUE(b.manager.RunPass());
    EXPECT_EQ(b.record->m_Found, 0);
    EXPECT_EQ(b.model.deviceCount(), 0u);
    EXPECT_EQ(b.events.count(tav::event::DeviceListChanged), 1u);
    // Later passes search the port again and find nothing; the list stays empty.
    ASSERT_TRUE(b.manager.RunPass());
    EXPECT_EQ(b.model.deviceCount(), 0u);
    EXPECT_EQ(b.events.count(tav::event::DeviceListChanged), 1u);
}

TEST(ManagerFaults, DeviceThatFallsSilentIsRemovedAfterMissedChecks) {
    ManagerBench b("");
    ASSERT_TRUE(b.manager.RunPass());
    ASSERT_EQ(b.model.deviceCount(), 1u);
    b.events.clear();
    b.sim.detach();  // nobody answers any more; the line stays
    for (int pass = 0; pass < 50 && b.record->m_Found == 1; ++pass)
        ASSERT_TRUE(b.manager.RunPass());
    EXPECT_EQ(b.record->m_Found, 0);
    EXPECT_EQ(b.model.deviceCount(), 0u);
    EXPECT_EQ(b.events.count(tav::event::DeviceListChanged), 1u);
}

}  // namespace
