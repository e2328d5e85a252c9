/*
 * Implements the recording commands. The status read accepts two answer layouts. Start, stop and
 * trigger are broadcasts whose constructors only fix the command code. The log-status request
 * sends its frame directly, with its own retries and a fixed pause afterwards.
 */
#include "protocol/cmd_record.h"

namespace tav {

CLG7_API_BC_GetRecordStatus::CLG7_API_BC_GetRecordStatus(uint8_t option)
    : CLG7_API_Command(0xB7, Dest::Default, 0, "BC_GetRecordStatus", "CLG7_API_BC_GetRecordStatus",
                       100, 15, 1, option) {}

int CLG7_API_BC_GetRecordStatus::Execute(Link& link) {
    if (!run(link)) return 0;
    // With Len 6, the fields are read as word(1), word(3), a(5) and a(6); otherwise as word(2),
    // word(4), a(6) and a(7).
    const size_t at = m_Answer.Len == 6 ? 1 : 2;
    // The two words are overwritten on each call, unlike the flag bytes below.
    m_nFirst = word(at);
    m_nSecond = word(at + 2);
    m_nFlags1 |= a(at + 4);
    m_nFlags2 |= a(at + 5);
    return 1;
}

CLG7_API_RecordStart::CLG7_API_RecordStart(uint8_t option)
    : CLG7_API_Command(0xA0, Dest::Broadcast, kBroadcast, "RecordStart", "CLG7_API_RecordStart", 0,
                       0, 0, option) {}

CLG7_API_RecordStop::CLG7_API_RecordStop(uint8_t option)
    : CLG7_API_Command(0xA1, Dest::Broadcast, kBroadcast, "RecordStop", "CLG7_API_RecordStop", 0, 0,
                       0, option) {}

CLG7_API_RecordTrigger::CLG7_API_RecordTrigger(uint8_t option)
    : CLG7_API_Command(0xA2, Dest::Broadcast, kBroadcast, "RecordTrigger", "CLG7_API_RecordTrigger",
                       0, 0, 0, option) {}

CLG7_API_GetLogStatus::CLG7_API_GetLogStatus(uint8_t mode, uint8_t option)
    : CLG7_API_Command(0xEC, Dest::Default, 0, "GetLogStatus", "CLG7_API_GetLogStatus", 0, 0, 0,
                       option) {
    setData({mode});
}

int CLG7_API_GetLogStatus::Execute(Link& link) {
    // run() is not used, so the request is addressed here before SendCommandFrame.
    address(link);
    Clock& clock = link.clock();
    int sent = 0;
    // Up to four sends, stopping at the first success, with 4000 ms after each failure.
    for (int attempt = 0; attempt < 4 && !sent; ++attempt) {
        sent = SendCommandFrame(m_Request, link);
        if (!sent) clock.sleepMs(4000);
    }
    // The 4000 ms pause comes even after four failures, so the worst case is 20 s before returning
    // 0.
    clock.sleepMs(4000);
    return sent;
}

}  // namespace tav
