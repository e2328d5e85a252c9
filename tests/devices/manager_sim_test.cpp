// The connection manager against simulated devices on pseudo-terminals served by the
// simulator's own thread, in real time.
#include <gtest/gtest.h>

#include <atomic>

#include "common/events.h"
#include "common/scripted_ui.h"
#include "devices/connection_manager.h"
#include "support/manager_settings.h"
#include "tavsim/logger.h"
#include "tavsim/pty_server.h"
#include "tavsim/runner.h"
#include "tavsim/scenario.h"

namespace {

using tav::kDetectFound;
using tav::kDetectNothing;
using tav::event::DeviceListChanged;

// A device on a pseudo-terminal, answered by the simulator's runner thread.
struct SimOnThread {
    // The pseudo-terminal is opened before it is handed to the runner and the runner is started,
    // so the simulator thread only ever serves an open endpoint. Failures are recorded with EXPECT
    // and carry the error text, so the test goes on and shows the reason.
    explicit SimOnThread(std::unique_ptr<tavsim::SerialDevice> d)
        : device(std::move(d)), pty(*device, &transcript) {
        std::string error;
        EXPECT_TRUE(pty.open({}, error)) << error;
        runner.add(pty);
        EXPECT_TRUE(runner.start(error)) << error;
    }
    // The runner thread is stopped before the pty is closed, so the thread no longer touches the
    // endpoint when it closes.
    ~SimOnThread() {
        runner.stop();
        pty.close();
    }
    // Member order matters: device and transcript are declared before pty, which is built from
    // both, and runner is declared last. Reverse destruction therefore ends the runner before the
    // pty and the device it serves.
    std::unique_ptr<tavsim::SerialDevice> device;
    tavsim::Transcript transcript;
    tavsim::PtyEndpoint pty;
    tavsim::Runner runner;
};

// An empty baud leaves the scenario's own rate. On failure the error is recorded and the returned
// pointer is empty.
std::unique_ptr<tavsim::SerialDevice> scenario(const std::string& name,
                                               std::optional<uint32_t> baud = {}) {
    std::string error;
    tavsim::SimOptions options;
    options.baud = baud;
    auto d = tavsim::createDevice(name, options, error);
    EXPECT_TRUE(d) << error;
    return d;
}

// A line that answers every probe with a burst of noise.
class NoisyLine final : public tavsim::SerialDevice {
public:
    // The received bytes and the rate are ignored. Each call queues 4096 bytes stamped with the
    // current time, so every probe meets a fresh burst.
    void onSerialBytes(std::span<const uint8_t>, uint32_t, uint64_t nowMs,
                       tavsim::OutputQueue& out) override {
        tavsim::Bytes noise(4096);
        // The fill is a fixed arithmetic sequence, so the burst is the same on every call.
        for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 37 + 11);
        out.push(std::move(noise), nowMs);
    }
};

struct ManagerBench {
    // model, events and ui are declared before manager, so they are fully built when the manager
    // receives them.
    ManagerBench() : manager(model, events, &ui) {
        // Every port is enabled in the settings.
        manager.setSettings(tavtest::searchEveryPort());
    }
    tav::DeviceModel model;
    tav::RecordingEventSink events;
    tav::ScriptedUi ui;
    tav::ConnectionManager manager;
};

// scenario and simBaud choose the simulated device, and description is the port description handed
// to addConnection. The remaining fields are what the found device must show.
struct FindCase {
    const char* scenario;
    std::optional<uint32_t> simBaud;
    const char* description;
    uint32_t baud;
    uint32_t protocol;
    uint16_t type;
    size_t controllers;
};

class ManagerFinds : public ::testing::TestWithParam<FindCase> {};

