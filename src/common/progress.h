#pragma once
// Progress of long work as tavview and tavctl show it: done of total, rate and time left.
// The meter only does the arithmetic; the caller passes the clock's milliseconds, so virtual
// time in tests gives exact figures.
#include <atomic>
#include <cstdint>
#include <string>

namespace tav {

class ProgressMeter {
public:
    // `unit` names what is counted ("B" for bytes is shown as KiB/MiB, anything else as is,
    // e.g. "pages").
    explicit ProgressMeter(int64_t total = 0, std::string unit = "B");

    void start(double nowMs, int64_t total);
    void update(double nowMs, int64_t done);

    int64_t done() const { return m_done; }
    int64_t total() const { return m_total; }
    double elapsedSeconds() const { return m_elapsedMs / 1000.0; }
    // Units per second since start; 0 before any time has passed.
    double rate() const;
    // Seconds until total at the current rate; negative when unknown.
    double secondsLeft() const;
    // 0..100; 0 when the total is unknown.
    int percent() const;

    // "12.5 MiB of 100.0 MiB (12 %), 3.2 MiB/s, 0:27 left" or "120 of 480 pages (25 %),
    // 30.0 pages/s, 0:12 left".
    std::string text() const;

    static std::string formatAmount(double amount, const std::string& unit);
    static std::string formatDuration(double seconds);  // "m:ss" or "h:mm:ss"

private:
    int64_t m_total = 0;
    int64_t m_done = 0;
    double m_startMs = 0;
    double m_elapsedMs = 0;
    std::string m_unit;
};

// A cancel request shared between the window (or a signal handler) and a worker. The worker
// looks at it only where stopping leaves device and files consistent.
class CancelFlag {
public:
    void request() { m_flag.store(true, std::memory_order_relaxed); }
    bool requested() const { return m_flag.load(std::memory_order_relaxed); }
    void reset() { m_flag.store(false, std::memory_order_relaxed); }

private:
    std::atomic<bool> m_flag{false};
};

}  // namespace tav
