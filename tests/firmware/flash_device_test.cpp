// The simulated page-flash bootloader, driven with wire frames from the host side.
#include <gtest/gtest.h>

#include "common/crc.h"
#include "sim/device_test_util.h"
#include "tavsim/logger.h"

namespace {

using simtest::Line;
using tavsim::Bytes;
using tavsim::SimFrame;

// An awake controller 0x30 with processor id 01 in its application, 256-byte pages.
const char* kScenario = R"json({
  "name": "flashdev", "kind": "logger", "probe": "W", "usb": false, "firstAddress": "0x30",
  "restartMs": 500,
  "controllers": [{"address": "0x30", "ident": "20 01 30 01 01 00",
                   "processorId": "01 01 00 00 00 00", "pageSize": 256, "appPages": 480,
                   "flash": {"pageProgramUs": 4500, "chipEraseMs": 800, "pageEraseMs": 20,
                             "powerUpMs": 500}}]
})json";

struct Dev {
    Dev() {
        std::string error;
        tavsim::SimOptions o;
        o.awake = true;
        dev = tavsim::createDeviceFromJson(kScenario, "test", o, error);
        EXPECT_TRUE(dev) << error;
        line = std::make_unique<Line>(*dev);
    }
    tavsim::LoggerDevice& logger() { return dynamic_cast<tavsim::LoggerDevice&>(*dev); }
    // Sends one request and returns the answer's data bytes (empty: no answer) after
    // waiting `ms` of device time.
    Bytes ask(uint8_t cmd, Bytes data, uint64_t ms = 0) {
        SimFrame f{0x80, 0x30, 0x03, cmd, std::move(data)};
        line->dev.onSerialBytes(tavsim::encodeFrame(f), 115200, line->now, line->q);
        line->now += ms;
        Bytes out;
        line->q.takeDue(line->now, out);
        const auto frames = simtest::frames(tavsim::toHex(out));
        if (frames.empty()) return {};
        const Bytes& a = frames.front();
        return Bytes(a.begin() + 5, a.end() - 1);
    }
    std::unique_ptr<tavsim::SimDevice> dev;
    std::unique_ptr<Line> line;
};

TEST(FlashDevice, BootloaderNeedsItsKeyAndReportsRunningMode) {
    Dev d;
    EXPECT_EQ(d.ask(0x19, {0}), (Bytes{0x19, 1, 0x01, 0x01, 0, 0, 0, 0}));
    // Erasing from the application is refused.
    EXPECT_EQ(d.ask(0x24, {0xFF}, 1000), (Bytes{0x24, 0}));
    EXPECT_EQ(d.ask(0x1E, {0x55, 0xAA, 0xCC, 0x34}), (Bytes{0x1E, 0}));
    EXPECT_EQ(d.logger().runningMode(0x30), 1);
    EXPECT_EQ(d.ask(0x1E, {0x55, 0xAA, 0xCC, 0x33}), (Bytes{0x1E, 1}));
    EXPECT_EQ(d.ask(0x19, {0}), (Bytes{0x19, 1, 0x01, 0x02, 0, 0, 0, 0}));
    EXPECT_EQ(d.ask(0x22, {0}), (Bytes{0x22, 1, 0x01, 0x00, 0x01, 0xE0}));
}

TEST(FlashDevice, ProgramsPagesAnswersTheirCrcAndTakesItsTime) {
    Dev d;
    d.ask(0x1E, {0x55, 0xAA, 0xCC, 0x33});
    EXPECT_TRUE(d.ask(0x24, {0xFF}, 799).empty());  // still erasing
    Bytes late;
    d.line->now += 1;
    d.line->q.takeDue(d.line->now, late);
    EXPECT_FALSE(late.empty());

    Bytes page(256);
    for (size_t i = 0; i < page.size(); ++i) page[i] = uint8_t(i * 7 + 3);
    EXPECT_EQ(d.ask(0x1F, {0x00, 0x01, 0x00, 0xFF}), (Bytes{0x1F, 1}));
    EXPECT_EQ(d.ask(0x20, page), (Bytes{0x20, 1}));
    const uint16_t crc = tav::crc16Xmodem(page);
    // 4.5 ms a page (whole milliseconds on the line, the rest carried to the next page).
    EXPECT_TRUE(d.ask(0x25, {0}, 3).empty());
    d.line->now += 2;
    Bytes out;
    d.line->q.takeDue(d.line->now, out);
    const auto frames = simtest::frames(tavsim::toHex(out));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(Bytes(frames[0].begin() + 5, frames[0].end() - 1),
              (Bytes{0x25, 1, uint8_t(crc >> 8), uint8_t(crc)}));
    EXPECT_EQ(d.logger().flashBytes(0x30, 0x100, 256), page);

    // A data frame of another length than announced is refused, and programming without data.
    EXPECT_EQ(d.ask(0x1F, {0x00, 0x02, 0x00, 0x0F}), (Bytes{0x1F, 1}));
    EXPECT_EQ(d.ask(0x20, Bytes(15, 0)), (Bytes{0x20, 0}));
    EXPECT_EQ(d.ask(0x25, {0}, 10), (Bytes{0x25, 0}));

    // Programming over programmed cells only clears bits: the CRC tells the truth.
    d.ask(0x1F, {0x00, 0x01, 0x00, 0x00});
    d.ask(0x20, {0x00});
    const Bytes a = d.ask(0x25, {0}, 10);
    ASSERT_EQ(a.size(), 4u);
    page[0] = 0;
    EXPECT_EQ(a[2] << 8 | a[3], tav::crc16Xmodem(Bytes(page.begin(), page.begin() + 1)));
    EXPECT_EQ(d.logger().flashBytes(0x30, 0x100, 1), Bytes{0});
}