TEST_P(ManagerFinds, DeviceAtItsRate) {
    const auto& c = GetParam();
    SimOnThread sim(scenario(c.scenario, c.simBaud));
    ManagerBench b;
    auto& r = b.manager.addConnection(sim.pty.slavePath(), c.description, 7);
    // The first rate is fixed by the description alone, before any pass. In the cases below, "CGW
    // Wandler" gives 460800 and "Serial" gives 115200.
    EXPECT_EQ(r.m_BaudRates.front(), c.baud);
    ASSERT_TRUE(b.manager.RunPass());
    EXPECT_EQ(r.m_LastResult, kDetectFound);
    EXPECT_EQ(r.m_Found, 1);
    const auto d = b.model.deviceOf(7);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->baud, c.baud);
    EXPECT_EQ(d->protocol, c.protocol);
    EXPECT_EQ(d->type, c.type);
    EXPECT_EQ(d->controllers.size(), c.controllers);
    EXPECT_GE(b.events.count(tav::event::EnumerationFinished), 1u);
    // The probe is the first byte on the line.
    const auto sent = sim.transcript.bytes(tavsim::Direction::HostToDevice);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front(), 'V');
    if (c.protocol == tav::kProtocolSingleByte) {
        // After one pass, the whole host traffic to a single-byte device is exactly the probe 'V'
        // followed by one poll 'v'.
        EXPECT_EQ(sent, (tavsim::Bytes{'V', 'v'}));
        // A poll asks with 'v' and keeps the device.
        ASSERT_TRUE(b.manager.RunPass());
        EXPECT_EQ(r.m_Found, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, ManagerFinds,
    ::testing::Values(FindCase{"lgu", {}, "Serial", 115200, tav::kProtocolFramed, 'C', 5},
                      FindCase{"sgw", {}, "Serial", 115200, tav::kProtocolSingleByte, 0x21, 0},
                      FindCase{"sgw", 460800, "CGW Wandler", 460800, tav::kProtocolSingleByte, 0x21,
                               0},
                      FindCase{"lg7", {}, "Serial", 115200, tav::kProtocolFramed, 'W', 3}),
    [](const ::testing::TestParamInfo<FindCase>& p) {
        // The name is the scenario, with "_cgw" added when the simulator rate is set. This keeps
        // the two "sgw" cases apart as "sgw" and "sgw_cgw".
        return std::string(p.param.scenario) + (p.param.simBaud ? "_cgw" : "");
    });

// The simulator runs at 460800, but "Serial" starts the connection at 115200, and one pass finds
// nothing there.
TEST(ManagerSim, CgwPortIsNotFoundAtTheOrdinaryRate) {
    SimOnThread sim(scenario("sgw", 460800));
    ManagerBench b;
    auto& r = b.manager.addConnection(sim.pty.slavePath(), "Serial", 7);
    ASSERT_TRUE(b.manager.RunPass());
    EXPECT_EQ(r.m_Found, 0);
    EXPECT_EQ(b.model.deviceCount(), 0u);
}

TEST(ManagerSim, NoiseOnTheLineEndsTheDetectionAtOnce) {
    SimOnThread sim(std::make_unique<NoisyLine>());
    ManagerBench b;
    auto& r = b.manager.addConnection(sim.pty.slavePath(), "Serial", 7);
    ASSERT_TRUE(b.manager.RunPass());
    EXPECT_EQ(r.m_LastResult, kDetectNothing);
    EXPECT_EQ(b.model.deviceCount(), 0u);
}

// No simulator runs here. The missing path counts as a busy port, leaves no serial object, and the
// next pass tries it again with the same result.
TEST(ManagerSim, MissingPortIsReportedBusyAndRetried) {
    ManagerBench b;
    auto& r = b.manager.addConnection("/nonexistent/tty-for-test", "Serial", 7);
    ASSERT_TRUE(b.manager.RunPass());
    EXPECT_EQ(r.m_LastResult, tav::kDetectPortBusy);
    EXPECT_FALSE(r.m_Serial);
    ASSERT_TRUE(b.manager.RunPass());
    EXPECT_EQ(r.m_LastResult, tav::kDetectPortBusy);
}

TEST(ManagerSim, VanishedSingleByteDeviceIsRemovedWithListChanged) {
    // The simulator is held by pointer so that its runner can be stopped partway through the test.
    // The pty stays open but no longer answers.
    auto sim = std::make_unique<SimOnThread>(scenario("sgw"));
    ManagerBench b;
    auto& r = b.manager.addConnection(sim->pty.slavePath(), "Serial", 7);
    ASSERT_TRUE(b.manager.RunPass());
    ASSERT_EQ(b.model.deviceCount(), 1u);
    sim->runner.stop();  // the device goes silent
    // For a single-byte device, one silent poll is enough to drop it, and exactly one list change
    // is reported.
    ASSERT_TRUE(b.manager.RunPass());
    EXPECT_EQ(r.m_Found, 0);
    EXPECT_EQ(b.model.deviceCount(), 0u);
    EXPECT_EQ(b.events.count(DeviceListChanged), 1u);
}

TEST(ManagerSim, VanishedFramedDeviceIsRemovedAfterMissedLivenessChecks) {
    auto sim = std::make_unique<SimOnThread>(scenario("lgu"));
    ManagerBench b;
    auto& r = b.manager.addConnection(sim->pty.slavePath(), "Serial", 7);
    ASSERT_TRUE(b.manager.RunPass());
    ASSERT_EQ(b.model.deviceCount(), 1u);
    // While it answers, polls keep it.
    for (int i = 0; i < 25; ++i) ASSERT_TRUE(b.manager.RunPass());
    EXPECT_EQ(b.model.deviceCount(), 1u);
    // Clearing the events here means the single DeviceListChanged counted below can only come from
    // the removal.
    b.events.clear();
    sim->runner.stop();
    // A framed device survives several missed checks, so up to 40 passes are allowed. The loop
    // ends as soon as the device is dropped.
    for (int i = 0; i < 40 && r.m_Found == 1; ++i) ASSERT_TRUE(b.manager.RunPass());
    EXPECT_EQ(r.m_Found, 0);
    EXPECT_EQ(b.model.deviceCount(), 0u);
    EXPECT_EQ(b.events.count(DeviceListChanged), 1u);
}

// After a plain enumeration the liveness Ping must reach a controller of the device: one
// sent to an address the device lacks drops it and enumerates it again every few polls.
TEST(ManagerSim, FramedDeviceFoundByPlainEnumerationStaysOverManyPolls) {
    SimOnThread sim(scenario("lgu"));
    ManagerBench b;
    auto& r = b.manager.addConnection(sim.pty.slavePath(), "Serial", 7);
    ASSERT_TRUE(b.manager.RunPass());
    ASSERT_EQ(r.m_Found, 1);
    EXPECT_EQ(r.defaultDestination(), 5) << "the first controller address";
    // Any new enumeration during the 45 polls would show up as an EnumerationFinished counted
    // after this point.
    b.events.clear();
    for (int i = 0; i < 45; ++i) ASSERT_TRUE(b.manager.RunPass());
    EXPECT_EQ(r.m_Found, 1);
    EXPECT_EQ(b.model.deviceCount(), 1u);
    EXPECT_EQ(b.events.count(tav::event::EnumerationFinished), 0u) << "enumerated again";
    EXPECT_EQ(b.events.count(DeviceListChanged), 0u);
    // The "lgu" scenario device is a LoggerDevice, whose request log lists every frame the host
    // sent.
    const auto* logger = dynamic_cast<const tavsim::LoggerDevice*>(sim.device.get());
    ASSERT_NE(logger, nullptr);
    int pings = 0;
    for (const auto& f : logger->requests()) {
        // Only command 0x66 frames are counted, and those addressed to 0xFF are skipped.
        if (f.cmd != 0x66 || f.dst == 0xFF) continue;
        if (f.dst == 10) continue;  // the enumeration's look past the announced range
        ++pings;
        EXPECT_EQ(f.dst, 5);
    }
    // At least four of these pings must reach controller 5 over the 45 passes.
    EXPECT_GE(pings, 4);
}

TEST(ManagerSim, WorkerRunsTheCommandLineActionFirstAndStops) {
    ManagerBench b;
    b.manager.addConnection("/nonexistent/tty-for-test", "Serial", 7);
    // The counters are atomic because the hooks run on the worker thread while the test reads the
    // counters on its own thread.
    std::atomic<int> actions{0}, waits{0};
    b.manager.commandLineAction = [&](tav::ConnectionManager& m) {
        ++actions;
        m.m_Expert = 1;  // what "Experte" does
        return false;
    };
    b.manager.autostartWait = [&](tav::ConnectionManager&) {
        ++waits;
        return false;
    };
    ASSERT_TRUE(b.manager.StartSearch());
    // A second start while the worker is running is refused.
    EXPECT_FALSE(b.manager.StartSearch());
    b.manager.Stop();
    EXPECT_FALSE(b.manager.running());
    // After Stop, each hook has run exactly once, and the change made by the action remains.
    EXPECT_EQ(actions, 1);
    EXPECT_EQ(waits, 1);
    EXPECT_EQ(b.manager.m_Expert, 1);
}

TEST(ManagerSim, NoConnectionsShowsTheMessageAndStartsNothing) {
    ManagerBench b;
    // With no connection added, nothing starts, and the UI shows exactly one message.
    EXPECT_FALSE(b.manager.StartSearch());
    EXPECT_EQ(b.ui.texts(), (std::vector<std::string>{"No ComPorts..."}));
}

}  // namespace
