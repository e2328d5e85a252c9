#pragma once
// Requests that the clock and battery pages leave in a connection record for the worker,
// and the worker's side that serves them at its next poll of that connection. The pages run
// on the window's thread, the worker on its own: flags are atomics, the time and the queue
// sit behind a lock.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "protocol/cmd_clock.h"

namespace tav {

struct Link;
class Ui;

// The device time as the pages keep it (the layout of the Windows SYSTEMTIME: year, month,
// day of week, day, hour, minute, second, milliseconds).
struct SystemTime {
    uint16_t year = 0, month = 0, dayOfWeek = 0, day = 0;
    uint16_t hour = 0, minute = 0, second = 0, milliseconds = 0;
    bool operator==(const SystemTime&) const = default;
};

// The fields SetRTC sends (milliseconds are not sent).
DeviceDateTime ToDeviceDateTime(const SystemTime& t);

// One measurement: voltages in mV and currents in mA, in the device's order.
struct BatteryRecord {
    int16_t batteryMv = 0, powerBoardMv = 0, usbMv = 0;
    int16_t batteryMa = 0, powerBoardMa = 0, usbMa = 0;
    bool operator==(const BatteryRecord&) const = default;
};

class DisplayRequests {
public:
    std::atomic<uint32_t> m_ClockReadRequest{0};
    std::atomic<uint32_t> m_ClockWriteRequest{0};
    // The page that asked for a measurement; null when none is pending.
    std::atomic<const void*> m_BatteryRequest{nullptr};

    SystemTime deviceTime() const {
        std::lock_guard lock(m_mutex);
        return m_DeviceTime;
    }
    void setDeviceTime(const SystemTime& t) {
        std::lock_guard lock(m_mutex);
        m_DeviceTime = t;
    }
    void pushBattery(const BatteryRecord& r) {
        std::lock_guard lock(m_mutex);
        if (m_BatteryQueue.size() < kMaxQueued) m_BatteryQueue.push_back(r);
    }
    std::vector<BatteryRecord> takeBattery() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_BatteryQueue, {});
    }

private:
    // Nobody takes the queue while the page is hidden; a day of polls is plenty.
    static constexpr size_t kMaxQueued = 50000;
    mutable std::mutex m_mutex;
    SystemTime m_DeviceTime;
    std::vector<BatteryRecord> m_BatteryQueue;
};

// At a poll of a framed-protocol connection: a read request is cleared first and, on USB,
// served with the date-and-time read (a serial connection only clears it); a write request
// is served with SetRTC ("Error in write time" on failure) and cleared afterwards.
void ServeClockRequests(Link& link, DisplayRequests& requests, bool usb, Ui* ui);
// When a measurement is asked for: GetVoltage and, if it answered, GetCurrent; the record is
// queued in any case (zeros for what was not read) and the request cleared.
void ServeBatteryRequest(Link& link, DisplayRequests& requests);
// Both, in this order: the poll step of a framed-protocol connection.
inline void ServeDisplayRequests(Link& link, DisplayRequests& requests, bool usb, Ui* ui) {
    ServeClockRequests(link, requests, usb, ui);
    ServeBatteryRequest(link, requests);
}

}  // namespace tav
