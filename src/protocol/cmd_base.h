#pragma once
// Common part of the command objects: a request frame, its answer and the budget with which
// the engine runs it. Each command class fills the request in its constructor, sets the
// addresses from the link when it runs, and copies its results out of the answer.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>

#include "protocol/engine.h"
#include "protocol/frame.h"
#include "protocol/link.h"

namespace tav {

inline constexpr uint8_t kDefaultOption = 0x80;

class CLG7_API_Command {
public:
    CommandFrame m_Request;
    AnswerFrame m_Answer;

protected:
    // Where the frame goes: the constructor's controller, the link's default destination,
    // all controllers (then Src is 0xFF too), or address 0.
    enum class Dest { Cid, Default, Broadcast, Zero };

    CLG7_API_Command(uint8_t cmd, Dest dest, uint8_t cid, const char* shortName,
                     const char* apiName, int totalWait, int step, int showMessages,
                     uint8_t option);

    // Request data bytes D0.. (Len = count - 1; none sends one zero byte).
    void setData(std::initializer_list<uint8_t> bytes);
    void setData(std::span<const uint8_t> bytes);
    // Src and Dst as the link says at the time of sending.
    void address(const Link& link);
    // address() and ExecuteCommand with the command's budget.
    int run(Link& link);

    // Answer data byte i (A2 is the first result byte) and a high-byte-first word at i.
    uint8_t a(size_t i) const { return m_Answer.data[i]; }
    uint16_t word(size_t i) const {
        return static_cast<uint16_t>(m_Answer.data[i] << 8 | m_Answer.data[i + 1]);
    }

    Dest m_Dest;
    uint8_t m_Cid;
    std::string m_ApiName;
    int m_nTotalWait;
    int m_nStep;
    int m_nShowMessages;
    int m_nForcedSource = -1;  // >= 0: Src is this value whatever the link holds
};

}  // namespace tav
