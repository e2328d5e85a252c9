/*
 * Builds a connection record with its first baud rate and its pacing from the profile, and closes
 * its port or USB link when it is destroyed. It also keeps the record's two block lists for
 * single-byte-protocol writes under one mutex. The window fills the queue with queueBlocks, and
 * the worker takes it whole with takeBlocks and writes it. The worker then hands the outcome to
 * rememberWritten, which keeps the last acknowledged block of each id until forgetWritten empties
 * that copy.
 */
#include "devices/connection.h"

#include <algorithm>
#include <utility>

#include "common/profile.h"

namespace tav {

uint32_t InitialBaudRate(const std::string& description) {
    // A description that holds "CGW" anywhere, e.g. "USB CGW Adapter", starts at 460800; every
    // other port starts at 115200, an empty description included.
    return description.find("CGW") != std::string::npos ? 460800u : 115200u;
}

Pacing PacingSetting(const Profile& profile) {
    return profile.getInt("Verbindung", "Pacing", 0) == 1 ? Pacing::Responsive : Pacing::Classic;
}

ConnectionRecord::ConnectionRecord(std::string device, std::string description, uint32_t port)
    : m_Device(std::move(device)), m_Description(std::move(description)), m_nPort(port) {
    // The rate list starts with this one rate. Publishing it at once gives the window a nonzero
    // workingBaudRate before any search has run.
    m_Pacing = PacingSetting(Profile::global());
    m_BaudRates.push_back(InitialBaudRate(m_Description));
    publishWorkingBaudRate();
    // The USB connection is always searched; a serial port takes its setting from the profile when
    // the worker first reads it.
    if (isUsbConnection()) m_SearchEnabled = 1;
}

ConnectionRecord::~ConnectionRecord() {
    // Closes whatever the worker opened for this record; the USB link is disconnected only while
    // it reports a connection.
    if (m_Serial) m_Serial->Close();
    if (m_UsbLink && m_UsbLink->IsConnected()) m_UsbLink->Disconnect();
}

void ConnectionRecord::stopOnlineAndClosePort() {
    std::lock_guard lock(online.m_PortMutex);
    online.m_Online = 0;
    m_OnlineFlag = 0;
    if (m_Serial) m_Serial->Close();
}

void ConnectionRecord::queueBlocks(std::vector<SingleByteBlock> blocks) {
    std::lock_guard lock(m_blockMutex);
    for (auto& b : blocks) m_queuedBlocks.push_back(std::move(b));
}

std::vector<SingleByteBlock> ConnectionRecord::takeBlocks() {
    std::lock_guard lock(m_blockMutex);
    // Swapping in an empty list clears the queue in the same locked step that hands the blocks
    // over, so a block queued afterwards waits for the next take.
    return std::exchange(m_queuedBlocks, {});
}

bool ConnectionRecord::hasQueuedBlocks() const {
    std::lock_guard lock(m_blockMutex);
    return !m_queuedBlocks.empty();
}

void ConnectionRecord::rememberWritten(const std::vector<SingleByteBlock>& blocks) {
    std::lock_guard lock(m_blockMutex);
    for (const auto& b : blocks) {
        // Blocks never sent leave the remembered copy unchanged. These include those after the
        // first unacknowledged one and those skipped for their length.
        if (!b.written) continue;
        auto known = std::find_if(m_writtenBlocks.begin(), m_writtenBlocks.end(),
                                  [&](const SingleByteBlock& k) { return k.id == b.id; });
        // A block sent without an acknowledgement may or may not have taken: unknown now.
        if (!b.acknowledged) {
            if (known != m_writtenBlocks.end()) m_writtenBlocks.erase(known);
            continue;
        }
        // An acknowledged block replaces the earlier one of its id in place, so the list keeps the
        // order in which ids were first written; e.g. writing ids 3 and 5, then 3 again, leaves 3
        // (with the new data) and then 5.
        if (known != m_writtenBlocks.end())
            *known = b;
        else
            m_writtenBlocks.push_back(b);
    }
}

std::vector<SingleByteBlock> ConnectionRecord::writtenBlocks() const {
    std::lock_guard lock(m_blockMutex);
    return m_writtenBlocks;
}

void ConnectionRecord::forgetWritten() {
    std::lock_guard lock(m_blockMutex);
    m_writtenBlocks.clear();
}

}  // namespace tav
