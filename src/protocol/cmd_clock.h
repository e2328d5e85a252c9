#pragma once
// The device clock: time of day, date, and setting both.
#include <cstdint>

#include "protocol/cmd_base.h"

namespace tav {

class CLG7_API_GetRTC : public CLG7_API_Command {
public:
    explicit CLG7_API_GetRTC(uint8_t option = kDefaultOption);
    int Execute(Link& link);
    uint8_t m_Second = 0, m_Minute = 0, m_Hour = 0, m_DayOfWeek = 0;
};

struct DeviceDateTime {
    uint16_t year = 2000;  // 2000..2255 fit the device's year byte
    uint8_t month = 1, day = 1, dayOfWeek = 0, hour = 0, minute = 0, second = 0;
};

class CLG7_API_SetRTC : public CLG7_API_Command {
public:
    explicit CLG7_API_SetRTC(const DeviceDateTime& t, uint8_t option = kDefaultOption);
    int Execute(Link& link);
};

// The date query: answered in a form of its own (several frames from some controllers), so it
// is read with the minimum-length receive and the multi-frame collector.
class CLG7_API_GetDate : public CLG7_API_Command {
public:
    explicit CLG7_API_GetDate(uint8_t option = kDefaultOption);
    int Execute(Link& link);
    uint8_t m_DayOfWeek = 0, m_Day = 0, m_Month = 0;
    uint16_t m_Year = 0;
};

// Time, then date; the pair is tried up to four times and succeeds when both answer in one
// try.
class CLG7_API_GetDateTime {
public:
    explicit CLG7_API_GetDateTime(uint8_t option = kDefaultOption) : m_Option(option) {}
    int Execute(Link& link);
    DeviceDateTime m_Time;

private:
    uint8_t m_Option;
};

}  // namespace tav
