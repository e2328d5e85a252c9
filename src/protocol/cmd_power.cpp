/*
 * Implements the power requests. The voltage and current reads fill three 16-bit values each. The
 * power-mode read checks the answer's range. The broadcast sends its frame itself, without run(),
 * and retries with growing waits.
 */
#include "protocol/cmd_power.h"

#include "common/trace.h"
#include "common/ui.h"

namespace tav {

CLG7_API_GetVoltage::CLG7_API_GetVoltage(uint8_t option)
    : CLG7_API_Command(0x64, Dest::Default, 0, "GetVoltage", "CLG7_API_GetVoltage", 100, 15, 1,
                       option) {}

int CLG7_API_GetVoltage::Execute(Link& link) {
    if (!run(link)) return 0;
    // i = 0, 1, 2 read the words at A2A3, A4A5 and A6A7.
    for (size_t i = 0; i < m_nValue.size(); ++i) m_nValue[i] = word(2 + 2 * i);
    return 1;
}

CLG7_API_GetCurrent::CLG7_API_GetCurrent(uint8_t option)
    : CLG7_API_Command(0x65, Dest::Default, 0, "GetCurrent", "CLG7_API_GetCurrent", 5000, 15, 1,
                       option) {}

int CLG7_API_GetCurrent::Execute(Link& link) {
    if (!run(link)) return 0;
    for (size_t i = 0; i < m_nValue.size(); ++i) m_nValue[i] = word(2 + 2 * i);
    return 1;
}

CLG7_API_GetPowerMode::CLG7_API_GetPowerMode(uint8_t cid, uint8_t option)
    : CLG7_API_Command(0x63, Dest::Cid, cid, "GetPowerMode", "CLG7_API_GetPowerMode", 100, 15, 1,
                       option) {}

int CLG7_API_GetPowerMode::Execute(Link& link) {
    if (!run(link)) return 0;
    m_nPowerMode = a(2);
    // The mode is stored even when it is out of range, so the caller can still see the value after
    // a 0 return.
    if (m_nPowerMode >= 1 && m_nPowerMode <= 4) return 1;
    trace::write("Unknown PowerMode\n");
    // The trace line is always written; the message box appears only when the link has a UI.
    if (link.m_pUi) link.m_pUi->message("Unknown PowerMode", {}, Icon::Stop);
    return 0;
}

CLG7_API_BC_PowerMode::CLG7_API_BC_PowerMode(uint8_t mode, uint8_t option)
    : CLG7_API_Command(0xA6, Dest::Broadcast, kBroadcast, "BC_CMD_PowerMode",
                       "CLG7_API_BC_PowerMode", 0, 0, 0, option) {
    // The mode byte is followed by two zero bytes.
    setData({mode, 0, 0});
}

int CLG7_API_BC_PowerMode::Execute(Link& link) {
    // Execute does not go through run(), so the source address is set here before sending.
    m_Request.Src = link.sourceAddress();
    Clock& clock = link.clock();
    // If every send fails, the waits are 200, 400, 600 and 800 ms; the fifth failure, at wait
    // 1000, returns 0. That makes five sends and 2000 ms of sleeping.
    for (int wait = 200;; wait += 200) {
        if (SendCommandFrame(m_Request, link)) {
            // After a successful send, waits 100 ms and purges the serial port if the link has
            // one.
            clock.sleepMs(100);
            if (link.m_pSerial) link.m_pSerial->Purge();
            return 1;
        }
        if (wait > 800) return 0;
        clock.sleepMs(wait);
    }
}

}  // namespace tav
