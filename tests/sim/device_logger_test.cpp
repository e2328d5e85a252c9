// The framed logger over RS-232, byte for byte.
#include <gtest/gtest.h>

#include "sim/device_test_util.h"

using namespace simtest;
using tavsim::LoggerDevice;

namespace {

// lg7 woken by the power-mode broadcast and given its wake-up time.
struct AwakeLg7 : ::testing::Test {
    // Declared before lg and line, which both bind to *dev while the members are initialised, so
    // this order has to stay.
    std::unique_ptr<tavsim::SimDevice> dev = make("lg7");
    // A reference dynamic_cast throws std::bad_cast if the "lg7" scenario does not yield a
    // LoggerDevice, so the fixture fails at once instead of holding a bad reference.
    LoggerDevice& lg = dynamic_cast<LoggerDevice&>(*dev);
    Line line{*dev};
    void SetUp() override {
        // The power-mode broadcast that every AwakeLg7 test relies on; as the sleeping-device test
        // traces, it takes effect only after 1000 ms of line time.
        line.send("80 FF 03 A6 02 01 00 00 2A");
        line.now += 1000;
    }
};

}  // namespace

// The one-byte probe 'V' or 'v' gets a single letter back, but only on a line at the device's
// rate; on the 57600 line neither the probe nor a full frame gets any answer.
TEST(DeviceLoggerProbe, AnswersProbeWithItsLetterOnlyAtItsRate) {
    auto lg7 = make("lg7");
    auto lgu = make("lgu");
    Line a{*lg7}, b{*lgu}, slow{*lg7, 57600};
    EXPECT_EQ(a.send("56"), "57");  // 'V' → 'W'
    EXPECT_EQ(a.send("76"), "57");  // 'v' → 'W'
    EXPECT_EQ(b.send("56"), "43");  // 'C'
    EXPECT_EQ(slow.send("56"), "");
    EXPECT_EQ(slow.send("80 FF FF AA 00 00 27"), "");
}

// Before the wake broadcast the device still answers the address and power-mode queries but not
// identification, and power mode 1 starts exactly 1000 ms after the broadcast.
TEST(DeviceLoggerProbe, SleepingDeviceAnswersTheQueriesAndWakesAfterThePowerModeBroadcast) {
    auto dev = make("lg7");
    auto& lg = dynamic_cast<LoggerDevice&>(*dev);
    Line l{*dev};
    EXPECT_EQ(l.send("80 FF FF A9 00 00 26"), "80 FF 7E A9 02 A9 01 26 77");  // USB address 0x26
    EXPECT_EQ(l.send("80 FF FF AA 00 00 27"), "80 FF 7E AA 02 AA 01 03 56");  // RS-232 address 3
    // Count 2, A3 0, first address 0x7E.
    EXPECT_EQ(l.send("80 FF FF C2 00 00 3F"), "80 FF 7E C2 04 C2 01 02 00 7E 05");
    EXPECT_EQ(l.send("80 7E 03 63 00 00 63"), "80 03 7E 63 02 63 01 02 CB");  // power mode 2
    EXPECT_EQ(l.send("80 7E 03 1B 00 00 1B"), "") << "a sleeping controller does not identify";

    EXPECT_EQ(l.send("80 FF 03 A6 02 01 00 00 2A"), "") << "the broadcast has no answer";
    // 999 ms is one short of the wake delay, so the answer still reports power mode 2.
    l.now += 999;
    EXPECT_EQ(l.send("80 7E 03 63 00 00 63"), "80 03 7E 63 02 63 01 02 CB");
    l.now += 1;
    // The data byte drops from 02 to 01, so the checksum (sum of the bytes minus one) drops by one
    // as well, from CB to CA.
    EXPECT_EQ(l.send("80 7E 03 63 00 00 63"), "80 03 7E 63 02 63 01 01 CA");
    // 0x80 is the extra controller that the address-list test finds answering the Ping.
    EXPECT_EQ(lg.powerMode(0x80), 1);
    EXPECT_EQ(l.send("80 7E 03 1B 00 00 1B"), "80 03 7E 1B 07 1B 01 10 01 7E 01 02 03 D3");
}

