#pragma once
// USB link to a logger: the "USBC" command blocks over the interface's bulk pipes, carrying
// protocol frames (operations 0xD1/0xD2/0xD3) and disk block reads; one device family takes
// frames in plain 64-byte packets instead. Two backends provide the pipes: libusb for real
// devices and a Unix socket to the device simulator.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "link/exchange_lock.h"

namespace tav {

// One bulk transfer of a sequence. `result` is what bulkWrite / bulkRead give: the bytes moved
// (a write moves all or nothing), or -1 when the transfer failed.
struct PipeTransfer {
    bool toDevice = false;
    uint32_t pipe = 0;
    uint8_t* data = nullptr;
    size_t length = 0;  // bytes to write, or the most bytes to read
    int64_t result = -1;
};

// The driver's pipe operations. Pipe 0 carries data to the device, pipe 1 data from it.
class UsbPipes {
public:
    virtual ~UsbPipes() = default;
    virtual bool open() = 0;  // false when no device is there
    // One attempt to open driver instance `instance` ("Ezusb-0" .. "Ezusb-2"). Backends that
    // know only one device try that one on every attempt.
    virtual bool openInstance(int instance) {
        (void)instance;
        return open();
    }
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    virtual bool bulkWrite(uint32_t pipe, const uint8_t* data, size_t length) = 0;
    // Returns the number of bytes read, or -1 on failure.
    virtual int64_t bulkRead(uint32_t pipe, uint8_t* data, size_t maxLength) = 0;
    virtual bool resetPipe(uint32_t pipe) = 0;
    // Runs the transfers in order. A backend may hand them all to the device before the first
    // one completes, so that the device never waits for the host between them. By default
    // they run one at a time, and a failed one fails those behind it unrun.
    virtual void bulkSequence(std::span<PipeTransfer> transfers);
    virtual bool deviceDescriptor(uint8_t out[18]) = 0;
    // Interface information in the driver's layout (see UsbPipeDesc below).
    virtual std::vector<uint8_t> pipeInfo() = 0;
};

// The packet family: frames in plain 64-byte packets instead of command blocks.
inline constexpr uint16_t kPacketFamilyVendor = 0x1DBB;
inline constexpr uint16_t kPacketFamilyProduct = 0x0101;

// Whether a device with these ids is one the USB search opens: the ids from the settings
// (0/0 for none) and the packet family.
bool IsLoggerUsbId(uint16_t vendorId, uint16_t productId, uint16_t configuredVendor,
                   uint16_t configuredProduct);

// libusb backend: opens the n-th device (in the bus order) whose ids IsLoggerUsbId accepts
// with the ids from the settings.
std::unique_ptr<UsbPipes> makeLibusbPipes(uint16_t vendorId, uint16_t productId);
// Simulator backend: the socket path printed by tavsim. A request that gets no reply within
// `timeoutMs` fails like a dead device.
std::unique_ptr<UsbPipes> makeSocketPipes(const std::string& socketPath, int timeoutMs = 5000);

// Interface information as the EZ-USB driver returns it (32-bit layout, little-endian):
//   0 u16 length of the whole block, 2 interface number, 3 alternate setting, 4 class,
//   5 subclass, 6 protocol, 7 reserved, 8 u32 interface handle, 12 u32 number of pipes,
//   16 + 20 * i: u16 maximum packet size, u8 endpoint address, u8 interval, u32 pipe type
//   (0 control, 1 isochronous, 2 bulk, 3 interrupt), u32 pipe handle, u32 maximum transfer
//   size, u32 flags.
inline constexpr size_t kUsbInterfaceHeader = 16;
inline constexpr size_t kUsbPipeEntry = 20;

struct UsbPipeDesc {
    uint16_t maxPacketSize = 0;
    uint8_t endpointAddress = 0;
    uint8_t interval = 0;
    uint32_t type = 2;
    uint32_t maxTransferSize = 4096;
};

struct UsbInterfaceInfo {
    uint16_t length = 0;  // the block's own length field
    std::vector<UsbPipeDesc> pipes;
};

std::vector<uint8_t> buildPipeInfo(const std::vector<UsbPipeDesc>& pipes);
// Takes only the pipes that lie wholly inside `bytes`; false when the header is missing.
bool parsePipeInfo(const std::vector<uint8_t>& bytes, UsbInterfaceInfo& out);

// One answer record of ReadFrameList (a frame of the device's pending-frame buffer).
struct UsbAnswerRecord {
    uint8_t Opt = 0, Dst = 0, Src = 0, Cmd = 0, Len = 0;
    // Cmd holds the code of the request the frame answers; the frame's own command is kept
    // here, so that a refusal (0x81) is still known as one.
    uint8_t FrameCmd = 0;
    std::array<uint8_t, 256> data{};
    uint8_t crc = 0;
    std::string name;
    std::array<uint32_t, 3> words{0, 0, 1};  // fixed trailer of the record
};

// One run of sectors for UsbLink::ReadSectorRuns; `buffer` holds count * 512 bytes.
struct SectorRun {
    uint32_t firstBlock = 0;
    uint32_t count = 0;
    uint8_t* buffer = nullptr;
};

class UsbLink {
public:
    // Operation codes of the command blocks.
    static constexpr uint8_t kOpReadCapacity = 0x25;
    static constexpr uint8_t kOpRead10 = 0x28;
    static constexpr uint8_t kOpRequestSense = 0x03;
    static constexpr uint8_t kOpStatusByte = 0xD1;
    static constexpr uint8_t kOpSendFrame = 0xD2;
    static constexpr uint8_t kOpReadFrames = 0xD3;

