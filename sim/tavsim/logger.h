#pragma once
// A framed-protocol logger ("W" or "C" on the probe) with several controllers behind one
// interface, reachable over RS-232 and over the EZ-USB interface ("USBC" command blocks, or
// plain 64-byte packets for vendor 0x1DBB product 0x0101).
#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "tavsim/faults.h"
#include "tavsim/model.h"
#include "tavsim/scenario.h"
#include "tavsim/sim_frame.h"

namespace tavsim {

// The logger's disk as the USB block commands see it. The FAT32 disk plugs in here later.
class BlockDisk {
public:
    virtual ~BlockDisk() = default;
    virtual uint32_t blockCount() const = 0;
    // Fills 512 bytes; false for a block that cannot be read.
    virtual bool readBlock(uint32_t block, uint8_t* out) const = 0;
    // Fills count * 512 bytes; false when any of the blocks cannot be read. Disks that can
    // read a run at once do so.
    virtual bool readBlocks(uint32_t first, uint32_t count, uint8_t* out) const {
        bool ok = true;
        for (uint32_t i = 0; i < count; ++i)
            if (!readBlock(first + i, out + size_t(i) * 512)) ok = false;
        return ok;
    }
};

// A blank disk of zero blocks.
class EmptyDisk final : public BlockDisk {
public:
    explicit EmptyDisk(uint32_t blocks) : m_blocks(blocks) {}
    uint32_t blockCount() const override { return m_blocks; }
    bool readBlock(uint32_t block, uint8_t* out) const override;

private:
    uint32_t m_blocks;
};

class LoggerDevice : public SimDevice {
public:
    LoggerDevice(LoggerModel model, const SimOptions& options, FaultSpec faults);

    // SimDevice
    std::string scenarioName() const override { return m_model.name; }
    const LoggerModel& model() const { return m_model; }
    uint32_t baudRate() const override { return m_baud; }
    bool hasUsb() const override { return m_model.usb; }
    bool disconnected() const override;

    // SerialDevice
    void onSerialBytes(std::span<const uint8_t> in, uint32_t baud, uint64_t nowMs,
                       OutputQueue& out) override;
    void onTick(uint64_t nowMs, OutputQueue& out) override;

    // UsbDevice
    bool bulkWrite(uint32_t pipe, std::span<const uint8_t> data, uint64_t nowMs) override;
    bool bulkRead(uint32_t pipe, uint32_t maxLen, uint64_t nowMs, Bytes& out) override;
    void resetPipe(uint32_t pipe) override;
    Bytes deviceDescriptor() const override;
    Bytes pipeInfo() const override;
    void onTick(uint64_t nowMs) override;

    void setDisk(std::shared_ptr<BlockDisk> disk);

    // Inspection for tests and tools.
    struct ConfigWrite {
        uint8_t mode = 0;
        Bytes image;  // the write image as received: 16-bit total length, then the data
    };
    Bytes configImage(uint8_t cid) const;
    std::vector<ConfigWrite> configWrites(uint8_t cid) const;
    uint8_t powerMode(uint8_t cid) const;
    DeviceTime clockAt(uint64_t nowMs) const;
    std::vector<DeviceTime> clockSets() const;
    size_t errorCount(uint8_t cid) const;
    int errorDeletes() const;
    bool recording() const;
    uint16_t recordNumber() const;
    int restarts() const;
    std::vector<SimFrame> requests() const;  // every good request frame, in order
    // The page-flash bootloader: programmed flash (FF where erased), faults, running mode.
    Bytes flashBytes(uint8_t cid, uint32_t address, size_t count) const;
    void setFlashFault(uint8_t cid, const FlashFault& fault);
    uint8_t runningMode(uint8_t cid) const;
    std::array<uint8_t, 6> ident(uint8_t cid) const;
    int badFrames() const;
    // The release number now, every one set since the start, and the power modes broadcast.
    uint16_t releaseNumber() const;
    std::vector<uint16_t> releaseSets() const;
    std::vector<uint8_t> powerModeBroadcasts() const;

protected:
    struct Controller {
        ControllerModel model;
        Bytes image, defaultImage;
        uint8_t powerMode = 1;
        bool blockBroadcasts = false;
        uint64_t silentUntil = 0;
        std::optional<std::pair<uint16_t, uint16_t>> head;  // offset, length of the armed chunk
        uint8_t headMode = 2;
        Bytes writeBuf;
        size_t writeEnd = 0;
        std::vector<ConfigWrite> writes;
        std::vector<ErrorEntry> errors;
        uint32_t flashBase = 0;
        Bytes flash;
        Bytes eeprom;
        FlashBootloader boot;
    };