// Each case starts from a fresh device and wakes it, so no case depends on pings sent by another.
TEST(DeviceLoggerProbe, AddressListWithAndWithoutTheExtraController) {
    // lg7: count 2 from 0x7E, and 128 (= count + first) answers the Ping; lgu: count 5 from 5,
    // nobody at 10. Nobody at 0 in either.
    struct Case {
        const char* scenario;
        const char* ping;
        const char* answer;
    } cases[] = {
        {"lg7", "80 80 03 66 00 00 68", "80 03 80 66 01 66 01 D0"},
        {"lg7", "80 81 03 66 00 00 69", ""},
        {"lg7", "80 00 03 66 00 00 E8", ""},
        {"lgu", "80 0A 03 66 00 00 F2", ""},
        {"lgu", "80 00 03 66 00 00 E8", ""},
    };
    for (const auto& c : cases) {
        auto dev = make(c.scenario);
        Line l{*dev};
        l.send("80 FF 03 A6 02 01 00 00 2A");
        // Same 1000 ms wake delay as in the sleeping-device test; without it the Ping would reach
        // a sleeping device.
        l.now += 1000;
        EXPECT_EQ(l.send(c.ping), c.answer) << c.scenario << " " << c.ping;
    }
}

// All requests go over one line in table order, so state set by earlier cases stays in force for
// later ones. The release-number request goes to Dst 0 yet is answered from 0x7E. A checksum one
// too high (1C instead of 1B) gets no answer at all.
TEST_F(AwakeLg7, CommandAnswersByteForByte) {
    struct Case {
        const char* what;
        const char* request;
        const char* answer;
    } cases[] = {
        {"identification", "80 7E 03 1B 00 00 1B", "80 03 7E 1B 07 1B 01 10 01 7E 01 02 03 D3"},
        {"processor id", "80 7E 03 19 00 00 19", "80 03 7E 19 07 19 01 51 01 00 00 12 34 D2"},
        {"page size 256, 480 pages", "80 7E 03 22 00 00 22", "80 03 7E 22 05 22 01 01 00 01 E0 2C"},
        {"configuration length 123, version 0x0102", "80 7E 03 54 00 00 54",
         "80 03 7E 54 05 54 01 00 7B 01 02 2C"},
        {"voltages 12345 11800 5020", "80 7E 03 64 00 00 64",
         "80 03 7E 64 07 64 01 30 39 2E 18 13 9C 2E"},
        {"currents -200 350 90", "80 7E 03 65 00 00 65",
         "80 03 7E 65 07 65 01 FF 38 01 5E 00 5A C2"},
        {"error count", "80 7E 03 43 00 00 43", "80 03 7E 43 02 43 01 02 8B"},
        {"error 0: code 0x0103, count 3, id 1", "80 7E 03 44 00 00 44",
         "80 03 7E 44 05 44 01 01 03 03 01 96"},
        {"error 1 first call", "80 7E 03 45 00 01 46", "80 03 7E 45 06 45 01 12 00 01 01 0A AF"},
        {"error 0 last call", "80 7E 03 46 00 00 46", "80 03 7E 46 06 46 01 08 10 04 0B 09 C3"},
        {"error index beyond the table", "80 7E 03 44 00 05 49", "80 03 7E 44 01 44 00 89"},
        {"release number 1234 (Dst 0)", "80 00 03 7C 00 02 00", "80 03 7E 7C 03 7C 01 04 D2 D2"},
        {"record status", "80 7E 03 B7 00 00 B7", "80 03 7E B7 07 B7 01 00 00 00 07 00 00 7D"},
        {"unknown command", "80 7E 03 30 00 00 30", "80 03 7E 30 01 30 FF 60"},
        {"configuration read beyond 4096: refused", "80 7E 03 55 02 10 00 00 67",
         "80 03 7E 81 01 55 04 DB"},
        {"broadcast block from Src 0x22", "80 7E 22 49 00 01 69", "80 22 7E 49 01 49 01 B3"},
        {"logbook flash area", "80 7E 03 EC 01 04 00 F1",
         "80 03 7E EC 07 EC 01 0A 80 00 82 00 20 0C"},
        {"logbook EEPROM area", "80 7E 03 EC 00 00 EC", "80 03 7E EC 06 EC 01 04 04 00 18 04 03"},
        {"request with a wrong checksum", "80 7E 03 1B 00 00 1C", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(line.send(c.request), c.answer) << c.what;
}

TEST_F(AwakeLg7, ConfigurationReadIsAMultiFrameAnswerOfEightByteFrames) {
    // frames() cuts the run by each frame's Len byte, a frame being Len + 7 bytes long.
    const auto all = frames(line.send("80 7E 03 55 02 00 00 FF 56"));
    // One header frame plus 32 data frames of 8 bytes cover the 256 requested bytes.
    ASSERT_EQ(all.size(), 33u);
    EXPECT_EQ(tavsim::toHex(all[0]), "80 03 7E 55 02 55 02 20 CE");  // 32 frames follow
    Bytes assembled(256, 0);
    for (size_t i = 1; i < all.size(); ++i) {
        ASSERT_EQ(all[i][4], 7) << "frame " << i;
        // The low five bits of the first byte number the data frames 0 to 31, and each frame's 8
        // bytes land at seq × 8; frame 5, for example, fills bytes 40 to 47.
        const size_t seq = all[i][0] & 0x1F;
        // Skips the five header bytes and the trailing checksum, leaving the 8 data bytes.
        std::copy(all[i].begin() + 5, all[i].end() - 1, assembled.begin() + long(seq * 8));
    }
    const Bytes image = lg.configImage(0x7E);
    ASSERT_EQ(image.size(), 123u);
    // Only the first 123 assembled bytes are compared; the rest of the 256 is not checked.
    EXPECT_TRUE(std::equal(image.begin(), image.end(), assembled.begin()));
    EXPECT_EQ(image[0], 0xFF);
    EXPECT_EQ(image[1] | image[2] << 8, 74);  // directory after 72 data bytes
    // The image is 0xFF, two length bytes, 72 data bytes at 3..74, then the directory from 75 up
    // to the last byte: 123 − 75 − 1 = 47 characters, the length of the expected string.
    const std::string dir(image.begin() + 75, image.end() - 1);
    EXPECT_EQ(dir, "START*0#LG7*16#HW_INFO*32#HW_INFO1*16#RECORD*8#");

    // Count byte 0x2D means 46 bytes: five full frames and one of six.
    const auto tail = frames(line.send("80 7E 03 55 02 01 00 2D 85"));
    ASSERT_EQ(tail.size(), 7u);
    // Byte 7 of the header counts the data frames that follow: six for 46 bytes.
    EXPECT_EQ(tail[0][7], 6);
    // Len 5 means six data bytes, the remainder after 5 × 8 = 40.
    EXPECT_EQ(tail[6][4], 5);
    EXPECT_EQ(tail[6][0] & 0x1F, 5);
}

TEST_F(AwakeLg7, FlashAndEepromReadsCarryTheLogbookEntries) {
    // Count byte 0x11 asks for 18 bytes, just as 0x2D asked for 46, so a header and three data
    // frames come back.
    const auto f = frames(line.send("80 7E 03 21 03 01 00 00 11 36"));
    ASSERT_EQ(f.size(), 4u);  // header + 8 + 8 + 2 bytes
    EXPECT_EQ(tavsim::toHex(f[0]), "80 03 7E 21 02 21 02 03 49");
    Bytes entry;
    for (size_t i = 1; i < f.size(); ++i)
        entry.insert(entry.end(), f[i].begin() + 5, f[i].end() - 1);
    EXPECT_EQ(tavsim::toHex(entry), "A0 00 07 1E 39 30 00 00 38 FF 00 00 00 05 07 03 0B 09");

    const auto e = frames(line.send("80 7E 03 05 02 04 00 11 1C"));
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[1][5], 0xA6);           // action 166 at EEPROM 0x0400
    // Only the clear's effect on the EEPROM read below is checked, not its answer.
    line.send("80 7E 03 EC 00 02 EE");  // clear: mode 2
    const auto cleared = frames(line.send("80 7E 03 05 02 04 00 11 1C"));
    EXPECT_EQ(cleared[1][5], 0xFF);
}

// The same set request with the month byte raised from 0x0C to 0x0D is refused further down, and
// its checksum rises by one, from 0D to 0E.
TEST_F(AwakeLg7, ClockSetRunsOnAndTheDateQueryIsMultiFrameForThisController) {
    // 31 December 2010, 23:59:58, Friday (5).
    EXPECT_EQ(line.send("80 7E 03 40 07 3A 3B 17 05 1F 0C 0A 00 0D"), "80 03 7E 40 01 40 01 82");
    ASSERT_EQ(lg.clockSets().size(), 1u);
    EXPECT_EQ(lg.clockSets()[0].year, 2010);
    line.now += 3000;
    EXPECT_EQ(line.send("80 7E 03 41 00 00 41"), "80 03 7E 41 05 41 01 01 00 00 06 8F");
    EXPECT_EQ(line.send("80 7E 03 42 00 00 42"),
              "80 03 7E 42 02 42 02 01 89 80 03 7E 42 07 42 01 06 01 01 0B 00 00 9F");
    EXPECT_EQ(line.send("80 7E 03 40 07 3A 3B 17 05 1F 0D 0A 00 0E"), "80 03 7E 40 01 40 00 81")
        << "month 13 is refused with status 0";
}

// Built from inline JSON, so no wake broadcast is sent before the date queries.
TEST(DeviceLoggerDate, ControllersOneTwoAndTwentyAnswerTheDateInOneFrame) {
    std::string error;
    auto dev = tavsim::createDeviceFromJson(
        R"({"controllers": [{"address": 1}, {"address": 32}],
            "clock": {"date": "2009-11-03", "time": "07:05:00", "dayOfWeek": 2}})",
        "test", {}, error);
    ASSERT_TRUE(dev) << error;
    Line l{*dev};
    EXPECT_EQ(l.send("80 01 03 42 00 00 C5"), "80 03 01 42 05 42 01 02 03 0B 09 26");
    // Only the controller address differs between the two answers, and the checksum grows by the
    // same amount: 0x20 − 0x01 = 0x1F, and 0x26 + 0x1F = 0x45.
    EXPECT_EQ(l.send("80 20 03 42 00 00 E4"), "80 03 20 42 05 42 01 02 03 0B 09 45");
}

