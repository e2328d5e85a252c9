#pragma once
// Device-wide commands: addresses of the PC on its links, controller count, release number,
// timer events, broadcast blocking, and the resets and enumeration steps without an answer.
#include <cstdint>

#include "protocol/cmd_base.h"

namespace tav {

class CLG7_API_BC_GetReleaseNumber : public CLG7_API_Command {
public:
    explicit CLG7_API_BC_GetReleaseNumber(uint8_t option = kDefaultOption);
    int Execute(Link& link);
    uint16_t m_nReleaseNumber = 0;
};

class CLG7_API_BC_SetReleaseNumber : public CLG7_API_Command {
public:
    explicit CLG7_API_BC_SetReleaseNumber(uint16_t release, uint8_t option = kDefaultOption);
    int Execute(Link& link) { return run(link); }
};

// Asks the device for a timer event, e.g. a restart `value` ms later.
class CLG7_API_BC_TimerEvent : public CLG7_API_Command {
public:
    explicit CLG7_API_BC_TimerEvent(uint16_t value, uint8_t option = kDefaultOption);
    int Execute(Link& link) { return run(link); }
};

class CLG7_API_BC_GetUSBAddress : public CLG7_API_Command {
public:
    explicit CLG7_API_BC_GetUSBAddress(uint8_t option = kDefaultOption);
    int Execute(Link& link);
    uint8_t m_nAddress = 0;
};

class CLG7_API_BC_GetRS232Address : public CLG7_API_Command {
public:
    explicit CLG7_API_BC_GetRS232Address(uint8_t option = kDefaultOption);
    int Execute(Link& link);
    uint8_t m_nAddress = 0;
};

// Three counts: A2 the number of controllers, A3, A4 the first controller address.
class CLG7_API_BC_EnumGetControllerCount : public CLG7_API_Command {
public:
    explicit CLG7_API_BC_EnumGetControllerCount(uint8_t option = kDefaultOption);
    int Execute(Link& link);
    uint8_t m_nCount = 0;         // A2
    uint8_t m_nCount2 = 0;        // A3
    uint8_t m_nFirstAddress = 0;  // A4
};

// Tried once, silent; sent with the source address 0x22.
class CLG7_API_BlockBroadCasts2RS232 : public CLG7_API_Command {
public:
    CLG7_API_BlockBroadCasts2RS232(uint8_t cid, uint8_t value, uint8_t option = kDefaultOption);
    int Execute(Link& link) { return run(link); }
};

// Sent without an answer: the controller restarts.
class CLG7_API_ResetController : public CLG7_API_Command {
public:
    explicit CLG7_API_ResetController(uint8_t cid, uint8_t option = kDefaultOption);
    int Execute(Link& link);
};

class CLG7_API_BC_EnumReset : public CLG7_API_Command {
public:
    explicit CLG7_API_BC_EnumReset(uint8_t option = kDefaultOption);
    int Execute(Link& link);
};

class CLG7_API_BC_EnumStart : public CLG7_API_Command {
public:
    explicit CLG7_API_BC_EnumStart(uint8_t option = kDefaultOption);
    int Execute(Link& link);
};

}  // namespace tav