    // The place for further controller roles (bootloader, page flashing): commands the
    // application does not serve. No value means "unknown command".
    virtual std::optional<std::vector<SimFrame>> handleOther(Controller& c, const SimFrame& req,
                                                             bool usb, uint64_t nowMs);

private:
    enum class UsbPhase { Idle, DataOut, DataIn, Status };
    struct Pending {
        Bytes frame;
        uint64_t readyAt;
    };

    void advance(uint64_t nowMs);
    void restart(uint64_t nowMs);
    Controller* find(uint8_t address);
    bool silent(uint64_t nowMs) const;
    std::vector<SimFrame> handle(const SimFrame& req, bool usb, uint64_t nowMs);
    std::vector<SimFrame> handleController(Controller& c, const SimFrame& req, bool usb,
                                           uint64_t nowMs);
    std::vector<SimFrame> bulk(const SimFrame& req, uint8_t src, const Bytes& payload,
                               bool usb) const;
    void serve(const SimFrame& req, bool usb, uint64_t nowMs, OutputQueue* out);
    void queueUsb(std::vector<Bytes> frames, uint64_t readyAt);
    void usbFrameBytes(std::span<const uint8_t> bytes, uint64_t nowMs);
    Bytes takeUsbFrames(size_t room, uint64_t nowMs);
    bool packetFamily() const { return m_model.vendor == 0x1DBB && m_model.product == 0x0101; }
    void startCommandBlock(std::span<const uint8_t> cbw, uint64_t nowMs);
    int64_t clockSeconds(uint64_t nowMs) const;
    DeviceTime timeAt(uint64_t nowMs) const;

    mutable std::mutex m_mutex;
    LoggerModel m_model;
    uint32_t m_baud;
    FaultInjector m_faults;
    std::vector<Controller> m_ctrl;
    std::shared_ptr<BlockDisk> m_disk;

    FrameReader m_serialReader, m_usbReader;
    std::optional<uint64_t> m_wakeAt, m_restartAt;
    uint64_t m_silentUntil = 0;
    int m_restarts = 0;

    int64_t m_clockBase = 0;  // device seconds since 2000-01-01 at m_clockSetMs
    uint64_t m_clockSetMs = 0;
    int m_dowBase = 6;
    std::vector<DeviceTime> m_clockSets;
    bool m_recording = false;
    uint16_t m_recordNumber = 0, m_trigger = 0;
    uint64_t m_recordStartMs = 0;
    uint16_t m_release = 0;
    std::vector<uint16_t> m_releaseSets;
    std::vector<uint8_t> m_powerBroadcasts;
    int m_errorDeletes = 0;
    std::vector<SimFrame> m_requests;
    int m_badFrames = 0;
    uint64_t m_answerDelayMs = 0;  // device time the last request took (flash programming)
    std::vector<uint64_t> m_nextUnsolicitedSerial, m_nextUnsolicitedUsb;

    std::deque<Pending> m_usbPending;
    UsbPhase m_phase = UsbPhase::Idle;
    uint32_t m_tag = 0;
    uint32_t m_dataLen = 0;
    uint8_t m_op = 0;
    Bytes m_dataIn;
    uint8_t m_usbStatus = 0;
    uint8_t m_senseKey = 0;
    std::deque<Bytes> m_packetsOut;
};

// The battery voltage (mV) and current (mA) of a discharging logger `nowMs` after its start.
uint16_t dischargeVoltage(const DischargeModel& d, uint64_t nowMs);
int16_t dischargeCurrent(const DischargeModel& d, uint64_t nowMs);

// Builds the stored configuration image of a controller: optional 0xFF, the 16-bit directory
// position, the structures' data and the "#"-separated directory.
Bytes buildConfigImage(const ControllerModel& c);

}  // namespace tavsim