TEST_F(AwakeLg7, ConfigurationWriteKeepsProtectedStructuresUnlessModeThree) {
    // The write image: total length 74 (two length bytes and the 72 data bytes).
    Bytes img{74, 0};
    // A repeating 0xA0..0xAF pattern that differs from the default image, whose byte 3 is 'L'.
    for (int i = 0; i < 72; ++i) img.push_back(static_cast<uint8_t>(0xA0 + i % 16));
    // Mode 2 runs first and mode 3 second on the same device, each as a head, a data and an end
    // frame.
    for (uint8_t mode : {uint8_t(2), uint8_t(3)}) {
        tavsim::SimFrame head{0x80, 0x7E, 0x03, 0x56, {0x00, 0x00, 73, mode}};
        tavsim::SimFrame dta{0x80, 0x7E, 0x03, 0x57, img};
        tavsim::SimFrame end{0x80, 0x7E, 0x03, 0x5B, {0}};
        EXPECT_EQ(line.send(tavsim::toHex(tavsim::encodeFrame(head))), "80 03 7E 56 01 56 01 AE");
        EXPECT_EQ(line.send(tavsim::toHex(tavsim::encodeFrame(dta))), "80 03 7E 57 01 57 01 B0");
        EXPECT_EQ(line.send(tavsim::toHex(tavsim::encodeFrame(end))), "80 03 7E 5B 01 5B 01 B8");
        const Bytes image = lg.configImage(0x7E);
        // LG7 at 3..18 is written; HW_INFO at 19..50 only in mode 3.
        EXPECT_EQ(image[3], 0xA0);
        // The stored image has one more leading byte (0xFF) than img, so image offset 19 matches
        // img[18] = 0xA0 + 16 % 16 = 0xA0.
        EXPECT_EQ(image[19] == img[2 + 16], mode == 3) << int(mode);
        EXPECT_EQ(lg.configWrites(0x7E).back().mode, mode);
        EXPECT_EQ(lg.configWrites(0x7E).back().image, img);
    }
    // Data without a head, or of another length than announced, is an error.
    EXPECT_EQ(line.send("80 7E 03 57 00 00 57"), "80 03 7E 57 01 57 00 AF");
    EXPECT_EQ(line.send("80 7E 03 5A 00 00 5A"), "80 03 7E 5A 01 5A 01 B6");  // defaults back
    EXPECT_EQ(lg.configImage(0x7E)[3], 'L');
}

