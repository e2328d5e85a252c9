#pragma once
// Who is there: Ping, identification record and processor id of a controller.
#include <array>
#include <cstdint>

#include "common/identity.h"
#include "protocol/cmd_base.h"

namespace tav {

// Tried once, never shows a message: used to probe addresses.
class CLG7_API_Ping : public CLG7_API_Command {
public:
    explicit CLG7_API_Ping(uint8_t cid, uint8_t option = kDefaultOption);
    int Execute(Link& link);
};

class CLG7_API_GetCIDBIDSW : public CLG7_API_Command {
public:
    explicit CLG7_API_GetCIDBIDSW(uint8_t cid, uint8_t option = kDefaultOption);
    int Execute(Link& link);
    std::array<uint8_t, 6> m_Bytes{};  // A2..A7 as received
    IdentificationRecord m_Ident;
};

class CLG7_API_GetProzessorID : public CLG7_API_Command {
public:
    explicit CLG7_API_GetProzessorID(uint8_t cid, uint8_t option = kDefaultOption);
    int Execute(Link& link);
    std::array<uint8_t, 6> m_ProzessorID{};
};

}  // namespace tav
