#pragma once
// Recording on the logger: status, start/stop/trigger broadcasts and the log-status request.
#include <cstdint>

#include "protocol/cmd_base.h"

namespace tav {

// Any status is accepted. Answers without a status byte (Len 6) carry the fields from A1 on.
// The flag bytes are ORed into members that start at 0, so they gather over the object's life.
class CLG7_API_BC_GetRecordStatus : public CLG7_API_Command {
public:
    explicit CLG7_API_BC_GetRecordStatus(uint8_t option = kDefaultOption);
    int Execute(Link& link);
    uint16_t m_nFirst = 0;   // trigger point
    uint16_t m_nSecond = 0;  // record number
    uint8_t m_nFlags1 = 0;
    uint8_t m_nFlags2 = 0;
};

// Broadcasts sent once, without an answer.
class CLG7_API_RecordStart : public CLG7_API_Command {
public:
    explicit CLG7_API_RecordStart(uint8_t option = kDefaultOption);
    int Execute(Link& link) { return SendOnly(link, m_Request); }
};
class CLG7_API_RecordStop : public CLG7_API_Command {
public:
    explicit CLG7_API_RecordStop(uint8_t option = kDefaultOption);
    int Execute(Link& link) { return SendOnly(link, m_Request); }
};
class CLG7_API_RecordTrigger : public CLG7_API_Command {
public:
    explicit CLG7_API_RecordTrigger(uint8_t option = kDefaultOption);
    int Execute(Link& link) { return SendOnly(link, m_Request); }
};

// Asks the logger to switch its log status (mode 1 or 2); the device gives no answer and needs
// four seconds afterwards. 1 when the frame went out.
class CLG7_API_GetLogStatus : public CLG7_API_Command {
public:
    explicit CLG7_API_GetLogStatus(uint8_t mode, uint8_t option = kDefaultOption);
    int Execute(Link& link);
};

}  // namespace tav
