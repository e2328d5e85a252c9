/*
 * Device-wide commands: each constructor fixes the code, addressing, wait budget and data bytes.
 * Execute either runs the request and copies result bytes out of the answer, or sends it through
 * SendWithoutAnswer with a wait schedule. Getting and setting the release number share code 0x7C
 * and differ in the first data byte, 2 to read and 1 to write.
 */
#include "protocol/cmd_broadcast.h"

namespace tav {

CLG7_API_BC_GetReleaseNumber::CLG7_API_BC_GetReleaseNumber(uint8_t option)
    : CLG7_API_Command(0x7C, Dest::Zero, 0, "CMD_ReleaseNumber", "CLG7_API_BC_GetReleaseNumber",
                       300, 15, 1, option) {
    setData({2});
}

int CLG7_API_BC_GetReleaseNumber::Execute(Link& link) {
    if (!run(link)) return 0;
    // The answer bytes A2 and A3 are combined high byte first; A2=0x01 and A3=0x2C give 0x012C =
    // 300.
    m_nReleaseNumber = word(2);
    return 1;
}

CLG7_API_BC_SetReleaseNumber::CLG7_API_BC_SetReleaseNumber(uint16_t release, uint8_t option)
    : CLG7_API_Command(0x7C, Dest::Zero, 0, "CMD_ReleaseNumber", "CLG7_API_BC_SetReleaseNumber",
                       300, 15, 1, option) {
    // The release goes high byte first after the selector; 0x0123 is sent as {1, 0x01, 0x23}.
    setData({1, static_cast<uint8_t>(release >> 8), static_cast<uint8_t>(release)});
}

CLG7_API_BC_TimerEvent::CLG7_API_BC_TimerEvent(uint16_t value, uint8_t option)
    : CLG7_API_Command(0xED, Dest::Default, 0, "CMD_TimerEvent", "CLG7_API_BC_TimerEvent", 300, 15,
                       1, option) {
    // The value travels high byte first between the fixed leading and trailing bytes; 1000 is sent
    // as 0x03, 0xE8.
    setData({0xA6, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value), 1});
}

CLG7_API_BC_GetUSBAddress::CLG7_API_BC_GetUSBAddress(uint8_t option)
    : CLG7_API_Command(0xA9, Dest::Broadcast, kBroadcast, "BC_CMD_GetUSB_Address",
                       "CLG7_API_BC_GetUSBAddress", 100, 10, 0, option) {}

int CLG7_API_BC_GetUSBAddress::Execute(Link& link) {
    if (!run(link)) return 0;
    // A failed run leaves m_nAddress unchanged and returns 0.
    m_nAddress = a(2);
    return 1;
}

CLG7_API_BC_GetRS232Address::CLG7_API_BC_GetRS232Address(uint8_t option)
    : CLG7_API_Command(0xAA, Dest::Broadcast, kBroadcast, "BC_CMD_GetRS232_Address",
                       "CLG7_API_BC_GetRS232Address", 100, 10, 0, option) {}

int CLG7_API_BC_GetRS232Address::Execute(Link& link) {
    if (!run(link)) return 0;
    m_nAddress = a(2);
    return 1;
}

CLG7_API_BC_EnumGetControllerCount::CLG7_API_BC_EnumGetControllerCount(uint8_t option)
    : CLG7_API_Command(0xC2, Dest::Broadcast, kBroadcast, "BC_GetControllerCount",
                       "CLG7_API_BC_EnumGetControllerCount", 90, 30, 1, option) {}

int CLG7_API_BC_EnumGetControllerCount::Execute(Link& link) {
    if (!run(link)) return 0;
    // Three answer bytes are taken in order; a failed run leaves all three fields unchanged.
    m_nCount = a(2);
    m_nCount2 = a(3);
    m_nFirstAddress = a(4);
    return 1;
}

CLG7_API_BlockBroadCasts2RS232::CLG7_API_BlockBroadCasts2RS232(uint8_t cid, uint8_t value,
                                                               uint8_t option)
    : CLG7_API_Command(0x49, Dest::Cid, cid, "CLG7_API_BlockBroadCasts2RS232",
                       "CLG7_API_BlockBroadCasts2RS232", 100, 15, 0, option) {
    setData({value});
    // With the forced source set, address() ignores the link's own address for this command.
    m_nForcedSource = kBlockBroadcastSource;
}

CLG7_API_ResetController::CLG7_API_ResetController(uint8_t cid, uint8_t option)
    : CLG7_API_Command(0x18, Dest::Cid, cid, "ResetController", "CLG7_API_ResetController", 0, 0, 0,
                       option) {
    // The zero wait budget is never used by Execute, which sends without waiting for an answer.
    setData({0xFF, 2, 0});
}

int CLG7_API_ResetController::Execute(Link& link) {
    // The Long schedule gives the controller time to restart before the link is used again.
    return SendWithoutAnswer(link, m_Request, NoAnswerSchedule::Long);
}

CLG7_API_BC_EnumReset::CLG7_API_BC_EnumReset(uint8_t option)
    : CLG7_API_Command(0xC1, Dest::Broadcast, kBroadcast, "EnumReset", "CLG7_API_BC_EnumReset", 0,
                       0, 0, option) {}

int CLG7_API_BC_EnumReset::Execute(Link& link) {
    // Each enumeration step waits by its own schedule: the reset Short, the start Medium.
    return SendWithoutAnswer(link, m_Request, NoAnswerSchedule::Short);
}

CLG7_API_BC_EnumStart::CLG7_API_BC_EnumStart(uint8_t option)
    : CLG7_API_Command(0xC5, Dest::Broadcast, kBroadcast, "EnumStart", "CLG7_API_BC_EnumStart", 0,
                       0, 0, option) {}

int CLG7_API_BC_EnumStart::Execute(Link& link) {
    return SendWithoutAnswer(link, m_Request, NoAnswerSchedule::Medium);
}

}  // namespace tav
