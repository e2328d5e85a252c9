/*
 * Checks the progress meter's rate, time left, percent and text after a start (clock in ms, total)
 * and one update (clock, amount done), and checks how it formats durations.
 */
#include "common/progress.h"

#include <gtest/gtest.h>

namespace {

TEST(ProgressMeter, RateAndTimeLeftFromDoneAndElapsed) {
    tav::ProgressMeter m(0, "B");
    m.start(1000.0, 100 * 1024 * 1024);
    m.update(5000.0, 10 * 1024 * 1024);  // 10 MiB in 4 s
    // From 1000 to 5000 ms is 4 s, so 10 MiB gives 2.5 MiB/s; the 90 MiB left take 36 s, and 10 of
    // 100 MiB is 10 %.
    EXPECT_DOUBLE_EQ(m.rate(), 2.5 * 1024 * 1024);
    EXPECT_DOUBLE_EQ(m.secondsLeft(), 36.0);
    EXPECT_EQ(m.percent(), 10);
    EXPECT_EQ(m.text(), "10.0 MiB of 100.0 MiB (10 %), 2.5 MiB/s, 0:36 left");
}

TEST(ProgressMeter, TextsForCountsUnknownTotalsAndNoTime) {
    struct Case {
        std::string unit;
        int64_t total;
        double elapsedMs;
        int64_t done;
        std::string text;
    };
    // For pages, 120 in 4 s is 30 per s, and the 360 left take 12 s.
    const Case cases[] = {
        {"pages", 480, 4000, 120, "120 of 480 pages (25 %), 30.0 pages/s, 0:12 left"},
        {"B", 0, 2000, 2048, "2.0 KiB, 1.0 KiB/s"},  // total unknown: no percent, no time left
        {"B", 1000, 0, 0, "0 B of 1000 B (0 %)"},    // no time yet: no rate
        {"B", 100, 1000, 150, "150 B of 100 B (100 %), 150 B/s, 0:00 left"},  // overshoot
    };
    for (const Case& c : cases) {
        tav::ProgressMeter m(0, c.unit);
        m.start(0, c.total);
        m.update(c.elapsedMs, c.done);
        EXPECT_EQ(m.text(), c.text) << c.unit << " " << c.done;
    }
}

TEST(ProgressMeter, DurationsAndUnknownTimes) {
    // 59.6 s rounds up to a whole minute; 3725 s is 1 h 2 min 5 s; a negative time gives '?'.
    EXPECT_EQ(tav::ProgressMeter::formatDuration(59.6), "1:00");
    EXPECT_EQ(tav::ProgressMeter::formatDuration(3725), "1:02:05");
    EXPECT_EQ(tav::ProgressMeter::formatDuration(-1), "?");
}

}  // namespace
