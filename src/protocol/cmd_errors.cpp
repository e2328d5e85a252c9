/*
 * Implements the error-table requests. Each constructor fixes the command code and puts any index
 * byte into the request, and each Execute calls run() and, only on success, copies fields out of
 * the answer. A failed Execute returns 0 and leaves the result members as they were, at their zero
 * start or the values of an earlier call.
 */
#include "protocol/cmd_errors.h"

namespace tav {

CLG7_API_GetErrors::CLG7_API_GetErrors(uint8_t option)
    : CLG7_API_Command(0x43, Dest::Default, 0, "GetErrorCnt", "CLG7_API_GetErrors", 100, 15, 1,
                       option) {}

int CLG7_API_GetErrors::Execute(Link& link) {
    if (!run(link)) return 0;
    // The count is the single answer byte A2.
    m_nErrorCnt = a(2);
    return 1;
}

CLG7_API_GetErrorsID::CLG7_API_GetErrorsID(uint8_t index, uint8_t option)
    : CLG7_API_Command(0x44, Dest::Default, 0, "GetErrorID", "CLG7_API_GetErrorsID", 100, 15, 1,
                       option) {
    setData({index});
}

int CLG7_API_GetErrorsID::Execute(Link& link) {
    if (!run(link)) return 0;
    // A2A3 form the id, and A4 and A5 follow as two single bytes.
    m_nID = word(2);
    m_nValue2 = a(4);
    m_nValue3 = a(5);
    return 1;
}

CLG7_API_GetErrorsFirstCall::CLG7_API_GetErrorsFirstCall(uint8_t index, uint8_t option)
    : CLG7_API_Command(0x45, Dest::Default, 0, "GetErrorFirstCall", "CLG7_API_GetErrorsFirstCall",
                       100, 15, 1, option) {
    setData({index});
}

int CLG7_API_GetErrorsFirstCall::Execute(Link& link) {
    if (!run(link)) return 0;
    // m_Bytes has five entries, so i = 0..4 reads answer bytes A2..A6.
    for (size_t i = 0; i < m_Bytes.size(); ++i) m_Bytes[i] = a(2 + i);
    return 1;
}

CLG7_API_GetErrorsLastCall::CLG7_API_GetErrorsLastCall(uint8_t index, uint8_t option)
    : CLG7_API_Command(0x46, Dest::Default, 0, "GetErrorLastCall", "CLG7_API_GetErrorsLastCall",
                       100, 15, 1, option) {
    setData({index});
}

int CLG7_API_GetErrorsLastCall::Execute(Link& link) {
    if (!run(link)) return 0;
    // Same A2..A6 copy as the first-call request, for the entry chosen by the index byte.
    for (size_t i = 0; i < m_Bytes.size(); ++i) m_Bytes[i] = a(2 + i);
    return 1;
}

CLG7_API_DeleteAllError::CLG7_API_DeleteAllError(uint8_t option)
    : CLG7_API_Command(0x47, Dest::Default, 0, "CMD_DeleteAllErrors", "CLG7_API_DeleteAllError",
                       300, 15, 1, option) {
    // The request carries the fixed byte 0xAA, and its first timing value is 300 where the other
    // error requests use 100.
    setData({0xAA});
}

int CLG7_API_DeleteAllError::Execute(Link& link) {
    return run(link);
}

}  // namespace tav
