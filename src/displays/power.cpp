/*
 * Helpers and pages of the display dialogs: the title and tiling of the display windows, battery
 * rows and the hand-off of battery requests. They also cover a clock page and a record page.
 * ClockPage never talks to the device; it shares DisplayRequests with a worker, raising read and
 * write flags and watching the device time that the worker stores there. RecordPage runs record
 * commands directly on the link, and ReadRecordState turns the record status answer into a small
 * state.
 */
#include "displays/power.h"

#include "common/strformat.h"
#include "protocol/cmd_record.h"
#include "protocol/link.h"

namespace tav {

std::string DisplayDialogTitle(bool usb, uint32_t port, uint32_t baud,
                               const std::string& description) {
    if (usb) return "USB";
    return strformat("COM:%d Baudrate:%d (%s)", int(port), int(baud), description.c_str());
}

// One column for a single tile, two otherwise, and rows rounded up: three tiles in a 200 × 100
// area are 100 × 50 each, the third at row 1 column 0, leaving the last cell empty. Division
// remainders stay unused.
std::vector<TileRect> DisplayTiles(const TileRect& area, size_t count) {
    std::vector<TileRect> out;
    if (count == 0) return out;
    const int columns = count == 1 ? 1 : 2;
    const int rows = int((count + 1) / 2);
    const int w = (area.right - area.left) / columns;
    const int h = (area.bottom - area.top) / rows;
    for (size_t i = 0; i < count; ++i) {
        const int c = int(i) % columns, r = int(i) / columns;
        out.push_back(
            {area.left + c * w, area.top + r * h, area.left + (c + 1) * w, area.top + (r + 1) * h});
    }
    return out;
}

std::string BatteryPairText(int16_t mv, int16_t ma) {
    return strformat("%6.3f[V] %6d[mA]", mv / 1000.0, int(ma));
}

BatteryRow MakeBatteryRow(size_t nr, const BatteryRecord& r) {
    return {std::to_string(nr), BatteryPairText(r.powerBoardMv, r.powerBoardMa),
            BatteryPairText(r.usbMv, r.usbMa), BatteryPairText(r.batteryMv, r.batteryMa)};
}

// Takes the records collected so far, then registers `page` only when no request is pending, so a
// request held by another page is not replaced.
std::vector<BatteryRecord> BatteryTick(DisplayRequests& requests, const void* page) {
    std::vector<BatteryRecord> taken = requests.takeBattery();
    const void* none = nullptr;
    requests.m_BatteryRequest.compare_exchange_strong(none, page);
    return taken;
}

// tm counts years from 1900 and months from 0; the day of week comes from tm_wday and milliseconds
// are 0.
SystemTime SystemTimeFromTm(const std::tm& t) {
    return {static_cast<uint16_t>(t.tm_year + 1900), static_cast<uint16_t>(t.tm_mon + 1),
            static_cast<uint16_t>(t.tm_wday),        static_cast<uint16_t>(t.tm_mday),
            static_cast<uint16_t>(t.tm_hour),        static_cast<uint16_t>(t.tm_min),
            static_cast<uint16_t>(t.tm_sec),         0};
}

void ClockPage::Show() {
    m_readStatus.clear();
    m_writeStatus.clear();
    // The controls show the last known device time until the requested read brings a new one.
    m_copy = m_requests.deviceTime();
    m_controls = m_copy;
    Read();
}

void ClockPage::Read() {
    // A read already pending is not queued twice.
    if (m_requests.m_ClockReadRequest.load() != 0) return;
    m_requests.m_ClockReadRequest = 1;
    m_readStatus = kReadingTimeText;
}

bool ClockPage::Write(const SystemTime& controls) {
    // The worker reads the time while the flag is set: the time is written only while no
    // write is pending, and the flag last.
    if (m_requests.m_ClockWriteRequest.load() != 0) return false;
    // When a write is pending, false is returned and the controls stay unchanged.
    m_controls = controls;
    m_requests.setDeviceTime(controls);
    m_requests.m_ClockWriteRequest = 1;
    m_writeStatus = kWritingTimeText;
    return true;
}

bool ClockPage::WritePcClock(const std::tm& local) {
    return Write(SystemTimeFromTm(local));
}

void ClockPage::Tick() {
    const SystemTime now = m_requests.deviceTime();
    // The controls are overwritten only when the shared time changed since the last tick, so a
    // write queued from them is not undone by an unchanged time.
    if (!(now == m_copy)) {
        m_copy = now;
        m_controls = now;
        m_readStatus.clear();
    }
    // The write status stays until the write flag is back to 0.
    if (m_requests.m_ClockWriteRequest.load() == 0) m_writeStatus.clear();
}

namespace {

int64_t secondsOf(const SystemTime& t) {
    // Days from civil (proleptic Gregorian), enough for a difference.
    int64_t y = t.year;
    const int64_t m = t.month;
    // Counting years from March puts the leap day at the end of the year, so the day-of-year
    // formula needs no leap test.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + t.day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const int64_t days = era * 146097 + doe;
    return days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

}  // namespace

// Positive when the device clock is ahead of the PC.
int64_t ClockDriftSeconds(const SystemTime& device, const SystemTime& pc) {
    return secondsOf(device) - secondsOf(pc);
}

RecordState ReadRecordState(Link& link) {
    RecordState s;
    CLG7_API_BC_GetRecordStatus status;
    // A failed status request leaves `valid` false and the rest at its defaults.
    if (!status.Execute(link)) return s;
    s.valid = true;
    s.recordNumber = status.m_nSecond;
    s.recording = status.m_nFlags1 != 0;
    s.triggerPoint = s.recording ? status.m_nFirst : 0;
    return s;
}

bool RecordPage::Refresh() {
    const RecordState s = ReadRecordState(m_link);
    if (!s.valid) return false;
    m_state = s;
    return true;
}

bool RecordPage::StartStop() {
    // Only a non-serial link with a reconnect callback that fails stops here.
    if (!m_link.isSerial() && m_reconnect && !m_reconnect()) {
        m_status = kNoLoggerText;
        return false;
    }
    m_status.clear();
    // A failed refresh keeps the previous state, and the toggle below follows it.
    Refresh();
    if (!m_state.recording) {
        CLG7_API_RecordStart start;
        if (!start.Execute(m_link)) return false;
        m_state.recording = true;
        return true;
    }
    CLG7_API_RecordStop stop;
    if (!stop.Execute(m_link)) return false;
    // The state is updated locally without reading it back: a stop advances the record number and
    // clears the trigger point.
    ++m_state.recordNumber;
    m_state.recording = false;
    m_state.triggerPoint = 0;
    return true;
}

bool RecordPage::Trigger() {
    if (!m_state.recording) return false;
    CLG7_API_RecordTrigger trigger;
    const int ok = trigger.Execute(m_link);
    // Waits before re-reading the state so it reflects the trigger; true only when Execute
    // returned exactly 1.
    m_link.clock().sleepMs(400);
    Refresh();
    return ok == 1;
}

}  // namespace tav
