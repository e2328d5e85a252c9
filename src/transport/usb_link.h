#pragma once
// USB link to a logger: the "USBC" command blocks over the interface's bulk pipes, carrying
// protocol frames (operations 0xD1/0xD2/0xD3) and disk block reads; one device family takes
// frames in plain 64-byte packets instead. Two backends provide the pipes: libusb for real
// devices and a Unix socket to the device simulator.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/frame.h"

namespace tav {

// The driver's pipe operations.
class UsbPipes {
public:
    virtual ~UsbPipes() = default;
    virtual bool open() = 0;  // false when no device is there
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    virtual bool bulkWrite(uint32_t pipe, const uint8_t* data, size_t length) = 0;
    // Returns the number of bytes read, or -1 on failure.
    virtual int64_t bulkRead(uint32_t pipe, uint8_t* data, size_t maxLength) = 0;
    virtual bool resetPipe(uint32_t pipe) = 0;
    virtual bool deviceDescriptor(uint8_t out[18]) = 0;
    virtual std::vector<uint8_t> pipeInfo() = 0;
};

// libusb backend: vendor and product ids from the settings.
std::unique_ptr<UsbPipes> makeLibusbPipes(uint16_t vendorId, uint16_t productId);
// Simulator backend: the socket path printed by tavsim.
std::unique_ptr<UsbPipes> makeSocketPipes(const std::string& socketPath);

// One answer record of ReadFrameList (a frame of the device's pending-frame buffer).
struct UsbAnswerRecord {
    uint8_t Opt = 0, Dst = 0, Src = 0, Cmd = 0, Len = 0;
    std::array<uint8_t, 256> data{};
    uint8_t crc = 0;
    std::string name;
};

class UsbLink {
public:
    explicit UsbLink(std::unique_ptr<UsbPipes> pipes);
    ~UsbLink();

    int Connect();
    int Disconnect();
    bool IsConnected() const;
    // Capacity: last block number and block length.
    int ReadCapacity(uint8_t unit, uint32_t& lastBlock, uint32_t& blockLength);
    int ReadSectors(uint8_t unit, uint32_t firstBlock, uint32_t count, uint8_t* buffer);
    int SendFrame(const uint8_t* bytes, size_t length);
    // Bytes received (0 on failure). The packet family stores a 2-byte big-endian length first.
    size_t ReadFrames(uint8_t* buffer, size_t length);
    int ReadStatusByte(uint8_t* out);
    size_t ReadFrameList(std::vector<UsbAnswerRecord>& list);
    void ResetAllPipes();

    uint16_t vendorId() const { return m_vendorId; }
    uint16_t productId() const { return m_productId; }
    bool isPacketFamily() const { return m_vendorId == 0x1DBB && m_productId == 0x0101; }

    uint8_t m_Unit = 0;
    uint32_t m_Tag = 0;
    uint8_t m_OwnAddress = 7;
    uint8_t m_DefaultDestination = 1;

private:
    std::unique_ptr<UsbPipes> m_pipes;
    uint16_t m_vendorId = 0;
    uint16_t m_productId = 0;
    uint32_t m_firstPipeWord = 0;
};

}  // namespace tav
