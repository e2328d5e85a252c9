/*
 * Implements the real clock on std::chrono's steady clock and a test clock whose time moves only
 * when it is slept on or advanced. defaultClock returns whichever clock setDefaultClock last
 * installed, or the system clock if none was set, through an atomic pointer that any thread may
 * read.
 */
#include "common/clock.h"

#include <chrono>
#include <thread>

namespace tav {

void SystemClock::sleepMs(int64_t ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

double SystemClock::nowMs() const {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// Spins instead of sleeping, so a core stays busy for the whole wait; a zero or negative wait
// returns after one check.
void SystemClock::busyWaitMs(double ms) {
    const double end = nowMs() + ms;
    while (nowMs() < end) {
    }
}

void VirtualClock::sleepMs(int64_t ms) {
    std::function<void(double)> hook;
    double now;
    {
        std::lock_guard lock(m_mutex);
        // Every sleep is recorded, including zero and negative ones, but only positive ones move
        // time forward.
        m_sleeps.push_back(ms);
        if (ms > 0) m_now += static_cast<double>(ms);
        hook = m_hook;
        now = m_now;
    }
    // The hook runs after the lock is released, so it may call nowMs, advance or sleepMs itself
    // without deadlocking on the mutex.
    if (hook) hook(now);
}

double VirtualClock::nowMs() const {
    std::lock_guard lock(m_mutex);
    return m_now;
}

void VirtualClock::busyWaitMs(double ms) {
    advance(ms);
}

void VirtualClock::advance(double ms) {
    std::lock_guard lock(m_mutex);
    m_now += ms;
}

std::vector<int64_t> VirtualClock::sleeps() const {
    std::lock_guard lock(m_mutex);
    return m_sleeps;
}

void VirtualClock::clearSleeps() {
    std::lock_guard lock(m_mutex);
    m_sleeps.clear();
}

void VirtualClock::setSleepHook(std::function<void(double)> hook) {
    std::lock_guard lock(m_mutex);
    m_hook = std::move(hook);
}

namespace {
SystemClock g_system;
std::atomic<Clock*> g_default{&g_system};
}  // namespace

Clock& defaultClock() {
    return *g_default.load();
}
void setDefaultClock(Clock* clock) {
    g_default.store(clock ? clock : &g_system);
}

}  // namespace tav
