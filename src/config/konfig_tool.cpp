/*
 * Drives one link for the configuration tool. Connect opens a serial or USB link, uses the address
 * queries to confirm that a device answers, and wakes a sleeping logger. Scan then pings each id
 * and records the controllers that answer, either on the caller's thread or on the tool's own
 * thread through StartScan. While that thread runs, m_scanning keeps Connect, Read and Write off
 * the link, and m_mutex guards the found list that both threads touch. Read fetches and parses one
 * controller's image, and Write sends its structures back through the shared transfer code.
 */
#include "config/konfig_tool.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/clock.h"
#include "common/strformat.h"
#include "common/trace.h"
#include "common/ui.h"
#include "link/serial.h"
#include "link/usb_link.h"
#include "protocol/cmd_broadcast.h"
#include "protocol/cmd_config.h"
#include "protocol/cmd_identity.h"
#include "protocol/cmd_power.h"

namespace tav {

namespace {

constexpr uint32_t kKonfigBaud = 115200;
constexpr uint8_t kAssumedOwn = 0xFE;  // before the device has told us our address
constexpr uint8_t kAwake = 1;

// Where the image ends: behind the directory's zero byte (or the bytes read, if sooner).
size_t parsedEnd(const std::vector<uint8_t>& image, size_t length) {
    // A leading 0xFF byte moves the two-byte little-endian directory offset one place on, the same
    // rule ParseConfigImage uses, so the shown end matches what was parsed.
    const size_t base = !image.empty() && image[0] == 0xFF ? 1 : 0;
    length = std::min(length, image.size());
    if (length < base + 2) return length;
    // Example: bytes FF 10 00 … with length 40 give base 1 and d 16, so the search starts at 17. A
    // zero byte at 25 gives 26, which keeps that zero. With no zero before 40, the result is 40.
    const size_t d = image[base] | size_t(image[base + 1]) << 8;
    size_t end = base + d;
    // An offset at or past the bytes read points at nothing readable, so all bytes read are shown.
    if (end >= length) return length;
    while (end < length && image[end] != 0) ++end;
    return std::min(end + 1, length);
}

}  // namespace

KonfigPort KonfigSerialPort(uint32_t number, const std::string& device,
                            const std::string& description) {
    // Example: number 3 with description "Serial" gives the label "COM3 (Serial)". usb stays
    // false, so Connect opens the device name.
    return {strformat("COM%d (%s)", int(number), description.c_str()), device, number, false};
}

KonfigPort KonfigUsbPort(uint32_t number) {
    // USB ports carry no device name; Connect asks the factory for pipes instead.
    return {strformat("USB%d", int(number)), {}, number, true};
}

std::string KonfigStopText(uint8_t cid) {
    // Example: cid 10 gives "Stop Scan [0x0A]".
    return strformat("Stop Scan [0x%2.2X]", cid);
}

CKonfigTool::CKonfigTool(Clock* clock, Ui* ui, UsbFactory usb)
    : m_clock(clock), m_ui(ui), m_usbFactory(std::move(usb)) {
    // The link's serial and USB pointers stay null until Connect succeeds, and connected() tests
    // exactly those.
    m_link.m_pClock = clock;
    m_link.m_pUi = ui;
}

CKonfigTool::~CKonfigTool() {
    // Aborting before joining makes a running scan stop at its next id, instead of asking all ids
    // before the link closes.
    AbortScan();
    WaitScan();
    Disconnect();
}

Clock& CKonfigTool::clock() const {
    return m_link.clock();
}

void CKonfigTool::Disconnect() {
    // Joins a running scan first, so the thread never uses a link that is being closed.
    WaitScan();
    if (m_serial) m_serial->Close();
    if (m_usb) m_usb->Disconnect();
    // Clearing the link's pointers before their owners are freed makes connected() false and
    // leaves no dangling pointer in m_link.
    m_link.m_pSerial = nullptr;
    m_link.m_pUsb = nullptr;
    m_serial.reset();
    m_usb.reset();
}

std::string CKonfigTool::Connect(const KonfigPort& port) {
    // A running scan owns the link, so the call is refused rather than closing the link under the
    // thread.
    if (m_scanning) return kKonfigNoConnect;
    Disconnect();
    {
        std::lock_guard lock(m_mutex);
        // The found list belongs to the previous link and is emptied even when this connect fails.
        m_found.clear();
    }
    if (port.usb) {
        auto pipes = m_usbFactory ? m_usbFactory() : nullptr;
        if (!pipes) return kKonfigNoConnect;
        m_usb = std::make_unique<UsbLink>(std::move(pipes));
        if (!m_usb->Connect()) {
            m_usb.reset();
            return kKonfigNoConnect;
        }
        m_link.m_pUsb = m_usb.get();
    } else {
        if (port.device.empty()) return kKonfigNoConnect;
        m_serial = std::make_unique<CSerial>(port.device, port.number, kKonfigBaud);
        if (!m_serial->Open(50)) {
            m_serial.reset();
            return kKonfigNoConnect;
        }
        m_link.m_pSerial = m_serial.get();
    }

    // The address queries are answered by every device, asleep or not: an answer tells that
    // somebody is there and which address is ours.
    bool answered = true;
    // When USB answers, its address becomes ours and the RS232 query follows on the same link. On
    // a serial link only the RS232 query runs, and its answer replaces the assumed address.
    if (m_usb) {
        CLG7_API_BC_GetUSBAddress usbAddress;
        answered = usbAddress.Execute(m_link) != 0;
        if (answered) m_usb->m_OwnAddress = usbAddress.m_nAddress;
    }
    if (answered) {
        if (m_serial) m_serial->m_OwnAddress = kAssumedOwn;
        CLG7_API_BC_GetRS232Address own;
        answered = own.Execute(m_link) != 0;
        if (answered && m_serial) m_serial->m_OwnAddress = own.m_nAddress;
    }
    // The port opened but nothing answered: close it again so that connected() stays false.
    if (!answered) {
        Disconnect();
        return kKonfigNoMessages;
    }
    // A sleeping logger answers nothing else: wake it as the search would. A device without
    // power modes simply does not answer these, which changes nothing.
    CLG7_API_BC_EnumGetControllerCount range;
    // If the count query is not answered, the wake step is skipped and Connect still succeeds.
    if (range.Execute(m_link)) {
        // At most two rounds run: each stops once the first controller reports awake or gives no
        // answer, and otherwise broadcasts wake and waits five seconds.
        for (int attempt = 0; attempt < 2; ++attempt) {
            CLG7_API_GetPowerMode mode(range.m_nFirstAddress);
            if (!mode.Execute(m_link) || mode.m_nPowerMode == kAwake) break;
            CLG7_API_BC_PowerMode(kAwake).Execute(m_link);
            clock().sleepMs(5000);
        }
    }
    return {};
}

std::string CKonfigTool::Scan(const std::atomic<bool>& abort,
                              const KonfigScanCallbacks& callbacks) {
    {
        std::lock_guard lock(m_mutex);
        // Emptied at the start, so found() during a scan shows only this scan's controllers as
        // they arrive.
        m_found.clear();
    }
    std::string end = kKonfigReady;
    // Without a link the end text is kKonfigNoConnect, and finished is still called with it.
    if (!connected()) {
        end = kKonfigNoConnect;
    } else {
        const uint8_t own = m_link.sourceAddress();
        for (int id = kKonfigFirstCid; id <= kKonfigLastCid; ++id) {
            const auto cid = static_cast<uint8_t>(id);
            if (cid == own) continue;
            // abort is read once per id, so a stop takes effect after the current id's queries at
            // most.
            if (abort.load()) {
                end = kKonfigAbortScan;
                break;
            }
            if (callbacks.scanning) callbacks.scanning(cid);
            if (!CLG7_API_Ping(cid).Execute(m_link)) continue;
            KonfigController c;
            c.cid = cid;
            CLG7_API_GetProzessorID processor(cid);
            // A failed detail query leaves zeros in processorId or ident, and the controller is
            // still listed.
            if (processor.Execute(m_link)) c.processorId = processor.m_ProzessorID;
            CLG7_API_GetCIDBIDSW ident(cid);
            if (ident.Execute(m_link)) c.ident = ident.m_Ident;
            const auto& p = c.processorId;
            const std::string processorText =
                strformat("PID %2.2X%2.2X%2.2X%2.2X%2.2X%2.2X", p[0], p[1], p[2], p[3], p[4], p[5]);
            const std::string boardText =
                strformat("BID 0x%2.2X Rev %d", c.ident.boardId, int(c.ident.boardRevision));
            const std::string versionText = "SW " + c.ident.softwareVersionText();
            c.line = strformat("ID:0x%2.2X  %s  %s   %s", cid, processorText.c_str(),
                               boardText.c_str(), versionText.c_str());
            trace::writef("%s\n", c.line.c_str());
            {
                std::lock_guard lock(m_mutex);
                // Stored under the lock before the callback, so found() already contains it when
                // found runs.
                m_found.push_back(c);
            }
            if (callbacks.found) callbacks.found(c);
        }
    }
    if (callbacks.finished) callbacks.finished(end);
    return end;
}

bool CKonfigTool::StartScan(KonfigScanCallbacks callbacks) {
    // exchange sets the flag and returns its old value in one step, so only one of two concurrent
    // calls starts a thread.
    if (!connected() || m_scanning.exchange(true)) return false;
    // Assigning to a still joinable std::thread would terminate the program, so a finished earlier
    // scan is joined first.
    if (m_thread.joinable()) m_thread.join();
    // Reset before the thread starts, so an abort left over from the last scan does not end this
    // one at once.
    m_abort = false;
    m_thread = std::thread([this, callbacks = std::move(callbacks)] {
        Scan(m_abort, callbacks);
        // Cleared only after Scan returned, that is after finished ran, so scanning() stays true
        // throughout the callbacks.
        m_scanning = false;
    });
    return true;
}

void CKonfigTool::WaitScan() {
    // A join from the scan thread itself, such as from a callback, is skipped, because joining
    // oneself throws.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

std::vector<KonfigController> CKonfigTool::found() const {
    std::lock_guard lock(m_mutex);
    return m_found;
}

KonfigRead CKonfigTool::Read(uint8_t cid) {
    KonfigRead r;
    r.controller.cid = cid;
    if (!connected() || m_scanning) {
        r.error = kKonfigNoConnect;
        return r;
    }
    CLG7_API_GetKonfigLen len(cid);
    // Nothing to read, or more than a controller can hold: the length itself is wrong.
    if (!len.Execute(m_link) || len.m_nConfigLen == 0 || len.m_nConfigLen > kConfigImageMax) {
        r.error = kKonfigLenError;
        return r;
    }
    ControllerConfig& c = r.controller;
    c.configLength = len.m_nConfigLen;
    c.configVersion = static_cast<uint16_t>(len.m_nConfigVer);
    // Only the first configLength bytes come from the controller; the rest of the buffer stays
    // zero.
    std::vector<uint8_t> image(kConfigImageMax, 0);
    if (!CLG7_API_ReadKonfigDatas(cid, image, c.configLength).Execute(m_link)) {
        r.error = kKonfigReadError;
        return r;
    }
    c.image = image;
    c.imageAsRead = image;
    std::vector<DeviceStructure> parsed;
    if (!ParseConfigImage(image, parsed, DeviceKind::Logger, c.configLength)) {
        r.error = kKonfigParseError;
        // On a parse failure configRead stays false, so Write refuses this controller.
        r.shown.assign(image.begin(), image.begin() + long(c.configLength));
        return r;
    }
    c.structures = std::move(parsed);
    c.configRead = true;
    r.shown.assign(image.begin(), image.begin() + long(parsedEnd(image, c.configLength)));
    r.ok = true;
    return r;
}

bool CKonfigTool::Write(ControllerConfig& controller, bool writeAll) {
    if (!connected() || m_scanning || !controller.configRead) return false;
    WriteOptions options;
    options.ui = m_ui;
    options.clock = m_clock;
    options.writeAll = writeAll;
    options.showProgress = false;
    options.restart = false;  // the tool's link stays; the user restarts the device
    // There is a single entry on the tool's own link, so failed holds at most this cid.
    const auto result = WriteConfiguration({{&controller, &m_link}}, options);
    return result.failed.empty();
}

}  // namespace tav