TEST(FlashDevice, ResetStartsTheApplicationWithTheVersionBehindItsMarker) {
    Dev d;
    d.ask(0x1E, {0x55, 0xAA, 0xCC, 0x33});
    d.ask(0x24, {0xFF}, 800);
    Bytes page(256, 0xFF);
    const Bytes marker{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x11, 0x22, 0x33, 0x44, 0x55, 4, 7};
    std::copy(marker.begin(), marker.end(), page.begin());
    d.ask(0x1F, {0x01, 0xBD, 0x00, 0xFF});
    d.ask(0x20, page);
    d.ask(0x25, {0}, 5);
    EXPECT_TRUE(d.ask(0x18, {0xFF, 2, 0}).empty());
    EXPECT_EQ(d.logger().runningMode(0x30), 1);
    d.line->now += 500;
    EXPECT_EQ(d.ask(0x1B, {0}), (Bytes{0x1B, 1, 0x20, 0x01, 0x30, 0x01, 4, 7}));
}

TEST(FlashDevice, PowerCutBringsTheControllerBackInItsBootloaderWithItsFlash) {
    Dev d;
    d.logger().setFlashFault(0x30, tavsim::FlashFault{{}, 0, {}, 7});
    d.ask(0x1E, {0x55, 0xAA, 0xCC, 0x33});           // 1
    d.ask(0x24, {0xFF}, 800);                        // 2
    d.ask(0x1F, {0x00, 0x00, 0x00, 0x01});           // 3
    d.ask(0x20, {0x12, 0x34});                       // 4
    d.ask(0x25, {0}, 5);                             // 5
    d.ask(0x1F, {0x00, 0x01, 0x00, 0x01});           // 6
    EXPECT_TRUE(d.ask(0x20, {0x56, 0x78}).empty());  // 7: power gone
    EXPECT_TRUE(d.ask(0x19, {0}, 100).empty());      // restarting
    d.line->now += 500;
    EXPECT_EQ(d.ask(0x19, {0}), (Bytes{0x19, 1, 0x01, 0x02, 0, 0, 0, 0}));
    EXPECT_EQ(d.logger().flashBytes(0x30, 0, 2), (Bytes{0x12, 0x34}));
    EXPECT_EQ(d.logger().flashBytes(0x30, 0x100, 2), (Bytes{0xFF, 0xFF}));
    // The armed write was lost with the power: data alone is refused.
    EXPECT_EQ(d.ask(0x20, {0x56, 0x78}), (Bytes{0x20, 0}));
}

TEST(FlashDevice, WrongCrcForOnePageAndSilenceFromARequestOn) {
    Dev d;
    d.logger().setFlashFault(0x30, tavsim::FlashFault{2, 1, 6, {}});
    d.ask(0x1E, {0x55, 0xAA, 0xCC, 0x33});
    d.ask(0x24, {0xFF}, 800);
    d.ask(0x1F, {0x00, 0x02, 0x00, 0x00});
    d.ask(0x20, {0x42});
    const Bytes a = d.ask(0x25, {0}, 5);
    ASSERT_EQ(a.size(), 4u);
    EXPECT_NE(a[2] << 8 | a[3], tav::crc16Xmodem(Bytes{0x42}));
    EXPECT_TRUE(d.ask(0x19, {0}).empty());  // request 6 and all after it
    EXPECT_TRUE(d.ask(0x19, {0}).empty());
    d.logger().setFlashFault(0x30, {});  // the line is mended
    EXPECT_EQ(d.ask(0x19, {0}).size(), 8u);
}

}  // namespace
