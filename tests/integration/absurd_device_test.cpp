// A device that reports absurd counts: 255 controllers from a first address that wraps past
// 255, and a configuration length of 65535. The enumeration must end with a clear list.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/events.h"
#include "common/scripted_ui.h"
#include "link/serial.h"
#include "protocol/cmd_config.h"
#include "protocol/enumeration.h"
#include "protocol/link.h"
#include "tavsim/pty_server.h"
#include "tavsim/scenario.h"
#include "tavsim/sim_frame.h"

namespace {

using tavsim::Bytes;

// Device side: passes everything to the scenario device but reports 65535 as every
// controller's configuration length.
class HugeConfigLength final : public tavsim::SerialDevice {
public:
    // Takes ownership of the scenario device.
    explicit HugeConfigLength(std::unique_ptr<tavsim::SimDevice> inner)
        : m_inner(std::move(inner)) {}
    void onSerialBytes(std::span<const uint8_t> in, uint32_t baud, uint64_t nowMs,
                       tavsim::OutputQueue& out) override {
        // Collects the inner device's answer in a queue of its own so it can be rewritten before
        // release.
        tavsim::OutputQueue mine;
        m_inner->onSerialBytes(in, baud, nowMs, mine);
        Bytes bytes;
        // UINT64_MAX takes every queued byte, whatever time it is due.
        mine.takeDue(UINT64_MAX, bytes);
        for (size_t i = 0; i < bytes.size();) {
            // A frame begins at a byte with its top bit set and has at least seven bytes; any
            // other byte is passed over.
            if (!(bytes[i] & 0x80) || bytes.size() - i < 7) {
                ++i;
                continue;
            }
            // The length byte at offset 4 counts the data bytes, so a length of 4 gives an
            // eleven-byte frame.
            const size_t n = size_t(bytes[i + 4]) + 7;
            // A frame cut short stops the scan; its bytes pass unchanged.
            if (bytes.size() - i < n) break;
            // Frames with 0x54 at offset 3 get data bytes 7 and 8 set to 0xFF, read below as
            // 65535, and their final checksum is rebuilt over the bytes before it.
            if (bytes[i + 3] == 0x54 && n >= 11) {
                bytes[i + 7] = 0xFF;
                bytes[i + 8] = 0xFF;
                bytes[i + n - 1] = tavsim::frameChecksum({bytes.data() + i, n - 1});
            }
            i += n;
        }
        // Everything, rewritten or not, is released at once at the current time.
        out.push(std::move(bytes), nowMs);
    }

private:
    std::unique_ptr<tavsim::SimDevice> m_inner;
};

std::string scenario() {
    // The count of 255 starts at address 240, so it wraps past 255.
    nlohmann::json s{{"name", "absurd"},  {"kind", "logger"},    {"probe", "C"}, {"usb", false},
                     {"rs232Address", 3}, {"firstAddress", 240}, {"count", 255}};
    s["controllers"] = nlohmann::json::array();
    // Each address from 1 to 254 gets an ident whose third byte is its own address, which is
    // checked below; addresses 0 and 255 get none.
    for (int a = 1; a <= 254; ++a) {
        char ident[32];
        std::snprintf(ident, sizeof ident, "10 01 %02X 01 01 00", a);
        s["controllers"].push_back({{"address", a}, {"ident", ident}});
    }
    return s.dump();
}

TEST(AbsurdDevice, TwoHundredFiftyFiveControllersWrappingPast255AndHugeConfigLengths) {
    std::string error;
    auto inner = tavsim::createDeviceFromJson(scenario(), "absurd", {}, error);
    ASSERT_TRUE(inner) << error;
    tav::VirtualClock clock;
    tavsim::InProcessSerial sim(std::make_unique<HugeConfigLength>(std::move(inner)));
    sim.attach(clock);
    tav::CSerial port(sim.slavePath(), 1, 115200);
    ASSERT_EQ(port.Open(50), 1);
    tav::Link link;
    link.m_pSerial = &port;
    link.m_pClock = &clock;
    tav::ScriptedUi ui;
    link.m_pUi = &ui;
    tav::DeviceModel model;
    tav::RecordingEventSink events;
    tav::EnumerationContext ctx;
    ctx.model = &model;
    ctx.events = &events;
    ctx.ui = &ui;
    ctx.clock = &clock;
    ctx.port = 1;
    ctx.baud = 115200;

    // The enumeration returns 1 and ends with a list instead of looping on the wrap.
    ASSERT_EQ(tav::EnumerateControllers(link, 'C', ctx), 1);
    const auto d = model.deviceOf(1);
    ASSERT_TRUE(d);
    // 240 … 255, 0 … 238 counted, 239 joins by its Ping: every address once, reversed.
    ASSERT_EQ(d->controllers.size(), 256u);
    EXPECT_EQ(d->controllers.front().address, 239);
    EXPECT_EQ(d->controllers.back().address, 240);
    // Address 3 is the RS232 address from the scenario, and 7 is that address plus 4.
    for (const auto& c : d->controllers) {
        SCOPED_TRACE(int(c.address));
        if (c.address == 3) {
            EXPECT_EQ(c.role, tav::kRoleInterface);
        } else if (c.address == 7) {
            EXPECT_EQ(c.role, tav::kRoleOwnPlus4);
        } else if (c.address == 0 || c.address == 255) {
            // Nobody lives there: the identity read fails and the row says so.
            EXPECT_EQ(c.identStatus, tav::kIdentReadFailed);
            EXPECT_FALSE(c.configLength);
        } else {
            EXPECT_EQ(c.ident.controllerId, c.address);
            ASSERT_TRUE(c.configLength);
            EXPECT_EQ(*c.configLength, 65535u);
        }
    }
    EXPECT_EQ(events.count(tav::event::EnumerationFinished), 1u);

    // Reading what the device claims stops at the reader's buffer.
    tav::CLG7_API_GetKonfigLen len(0x10);
    ASSERT_EQ(len.Execute(link), 1);
    // 1024 bytes go to the reader and 16 guard bytes follow; the guard must stay 0xEE, so the read
    // never goes past the span it was given.
    std::vector<uint8_t> buffer(1024 + 16, 0xEE);
    tav::CLG7_API_ReadKonfigDatas read(0x10, std::span(buffer).first(1024), len.m_nConfigLen);
    EXPECT_EQ(read.Execute(link), 1);
    EXPECT_EQ(std::vector<uint8_t>(buffer.end() - 16, buffer.end()),
              std::vector<uint8_t>(16, 0xEE));
    sim.detach();
}

}  // namespace
