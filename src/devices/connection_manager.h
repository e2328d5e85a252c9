#pragma once
// The connection manager: one record per serial port plus one for USB, and one worker thread
// that searches every enabled connection for a device, polls the devices it found, and hands
// a framed-protocol device to the controller enumeration.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devices/connection.h"
#include "protocol/device_model.h"
#include "protocol/enumeration.h"

namespace tav {

class Clock;
class EventSink;
class Ui;
class UsbPipes;

// The settings the manager reads and writes ("PortScan"/"COM%d", "Setting"/"Autostart").
struct ManagerSettings {
    std::function<int(const std::string& section, const std::string& key, int def)> getInt;
    std::function<void(const std::string& section, const std::string& key, int value)> setInt;
};

// The serial ports present now, for ConnectionManager::UpdatePorts: the hardware ports and
// those extra ports whose device file exists (numbered by the manager when they are new).
std::vector<SerialPortEntry> PresentSerialPorts(const CSerialEnum& ports,
                                                const std::vector<ExtraPort>& extras);

class Profile;
// The manager's settings kept in the program's profile store.
ManagerSettings ProfileSettings(Profile& profile);

// One read of a probe answer takes up to this many bytes.
inline constexpr size_t kProbeReadSize = 4096;

// How long a pause waits for the worker to stand still: a poll is over in well under a
// second, an enumeration of a device just found may take a few.
inline constexpr std::chrono::milliseconds kPauseAckTimeout{5000};
// Said when the worker did not stand still in time for a dialog's own device talk (it is
// still setting up a device); nothing is sent then.
inline constexpr const char* kWorkerBusyText = "Gerät beschäftigt! Bitte erneut versuchen.";

class ConnectionManager {
public:
    // `model` is the document, `events` the main window; both must outlive the manager.
    ConnectionManager(DeviceModel& model, EventSink& events, Ui* ui = nullptr,
                      Clock* clock = nullptr);
    ~ConnectionManager();  // stops and joins the worker
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // Builds the connection list: one record per port, in the order given (a port number
    // above 255 is the USB connection). Only before the worker starts.
    ConnectionRecord& addConnection(const std::string& device, const std::string& description,
                                    uint32_t port);
    // Brings the connection list up to date with the serial ports present now (hot-plug);
    // safe from any thread while the worker runs. A port not yet in the list gets a record
    // (appended after the others; a number 0 or one already taken is replaced by a free one)
    // whose search setting is read at the next pass. A record whose port is missing from
    // `present` has its port closed and its devices removed (0x801B) and is passed over until
    // the port returns; records are never deleted, so references stay valid. Entries without
    // a device name and the USB entry are ignored. The worker applies the list at the start
    // of its next pass; without a worker it is applied at once. Returns true when the list
    // differs from the records (something was added, vanished or came back).
    bool UpdatePorts(std::vector<SerialPortEntry> present);
    // Where the USB connection's pipes come from (libusb or the simulator's socket).
    void setUsbPipesFactory(std::function<std::unique_ptr<UsbPipes>()> factory);
    void setSettings(ManagerSettings settings);
    void setConfigReader(ControllerConfigReader* reader) { m_configReader = reader; }

    // Runs once when the search starts: the command-line action. Returns true when the
    // program ends (the search then ends too).
    std::function<bool(ConnectionManager&)> commandLineAction;
    // The "Autostart" wait: shows the settings page and returns once it is hidden; true when
    // it was cancelled. The manager then calls closeMainWindow.
    std::function<bool(ConnectionManager&)> autostartWait;
    std::function<void()> closeMainWindow;
    // The poll service of a framed-protocol connection beyond the liveness check (online
    // frames, clock and battery requests); may be empty.
    std::function<void(ConnectionRecord&)> pollService;
    // Switches the online stream of a found device on or off when a dialog asked for it.
    std::function<void(ConnectionRecord&)> onlineToggle;
    // Writes the framed-protocol configuration queued for the connection; may be empty.
    std::function<void(ConnectionRecord&)> framedConfigWrite;
    // Drops the framed-protocol configuration queued for the connection: its device has
    // vanished, and a device found there later must not receive it. May be empty.
    std::function<void(ConnectionRecord&)> dropPendingWrites;
    // Data-format check of a controller block before a single-byte-protocol write; false
    // stops the write. Empty: every block passes.
    std::function<bool(ConnectionRecord&, const SingleByteBlock&)> checkDataFormat;

    // Starts the worker thread; false when there are no connections or it already runs.
    bool StartSearch();
    // Sets the stop flag and waits for the worker.
    void Stop();
    bool running() const { return m_thread.joinable(); }

    // One search pass over every record (what the worker does in a loop). Public so that a
    // single pass can be run without a thread (tavctl scan). Returns false when the worker
    // should end.
    bool RunPass();

