// Battery rows, dialog title and clock drift.
#include <gtest/gtest.h>

#include "displays/power.h"

namespace {

TEST(BatteryTexts, SixWideFields) {
    // Volts print in a six-wide field with three decimals, milliamps right-aligned in six
    // characters, so -32768 fills its field.
    const std::pair<std::pair<int16_t, int16_t>, const char*> cases[] = {
        {{12345, -200}, "12.345[V]   -200[mA]"},
        {{5010, 85}, " 5.010[V]     85[mA]"},
        {{0, 0}, " 0.000[V]      0[mA]"},
        {{-1, -32768}, "-0.001[V] -32768[mA]"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(tav::BatteryPairText(v.first, v.second), text);
    // The arguments run battery, power board and USB millivolts, then the same three currents.
    // That is why the akku column pairs 12345 with -200.
    const auto row = tav::MakeBatteryRow(4, {12345, 11800, 5020, -200, 350, 90});
    EXPECT_EQ(row.nr, "4");
    EXPECT_EQ(row.powerBoard, "11.800[V]    350[mA]");
    EXPECT_EQ(row.usb, " 5.020[V]     90[mA]");
    EXPECT_EQ(row.akku, "12.345[V]   -200[mA]");
}

TEST(DisplayDialog, Title) {
    // A serial connection shows its port and baud rate with the name in brackets. A USB connection
    // shows only its name.
    EXPECT_EQ(tav::DisplayDialogTitle(false, 3, 115200, "USB Serial"),
              "COM:3 Baudrate:115200 (USB Serial)");
    EXPECT_EQ(tav::DisplayDialogTitle(true, 256, 0, "USB"), "USB");
}

TEST(DisplayTiles, FourDialogsInTwoRowsOverBothScreens) {
    using T = tav::TileRect;
    // Rectangles are left, top, right, bottom. Four dialogs make a 2 × 2 grid over 3840 × 1040,
    // one dialog fills the whole area, and zero give no tiles.
    EXPECT_EQ(tav::DisplayTiles({0, 0, 3840, 1040}, 4), (std::vector<T>{{0, 0, 1920, 520},
                                                                        {1920, 0, 3840, 520},
                                                                        {0, 520, 1920, 1040},
                                                                        {1920, 520, 3840, 1040}}));
    EXPECT_EQ(tav::DisplayTiles({10, 20, 110, 220}, 1), (std::vector<T>{{10, 20, 110, 220}}));
    EXPECT_TRUE(tav::DisplayTiles({0, 0, 100, 100}, 0).empty());
}

TEST(ClockDrift, AcrossTheYearEnd) {
    const tav::SystemTime pc{2011, 1, 6, 1, 0, 0, 5, 0};
    // The result is the first time minus the second: 23:59:58 on 31 December is 7 s behind
    // 00:00:05 on 1 January.
    EXPECT_EQ(tav::ClockDriftSeconds({2010, 12, 5, 31, 23, 59, 58, 0}, pc), -7);
    // 1 March 2012 minus 28 February is two days because 29 February lies between.
    EXPECT_EQ(tav::ClockDriftSeconds({2012, 3, 4, 1, 0, 0, 0, 0}, {2012, 2, 3, 28, 0, 0, 0, 0}),
              2 * 86400);  // leap day between
}

}  // namespace
