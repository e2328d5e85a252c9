// The USB connection end to end against the simulated LG7 behind its socket: the search
// finds and enumerates the logger whether it speaks in command blocks (the ids of the
// settings) or in the plain packets of the 0x1DBB/0x0101 family.
#include <gtest/gtest.h>

#include <string>

#include "common/events.h"
#include "common/scripted_ui.h"
#include "devices/connection_manager.h"
#include "support/manager_settings.h"
#include "support/usb_sim.h"
#include "tavsim/scenario.h"

namespace {

constexpr uint32_t kUsbPort = 256;

// The built-in LG7 with other USB ids.
std::string lg7WithIds(const char* vendor, const char* product) {
    std::string json = tavsim::builtinScenario("lg7");
    const std::string from = R"("usb": {"vendor": "0x0547", "product": "0x1002"})";
    const size_t at = json.find(from);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos)
        json.replace(at, from.size(),
                     std::string(R"("usb": {"vendor": ")") + vendor + R"(", "product": ")" +
                         product + R"("})");
    return json;
}

TEST(UsbSearch, LoggerIsFoundAndEnumeratedInEitherUsbForm) {
    struct Case {
        const char* vendor;
        const char* product;
        bool packets;
    };
    const Case cases[] = {{"0x0547", "0x1002", false}, {"0x1DBB", "0x0101", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.vendor) + ":" + c.product);
        tavtest::UsbSim sim(lg7WithIds(c.vendor, c.product));
        ASSERT_TRUE(sim.ready());
        tav::DeviceModel model;
        tav::RecordingEventSink events;
        tav::ScriptedUi ui;
        tav::ConnectionManager manager(model, events, &ui, &sim.clock);
        manager.setSettings(tavtest::searchEveryPort());
        const std::string socket = sim.socketPath();
        manager.setUsbPipesFactory([socket] { return tav::makeSocketPipes(socket); });
        auto& r = manager.addConnection("USB", "USB", kUsbPort);

        ASSERT_TRUE(manager.RunPass());
        ASSERT_EQ(r.m_Found, 1) << "not found";
        ASSERT_TRUE(r.m_UsbLink);
        EXPECT_EQ(r.m_UsbLink->isPacketFamily(), c.packets);
        const auto d = model.deviceOf(kUsbPort);
        ASSERT_TRUE(d);
        ASSERT_EQ(d->controllers.size(), 3u);
        for (const auto& controller : d->controllers) {
            if (controller.role != tav::kRoleController) continue;
            EXPECT_TRUE(controller.identRead) << int(controller.address);
            EXPECT_EQ(controller.ident.controllerId, controller.address);
        }
        EXPECT_EQ(r.defaultDestination(), 0x7E);
        EXPECT_TRUE(ui.texts().empty());

        // Polls keep it, the liveness Ping included.
        for (int i = 0; i < 25; ++i) ASSERT_TRUE(manager.RunPass());
        EXPECT_EQ(r.m_Found, 1);
        EXPECT_EQ(model.deviceCount(), 1u);
    }
}

}  // namespace
