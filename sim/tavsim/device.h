#pragma once
// The device side of a link as the transports see it. A device model gets the bytes that the
// host wrote and queues its answers with the time at which they may go on the line; the
// transport (pseudo-terminal, USB socket or an in-process pipe) delivers them.
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

namespace tavsim {

using Bytes = std::vector<uint8_t>;

// Bytes waiting to leave the device, each chunk with the earliest time it may be sent.
class OutputQueue {
public:
    void push(Bytes bytes, uint64_t readyAtMs) {
        if (!bytes.empty()) m_chunks.push_back({std::move(bytes), readyAtMs});
    }
    // Moves every chunk that is due into `out`; chunks keep their order.
    void takeDue(uint64_t nowMs, Bytes& out) {
        while (!m_chunks.empty() && m_chunks.front().readyAtMs <= nowMs) {
            auto& b = m_chunks.front().bytes;
            out.insert(out.end(), b.begin(), b.end());
            m_chunks.pop_front();
        }
    }
    bool empty() const { return m_chunks.empty(); }
    uint64_t nextReadyAt() const {
        return m_chunks.empty() ? UINT64_MAX : m_chunks.front().readyAtMs;
    }
    void clear() { m_chunks.clear(); }

private:
    struct Chunk {
        Bytes bytes;
        uint64_t readyAtMs;
    };
    std::deque<Chunk> m_chunks;
};

// A device reached over a serial line. Called from one transport thread only.
class SerialDevice {
public:
    virtual ~SerialDevice() = default;
    // The host wrote `in` with the line set to `baud`; answers go to `out`.
    virtual void onSerialBytes(std::span<const uint8_t> in, uint32_t baud, uint64_t nowMs,
                               OutputQueue& out) = 0;
    // Called regularly (every few ms): unsolicited frames, online stream, restarts.
    virtual void onTick(uint64_t nowMs, OutputQueue& out) {
        (void)nowMs;
        (void)out;
    }
    // The program opened the line again after it had closed it. A pseudo-terminal carries no
    // modem lines, so this stands in for the reset that RTS/DTR give a controller wired to them.
    virtual void onHostReturned(uint64_t nowMs) { (void)nowMs; }
};

// A device reached over the USB interface: the driver's pipe operations.
class UsbDevice {
public:
    virtual ~UsbDevice() = default;
    virtual bool bulkWrite(uint32_t pipe, std::span<const uint8_t> data, uint64_t nowMs) = 0;
    // Returns false for a failed transfer; `out` gets at most maxLen bytes.
    virtual bool bulkRead(uint32_t pipe, uint32_t maxLen, uint64_t nowMs, Bytes& out) = 0;
    virtual void resetPipe(uint32_t pipe) = 0;
    virtual Bytes deviceDescriptor() const = 0;  // 18 bytes
    virtual Bytes pipeInfo() const = 0;
    virtual void onTick(uint64_t nowMs) { (void)nowMs; }
};

}  // namespace tavsim
