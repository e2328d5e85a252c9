/*
 * Checks that each VirtualClock sleep advances its time by its length and is logged in order.
 */
#include <gtest/gtest.h>

#include "common/clock.h"

TEST(VirtualClock, SleepsAdvanceTimeAndAreRecorded) {
    tav::VirtualClock clock;
    clock.sleepMs(10);
    clock.sleepMs(20);
    EXPECT_DOUBLE_EQ(clock.nowMs(), 30.0);
    EXPECT_EQ(clock.sleeps(), (std::vector<int64_t>{10, 20}));
}
