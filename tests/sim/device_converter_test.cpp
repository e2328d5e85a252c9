// The single-byte converter: probe, configuration blocks and the three online stream forms.
#include <gtest/gtest.h>

#include "sim/device_test_util.h"
#include "tavsim/converter.h"

using namespace simtest;
using tavsim::ConverterDevice;

TEST(DeviceConverter, ProbeAnswersVThenTheTypeByteAtItsRateOnly) {
    auto sgw = make("sgw");
    auto cgw = make("cgw");
    Line a{*sgw}, b{*cgw, 460800}, wrong{*cgw, 115200};
    EXPECT_EQ(a.send("56"), "56");
    EXPECT_EQ(a.send("76"), "21");
    EXPECT_EQ(b.send("56 76"), "56 43");
    EXPECT_EQ(wrong.send("56"), "") << "a CGW answers at 460800 baud only";
}

TEST(DeviceConverter, ConfigurationWriteAcknowledgesEachBlockAndTakesEffectOnClose) {
    auto dev = make("sgw");
    auto& c = dynamic_cast<ConverterDevice&>(*dev);
    Line l{*dev};
    EXPECT_EQ(l.send("75"), "");              // 'u'
    EXPECT_EQ(l.send("81 04 00 AA BB"), "");  // block 1 with the flag, 4 bytes ...
    EXPECT_EQ(l.send("CC DD"), "78");         // ... 'x' after the last
    EXPECT_EQ(l.send("02 00 00"), "78");      // an empty block 2
    EXPECT_EQ(tavsim::toHex(c.blocks()[1]), "01 00 F4 01") << "not before 'U'";
    EXPECT_EQ(l.send("55"), "");  // 'U'
    EXPECT_EQ(tavsim::toHex(c.blocks()[1]), "AA BB CC DD");
    EXPECT_TRUE(c.blocks()[2].empty());
    ASSERT_EQ(c.blockWrites().size(), 2u);
    EXPECT_TRUE(c.blockWrites()[0].flag);
    EXPECT_EQ(c.writesClosed(), 1);

    // A write that stops half-way is given up; the device is back at its probe.
    l.send("75 01 08 00 01 02");
    l.now += 5000;
    EXPECT_EQ(l.send("56"), "56");
    EXPECT_EQ(c.writesClosed(), 1);
}

TEST(DeviceConverter, OnlineStreamTakesEachFormInTurn) {
    auto dev = make("sgw");
    auto& c = dynamic_cast<ConverterDevice&>(*dev);
    Line l{*dev};
    struct Case {
        const char* form;
        const char* first;  // bytes right after 'o'
        const char* tick;   // after one period
    } cases[] = {
        {"canal", "", "06 0D 80 00 01 23 08 11 22 33 44 55 66 77 88"},
        {"hex", "FF", "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"},
        {"ascii", "FE", "53 47 57 20 31 2E 30 32 20 62 65 72 65 69 74 0D 0A"},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(l.send("6F"), k.first) << k.form;
        EXPECT_EQ(c.currentForm(), k.form);
        EXPECT_EQ(l.tick(50), k.tick) << k.form;
        EXPECT_EQ(l.send("69"), "");  // 'i'
        EXPECT_EQ(l.tick(50), "") << k.form;
    }
    // Without 'k' the stream ends after its keep-alive time; with it, it goes on.
    l.send("6F");
    for (int i = 0; i < 10; ++i) {
        l.tick(150);
        l.send("6B");
    }
    EXPECT_TRUE(c.streaming());
    l.tick(1100);
    l.tick(50);
    EXPECT_FALSE(c.streaming());
}
