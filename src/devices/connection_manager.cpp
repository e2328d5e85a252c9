/*
 * Runs the device search on a worker thread. Each pass applies the newest port list, then visits
 * every present connection: it probes those without a device and polls those with one. The probe
 * answer picks the protocol: 'W' wakes and enumerates a framed device, 'C' enumerates one
 * directly, and 'V' followed by a type byte sets up a single-byte device. Polls check that the
 * device is still there, serve the online and display requests, and write queued single-byte
 * configuration blocks. Pause, stop and port-list changes reach the worker through mutex-guarded
 * state and one condition variable.
 */
#include "devices/connection_manager.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <set>

#include "common/clock.h"
#include "common/events.h"
#include "common/profile.h"
#include "common/trace.h"
#include "common/ui.h"
#include "protocol/engine.h"
#include "protocol/frame.h"
#include "protocol/online.h"

namespace tav {

namespace {

// 'V' opens every search. 'v' is the second probe of the single-byte handshake and also the probe
// of a single-byte poll.
constexpr uint8_t kProbe = 'V';
constexpr uint8_t kProbeSecond = 'v';
constexpr uint8_t kAnswerWakeUp = 'W';
constexpr uint8_t kAnswerFramed = 'C';
constexpr uint8_t kAnswerSingleByte = 'V';
// 'u' and 'U' bracket a single-byte configuration write, and the device acknowledges each block
// with 'x'.
constexpr uint8_t kConfigBegin = 'u';
constexpr uint8_t kConfigEnd = 'U';
constexpr uint8_t kConfigAck = 'x';
constexpr size_t kReadSize = kProbeReadSize;

// A framed device is asked for a sign of life every this many polls, and counts as gone
// after this many missed answers in a row.
constexpr int kLivenessEvery = 10;
// With these two values a device that has gone is dropped at its third failed Ping in a row, which
// is about thirty polls after the first miss.
constexpr int kLivenessMisses = 3;

}  // namespace

// Both functions capture the profile by reference, so the profile must outlive the returned
// settings and any manager that holds them.
ManagerSettings ProfileSettings(Profile& profile) {
    ManagerSettings s;
    s.getInt = [&profile](const std::string& section, const std::string& key, int def) {
        return profile.getInt(section, key, def);
    };
    s.setInt = [&profile](const std::string& section, const std::string& key, int value) {
        profile.setInt(section, key, value);
    };
    return s;
}

std::vector<SerialPortEntry> PresentSerialPorts(const CSerialEnum& ports,
                                                const std::vector<ExtraPort>& extras) {
    // An extra port enters only while its device path exists. It gets number 0, so applyPortUpdate
    // gives it a free number, and an empty description becomes "Extra".
    std::vector<SerialPortEntry> out = ports.HardwarePorts();
    for (const auto& x : extras) {
        std::error_code ec;
        if (x.device.empty() || !std::filesystem::exists(x.device, ec)) continue;
        out.push_back({x.description.empty() ? "Extra" : x.description, 0, x.device});
    }
    return out;
}

ConnectionManager::ConnectionManager(DeviceModel& model, EventSink& events, Ui* ui, Clock* clock)
    : m_model(model), m_events(events), m_ui(ui), m_clock(clock) {
    // Unsolicited frames of a serial device are drained at every poll; the USB connection
    // only counts its polls. Owners may replace both services.
    pollService = [this](ConnectionRecord& r) {
        if (r.isUsbConnection()) {
            AdvancePollCounter(r.online);
        } else if (r.m_Serial && r.m_Serial->IsOpen()) {
            DrainFrames(*r.m_Serial, r.online, m_ui);
        }
        ServeDisplayRequests(r, r.display, r.isUsbConnection(), m_ui);
    };
    onlineToggle = [this](ConnectionRecord& r) {
        // The toggle needs a serial object, a known rate and a single-byte device. It flips the
        // stream and mirrors the result into m_OnlineFlag, and pollRecord probes nothing while
        // that flag is 1.
        if (!r.m_Serial || r.m_BaudRates.empty() || r.m_Protocol != kProtocolSingleByte) return;
        SetOnline(*r.m_Serial, r.online, r.online.m_Online != 1, r.m_BaudRates.front(),
                  this->clock(), m_ui);
        r.m_OnlineFlag = r.online.m_Online.load();
    };
}

ConnectionManager::~ConnectionManager() {
    // The worker is stopped and joined before the records and services it uses go away.
    Stop();
}

Clock& ConnectionManager::clock() const {
    // Without a clock given at construction, every wait of the manager uses the default clock.
    return m_clock ? *m_clock : defaultClock();
}

ConnectionRecord& ConnectionManager::addConnection(const std::string& device,
                                                   const std::string& description, uint32_t port) {
    auto r = std::make_unique<ConnectionRecord>(device, description, port);
    // Each record lives on the heap behind a unique_ptr, so the returned reference survives later
    // growth of the vector.
    r->m_pClock = m_clock;
    r->m_pUi = m_ui;
    std::lock_guard lock(m_recordsMutex);
    m_records.push_back(std::move(r));
    return *m_records.back();
}

size_t ConnectionManager::connectionCount() const {
    std::lock_guard lock(m_recordsMutex);
    return m_records.size();
}

ConnectionRecord& ConnectionManager::connection(size_t i) {
    std::lock_guard lock(m_recordsMutex);
    // at() throws std::out_of_range for an index past the end; the lock covers only the lookup,
    // not the use of the record.
    return *m_records.at(i);
}

ConnectionRecord* ConnectionManager::connectionOfPort(uint32_t port) {
    std::lock_guard lock(m_recordsMutex);
    for (auto& r : m_records)
        if (r->m_nPort == port) return r.get();
    return nullptr;
}

// Reports a change when a serial record's presence flag disagrees with the new list, or when the
// list holds a device no record knows. USB entries and empty device names are ignored; e.g.
// records with /dev/ttyS0 present and a list /dev/ttyS0, /dev/ttyUSB0 give true in the second
// loop.
bool ConnectionManager::differsFromRecords(const std::vector<SerialPortEntry>& present) const {
    std::lock_guard lock(m_recordsMutex);
    std::set<std::string> known, here;
    for (const auto& e : present)
        if (e.number != kUsbPortNumber && !e.device.empty()) here.insert(e.device);
    for (const auto& r : m_records) {
        if (r->isUsbConnection()) continue;
        known.insert(r->m_Device);
        if ((r->m_Present == 1) != (here.count(r->m_Device) > 0)) return true;
    }
    for (const auto& d : here)
        if (!known.count(d)) return true;
    return false;
}

bool ConnectionManager::UpdatePorts(std::vector<SerialPortEntry> present) {
    // The comparison runs before the list is stored. The caller therefore learns whether anything
    // changes even when the worker applies the list later.
    const bool changed = differsFromRecords(present);
    {
        std::lock_guard lock(m_pendingMutex);
        // Only the newest list counts; an older one not yet applied is replaced.
        m_pendingPorts = std::move(present);
    }
    // With no worker running, the list is applied here and now; otherwise the worker applies it at
    // the start of its next pass.
    if (!running()) applyPortUpdate();
    return changed;
}

void ConnectionManager::applyPortUpdate() {
    std::optional<std::vector<SerialPortEntry>> pending;
    {
        std::lock_guard lock(m_pendingMutex);
        // The swap leaves nullopt behind, so each stored list is applied exactly once.
        pending.swap(m_pendingPorts);
    }
    if (!pending) return;
    std::set<std::string> here;
    for (const auto& e : *pending)
        if (e.number != kUsbPortNumber && !e.device.empty()) here.insert(e.device);

    std::set<std::string> known;
    std::set<uint32_t> used;
    for (auto& rp : m_records) {
        ConnectionRecord& r = *rp;
        // Every record's number, the USB one included, counts as used before new ports get
        // numbers.
        used.insert(r.m_nPort);
        if (r.isUsbConnection()) continue;
        known.insert(r.m_Device);
        const bool isHere = here.count(r.m_Device) > 0;
        // A port that vanished loses its device, its search state and its pending writes. A port
        // that returned is searched from scratch after its profile setting is read again.
        if (!isHere && r.m_Present == 1) {
            // The port went away: its device went with it. The online stream ends first so
            // that the window stops reading the port.
            r.m_Present = 0;
            r.stopOnlineAndClosePort();
            r.m_Found = 0;
            r.m_LastResult = kDetectNothing;
            RemoveDevicesOf(r);
        } else if (isHere && r.m_Present == 0) {
            // Back again: searched anew as its setting says.
            r.m_ReReadSetting[0] = 1;
            r.m_Found = 0;
            r.m_LastResult = 0;
            r.m_Present = 1;
        }
    }

    // Free numbers are sought from 193 up to 255 first, then from 1 to 192, and 0 means none is
    // left; e.g. with 193 and 194 taken, a new port gets 195.
    auto freeNumber = [&used]() -> uint32_t {
        for (uint32_t n = 193; n <= kLastSerialPort; ++n)
            if (!used.count(n)) return n;
        for (uint32_t n = 1; n < 193; ++n)
            if (!used.count(n)) return n;
        return 0;
    };
    for (const auto& e : *pending) {
        if (e.number == kUsbPortNumber || e.device.empty() || known.count(e.device)) continue;
        uint32_t number = e.number;
        // A port keeps its own number when it lies between 1 and 255 and is still unused;
        // otherwise it takes a free one.
        if (number == 0 || number > kLastSerialPort || used.count(number)) number = freeNumber();
        if (number == 0) break;  // every serial number is taken
        used.insert(number);
        known.insert(e.device);
        auto r = std::make_unique<ConnectionRecord>(
            e.device, e.description.empty() ? "Extra" : e.description, number);
        r->m_pClock = m_clock;
        r->m_pUi = m_ui;
        std::lock_guard lock(m_recordsMutex);
        m_records.push_back(std::move(r));
    }
}

void ConnectionManager::setUsbPipesFactory(std::function<std::unique_ptr<UsbPipes>()> factory) {
    m_usbFactory = std::move(factory);
}

void ConnectionManager::setSettings(ManagerSettings settings) {
    m_settings = std::move(settings);
}

bool ConnectionManager::StartSearch() {
    // Only one worker may run at a time, and with no records there is nothing to search.
    if (m_thread.joinable()) return false;
    if (m_records.empty()) {
        if (m_ui) m_ui->message("No ComPorts...");
        return false;
    }
    m_Stop = 0;
    {
        // Active before the thread runs: a pause taken now waits for the first pass.
        std::lock_guard lock(m_pauseMutex);
        m_workerActive = true;
    }
    m_thread = std::thread([this] {
        // When the worker returns, the pause state is reset and every waiter is woken, so a caller
        // in waitUntilPaused returns at once instead of timing out.
        worker();
        std::lock_guard lock(m_pauseMutex);
        m_workerActive = false;
        m_Paused = 0;
        m_pauseChanged.notify_all();
    });
    return true;
}

void ConnectionManager::Stop() {
    {
        std::lock_guard lock(m_pauseMutex);
        // m_Stop is set under the pause mutex, so a worker waiting in holdWhilePaused sees it as
        // soon as it is woken.
        m_Stop = 1;
    }
    m_pauseChanged.notify_all();
    // The join is skipped when Stop runs on the worker itself, since a thread cannot join itself.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

void ConnectionManager::worker() {
    // A command-line action that reports it handled everything ends the worker before any search.
    if (commandLineAction && commandLineAction(*this)) return;
    const int autostart = m_settings.getInt ? m_settings.getInt("Setting", "Autostart", 1) : 1;
    // Autostart defaults to on when no setting function is given. A successful autostart wait
    // closes the main window before the search begins.
    if (autostart == 1 && autostartWait && autostartWait(*this)) {
        if (closeMainWindow) closeMainWindow();
        clock().sleepMs(100);
    }
    while (RunPass()) clock().sleepMs(100);
}

void ConnectionManager::readSearchSetting(ConnectionRecord& r) {
    if (r.isUsbConnection()) {
        r.m_SearchEnabled = 1;
        return;
    }
    // The profile is read only when the flag asks for it: from construction, and again when the
    // port returns. The key is "COM" and the number, e.g. "COM3", and a missing key means the port
    // is not searched.
    if (r.m_ReReadSetting[0] != 1) return;
    r.m_ReReadSetting[0] = 0;
    char key[16];
    std::snprintf(key, sizeof key, "COM%u", r.m_nPort);
    r.m_SearchEnabled = m_settings.getInt ? m_settings.getInt("PortScan", key, 0) : 0;
}

void ConnectionManager::SetSearchEnabled(ConnectionRecord& r, int value) {
    if (!r.isUsbConnection() && m_settings.setInt) {
        char key[16];
        std::snprintf(key, sizeof key, "COM%u", r.m_nPort);
        m_settings.setInt("PortScan", key, value);
    }
    // The profile and the record change together. With m_Found cleared, the next pass searches the
    // port again whether it was found before or not.
    r.m_ReReadSetting[0] = 0;
    r.m_SearchEnabled = r.isUsbConnection() ? 1 : value;
    r.m_Found = 0;
    r.m_LastResult = kDetectHalfAnswer;
}

void ConnectionManager::RemoveDevicesOf(ConnectionRecord& r) {
    forgetPendingWrites(r);
    // The device-list event goes out only when the model really removed something. The call that
    // runs each pass for a disabled port therefore posts nothing after the first time.
    if (m_model.removeDevicesOf(r.m_nPort) > 0) m_events.post({event::DeviceListChanged, 0, 0});
}

// A write was meant for the device that was there: whatever is found on the port later
// (another device, or the same one after a change elsewhere) gets nothing unconfirmed.
void ConnectionManager::forgetPendingWrites(ConnectionRecord& r) {
    if (r.hasQueuedBlocks()) {
        r.takeBlocks();
        trace::writef("Konfiguration für Port %u verworfen: Gerät nicht mehr da\n", r.m_nPort);
    }
    r.forgetWritten();
    if (dropPendingWrites) dropPendingWrites(r);
}

void ConnectionManager::SetRts(bool on) {
    for (auto& r : m_records) {
        // Only ports still being searched get the RTS change; a port with a found device keeps its
        // line as it is.
        if (r->m_Present == 1 && r->m_SearchEnabled == 1 && r->m_Found == 0 && r->m_Serial)
            r->m_Serial->SetRts(on);
    }
}

bool ConnectionManager::pause(std::chrono::milliseconds timeout) {
    {
        std::lock_guard lock(m_pauseMutex);
        // Pauses nest: each pause raises the count, each resume lowers it, and the worker holds
        // while the count is above zero.
        ++m_Pause;
    }
    return waitUntilPaused(timeout);
}

bool ConnectionManager::waitUntilPaused(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_pauseMutex);
    // Returns true as soon as the worker reports that it holds or is not running at all, and false
    // once the time-out passes.
    const bool stood = m_pauseChanged.wait_for(
        lock, timeout, [this] { return m_Paused.load() == 1 || !m_workerActive; });
    if (!stood && timeout.count() > 0)
        trace::writef("Pause: Suche hat nach %dms nicht angehalten\n", int(timeout.count()));
    return stood;
}

void ConnectionManager::resume() {
    {
        std::lock_guard lock(m_pauseMutex);
        // The count never drops below zero, so an extra resume does nothing.
        if (m_Pause.load() > 0) --m_Pause;
    }
    m_pauseChanged.notify_all();
}

bool ConnectionManager::holdWhilePaused() {
    std::unique_lock lock(m_pauseMutex);
    while (m_Pause.load() > 0) {
        if (m_Stop == 1) return false;
        // m_Paused is set and announced once on entering the hold, which is what waitUntilPaused
        // waits for. A stop ends the hold with false, so the worker leaves.
        if (m_Paused.exchange(1) == 0) m_pauseChanged.notify_all();
        // Woken at once by a resume or a stop, else every 100 ms as the search always did.
        m_pauseChanged.wait_for(lock, std::chrono::milliseconds(100));
    }
    m_Paused = 0;
    return true;
}

bool ConnectionManager::RunPass() {
    if (m_records.empty() || m_Stop == 1) return false;
    if (!holdWhilePaused()) return false;
    clock().sleepMs(0);
    // Port changes are applied at the start of each pass, so the record loop below sees one set of
    // records per pass.
    applyPortUpdate();
    for (size_t i = 0; i < m_records.size(); ++i) {
        if (m_Stop == 1) return false;
        // A pause asked for in the middle of a pass ends the pass at once, and the next pass holds
        // in holdWhilePaused.
        if (m_Pause.load() > 0) return true;
        ConnectionRecord& r = *m_records[i];
        if (r.m_Present != 1) continue;
        readSearchSetting(r);
        // A disabled port loses any device it had, and the 50 ms sleep spaces the passes over
        // disabled ports.
        if (r.m_SearchEnabled != 1) {
            RemoveDevicesOf(r);
            clock().sleepMs(50);
            continue;
        }
        if (r.m_Found == 0) {
            searchRecord(i);
        } else if (!pollRecord(i)) {
            return true;  // start again at the first record
        }
    }
    return m_Stop != 1;
}

void ConnectionManager::searchRecord(size_t i) {
    ConnectionRecord& r = *m_records[i];
    // Rates are tried in list order. A rate that finds the device moves to the front, so polls and
    // later searches use it first, and is published for the window. A busy port or a half answer
    // ends the try, and the remaining rates go untried.
    for (size_t j = 0; j < r.m_BaudRates.size(); ++j) {
        if (m_Stop == 1) return;
        const uint32_t rate = r.m_BaudRates[j];
        const int result = r.isUsbConnection() ? DetectUsb(i, 0) : DetectSerial(i, rate, j, 0, 0);
        r.m_LastResult = result;
        if (result == kDetectPortBusy) return;
        if (result == kDetectFound) {
            if (j != 0) std::swap(r.m_BaudRates[j], r.m_BaudRates[0]);
            r.publishWorkingBaudRate();
            r.m_Found = 1;
            r.m_MissedPolls = 0;
            trace::writef("Gerät gefunden an Port %u mit Baudrate %u \n", r.m_nPort, rate);
            return;
        }
        if (result == kDetectHalfAnswer) {
            r.m_Found = 0;
            return;
        }
    }
}

bool ConnectionManager::pollRecord(size_t i) {
    ConnectionRecord& r = *m_records[i];
    // A pending online toggle is served first. While the stream is on, the poll sends nothing,
    // because the line carries the stream.
    if (r.m_OnlineToggleRequest.exchange(0) != 0 && onlineToggle) onlineToggle(r);
    if (r.m_OnlineFlag == 1) return true;
    const int result = r.isUsbConnection() ? DetectUsb(i, 1)
                                           : DetectSerial(i, r.m_BaudRates.front(), 0, 1, r.m_Type);
    r.m_LastResult = result;
    // A lost or busy port drops its device and the pass goes on. A half answer does the same but
    // also makes the pass start again at the first record.
    if (result == kDetectPortBusy || result == kDetectNothing) {
        r.m_Found = 0;
        forgetPendingWrites(r);
        return true;
    }
    if (result == kDetectHalfAnswer) {
        r.m_Found = 0;
        forgetPendingWrites(r);
        return false;
    }
    if (result == kDetectFound) {
        // The configuration write of a framed device is left to the owner's service, while a
        // single-byte device gets its queued blocks now.
        if (r.m_Protocol == kProtocolFramed) {
            if (framedConfigWrite) framedConfigWrite(r);
        } else if (r.hasQueuedBlocks()) {
            WriteSingleByteConfiguration(r);
            // The device restarts with its new configuration: find it again.
            r.m_Found = 0;
        }
    }
    return true;
}

void ConnectionManager::keepEnumerationResults(const EnumerationContext& ctx) {
    m_release = ctx.release;
    // The window keeps its tool bar unless a board with one of its own was found.
    if (ctx.toolBar != 0) m_toolBar = ctx.toolBar;
}

EnumerationContext ConnectionManager::context(ConnectionRecord& r, uint32_t baud) {
    EnumerationContext ctx;
    ctx.model = &m_model;
    ctx.events = &m_events;
    ctx.ui = m_ui;
    ctx.clock = m_clock;
    ctx.stop = &m_Stop;
    // Each enumeration gets the manager's model, events and services, along with a pointer to the
    // stop flag and the port and rate it runs on.
    ctx.configReader = m_configReader;
    ctx.port = r.m_nPort;
    ctx.portName = r.m_Device;
    ctx.baud = baud;
    return ctx;
}

// A framed device gets no probe byte while it is connected (the line belongs to the
// protocol), so a device that went away would stay in the list for ever. A Ping of its
// interface every few polls tells; a few missed answers in a row drop it.
bool ConnectionManager::framedLiveness(ConnectionRecord& r) {
    // Only every tenth call sends a Ping, and the calls between count as alive. An answer clears
    // the miss count, and the third failed Ping in a row returns false.
    if (++r.m_PollCounter % kLivenessEvery != 0) return true;
    CommandFrame ping;
    ping.Opt = 0x80;
    ping.Dst = r.defaultDestination();
    ping.Src = r.sourceAddress();
    ping.Cmd = kCmdPing;
    ping.Len = 0;
    ping.name = "Ping";
    AnswerFrame answer;
    if (ExecuteCommand(r, ping, answer, 10, "CLG7_API_Ping", 10, 0) == 1) {
        r.m_MissedPolls = 0;
        return true;
    }
    return ++r.m_MissedPolls < kLivenessMisses;
}

int ConnectionManager::DetectSerial(size_t index, uint32_t baud, size_t rateIndex, int pollMode,
                                    uint16_t expectedType) {
    (void)rateIndex;
    ConnectionRecord& r = *m_records.at(index);
    if (pollMode == 0) {
        // A search talks on the line itself: a stream still on (the search was asked for
        // again from the settings page) ends before the port is reopened.
        r.stopOnlineAndClosePort();
        // A search reopens the port at the rate being tried and reuses the port object of an
        // earlier search; an open that fails within 50 counts as a busy port.
        const bool fresh = !r.m_Serial;
        if (fresh) {
            r.m_Serial = std::make_unique<CSerial>(r.m_Device, r.m_nPort, baud);
            r.m_Serial->setUi(m_ui);
        } else {
            r.m_Serial->SetBaudRate(baud);
        }
        r.m_pSerial = r.m_Serial.get();
        r.m_pUsb = nullptr;
        if (!r.m_Serial->Open(50)) {
            // A port object from an earlier search stays (closed): the window may still
            // hold it from an online period.
            if (fresh) r.m_Serial.reset();
            r.m_pSerial = nullptr;
            return kDetectPortBusy;
        }
        // A failed SetRts returns 0, which is none of the detection results, so searchRecord goes
        // on to the next rate.
        if (!r.m_Serial->SetRts(false)) return 0;
    }
    CSerial* port = r.m_Serial.get();
    if (!port) return kDetectNothing;
    // A poll, or a reused port object, may stand at another rate, so the port is reopened at the
    // wanted one.
    if (port->GetBaudRate() != baud) {
        port->Close();
        port->SetBaudRate(baud);
        if (!port->Open(50)) return kDetectNothing;
    }

    if (pollMode == 0) {
        // The probe goes out with RTS raised on every port still being searched, and RTS is
        // lowered again before the answer is read.
        SetRts(true);
        port->Purge();
        port->SendByte(kProbe);
        clock().sleepMs(0);
        SetRts(false);
    } else if (r.m_Protocol == kProtocolFramed) {
        // A framed device gets no probe: the poll service and the liveness Ping decide. A closed
        // port or failed liveness removes the device.
        if (pollService) pollService(r);
        if (port->IsOpen() && framedLiveness(r)) return kDetectFound;
        RemoveDevicesOf(r);
        return kDetectNothing;
    } else {
        port->SendByte(kProbeSecond);
    }

    std::array<uint8_t, kReadSize> buffer{};
    SetRts(true);
    size_t n = receiveProbeAnswer(r, *port, buffer);
    SetRts(false);
    if (n == 0) {
        // No answer removes the device during a poll; during a search it only reports nothing.
        if (pollMode == 1) RemoveDevicesOf(r);
        return kDetectNothing;
    }

    // Each byte is checked in turn; e.g. a search answer "xW" passes 'x' at index 0 because two
    // bytes came, then 'W' wakes a framed device, while "xy" removes the port's devices at 'y'.
    for (size_t k = 0; k < n; ++k) {
        const uint8_t b = buffer[k];
        if (pollMode == 0 && b == kAnswerWakeUp) {
            r.m_Protocol = kProtocolFramed;
            port->Purge();
            auto ctx = context(r, baud);
            r.m_nLongRead = 0;
            if (!WakeUpAndEnumerate(r, b, ctx)) return kDetectNothing;
            keepEnumerationResults(ctx);
            r.m_Type = b;
            return kDetectFound;
        }
        // 'V' opens the single-byte handshake: a second probe 'v' must bring the type, taken from
        // the first byte of the answer. No second answer is a half answer.
        if (pollMode == 0 && b == kAnswerSingleByte) {
            SetRts(true);
            port->Purge();
            port->SendByte(kProbeSecond);
            size_t m = receiveProbeAnswer(r, *port, buffer);
            SetRts(false);
            if (m == 0) return kDetectHalfAnswer;
            const uint8_t type = buffer[0];
            if (!setUpSingleByteDevice(r, type)) return kDetectNothing;
            r.m_Type = type;
            r.m_Protocol = kProtocolSingleByte;
            return kDetectFound;
        }
        if (pollMode == 0 && b == kAnswerFramed) {
            r.m_Protocol = kProtocolFramed;
            port->Purge();
            auto ctx = context(r, baud);
            if (!EnumerateControllers(r, b, ctx)) return kDetectNothing;
            keepEnumerationResults(ctx);
            r.m_Type = b;
            return kDetectFound;
        }
        // A single-byte poll succeeds when one of the first two bytes equals the type recorded by
        // the search.
        if (pollMode == 1 && b == expectedType) return kDetectFound;
        // Only the first two bytes are looked at: a line full of noise ends here at once.
        if (k >= 1 || n == 1) {
            RemoveDevicesOf(r);
            return kDetectNothing;
        }
    }
    return kDetectNothing;
}

// The answer to a probe byte: 10 ms, then one read. Responsive pacing gives the read those
// 10 ms on top of its time-out instead and takes the answer byte as soon as it is there.
size_t ConnectionManager::receiveProbeAnswer(ConnectionRecord& r, CSerial& port,
                                             std::array<uint8_t, kProbeReadSize>& buffer) {
    if (r.pacing() != Pacing::Responsive) {
        clock().sleepMs(10);
        // The count is clamped to the buffer size in case Receive reports more than fits.
        return std::min(port.Receive(buffer.data(), buffer.size()), buffer.size());
    }
    const uint32_t timeout = port.GetTimeouts();
    port.SetTimeouts(timeout + 10);
    const size_t n = std::min(port.Receive(buffer.data(), buffer.size()), buffer.size());
    port.SetTimeouts(timeout);
    return n;
}

// The single-byte protocol has no identity query beyond the type byte of the probe: the
// device gets a row of its own with that byte and no controllers.
int ConnectionManager::setUpSingleByteDevice(ConnectionRecord& r, uint8_t type) {
    DeviceRecord d;
    d.port = r.m_nPort;
    d.portName = r.m_Device;
    d.baud = r.m_Serial ? r.m_Serial->GetBaudRate() : 0;
    d.protocol = kProtocolSingleByte;
    d.type = type;
    m_model.setDevice(std::move(d));
    // The finished event carries the port and the rate the port stands at.
    m_events.post({event::EnumerationFinished, r.m_nPort,
                   static_cast<int64_t>(r.m_Serial ? r.m_Serial->GetBaudRate() : 0)});
    return 1;
}

int ConnectionManager::DetectUsb(size_t index, int pollMode) {
    ConnectionRecord& r = *m_records.at(index);
    if (pollMode == 0) {
        // The USB link is built once from the pipes factory; without a factory, or when it gives
        // no pipes, the USB connection finds nothing.
        if (!r.m_UsbLink) {
            if (!m_usbFactory) return kDetectNothing;
            auto pipes = m_usbFactory();
            if (!pipes) return kDetectNothing;
            r.m_UsbLink = std::make_unique<UsbLink>(std::move(pipes));
        }
        r.m_pUsb = r.m_UsbLink.get();
        r.m_pSerial = nullptr;
        if (!r.m_UsbLink->Connect()) return kDetectNothing;
        trace::write("Verbunden mit dem USB...\n");
        r.m_Protocol = kProtocolFramed;
        r.m_Type = 1;
        // A stop that came during the connect ends the search before the enumeration starts.
        if (m_Stop == 1) return kDetectNothing;
        auto ctx = context(r, 0);
        if (!WakeUpAndEnumerate(r, 1, ctx)) return kDetectNothing;
        keepEnumerationResults(ctx);
        return kDetectFound;
    }
    if (!r.m_UsbLink) return kDetectNothing;
    if (r.m_Protocol == kProtocolFramed) {
        if (pollService) pollService(r);
        if (!framedLiveness(r)) {
            RemoveDevicesOf(r);
            return kDetectNothing;
        }
    }
    // m_UsbReconnect is read and cleared in one step. When it was set, the link is disconnected
    // and connected again, and a failed reconnect removes the device.
    if (m_UsbReconnect.exchange(0) == 0) return kDetectFound;
    r.m_UsbLink->Disconnect();
    if (r.m_UsbLink->Connect()) return kDetectFound;
    RemoveDevicesOf(r);
    return kDetectNothing;
}

std::vector<SingleByteBlock> ConnectionManager::WriteSingleByteConfiguration(ConnectionRecord& r) {
    // The whole queue is taken at once, so blocks queued while this write runs wait for a later
    // poll.
    return WriteSingleByteBlocks(r, r.takeBlocks());
}

std::vector<SingleByteBlock> ConnectionManager::WriteSingleByteBlocks(
    ConnectionRecord& r, std::vector<SingleByteBlock> blocks) {
    CSerial* port = r.m_Serial.get();
    // Without a port the blocks come back unwritten. An empty list sends nothing, not even the
    // begin and end bytes.
    if (!port || blocks.empty()) return blocks;
    if (m_ui) m_ui->progressBegin({}, 0);
    clock().sleepMs(10);
    port->SendByte(kConfigBegin);
    clock().sleepMs(10);
    std::array<uint8_t, kReadSize> buffer{};
    int64_t sent = 0;
    for (auto& block : blocks) {
        // A controller block that fails the owner's data-format check ends the write: it and every
        // later block stay unwritten, though the end byte is still sent.
        if (block.ofController && checkDataFormat && !checkDataFormat(r, block)) break;
        // The length goes out in 16 bits: a longer block cannot be described to the device.
        if (block.data.size() > 0xFFFF) {
            trace::writef("Block %2.2X zu lang (%zu Bytes)\n", block.id, block.data.size());
            continue;
        }
        // Each block goes out as the id byte with the flag in bit 7, the length low byte then high
        // byte, and then the data; e.g. id 0x05 with the flag and 300 bytes goes out as 85 2C 01
        // followed by the 300 bytes.
        const uint8_t id = static_cast<uint8_t>(block.id | (block.flag ? 0x80 : 0));
        const auto len = static_cast<uint16_t>(block.data.size());
        const auto lo = static_cast<uint8_t>(len & 0xFF);
        const auto hi = static_cast<uint8_t>(len >> 8);
        trace::writef("[%2.2X]", id);
        port->SendByte(id);
        clock().sleepMs(0);
        trace::writef("[%2.2X %2.2X][", lo, hi);
        port->SendByte(lo);
        clock().sleepMs(0);
        port->SendByte(hi);
        clock().sleepMs(0);
        for (uint8_t b : block.data) {
            trace::writef(" %2.2X", b);
            port->SendByte(b);
            ++sent;
            // The progress event counts data bytes across all blocks of this write, not per block.
            m_events.post({event::ConfigWriteProgress, static_cast<uint64_t>(sent), 0});
        }
        trace::write("]\n");
        bool acknowledged = false;
        // Up to 100 reads look for an 'x' anywhere in what arrives, and the first read that holds
        // one ends the wait.
        for (int read = 0; read < 100 && !acknowledged; ++read) {
            const size_t n = std::min(port->Receive(buffer.data(), buffer.size()), kReadSize);
            trace::writef("%d === [Len=%zu]\n", read, n);
            acknowledged = std::find(buffer.begin(), buffer.begin() + static_cast<long>(n),
                                     kConfigAck) != buffer.begin() + static_cast<long>(n);
        }
        block.written = true;
        block.acknowledged = acknowledged;
        if (acknowledged) {
            trace::write("Read x\n");
        } else {
            break;  // without an acknowledgement the remaining blocks are skipped
        }
    }
    clock().sleepMs(10);
    port->SendByte(kConfigEnd);
    clock().sleepMs(10);
    if (m_ui) m_ui->progressEnd();
    // The outcome is remembered whatever happened, and the blocks go back to the caller with their
    // written and acknowledged flags set.
    r.rememberWritten(blocks);
    return blocks;
}

}  // namespace tav
