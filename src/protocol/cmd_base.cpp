/*
 * Shared machinery of the command objects. The constructor fills the request header from the
 * command code, option and short name. address() completes Src and Dst from the link just before
 * sending, and run() hands request, answer and wait budget to ExecuteCommand.
 */
#include "protocol/cmd_base.h"

namespace tav {

CLG7_API_Command::CLG7_API_Command(uint8_t cmd, Dest dest, uint8_t cid, const char* shortName,
                                   const char* apiName, int totalWait, int step, int showMessages,
                                   uint8_t option)
    : m_Dest(dest),
      m_Cid(cid),
      m_ApiName(apiName),
      m_nTotalWait(totalWait),
      m_nStep(step),
      m_nShowMessages(showMessages) {
    m_Request.Opt = option;
    m_Request.Cmd = cmd;
    m_Request.Len = 0;
    m_Request.name = shortName;
    // Only Cid and Broadcast set Dst here; Default takes it from the link in address() at run
    // time.
    if (dest == Dest::Cid) m_Request.Dst = cid;
    if (dest == Dest::Broadcast) m_Request.Dst = m_Request.Src = kBroadcast;
}

void CLG7_API_Command::setData(std::initializer_list<uint8_t> bytes) {
    setData(std::span<const uint8_t>(bytes.begin(), bytes.size()));
}

void CLG7_API_Command::setData(std::span<const uint8_t> bytes) {
    m_Request.setData(bytes);
}

void CLG7_API_Command::address(const Link& link) {
    if (m_Dest == Dest::Broadcast) {
        m_Request.Src = kBroadcast;
    } else {
        // A forced source overrides the link's address but never a broadcast, which always sends
        // kBroadcast.
        m_Request.Src =
            m_nForcedSource >= 0 ? static_cast<uint8_t>(m_nForcedSource) : link.sourceAddress();
    }
    if (m_Dest == Dest::Default) m_Request.Dst = link.defaultDestination();
}

int CLG7_API_Command::run(Link& link) {
    address(link);
    return ExecuteCommand(link, m_Request, m_Answer, m_nTotalWait, m_ApiName, m_nStep,
                          m_nShowMessages);
}

}  // namespace tav
