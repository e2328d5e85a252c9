#pragma once
// One connection of the connection manager: a serial port or the USB connection, what the
// search found on it, and the requests that dialogs leave for the worker. The engine sees it
// through its Link base.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/display_requests.h"
#include "link/port_enum.h"
#include "link/serial.h"
#include "link/usb_link.h"
#include "protocol/device_model.h"
#include "protocol/link.h"
#include "protocol/online.h"

namespace tav {

// Detection results.
inline constexpr int kDetectNothing = 1;
inline constexpr int kDetectHalfAnswer = 2;  // answered the first probe but not the second
inline constexpr int kDetectFound = 4;
inline constexpr int kDetectPortBusy = 6;

// Port numbers above this one mean the USB connection.
inline constexpr uint32_t kLastSerialPort = 255;

// One block of a single-byte-protocol configuration write.
struct SingleByteBlock {
    uint8_t id = 0;
    std::string name;           // the configuration item it came from ("HW_INFO"), may be empty
    bool flag = false;          // sent as bit 7 of the id byte
    bool ofController = false;  // the data-format check runs for controller blocks
    std::vector<uint8_t> data;  // at most 65535 bytes (16-bit length on the wire)
    bool written = false;       // set once the block went out (acknowledged or not)
    bool acknowledged = false;  // the device answered 'x' to it
};

struct ConnectionRecord : Link {
    ConnectionRecord(std::string device, std::string description, uint32_t port);
    ~ConnectionRecord();
    ConnectionRecord(const ConnectionRecord&) = delete;
    ConnectionRecord& operator=(const ConnectionRecord&) = delete;

    bool isUsbConnection() const { return m_nPort > kLastSerialPort; }

    std::string m_Device;       // OS name of the port ("/dev/ttyUSB0"), "USB" for USB
    std::string m_Description;  // description from the port list
    uint32_t m_nPort = 0;
    // Rates to try, the working one first: 460800 for a "CGW" port, else 115200.
    std::vector<uint32_t> m_BaudRates;
    std::atomic<int> m_Found{0};
    std::atomic<int> m_LastResult{0};
    std::atomic<int> m_SearchEnabled{0};
    uint16_t m_Type = 0xFFFF;
    std::atomic<int> m_OnlineFlag{0};
    // The window and the worker both touch these (settings page, online view).
    std::atomic<int> m_ReReadSetting[2] = {1, 1};
    std::atomic<uint32_t> m_Protocol{kProtocolNone};
    // 0 once the port has gone from the system; the search passes it over until it returns.
    std::atomic<int> m_Present{1};

    // The rate the device was found at, for the window (m_BaudRates belongs to the worker).
    uint32_t workingBaudRate() const { return m_WorkingBaud.load(); }
    void publishWorkingBaudRate() {
        m_WorkingBaud = m_BaudRates.empty() ? 0u : m_BaudRates.front();
    }

    // The objects the Link base points to; the worker creates them at the first search.
    std::unique_ptr<CSerial> m_Serial;
    std::unique_ptr<UsbLink> m_UsbLink;

    // Framed-protocol poll: failed liveness checks in a row (a vanished device is dropped
    // after a few) and the pass counter that spaces the checks.
    int m_MissedPolls = 0;
    int m_PollCounter = 0;

    // Configuration blocks queued for a single-byte-protocol device (the window queues them,
    // the worker writes them at the next poll).
    void queueBlocks(std::vector<SingleByteBlock> blocks);
    std::vector<SingleByteBlock> takeBlocks();
    bool hasQueuedBlocks() const;

    // The converter cannot send its configuration back: what the program last wrote to it
    // and saw acknowledged, block by block, is the only copy of its configuration there is.
    // Forgotten when the device is lost from the port (the next one may be another).
    void rememberWritten(const std::vector<SingleByteBlock>& blocks);
    std::vector<SingleByteBlock> writtenBlocks() const;
    void forgetWritten();

    // A dialog asks the worker to toggle the online stream at the next poll.
    std::atomic<int> m_OnlineToggleRequest{0};

    // Online stream buffers, frame carry and the message queue of this connection.
    OnlineState online;

    // Clock and battery requests of the device dialog, served at the next poll.
    DisplayRequests display;

    // Ends the online stream and closes the port, under the stream's port lock, so that a
    // read of the window still under way finishes first and no later one touches the port.
    // The worker calls it before it closes or reopens a port whose stream may be on.
    void stopOnlineAndClosePort();

private:
    std::atomic<uint32_t> m_WorkingBaud{0};
    mutable std::mutex m_blockMutex;
    std::vector<SingleByteBlock> m_queuedBlocks;
    std::vector<SingleByteBlock> m_writtenBlocks;  // by id, in the order first written
};

// First rate to try for a port with this description.
uint32_t InitialBaudRate(const std::string& description);

class Profile;
// The pacing setting ("Verbindung"/"Pacing": 0 classic, 1 responsive; anything else classic).
Pacing PacingSetting(const Profile& profile);

}  // namespace tav
