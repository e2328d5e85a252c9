// The online stream switched by the connection manager's worker pass on request, against the
// simulated SGW served by the simulator's own thread (real time).
#ifndef _WIN32

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/events.h"
#include "common/scripted_ui.h"
#include "devices/connection_manager.h"
#include "protocol/online.h"
#include "support/manager_settings.h"
#include "tavsim/converter.h"
#include "tavsim/pty_server.h"
#include "tavsim/runner.h"
#include "tavsim/scenario.h"

namespace tav {
namespace {

TEST(OnlineManager, ToggleRequestSwitchesTheStreamAndPausesThePoll) {
    std::string error;
    auto device = tavsim::createDevice("sgw", {}, error);
    ASSERT_TRUE(device) << error;
    auto* converter = dynamic_cast<tavsim::ConverterDevice*>(device.get());
    ASSERT_TRUE(converter);
    tavsim::Transcript transcript;
    tavsim::PtyEndpoint pty(*device, &transcript);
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
    ASSERT_TRUE(manager.RunPass());
    ASSERT_EQ(r.m_Found, 1);
    ASSERT_EQ(r.m_Protocol, kProtocolSingleByte);

    // A dialog asks for the stream; the next pass switches it on instead of polling.
    r.m_OnlineToggleRequest = 1;
    ASSERT_TRUE(manager.RunPass());
    EXPECT_EQ(r.m_OnlineFlag, 1);
    EXPECT_EQ(r.online.m_Online, 1);
    ASSERT_TRUE(manager.RunPass());  // no poll byte while the stream is on

    // The window's timer reads the stream.
    COnlineTraceList list;
    for (int tick = 0; tick < 100 && list.RowCount() < 3; ++tick) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ReadOnline(*r.m_Serial, r.online, list, defaultClock());
    }
    ASSERT_GE(list.RowCount(), 3u);
    EXPECT_EQ(list.Records()[0].ChannelText(), "CAN");

    r.m_OnlineToggleRequest = 1;
    ASSERT_TRUE(manager.RunPass());
    EXPECT_EQ(r.m_OnlineFlag, 0);
    for (int i = 0; i < 100 && converter->streaming(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(converter->streaming());

    // Probe 'V', type query 'v', on, keep-alives, off; polling goes on with 'v' afterwards.
    ASSERT_TRUE(manager.RunPass());
    EXPECT_EQ(r.m_Found, 1);
    const auto sent = transcript.bytes(tavsim::Direction::HostToDevice);
    std::string text(sent.begin(), sent.end());
    ASSERT_GE(text.size(), 5u);
    EXPECT_EQ(text.substr(0, 3), "Vvo");
    const size_t off = text.find('i');
    ASSERT_NE(off, std::string::npos);
    EXPECT_EQ(text.substr(3, off - 3).find_first_not_of('k'), std::string::npos) << text;

    runner.stop();
    pty.close();
}

}  // namespace
}  // namespace tav

#endif  // !_WIN32
