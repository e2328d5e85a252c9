/*
 * Declares one command class per error-table request, each built with its request ready to send.
 * The caller constructs the object with an index where one is needed, calls Execute, and on a
 * return of 1 reads the public members filled from the answer.
 */
#pragma once
// The error table of a logger: count, per-entry id and first/last occurrence, and clearing.
#include <array>
#include <cstdint>

#include "protocol/cmd_base.h"

namespace tav {

class CLG7_API_GetErrors : public CLG7_API_Command {
public:
    explicit CLG7_API_GetErrors(uint8_t option = kDefaultOption);
    int Execute(Link& link);
    // Answer byte A2; kept unchanged when Execute fails.
    uint8_t m_nErrorCnt = 0;
};

class CLG7_API_GetErrorsID : public CLG7_API_Command {
public:
    explicit CLG7_API_GetErrorsID(uint8_t index, uint8_t option = kDefaultOption);
    int Execute(Link& link);
    // Answer bytes A2A3 read as one word.
    uint16_t m_nID = 0;
    uint8_t m_nValue2 = 0;  // A4
    uint8_t m_nValue3 = 0;  // A5
};

class CLG7_API_GetErrorsFirstCall : public CLG7_API_Command {
public:
    explicit CLG7_API_GetErrorsFirstCall(uint8_t index, uint8_t option = kDefaultOption);
    int Execute(Link& link);
    std::array<uint8_t, 5> m_Bytes{};  // A2..A6
};

class CLG7_API_GetErrorsLastCall : public CLG7_API_Command {
public:
    explicit CLG7_API_GetErrorsLastCall(uint8_t index, uint8_t option = kDefaultOption);
    int Execute(Link& link);
    // A2..A6, filled the same way as in the first-call class.
    std::array<uint8_t, 5> m_Bytes{};
};

class CLG7_API_DeleteAllError : public CLG7_API_Command {
public:
    explicit CLG7_API_DeleteAllError(uint8_t option = kDefaultOption);
    int Execute(Link& link);
};

}  // namespace tav
