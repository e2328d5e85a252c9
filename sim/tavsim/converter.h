#pragma once
// A converter of the single-byte protocol: 'V' answers 'V', 'v' answers the type byte, 'u'
// opens a configuration write (blocks of id, 16-bit length low byte first and data, each
// acknowledged with 'x', closed by 'U'), 'o'/'i' switch the online stream on and off and 'k'
// keeps it alive. With a bootloader in its model, 'w', 'c', 'f' in a row hand the line to its
// serial bootloader until that starts the application again ('z').
#include <map>
#include <memory>
#include <mutex>

#include "tavsim/faults.h"
#include "tavsim/model.h"
#include "tavsim/scenario.h"

namespace tavsim {

class ConverterDevice final : public SimDevice {
public:
    ConverterDevice(ConverterModel model, const SimOptions& options, FaultSpec faults);

    std::string scenarioName() const override { return m_model.name; }
    uint32_t baudRate() const override { return m_baud; }
    bool hasUsb() const override { return false; }
    bool disconnected() const override;

    void onSerialBytes(std::span<const uint8_t> in, uint32_t baud, uint64_t nowMs,
                       OutputQueue& out) override;
    void onTick(uint64_t nowMs, OutputQueue& out) override;

    bool bulkWrite(uint32_t, std::span<const uint8_t>, uint64_t) override { return false; }
    bool bulkRead(uint32_t, uint32_t, uint64_t, Bytes&) override { return false; }
    void resetPipe(uint32_t) override {}
    Bytes deviceDescriptor() const override { return {}; }
    Bytes pipeInfo() const override { return {}; }

    // Inspection.
    struct BlockWrite {
        uint8_t id = 0;  // without the flag bit
        bool flag = false;
        Bytes data;
    };
    std::map<uint8_t, Bytes> blocks() const;
    std::vector<BlockWrite> blockWrites() const;  // every acknowledged block, in order
    int writesClosed() const;                     // 'U' received after 'u'
    bool streaming() const;
    std::string currentForm() const;
    // The bootloader once woken (its flash and commits), null before.
    const SerialBootloaderDevice* bootloader() const;
    bool inBootloader() const;

private:
    enum class State { Idle, BlockStart, LenLow, LenHigh, Data };
    void say(Bytes bytes, uint64_t readyAt, OutputQueue& out);
    void streamOn(uint64_t nowMs, OutputQueue& out);
    bool wakesBootloader(uint8_t b);

    mutable std::mutex m_mutex;
    ConverterModel m_model;
    uint32_t m_baud;
    FaultInjector m_faults;
    std::map<uint8_t, Bytes> m_blocks;
    std::unique_ptr<SerialBootloaderDevice> m_boot;
    bool m_inBoot = false;
    std::string m_wakeLetters;  // the last letters heard while idle
    std::vector<BlockWrite> m_writes, m_session;
    int m_closed = 0;

    State m_state = State::Idle;
    uint64_t m_lastByteMs = 0;
    BlockWrite m_current;
    size_t m_remaining = 0;

    bool m_streaming = false;
    int m_onCount = 0;
    std::string m_form;
    uint64_t m_nextAt = 0, m_lastKeepAlive = 0;
    size_t m_msgIndex = 0;
};

}  // namespace tavsim
