#pragma once
// An XC164 controller held in its bootstrap mode, as the controller plays it on its serial
// line (frames of firmware/c16x_frames.h):
//
//   ROM       waits for a zero byte, 0x55, the 10-byte '<' start frame (checksum checked), a
//             second zero byte, 0x55 0x7D; then answers nine bytes (second 0x55) and starts
//             its loader. The probe 0x80 gets no answer here.
//   loader    answers the probe 0x80 with 0x55; start, erase, data and closing frames, each
//             answered by one byte. Flash cells only lose bits when programmed (old AND new),
//             so a sector that was not erased shows up in the verification.
//   verifier  once the verifier image has been closed into the XRAM: the probe and read
//             frames (0x55, the bytes, their XOR).
//
// A pseudo-terminal cannot carry a zero byte at half the line rate: a 0x00 byte at any rate
// stands in for it. Other bytes count only at the device's rate (57600), like on a real line.
// Nor has it modem lines: the program opening the port again stands in for the reset pulses
// on RTS and DTR, and puts the controller back into its ROM.
//
// Echo (one-wire line): every byte from the program comes back to it before any answer.
// Faults: a flash cell that keeps its value, no answer at all, no answer to start frames,
// a wrong answer code to the first frame of one command, protected flash (erase → 0xFD).
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tavsim/scenario.h"

namespace tavsim {

struct C16xFaults {
    std::optional<uint32_t> stuckAddress;  // file address of a flash cell that keeps its value
    uint8_t stuckValue = 0x00;
    bool silent = false;              // no answer at all
    bool silentAfterStart = false;    // the loader takes start frames without answering
    std::optional<uint8_t> wrongCmd;  // the first frame with this command byte ...
    uint8_t wrongCode = 0xE7;         // ... is answered with this code
    bool protectedFlash = false;
};

struct C16xModel {
    std::string name = "c16x";
    uint32_t baud = 57600;
    bool echo = false;
    bool loaderRunning = false;  // the loader already runs (a second attempt after a failure)
    uint32_t eraseMsPerSector = 20;
    uint32_t programMs = 2;  // per data or closing frame
    C16xFaults faults;
};

class C16xDevice final : public SimDevice {
public:
    explicit C16xDevice(C16xModel model);

    std::string scenarioName() const override { return m_model.name; }
    uint32_t baudRate() const override { return m_model.baud; }
    bool hasUsb() const override { return false; }

    void onSerialBytes(std::span<const uint8_t> in, uint32_t baud, uint64_t nowMs,
                       OutputQueue& out) override;
    // The loader's reset pulses: back to the bootstrap ROM, the flash as it is.
    void onHostReturned(uint64_t nowMs) override;

    bool bulkWrite(uint32_t, std::span<const uint8_t>, uint64_t) override { return false; }
    bool bulkRead(uint32_t, uint32_t, uint64_t, Bytes&) override { return false; }
    void resetPipe(uint32_t) override {}
    Bytes deviceDescriptor() const override { return {}; }
    Bytes pipeInfo() const override { return {}; }

    void setFaults(const C16xFaults& faults);

    // Inspection.
    struct Run {
        uint32_t device = 0;  // address of the start frame
        uint32_t length = 0;  // bytes written until the closing frame
        bool closed = false;
    };
    Bytes flash() const;  // file addresses 0x0000 .. 0x9FFF
    Bytes xram() const;
    std::vector<uint32_t> erases() const;  // the sector mask of every accepted erase frame
    std::vector<Run> runs() const;
    std::optional<uint8_t> verifierMode() const;  // mode of the verifier now running
    int startSequences() const;                   // times the ROM started the loader
    int reads() const;                            // read frames answered

private:
    enum class Stage { Rom, Loader, Verifier };
    void romByte(uint8_t b, uint64_t now, OutputQueue& out);
    void loaderByte(uint8_t b, uint64_t now, OutputQueue& out);
    void frame(uint64_t now, OutputQueue& out);
    void answer(Bytes bytes, uint64_t at, OutputQueue& out);
    uint8_t program(uint32_t device, const uint8_t* data, size_t n);
    uint8_t flashAt(uint32_t offset) const;
    uint8_t closeRun();

    mutable std::mutex m_mutex;
    C16xModel m_model;
    Stage m_stage = Stage::Rom;
    // ROM: how far the start sequence has come; the start frame collected so far.
    int m_romStep = 0;
    Bytes m_startFrame;
    uint8_t m_mode = 0;
    // Loader: the frame being collected and its full length once known.
    Bytes m_frame;
    size_t m_frameLength = 0;
    bool m_wrongUsed = false;
    uint64_t m_busyUntil = 0;  // answers leave in order, after the work before them

    Bytes m_flash;
    Bytes m_xram;
    std::vector<uint32_t> m_erases;
    std::vector<Run> m_runs;
    std::optional<uint32_t> m_runNext;  // next address of the open run
    std::optional<uint8_t> m_verifier;
    int m_starts = 0;
    int m_reads = 0;
};

// A C16x scenario object ("kind": "c16x").
std::unique_ptr<SimDevice> makeC16xDevice(const C16xModel& model);

}  // namespace tavsim
