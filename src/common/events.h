#pragma once
// Notifications from worker threads to the window (the posted window messages of the
// Windows program, with the same ids). tavview turns them into queued Qt signals.
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace tav {

namespace event {
inline constexpr uint32_t ConfigWriteProgress = 0x8003;
inline constexpr uint32_t HideWaiting = 0x8007;
inline constexpr uint32_t CloseTimer = 0x8014;
inline constexpr uint32_t EnumerationFinished = 0x801A;
inline constexpr uint32_t DeviceListChanged = 0x801B;
inline constexpr uint32_t ViewUpdateCounter = 0x801C;
inline constexpr uint32_t LogbookReadFinished = 0x8028;
inline constexpr uint32_t ErrorTableChanged = 0x8029;
}  // namespace event

struct Event {
    uint32_t id = 0;
    uint64_t wparam = 0;
    int64_t lparam = 0;
};

class EventSink {
public:
    virtual ~EventSink() = default;
    // Must not block; may be called from any thread.
    virtual void post(const Event& e) = 0;
};

// Keeps every event posted; tests read them back.
class RecordingEventSink final : public EventSink {
public:
    void post(const Event& e) override {
        std::lock_guard lock(m_mutex);
        m_events.push_back(e);
    }
    std::vector<Event> events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    size_t count(uint32_t id) const {
        std::lock_guard lock(m_mutex);
        size_t n = 0;
        for (const auto& e : m_events) n += e.id == id;
        return n;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_events.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Event> m_events;
};

}  // namespace tav
