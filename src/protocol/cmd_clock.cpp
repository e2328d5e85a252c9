/*
 * Clock commands. GetRTC and SetRTC go through the engine's run(). GetDate does its own send and
 * receive, because its answer can arrive as several frames. GetDateTime pairs a time query and a
 * date query into one DeviceDateTime.
 */
#include "protocol/cmd_clock.h"

#include <array>

#include "common/trace.h"
#include "protocol/message_log.h"

namespace tav {

CLG7_API_GetRTC::CLG7_API_GetRTC(uint8_t option)
    : CLG7_API_Command(0x41, Dest::Default, 0, "CLG7_API_GetRTC", "CLG7_API_GetRTC", 100, 15, 1,
                       option) {}

int CLG7_API_GetRTC::Execute(Link& link) {
    if (!run(link)) return 0;
    m_Second = a(2);
    m_Minute = a(3);
    m_Hour = a(4);
    m_DayOfWeek = a(5);
    return 1;
}

CLG7_API_SetRTC::CLG7_API_SetRTC(const DeviceDateTime& t, uint8_t option)
    : CLG7_API_Command(0x40, Dest::Default, 0, "Set_RTC_TIME", "CLG7_API_SetRTC", 100, 15, 1,
                       option) {
    // The year becomes one byte: 2024 gives 0xE8 + 0x30 = 0x118, and the cast keeps 0x18.
    setData({t.second, t.minute, t.hour, t.dayOfWeek, t.day, t.month,
             static_cast<uint8_t>((t.year & 0xFF) + 0x30), 0});
}

int CLG7_API_SetRTC::Execute(Link& link) {
    return run(link);
}

CLG7_API_GetDate::CLG7_API_GetDate(uint8_t option)
    : CLG7_API_Command(0x42, Dest::Default, 0, "GetDate", "CLG7_API_GetDate", 100, 15, 1, option) {}

int CLG7_API_GetDate::Execute(Link& link) {
    // run() is not used here, so the addresses must be set by hand before the frame goes out.
    address(link);
    if (!SendCommandFrame(m_Request, link)) return 0;
    int ok = 0;
    if (link.isUsb()) {
        // The USB link hands over whole frames: the engine's USB receive fits them.
        int multi = 0;
        ok = MsgReceive2(m_Answer, link, m_Request, m_nTotalWait, 0, multi, m_nStep);
    } else {
        // On serial, a pause computed from the baud rate (57600 when no serial port object exists)
        // precedes a minimum-length receive. Its frames are then merged by the multi-frame
        // collector.
        ComputedPause(link.clock(), link.m_pSerial ? link.m_pSerial->GetBaudRate() : 57600, 20, 1);
        std::array<uint8_t, kEngineBuffer> buffer{};
        size_t count = 0;
        ok = MsgReceive_Min(link, buffer.data(), buffer.size(), count, 6, m_Request.Cmd,
                            m_Request.Dst) &&
             CollectMultiFrame(buffer.data(), count, m_Answer, m_Request.Dst, m_ApiName);
    }
    // On failure, the sent frame is rebuilt (header, data, checksum) so that the log shows exactly
    // what went out.
    if (!ok) {
        std::array<uint8_t, kFrameMax> sent{};
        sent[0] = m_Request.Opt;
        sent[1] = m_Request.Dst;
        sent[2] = m_Request.Src;
        sent[3] = m_Request.Cmd;
        sent[4] = m_Request.Len;
        for (size_t i = 0; i < m_Request.dataLength(); ++i) sent[5 + i] = m_Request.data[i];
        sent[5 + m_Request.dataLength()] = m_Request.computeChecksum();
        LogFrame(sent.data(), m_Request.wireLength(), "Wurde gesendet");
        return 0;
    }
    // A received answer can still be a refusal or an error status; these return 0 and leave the
    // date fields unchanged.
    if (m_Answer.Cmd == kCmdRefused || m_Answer.statusCopy == kStatusError ||
        m_Answer.statusCopy == kStatusUnknown)
        return 0;
    m_DayOfWeek = a(2);
    m_Day = a(3);
    m_Month = a(4);
    // The year byte is an offset from 2000; 0x18 gives 2024.
    m_Year = static_cast<uint16_t>(a(5) + 2000);
    return 1;
}

int CLG7_API_GetDateTime::Execute(Link& link) {
    // Each try builds fresh command objects. A failed time query is retried at once; a failed date
    // query waits 10 ms first.
    for (int attempt = 0; attempt < 4; ++attempt) {
        CLG7_API_GetRTC time(m_Option);
        if (!time.Execute(link)) continue;  // tried again at once
        CLG7_API_GetDate date(m_Option);
        if (date.Execute(link)) {
            // Time and date are copied only when both answered in the same try, so they come from
            // adjacent queries.
            m_Time.second = time.m_Second;
            m_Time.minute = time.m_Minute;
            m_Time.hour = time.m_Hour;
            m_Time.dayOfWeek = date.m_DayOfWeek;
            m_Time.day = date.m_Day;
            m_Time.month = date.m_Month;
            m_Time.year = date.m_Year;
            return 1;
        }
        link.clock().sleepMs(10);
    }
    return 0;
}

}  // namespace tav
