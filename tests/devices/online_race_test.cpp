// The window's online reads against the worker closing and reopening the same port: the port
// vanishes and returns, the search is asked for again while the stream is on, the stream is
// switched off and on. A second thread reads the stream all the while, as the window's timer
// does, against the simulated SGW on a pseudo-terminal. Built with ThreadSanitizer this shows
// that no read overlaps a close; in any build, that the stream resumes on every reopened port.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "common/events.h"
#include "common/scripted_ui.h"
#include "devices/connection_manager.h"
#include "protocol/online.h"
#include "support/manager_settings.h"
#include "tavsim/pty_server.h"
#include "tavsim/runner.h"
#include "tavsim/scenario.h"

namespace tav {
namespace {

TEST(OnlineRace, WindowReadsWhileTheWorkerClosesAndReopensThePort) {
    std::string error;
    auto device = tavsim::createDevice("sgw", {}, error);
    ASSERT_TRUE(device) << error;
    tavsim::PtyEndpoint pty(*device, nullptr);
    ASSERT_TRUE(pty.open({}, error)) << error;
    tavsim::Runner runner;
    runner.add(pty);
    ASSERT_TRUE(runner.start(error)) << error;

    DeviceModel model;
    RecordingEventSink events;
    ScriptedUi ui;
    ConnectionManager manager(model, events, &ui);
    manager.setSettings(tavtest::searchEveryPort());
    ConnectionRecord& r = manager.addConnection(pty.slavePath(), "Serial", 5);
    const std::vector<SerialPortEntry> present = {{"Serial", 5, pty.slavePath()}};

    // This thread plays the worker: passes until the condition holds (bounded, the simulator
    // answers in real time).
    auto passUntil = [&](const std::function<bool()>& done) {
        for (int pass = 0; pass < 50 && !done(); ++pass) ASSERT_TRUE(manager.RunPass());
        ASSERT_TRUE(done());
    };
    passUntil([&] { return r.m_Found == 1; });
    ASSERT_EQ(r.m_Protocol, kProtocolSingleByte);
    ASSERT_TRUE(r.m_Serial);

    // The window: reads whenever it likes, not only while the flag says online, so that a
    // read is under way at every close the worker makes.
    std::atomic<bool> stop{false};
    std::atomic<size_t> made{0};
    std::thread window([&] {
        COnlineTraceList list;
        while (!stop) {
            made += ReadOnline(*r.m_Serial, r.online, list, defaultClock());
            std::this_thread::yield();
        }
    });

    auto switchOnAndSeeRecords = [&] {
        r.m_OnlineToggleRequest = 1;
        passUntil([&] { return r.m_OnlineFlag == 1; });
        const size_t before = made;
        for (int i = 0; i < 400 && made < before + 3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GE(made, before + 3);
    };

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The port vanishes while the stream is on, and comes back.
        switchOnAndSeeRecords();
        manager.UpdatePorts({});
        ASSERT_TRUE(manager.RunPass());
        EXPECT_EQ(r.m_OnlineFlag, 0);
        EXPECT_EQ(r.online.m_Online, 0);
        EXPECT_FALSE(r.m_Serial->IsOpen());
        manager.UpdatePorts(present);
        passUntil([&] { return r.m_Found == 1; });

        // The search is asked for again while the stream is on: the port is reopened.
        switchOnAndSeeRecords();
        manager.SetSearchEnabled(r, 1);
        passUntil([&] { return r.m_Found == 1; });
        EXPECT_EQ(r.m_OnlineFlag, 0);

        // Switched on and off by the worker's toggle.
        switchOnAndSeeRecords();
        r.m_OnlineToggleRequest = 1;
        passUntil([&] { return r.m_OnlineFlag == 0; });
        passUntil([&] { return r.m_Found == 1; });
    }

    stop = true;
    window.join();
    runner.stop();
    pty.close();
}

}  // namespace
}  // namespace tav

#endif  // !_WIN32
