#include "devices/com_port_page.h"

#include "devices/connection_manager.h"

namespace tav {

std::vector<ComPortLine> ComPortPage::lines() const {
    std::vector<ComPortLine> out;
    for (size_t i = 0; i < m_manager.connectionCount(); ++i) {
        ConnectionRecord& r = m_manager.connection(i);
        // Ports plugged in later come after the USB record; ports that went away are hidden.
        if (r.isUsbConnection() || r.m_Present != 1) continue;
        ComPortLine line;
        line.record = i;
        line.checked = r.m_SearchEnabled == 1;
        std::string state;
        if (r.m_LastResult == kDetectPortBusy) {
            state = kPortBusyText;
            line.grey = true;
            line.image = 2;
        } else if (r.m_Found == 1 && r.workingBaudRate() != 0) {
            state = "(Tessaro Gerät mit " + std::to_string(r.workingBaudRate()) + "Baud)";
        }
        // Built by concatenation: the description comes from the system and may be long.
        line.text = "Com" + std::to_string(r.m_nPort) + " - " + r.m_Description + " " + state;
        out.push_back(std::move(line));
    }
    return out;
}

void ComPortPage::setChecked(const ComPortLine& line, bool checked) {
    if (line.record >= m_manager.connectionCount()) return;
    ConnectionRecord& r = m_manager.connection(line.record);
    if (r.isUsbConnection()) return;
    m_manager.SetSearchEnabled(r, checked ? 1 : 0);
}

}  // namespace tav