TEST_F(AwakeLg7, TimerEventRestartsTheDeviceAfterTheDelay) {
    // The bytes 13 88 are 0x1388 = 5000, which matches the 4999 ms and 1 ms steps below.
    EXPECT_EQ(line.send("80 7E 03 ED 03 A6 13 88 01 32"), "80 03 7E ED 01 ED 01 DC");
    line.now += 4999;
    EXPECT_EQ(line.send("80 80 03 66 00 00 68"), "80 03 80 66 01 66 01 D0");
    line.now += 1;
    EXPECT_EQ(line.send("80 80 03 66 00 00 68"), "") << "restarting";
    EXPECT_EQ(lg.restarts(), 1);
    // After the restart the device answers again 1000 ms later, the same delay as after the wake
    // broadcast.
    line.now += 1000;
    EXPECT_EQ(line.send("80 80 03 66 00 00 68"), "80 03 80 66 01 66 01 D0");
}

TEST(DeviceLoggerRecording, BroadcastsDriveTheRecordStatusInBothAnswerForms) {
    // Runs the same sequence on two fresh devices, once with and once without the status byte in
    // the record-status answer.
    for (bool withoutStatus : {false, true}) {
        std::string error;
        const std::string json =
            std::string(R"({"firstAddress": 126, "controllers": [{"address": 126}],
            "recording": {"number": 7, "withoutStatusByte": )") +
            (withoutStatus ? "true" : "false") + "}}";
        auto dev = tavsim::createDeviceFromJson(json, "test", {}, error);
        ASSERT_TRUE(dev) << error;
        auto& lg = dynamic_cast<LoggerDevice&>(*dev);
        Line l{*dev};
        EXPECT_EQ(l.send("80 FF 03 A0 00 00 21"), "");  // RecordStart: no answer
        EXPECT_TRUE(lg.recording());
        l.now += 3000;
        l.send("80 FF 03 A2 00 00 23");  // trigger after 3 s
        if (withoutStatus) {
            // Without the status byte the 01 is missing, so Len falls from 07 to 06 and the
            // checksum from 81 to 7F, two less.
            EXPECT_EQ(l.send("80 7E 03 B7 00 00 B7"), "80 03 7E B7 06 B7 00 03 00 07 01 00 7F");
        } else {
            EXPECT_EQ(l.send("80 7E 03 B7 00 00 B7"), "80 03 7E B7 07 B7 01 00 03 00 07 01 00 81");
        }
        l.send("80 FF 03 A1 00 00 22");  // RecordStop: the record number grows
        EXPECT_FALSE(lg.recording());
        EXPECT_EQ(lg.recordNumber(), 8);
    }
}

TEST_F(AwakeLg7, ErrorsAreDeletedOnlyWithTheKeyByte) {
    EXPECT_EQ(line.send("80 7E 03 47 00 00 47"), "80 03 7E 47 01 47 00 8F");
    EXPECT_EQ(lg.errorCount(0x7E), 2u);
    // Key byte 0xAA in the data: 0x80 + 0x7E + 0x03 + 0x47 + 0xAA = 0x1F2, and minus one gives
    // checksum F1.
    EXPECT_EQ(line.send("80 7E 03 47 00 AA F1"), "80 03 7E 47 01 47 01 90");
    EXPECT_EQ(lg.errorCount(0x7E), 0u);
    EXPECT_EQ(lg.errorDeletes(), 1);
}

// tick() advances line time and runs the device's timer; after the broadcast block from Src 0x22,
// another 5000 ms bring no frame.
TEST_F(AwakeLg7, UnsolicitedFramesStopWhenBroadcastsAreBlocked) {
    EXPECT_EQ(line.tick(5000), "80 03 7E 90 01 90 01 22");
    EXPECT_EQ(line.tick(1000), "");
    line.send("80 7E 22 49 00 01 69");
    EXPECT_EQ(line.tick(5000), "");
}

TEST_F(AwakeLg7, DeviceTimeDelaysTheAnswer) {
    // lg7 takes 2 ms per configuration data frame.
    line.dev.onSerialBytes(tavsim::parseHex("80 7E 03 57 00 00 57"), 115200, line.now, line.q);
    EXPECT_EQ(line.q.nextReadyAt(), line.now + 2);
}
