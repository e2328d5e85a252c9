#pragma once
// The reading tool of the "Konfig" start-up option: opens one link of its own, finds the
// controllers behind it by asking the ids one by one, reads a controller's configuration
// image for inspection and writes its structures back. The dialog only shows what this does.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/transfer.h"
#include "protocol/link.h"

namespace tav {

class Clock;
class Ui;
class UsbPipes;

inline constexpr const char* kKonfigNoConnect = "No connect!";
inline constexpr const char* kKonfigNoMessages = "Receive no messages!";
inline constexpr const char* kKonfigReady = "Ready";
inline constexpr const char* kKonfigAbortScan = "Abort Scan";
inline constexpr const char* kKonfigLenError = "LenError";
inline constexpr const char* kKonfigParseError = "ParseError";
inline constexpr const char* kKonfigReadError = "ReadError";
// The scanned ids and the range of the dialog's progress bar.
inline constexpr uint8_t kKonfigFirstCid = 1;
inline constexpr uint8_t kKonfigLastCid = 63;
inline constexpr int kKonfigProgressRange = 64;

// One line of the port list.
struct KonfigPort {
    std::string label;   // "COM%d (%s)" or "USB%d"
    std::string device;  // OS name of a serial port; empty for USB
    uint32_t number = 0;
    bool usb = false;
};
KonfigPort KonfigSerialPort(uint32_t number, const std::string& device,
                            const std::string& description);
KonfigPort KonfigUsbPort(uint32_t number);

// "ID:0x%2.2X  %s  %s   %s": id, processor, board and version texts.
struct KonfigController {
    uint8_t cid = 0;
    std::array<uint8_t, 6> processorId{};
    IdentificationRecord ident;
    std::string line;
};

struct KonfigRead {
    bool ok = false;
    std::string error;            // kKonfigLenError, kKonfigParseError, kKonfigReadError
    std::vector<uint8_t> shown;   // the image up to its parsed end (all read bytes on error)
    ControllerConfig controller;  // length, version, image and structures as read
};

// What the scan reports, called on the scan thread.
struct KonfigScanCallbacks {
    std::function<void(uint8_t cid)> scanning;  // "Stop Scan [0x%2.2X]"; progress = cid
    std::function<void(const KonfigController&)> found;
    std::function<void(const std::string& endText)> finished;  // "Ready" or "Abort Scan"
};

std::string KonfigStopText(uint8_t cid);  // "Stop Scan [0x%2.2X]"

class CKonfigTool {
public:
    using UsbFactory = std::function<std::unique_ptr<UsbPipes>()>;
    // `clock` null: the program's clock. `ui` shows the engine's and the write's messages.
    CKonfigTool(Clock* clock, Ui* ui, UsbFactory usb = {});
    ~CKonfigTool();  // aborts and joins a running scan, closes the link
    CKonfigTool(const CKonfigTool&) = delete;
    CKonfigTool& operator=(const CKonfigTool&) = delete;

    // Opens the port (serial at 115200 baud) and asks the device for its own address, waking a
    // sleeping logger. Empty on success, else kKonfigNoConnect or kKonfigNoMessages (the link
    // is then closed again).
    std::string Connect(const KonfigPort& port);
    void Disconnect();
    bool connected() const { return m_link.m_pSerial || m_link.m_pUsb; }
    uint8_t ownAddress() const { return m_link.sourceAddress(); }
    // The open link, for work of other parts on the same connection (flashing); never while
    // a scan runs.
    Link& link() { return m_link; }

    // Asks every id from 1 to 63 except the own address, reading `abort` once per id. Returns
    // the end text. Runs on the calling thread.
    std::string Scan(const std::atomic<bool>& abort, const KonfigScanCallbacks& callbacks);
    // The same on the scan thread; false when a scan runs already or there is no link.
    bool StartScan(KonfigScanCallbacks callbacks);
    void AbortScan() { m_abort = true; }
    bool scanning() const { return m_scanning.load(); }
    void WaitScan();
    // The controllers found by the last scan (copied under the lock).
    std::vector<KonfigController> found() const;

    // Reads and parses the image of `cid` without any question: an unreadable image is shown,
    // not repaired.
    KonfigRead Read(uint8_t cid);
    // Writes the structures of a read (edited or not) back to its controller, write mode 3
    // when `writeAll`. True when every chunk and the end were accepted.
    bool Write(ControllerConfig& controller, bool writeAll);

private:
    Clock& clock() const;

    Clock* m_clock;
    Ui* m_ui;
    UsbFactory m_usbFactory;
    std::unique_ptr<CSerial> m_serial;
    std::unique_ptr<UsbLink> m_usb;
    Link m_link;
    std::thread m_thread;
    std::atomic<bool> m_abort{false};
    std::atomic<bool> m_scanning{false};
    mutable std::mutex m_mutex;
    std::vector<KonfigController> m_found;
};

}  // namespace tav