    static constexpr size_t kCommandBlock = 31;
    static constexpr size_t kStatusBlock = 16;
    static constexpr size_t kStatusOffset = 12;
    static constexpr size_t kSectorSize = 512;
    static constexpr uint32_t kMaxSectorsPerRead = 0xFFFF;  // 16-bit count in the command
    static constexpr int kMaxReadRepetitions = 5;
    static constexpr int kConnectAttempts = 3;

    // Packet form of the 0x1DBB/0x0101 family.
    static constexpr size_t kPacketSize = 64;
    static constexpr size_t kPacketData = 60;
    static constexpr size_t kMaxPackets = 20;
    static constexpr size_t kMaxPacketTotal = 510;
    static constexpr size_t kMaxSendLength = 64 * kPacketData;  // sequence numbers 0..63

    static constexpr size_t kFrameListBuffer = 512;

    explicit UsbLink(std::unique_ptr<UsbPipes> pipes);
    ~UsbLink();
    UsbLink(const UsbLink&) = delete;
    UsbLink& operator=(const UsbLink&) = delete;

    int Connect();
    int Disconnect();
    bool IsConnected() const;
    // Capacity: last block number and block length.
    int ReadCapacity(uint8_t unit, uint32_t& lastBlock, uint32_t& blockLength);
    // `buffer` holds count * 512 bytes.
    int ReadSectors(uint8_t unit, uint32_t firstBlock, uint32_t count, uint8_t* buffer);
    // Reads several runs as ReadSectors does (the readiness test, the read, the status each),
    // with the transfers of all runs handed to the pipes at once. Returns how many runs from
    // the first on were read; a run that fails in the sequence gets ReadSectors' own
    // repetitions before it counts as failed, and the runs behind it are taken as unread.
    size_t ReadSectorRuns(uint8_t unit, std::span<const SectorRun> runs);
    int SendFrame(const uint8_t* bytes, size_t length);
    // Bytes received, 0 on failure. The packet family stores the total as a 2-byte big-endian
    // length in front of the bytes and returns 1: callers take the length from the buffer.
    size_t ReadFrames(uint8_t* buffer, size_t length);
    int ReadStatusByte(uint8_t* out);
    size_t ReadFrameList(std::vector<UsbAnswerRecord>& list);
    void ResetAllPipes();
    // Held for one whole exchange (a command block with its data and status, or a request
    // with its answer), so that two threads on one device never take each other's bytes.
    ExchangeMutex& exchangeMutex() const { return m_exchange; }

    uint16_t vendorId() const { return m_vendorId; }
    uint16_t productId() const { return m_productId; }
    uint32_t firstPipeWord() const { return m_firstPipeWord; }
    const std::string& deviceName() const { return m_DeviceName; }
    bool isPacketFamily() const {
        return m_vendorId == kPacketFamilyVendor && m_productId == kPacketFamilyProduct;
    }

    uint8_t m_Unit = 0;
    uint32_t m_Tag = 0;
    uint8_t m_OwnAddress = 7;
    uint8_t m_DefaultDestination = 1;
    std::string m_DeviceName = "Ezusb-0";

private:
    mutable ExchangeMutex m_exchange;
    bool sendCommand(uint8_t op, uint32_t dataLength, uint8_t flags,
                     const std::array<uint8_t, 16>& cdb);
    bool sendCommand(uint8_t op, uint32_t dataLength, uint8_t flags);
    void buildCommand(uint8_t op, uint32_t dataLength, uint8_t flags,
                      const std::array<uint8_t, 16>& cdb, uint8_t out[kCommandBlock]) const;
    // Reads from a pipe; a failed read resets all pipes.
    int64_t readPipe(uint32_t pipe, uint8_t* data, size_t maxLength);
    // Reads the status block; false when it is missing, truncated or its status is not 0
    // (the last two reset all pipes).
    bool readStatus(uint8_t* status = nullptr);
    bool requestSense();
    // The read command and its repetitions (sense data first) from `firstRepetition` on.
    bool readRepeating(const std::array<uint8_t, 16>& cdb, uint8_t* buffer, size_t want,
                       int firstRepetition);
    int sendPackets(const uint8_t* bytes, size_t length);
    size_t readPackets(uint8_t* buffer, size_t length);

    std::unique_ptr<UsbPipes> m_pipes;
    uint16_t m_vendorId = 0;
    uint16_t m_productId = 0;
    uint32_t m_firstPipeWord = 0;
    bool m_connected = false;
};

}  // namespace tav
