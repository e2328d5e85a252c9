/*
 * Implements the identity requests. Ping only sends and checks the answer. The two reads copy six
 * answer bytes, A2..A7, into fixed arrays, and the identification read also turns those bytes into
 * an IdentificationRecord. Members change only when run() succeeds.
 */
#include "protocol/cmd_identity.h"

namespace tav {

CLG7_API_Ping::CLG7_API_Ping(uint8_t cid, uint8_t option)
    : CLG7_API_Command(0x66, Dest::Cid, cid, "Ping", "CLG7_API_Ping", 10, 10, 0, option) {}

int CLG7_API_Ping::Execute(Link& link) {
    return run(link);
}

CLG7_API_GetCIDBIDSW::CLG7_API_GetCIDBIDSW(uint8_t cid, uint8_t option)
    : CLG7_API_Command(0x1B, Dest::Cid, cid, "Get_BID_CID_SW1", "CLG7_API_GetCIDBIDSW", 90, 30, 1,
                       option) {}

int CLG7_API_GetCIDBIDSW::Execute(Link& link) {
    if (!run(link)) return 0;
    // Six entries, so bytes A2..A7 are copied.
    for (size_t i = 0; i < m_Bytes.size(); ++i) m_Bytes[i] = a(2 + i);
    // The record is built from exactly the bytes just copied.
    m_Ident = *IdentificationRecord::fromBytes(m_Bytes);
    return 1;
}

CLG7_API_GetProzessorID::CLG7_API_GetProzessorID(uint8_t cid, uint8_t option)
    : CLG7_API_Command(0x19, Dest::Cid, cid, "GetProzessorID", "CLG7_API_GetProzessorID", 90, 30, 1,
                       option) {}

int CLG7_API_GetProzessorID::Execute(Link& link) {
    if (!run(link)) return 0;
    for (size_t i = 0; i < m_ProzessorID.size(); ++i) m_ProzessorID[i] = a(2 + i);
    return 1;
}

}  // namespace tav
