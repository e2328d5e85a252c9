// The connection manager's poll serves the clock and battery requests of the device dialog.
#include <gtest/gtest.h>

#include "common/events.h"
#include "devices/connection_manager.h"
#include "display_sim.h"
#include "displays/power.h"
#include "support/manager_settings.h"

namespace {

TEST(PollRequests, TheNextPollOfTheUsbLoggerServesClockAndBattery) {
    // The test drops its own USB link to the socket, so only the manager's link talks to the
    // simulated logger.
    tavtest::DisplaySim s;  // the socket; the manager opens its own link to it
    s.usb.reset();
    tav::DeviceModel model;
    tav::RecordingEventSink events;
    tav::ConnectionManager manager(model, events, &s.ui, &s.clock);
    manager.setSettings(tavtest::searchEveryPort());
    const std::string socket = s.sim->socketPath();
    // The factory captures the socket path by value, so the manager can open new pipes whenever it
    // needs them.
    manager.setUsbPipesFactory([socket] { return tav::makeSocketPipes(socket, 2000); });
    auto& record = manager.addConnection("USB", "USB", 256);
    // Up to ten passes are allowed for the manager to find the device at 256 before the test gives
    // up.
    for (int pass = 0; pass < 10 && !model.deviceOf(256); ++pass) manager.RunPass();
    ASSERT_TRUE(model.deviceOf(256));

    tav::ClockPage clock(record.display);
    clock.Show();
    int batteryPage = 0;
    tav::BatteryTick(record.display, &batteryPage);
    // One pass of the manager serves both the posted clock read and the battery request.
    manager.RunPass();
    EXPECT_EQ(record.display.m_ClockReadRequest.load(), 0u);
    EXPECT_EQ(record.display.m_BatteryRequest.load(), nullptr);
    clock.Tick();
    EXPECT_EQ(clock.controls().year, 2026);
    EXPECT_EQ(clock.readStatus(), "");
    const auto measured = tav::BatteryTick(record.display, &batteryPage);
    ASSERT_EQ(measured.size(), 1u);
    EXPECT_EQ(measured[0].usbMv, 5010);

    // A clock write posted between passes reaches the logger on the next pass.
    ASSERT_TRUE(clock.Write({2030, 1, 3, 2, 3, 4, 5, 0}));
    manager.RunPass();
    ASSERT_EQ(s.logger->clockSets().size(), 1u);
    EXPECT_EQ(s.logger->clockSets()[0].year, 2030);
    manager.Stop();
}

}  // namespace
