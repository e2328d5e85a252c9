#pragma once
// Power supply of a logger: voltages, currents, the power mode and the power-mode broadcast.
#include <array>
#include <cstdint>

#include "protocol/cmd_base.h"

namespace tav {

class CLG7_API_GetVoltage : public CLG7_API_Command {
public:
    explicit CLG7_API_GetVoltage(uint8_t option = kDefaultOption);
    int Execute(Link& link);
    std::array<uint16_t, 3> m_nValue{};  // A2A3, A4A5, A6A7
};

class CLG7_API_GetCurrent : public CLG7_API_Command {
public:
    explicit CLG7_API_GetCurrent(uint8_t option = kDefaultOption);
    int Execute(Link& link);
    std::array<uint16_t, 3> m_nValue{};
};

// Modes 1..4 are valid (1 = awake); any other answer shows "Unknown PowerMode" and fails.
class CLG7_API_GetPowerMode : public CLG7_API_Command {
public:
    explicit CLG7_API_GetPowerMode(uint8_t cid, uint8_t option = kDefaultOption);
    int Execute(Link& link);
    uint8_t m_nPowerMode = 0;
};

// Sets the power mode of every controller; the device does not answer.
class CLG7_API_BC_PowerMode : public CLG7_API_Command {
public:
    explicit CLG7_API_BC_PowerMode(uint8_t mode, uint8_t option = kDefaultOption);
    int Execute(Link& link);
};

}  // namespace tav
