/*
 * Serves the clock and battery requests a dialog has posted in DisplayRequests. It talks to the
 * device over the given link and stores the answers back in the requests object. Each request is
 * cleared once it has been handled, whether or not the device answered.
 */
#include "devices/display_requests.h"

#include <utility>

#include "common/ui.h"
#include "protocol/cmd_clock.h"
#include "protocol/cmd_power.h"

namespace tav {

DeviceDateTime ToDeviceDateTime(const SystemTime& t) {
    DeviceDateTime d;
    d.year = t.year;
    d.month = static_cast<uint8_t>(t.month);
    d.day = static_cast<uint8_t>(t.day);
    d.dayOfWeek = static_cast<uint8_t>(t.dayOfWeek);
    d.hour = static_cast<uint8_t>(t.hour);
    d.minute = static_cast<uint8_t>(t.minute);
    d.second = static_cast<uint8_t>(t.second);
    return d;
}

void ServeClockRequests(Link& link, DisplayRequests& requests, bool usb, Ui* ui) {
    // exchange clears the read request even on a serial link, so there the request is dropped
    // without any read.
    if (requests.m_ClockReadRequest.exchange(0) != 0 && usb) {
        CLG7_API_GetDateTime read;
        if (read.Execute(link)) {
            const DeviceDateTime& d = read.m_Time;
            requests.setDeviceTime(
                {d.year, d.month, d.dayOfWeek, d.day, d.hour, d.minute, d.second, 0});
        }
    }
    if (requests.m_ClockWriteRequest.load() != 0) {
        CLG7_API_SetRTC set(ToDeviceDateTime(requests.deviceTime()));
        if (!set.Execute(link) && ui) ui->message("Error in write time", {}, Icon::Stop);
        // The flag is cleared after a failed write too, so a failure is reported once and the
        // write is not tried again.
        requests.m_ClockWriteRequest = 0;
    }
}

void ServeBatteryRequest(Link& link, DisplayRequests& requests) {
    if (requests.m_BatteryRequest.load() == nullptr) return;
    BatteryRecord r;
    CLG7_API_GetVoltage voltage;
    if (voltage.Execute(link)) {
        r.batteryMv = static_cast<int16_t>(voltage.m_nValue[0]);
        r.powerBoardMv = static_cast<int16_t>(voltage.m_nValue[1]);
        r.usbMv = static_cast<int16_t>(voltage.m_nValue[2]);
        CLG7_API_GetCurrent current;
        // Currents are read only after the voltages have been read; otherwise their fields keep
        // their default values.
        if (current.Execute(link)) {
            r.batteryMa = static_cast<int16_t>(current.m_nValue[0]);
            r.powerBoardMa = static_cast<int16_t>(current.m_nValue[1]);
            r.usbMa = static_cast<int16_t>(current.m_nValue[2]);
        }
    }
    // A record is pushed even when both reads fail, so the requester always gets an answer before
    // its request is cleared.
    requests.pushBattery(r);
    requests.m_BatteryRequest = nullptr;
}

}  // namespace tav
