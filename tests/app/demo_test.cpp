// The devices of "tavview --demo" as the program connects to them: the logger behind the
// simulator's USB socket, the converter on a pseudo-terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/demo.h"
#include "common/events.h"
#include "common/scripted_ui.h"
#include "devices/connection_manager.h"
#include "link/usb_link.h"
#include "support/manager_settings.h"

namespace {

TEST(Demo, LoggerOnUsbAndConverterOnPtyAreFoundWithTheirControllers) {
    tavview::DemoDevices demo;
    std::string error;
    ASSERT_TRUE(demo.start(error)) << error;
    const auto ports = demo.ports();
    ASSERT_EQ(ports.size(), 1u);  // the logger is not on a serial line
    const std::string socket = demo.usbSocket();
    ASSERT_TRUE(std::filesystem::exists(socket));

    tav::DeviceModel model;
    tav::RecordingEventSink events;
    tav::ScriptedUi ui;
    tav::ConnectionManager manager(model, events, &ui);
    manager.setSettings(tavtest::searchEveryPort());
    manager.addConnection(ports[0].device, ports[0].description, 193);
    manager.addConnection("USB", "USB", tav::kUsbPortNumber);
    manager.setUsbPipesFactory([socket] { return tav::makeSocketPipes(socket); });
    ASSERT_TRUE(manager.StartSearch());

    // The limit only keeps a broken build from hanging.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (model.deviceCount() < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    manager.Stop();

    const auto logger = model.deviceOf(tav::kUsbPortNumber);
    ASSERT_TRUE(logger);
    std::vector<int> addresses;
    for (const auto& c : logger->controllers) addresses.push_back(c.address);
    std::sort(addresses.begin(), addresses.end());
    // Controller 128 too, which a serial search finds only after its long wait.
    EXPECT_EQ(addresses, (std::vector<int>{0x7E, 0x7F, 0x80}));
    EXPECT_EQ(logger->release, 1234);
    const auto converter = model.deviceOf(193);
    ASSERT_TRUE(converter);
    EXPECT_EQ(converter->protocol, tav::kProtocolSingleByte);

    demo.stop();
    EXPECT_FALSE(std::filesystem::exists(socket));
}

}  // namespace
