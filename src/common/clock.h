#pragma once
// Time seam: the protocols pace themselves with sleeps and a millisecond counter.
// Programs use the real clock; unit tests use VirtualClock so that paced exchanges
// run in microseconds and their waits can be asserted exactly.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace tav {

class Clock {
public:
    virtual ~Clock() = default;
    virtual void sleepMs(int64_t ms) = 0;
    // Monotonic milliseconds (fractional: the performance counter of the device protocols).
    virtual double nowMs() const = 0;
    // Busy-wait used for byte pacing; defaults to sleep.
    virtual void busyWaitMs(double ms) { sleepMs(static_cast<int64_t>(ms)); }
};

class SystemClock final : public Clock {
public:
    void sleepMs(int64_t ms) override;
    double nowMs() const override;
    void busyWaitMs(double ms) override;
};

// Time stands still until someone sleeps; every sleep is recorded and advances time at once.
// An optional hook runs on each sleep (tests use it to let a simulated device answer).
class VirtualClock final : public Clock {
public:
    void sleepMs(int64_t ms) override;
    double nowMs() const override;
    void busyWaitMs(double ms) override;
    void advance(double ms);
    std::vector<int64_t> sleeps() const;
    void clearSleeps();
    void setSleepHook(std::function<void(double nowMs)> hook);

private:
    mutable std::mutex m_mutex;
    double m_now = 0.0;
    std::vector<int64_t> m_sleeps;
    std::function<void(double)> m_hook;
};

// The clock used where no other is passed in (the real one unless a test swaps it).
Clock& defaultClock();
void setDefaultClock(Clock* clock);  // nullptr restores the system clock

}  // namespace tav
