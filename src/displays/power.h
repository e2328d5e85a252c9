#pragma once
// The device dialog's battery, clock and recording pages without their windows, and the
// dialog's title.
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "devices/display_requests.h"

namespace tav {

struct Link;

// "COM:%d Baudrate:%d (%s)" for a serial connection, "USB" for the USB connection.
std::string DisplayDialogTitle(bool usb, uint32_t port, uint32_t baud,
                               const std::string& description);

// Where "Zeige Alle" puts the display dialogs: a grid of two columns over `area` (the
// screens' working area), filled row by row.
struct TileRect {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const TileRect&) const = default;
};
std::vector<TileRect> DisplayTiles(const TileRect& area, size_t count);

// ---- battery ----------------------------------------------------------------------------------

// "%6.3f[V] %6d[mA]": "12.345[V]   -200[mA]"
std::string BatteryPairText(int16_t mv, int16_t ma);

struct BatteryRow {
    std::string nr, powerBoard, usb, akku;
};
BatteryRow MakeBatteryRow(size_t nr, const BatteryRecord& r);

// The battery page's timer: takes the queued measurements and asks for the next one when
// none is pending. `page` identifies the asking page.
std::vector<BatteryRecord> BatteryTick(DisplayRequests& requests, const void* page);

// ---- clock ------------------------------------------------------------------------------------

inline constexpr const char* kReadingTimeText = "Lese Zeit! Bitte Warten...";
inline constexpr const char* kWritingTimeText = "Schreibe Zeit! Bitte Warten...";

// The local time as the PC-clock write takes it: milliseconds 0.
SystemTime SystemTimeFromTm(const std::tm& local);

class ClockPage {
public:
    explicit ClockPage(DisplayRequests& requests) : m_requests(requests) {}

    // The page is shown: status texts cleared, the controls take the connection's time, and
    // the clock is read.
    void Show();
    // Asks for a read unless one is pending.
    void Read();
    // Writes `controls` (date and time controls); ignored while a write is pending.
    bool Write(const SystemTime& controls);
    // Writes the PC's local time; ignored while a write is pending.
    bool WritePcClock(const std::tm& local);
    // The 400 ms timer.
    void Tick();

    const SystemTime& controls() const { return m_controls; }
    const std::string& readStatus() const { return m_readStatus; }
    const std::string& writeStatus() const { return m_writeStatus; }

private:
    DisplayRequests& m_requests;
    SystemTime m_controls;
    SystemTime m_copy;
    std::string m_readStatus, m_writeStatus;
};

// Seconds from `pc` to `device` (positive: the device runs ahead).
int64_t ClockDriftSeconds(const SystemTime& device, const SystemTime& pc);

// ---- recording --------------------------------------------------------------------------------

inline constexpr const char* kNoLoggerText = "No Datenlogger is connected";

struct RecordState {
    bool valid = false;  // a status was read
    uint16_t recordNumber = 0;
    uint16_t triggerPoint = 0;  // shown as 0 while not recording
    bool recording = false;
};

// BC_GetRecordStatus, decoded as the page shows it.
RecordState ReadRecordState(Link& link);

class RecordPage {
public:
    // `reconnect` reconnects the USB link of a device without a serial port (Disconnect,
    // Connect); false when that failed. Empty: nothing to reconnect.
    RecordPage(Link& link, std::function<bool()> reconnect = {})
        : m_link(link), m_reconnect(std::move(reconnect)) {}

    bool Refresh();
    // The Start/Stop button. False when the device was not reachable or the command failed.
    bool StartStop();
    // The trigger button: only while recording; waits 400 ms and refreshes.
    bool Trigger();

    const RecordState& state() const { return m_state; }
    std::string buttonText() const { return m_state.recording ? "Stop" : "Start"; }
    bool triggerEnabled() const { return m_state.recording; }
    const std::string& statusText() const { return m_status; }
    // Rows "Aufzeichnungsnummer" and "Triggerpunkt".
    std::string recordNumberText() const { return std::to_string(m_state.recordNumber); }
    std::string triggerPointText() const {
        return std::to_string(m_state.recording ? m_state.triggerPoint : 0);
    }

private:
    Link& m_link;
    std::function<bool()> m_reconnect;
    RecordState m_state;
    std::string m_status;
};

}  // namespace tav