    int DetectSerial(size_t index, uint32_t baud, size_t rateIndex, int pollMode,
                     uint16_t expectedType);
    int DetectUsb(size_t index, int pollMode);
    void SetRts(bool on);
    void SetSearchEnabled(ConnectionRecord& record, int value);
    // Also drops the configuration writes queued for the connection.
    void RemoveDevicesOf(ConnectionRecord& record);
    // Writes the queued single-byte-protocol blocks of the connection; returns them with
    // what became of each, so that a caller can tell an unacknowledged write from a good one.
    std::vector<SingleByteBlock> WriteSingleByteConfiguration(ConnectionRecord& record);
    // The same write for blocks given here rather than queued (the update record).
    std::vector<SingleByteBlock> WriteSingleByteBlocks(ConnectionRecord& record,
                                                       std::vector<SingleByteBlock> blocks);

    // The window may read these while the worker runs (records are never deleted).
    size_t connectionCount() const;
    ConnectionRecord& connection(size_t i);
    ConnectionRecord* connectionOfPort(uint32_t port);  // null when there is none
    DeviceModel& model() { return m_model; }
    uint16_t releaseNumber() const { return m_release.load(); }
    // The tool bar the main window shows for the boards found (kToolBarBoard10/16), 0 until
    // such a board was found. The window reads it when an enumeration has finished (0x801A).
    uint32_t toolBarResource() const { return m_toolBar.load(); }

    // Holds the worker still between two polls, for a thread that talks to a device itself.
    // Returns once the worker stands still (or when no worker runs): true then, false when
    // it has not stopped within `timeout`. The pause holds in either case until resume();
    // pauses nest, and the worker goes on when the last one has ended.
    bool pause(std::chrono::milliseconds timeout = kPauseAckTimeout);
    // The waiting half of pause(), for a pause taken without waiting (timeout 0) by a thread
    // that must not block, and waited for on another.
    bool waitUntilPaused(std::chrono::milliseconds timeout = kPauseAckTimeout);
    void resume();
    bool paused() const { return m_Pause.load() > 0; }

    std::atomic<int> m_Stop{0};
    // The number of pauses held; the worker polls only while it is 0.
    std::atomic<int> m_Pause{0};
    // 1 while the worker waits in its pause (a dialog may then use the ports alone).
    std::atomic<int> m_Paused{0};
    std::atomic<int> m_Expert{0};
    std::atomic<int> m_UsbReconnect{0};

private:
    void worker();
    // Waits while a pause is held, acknowledging it; false when the worker must end.
    bool holdWhilePaused();
    void applyPortUpdate();
    bool differsFromRecords(const std::vector<SerialPortEntry>& present) const;
    void readSearchSetting(ConnectionRecord& r);
    void searchRecord(size_t i);
    // False when the pass must start again at the first record.
    bool pollRecord(size_t i);
    bool framedLiveness(ConnectionRecord& r);
    void forgetPendingWrites(ConnectionRecord& r);
    size_t receiveProbeAnswer(ConnectionRecord& r, CSerial& port,
                              std::array<uint8_t, kProbeReadSize>& buffer);
    int setUpSingleByteDevice(ConnectionRecord& r, uint8_t type);
    EnumerationContext context(ConnectionRecord& r, uint32_t baud);
    void keepEnumerationResults(const EnumerationContext& ctx);
    Clock& clock() const;

    DeviceModel& m_model;
    EventSink& m_events;
    Ui* m_ui;
    Clock* m_clock;
    ControllerConfigReader* m_configReader = nullptr;
    ManagerSettings m_settings;
    std::function<std::unique_ptr<UsbPipes>()> m_usbFactory;
    // Only the worker changes the list while it runs, and then under m_recordsMutex, so it
    // reads it without the lock; every other thread locks.
    mutable std::mutex m_recordsMutex;
    std::vector<std::unique_ptr<ConnectionRecord>> m_records;
    std::mutex m_pendingMutex;
    std::optional<std::vector<SerialPortEntry>> m_pendingPorts;
    std::atomic<uint16_t> m_release{0};
    std::atomic<uint32_t> m_toolBar{0};
    std::thread m_thread;
    // Pause, acknowledgement and the worker's life change together under this lock, so that
    // a pause never sees an acknowledgement the worker is just leaving.
    std::mutex m_pauseMutex;
    std::condition_variable m_pauseChanged;
    bool m_workerActive = false;
};

// A pause of the connection worker for one scope (see ConnectionManager::pause).
class PauseWorker {
public:
    explicit PauseWorker(ConnectionManager& manager,
                         std::chrono::milliseconds timeout = kPauseAckTimeout)
        : m_manager(manager), m_acknowledged(manager.pause(timeout)) {}
    ~PauseWorker() { m_manager.resume(); }
    PauseWorker(const PauseWorker&) = delete;
    PauseWorker& operator=(const PauseWorker&) = delete;
    // False when the worker did not stand still in time: it may still be talking to a device.
    bool acknowledged() const { return m_acknowledged; }

private:
    ConnectionManager& m_manager;
    bool m_acknowledged;
};

}  // namespace tav
