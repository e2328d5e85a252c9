/*
 * Turns a count of work done, a total and caller-supplied millisecond timestamps into a rate, a
 * time left, a percentage and one status line. start resets the count and the time base, update
 * records the new count and the time since start, and the const queries derive everything from
 * those fields.
 */
#include "common/progress.h"

#include <cmath>

#include "common/strformat.h"

namespace tav {

ProgressMeter::ProgressMeter(int64_t total, std::string unit)
    : m_total(total), m_unit(std::move(unit)) {}

void ProgressMeter::start(double nowMs, int64_t total) {
    m_startMs = nowMs;
    m_elapsedMs = 0;
    m_total = total;
    m_done = 0;
}

void ProgressMeter::update(double nowMs, int64_t done) {
    m_done = done;
    m_elapsedMs = nowMs - m_startMs;
    // A clock that steps backwards clamps to 0, so rate() reports 0 rather than a negative speed.
    if (m_elapsedMs < 0) m_elapsedMs = 0;
}

double ProgressMeter::rate() const {
    if (m_elapsedMs <= 0) return 0;
    // 5242880 done after 2000 ms gives 2621440 units per second.
    return double(m_done) * 1000.0 / m_elapsedMs;
}

double ProgressMeter::secondsLeft() const {
    const double r = rate();
    if (r <= 0 || m_total <= 0) return -1;
    // A count past the total leaves 0, so the estimate is 0 seconds rather than negative.
    const int64_t left = m_total > m_done ? m_total - m_done : 0;
    return double(left) / r;
}

int ProgressMeter::percent() const {
    if (m_total <= 0) return 0;
    const int64_t d = m_done < 0 ? 0 : (m_done > m_total ? m_total : m_done);
    // Clamped to 0..total so overshoot shows 100; integer division truncates, so 199 of 200 gives
    // 99.
    return int(d * 100 / m_total);
}

std::string ProgressMeter::formatAmount(double amount, const std::string& unit) {
    // Thresholds are powers of 1024: 1536 bytes gives "1.5 KiB", 1000 bytes "1000 B".
    if (unit != "B") return strformat("%.0f %s", amount, unit.c_str());
    if (amount < 1024.0) return strformat("%.0f B", amount);
    if (amount < 1024.0 * 1024.0) return strformat("%.1f KiB", amount / 1024.0);
    if (amount < 1024.0 * 1024.0 * 1024.0) return strformat("%.1f MiB", amount / 1048576.0);
    return strformat("%.2f GiB", amount / 1073741824.0);
}

std::string ProgressMeter::formatDuration(double seconds) {
    // NaN fails seconds >= 0, so NaN, infinities and negatives all print "?".
    if (!(seconds >= 0) || !std::isfinite(seconds)) return "?";
    // Rounded to the nearest second: 59.6 gives "1:00", 3725 gives "1:02:05".
    const auto s = static_cast<long long>(seconds + 0.5);
    if (s >= 3600) return strformat("%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    return strformat("%lld:%02lld", s / 60, s % 60);
}

std::string ProgressMeter::text() const {
    std::string t;
    // Counted units print whole numbers, bytes go through formatAmount, and an unknown total shows
    // only the amount done with no percentage.
    if (m_total > 0 && m_unit != "B")
        t = strformat("%lld of %lld %s", static_cast<long long>(m_done),
                      static_cast<long long>(m_total), m_unit.c_str());
    else if (m_total > 0)
        t = formatAmount(double(m_done), m_unit) + " of " + formatAmount(double(m_total), m_unit);
    else
        t = formatAmount(double(m_done), m_unit);
    if (m_total > 0) t += strformat(" (%d %%)", percent());
    const double r = rate();
    if (r > 0) {
        if (m_unit == "B")
            t += ", " + formatAmount(r, "B") + "/s";
        else
            t += strformat(", %.1f %s/s", r, m_unit.c_str());
        const double left = secondsLeft();
        if (left >= 0) t += ", " + formatDuration(left) + " left";
    }
    return t;
}

}  // namespace tav
