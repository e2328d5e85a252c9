// The acknowledged pause of the connection worker, against a single-byte-protocol converter
// on a pseudo-terminal: every poll of it is a 'v' on the line, so the device's side shows
// whether the worker stands still.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "common/events.h"
#include "common/scripted_ui.h"
#include "devices/connection_manager.h"
#include "support/manager_settings.h"
#include "tavsim/pty_server.h"
#include "tavsim/runner.h"
#include "tavsim/scenario.h"

namespace {

using namespace std::chrono_literals;

struct Converter {
    Converter() {
        std::string error;
        device = tavsim::createDevice("sgw", {}, error);
        EXPECT_TRUE(device) << error;
        pty = std::make_unique<tavsim::PtyEndpoint>(*device, &transcript);
        EXPECT_TRUE(pty->open({}, error)) << error;
        runner.add(*pty);
        EXPECT_TRUE(runner.start(error)) << error;
    }
    ~Converter() {
        runner.stop();
        pty->close();
    }
    size_t polls() const {
        const auto sent = transcript.bytes(tavsim::Direction::HostToDevice);
        return static_cast<size_t>(std::count(sent.begin(), sent.end(), uint8_t{'v'}));
    }
    std::unique_ptr<tavsim::SerialDevice> device;
    tavsim::Transcript transcript;
    std::unique_ptr<tavsim::PtyEndpoint> pty;
    tavsim::Runner runner;
};

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

struct Bench {
    Bench() : manager(model, events, &ui) { manager.setSettings(tavtest::searchEveryPort()); }
    tav::DeviceModel model;
    tav::RecordingEventSink events;
    tav::ScriptedUi ui;
    tav::ConnectionManager manager;
};

TEST(WorkerPause, PausedWorkerSendsNothingPausesNestAndResumeRestartsPolling) {
    Converter sim;
    Bench b;
    auto& r = b.manager.addConnection(sim.pty->slavePath(), "Serial", 7);
    ASSERT_TRUE(b.manager.StartSearch());
    ASSERT_TRUE(waitFor([&] { return r.m_Found == 1 && sim.polls() >= 3; })) << "never polled";

    const auto quiet = [&] {
        return sim.transcript.bytes(tavsim::Direction::HostToDevice).empty();
    };
    std::optional<tav::PauseWorker> first, second;
    first.emplace(b.manager);
    ASSERT_TRUE(first->acknowledged());
    EXPECT_EQ(b.manager.m_Paused.load(), 1);
    sim.transcript.clear();
    std::this_thread::sleep_for(600ms);  // six passes' worth
    EXPECT_TRUE(quiet()) << "polled while paused";

    // A second user is acknowledged at once; when the first ends, the second still holds.
    second.emplace(b.manager, 0ms);
    EXPECT_TRUE(second->acknowledged());
    EXPECT_EQ(b.manager.m_Pause.load(), 2);
    first.reset();
    EXPECT_EQ(b.manager.m_Pause.load(), 1);
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(quiet()) << "the worker ran while the second pause held";
    EXPECT_EQ(b.manager.m_Paused.load(), 1);

    second.reset();
    EXPECT_EQ(b.manager.m_Pause.load(), 0);
    EXPECT_TRUE(waitFor([&] { return sim.polls() >= 2; })) << "polling did not restart";
    EXPECT_EQ(r.m_Found, 1);
    EXPECT_EQ(b.model.deviceCount(), 1u);
    b.manager.Stop();
}

// A worker busy elsewhere (here still in its start-up action) is not acknowledged within
// the bound; the pause holds all the same, and the worker stands still at its first pass.
TEST(WorkerPause, BusyWorkerTimesOutButStillStopsAtItsNextPass) {
    Converter sim;
    Bench b;
    b.manager.addConnection(sim.pty->slavePath(), "Serial", 7);
    std::atomic<bool> release{false};
    b.manager.commandLineAction = [&](tav::ConnectionManager&) {
        while (!release) std::this_thread::sleep_for(5ms);
        return false;
    };
    ASSERT_TRUE(b.manager.StartSearch());
    tav::PauseWorker pause(b.manager, 200ms);
    EXPECT_FALSE(pause.acknowledged());
    release = true;
    EXPECT_TRUE(waitFor([&] { return b.manager.m_Paused.load() == 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sim.transcript.bytes(tavsim::Direction::HostToDevice).size(), 0u)
        << "searched while paused";
    b.manager.Stop();
}

TEST(WorkerPause, WithoutWorkerOrAfterStopThePauseIsAcknowledgedAtOnce) {
    Bench b;
    b.manager.addConnection("/nonexistent/tty-for-test", "Serial", 7);
    {
        tav::PauseWorker idle(b.manager, 0ms);
        EXPECT_TRUE(idle.acknowledged());
    }
    ASSERT_TRUE(b.manager.StartSearch());
    b.manager.Stop();
    tav::PauseWorker after(b.manager, 0ms);
    EXPECT_TRUE(after.acknowledged());
    // A stop while paused ends the worker without waiting for a resume.
}

TEST(WorkerPause, StopEndsAPausedWorker) {
    Bench b;
    b.manager.addConnection("/nonexistent/tty-for-test", "Serial", 7);
    ASSERT_TRUE(b.manager.StartSearch());
    tav::PauseWorker pause(b.manager);
    ASSERT_TRUE(pause.acknowledged());
    b.manager.Stop();
    EXPECT_EQ(b.manager.m_Paused.load(), 0);
}

}  // namespace
