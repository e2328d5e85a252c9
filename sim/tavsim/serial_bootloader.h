#pragma once
// A converter (or older logger) sitting in its serial bootloader, as the device plays it.
// It speaks single letters, and answers only at its line rate.
//
// Generation 1 (57600 baud, ASCII hex in upper case, command letters echoed):
//   'I'                  the identification text (default "VEV DEZUZIV": the command-line
//                        start looks for "VEV", the link for "DEZUZIV")
//   'e'                  echo; the flash becomes FF after eraseMs (input is lost meanwhile)
//   'a' hhhh b           echo 'a', then 4 hex digits of the 16-bit address and the bank digit
//   'A'                  "A" and the address as 4 hex digits
//   'b' 512 hex digits   echo 'b', then the 256 bytes of the page buffer
//   'D'                  "D" and the CRC-16 (XMODEM) of the page buffer as 4 hex digits
//   'C'                  echo; the page buffer is programmed at bank·0x10000 + address (flash
//                        cells only lose bits: old AND new), taking pageProgramUs
//   'z'                  the bootloader starts the application (finished)
// Generation 2 (115200 baud, binary): the same letters; 'a' is not echoed and is followed by
// the address high byte, low byte and the bank byte; 'A' and 'D' answer two bytes, high byte
// first; 'b' is followed by 256 raw bytes; identification "TESSAROBOOT".
//
// Until it has received its first byte the bootloader says one byte ('?') every greetingMs,
// as a device does that has just been switched on. Other bytes are ignored while idle (the
// wake-up letters 'w', 'c', 'f' among them).
//
// Faults (scenario fields), command letters counted from 1 as requests:
//   noEcho                    no letter is echoed
//   echoPrompt                a text around every echoed letter (not a fault: some
//                             bootloaders answer with a prompt)
//   addressFaultPage/Times    'A' reads back a wrong address for that page, k times
//   crcFaultPage/Times        'D' answers a wrong CRC for that page, k times
//   silentFrom                requests from N on are ignored
//   garbageFrom               from request N on every answer is replaced by "#?!~#"
// and the byte faults of FaultSpec (drop, corrupt, split, delay, silence) on every answer.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "tavsim/faults.h"
#include "tavsim/scenario.h"

namespace tavsim {

struct SerialBootloaderModel {
    std::string name = "bootloader";
    int generation = 1;
    uint32_t baud = 57600;
    std::string ident;  // empty: the generation's text
    uint32_t eraseMs = 2000;
    uint32_t pageProgramUs = 4500;
    uint32_t greetingMs = 100;  // 0: no greeting
    bool noEcho = false;
    std::string echoPrompt;  // put before and after every echoed letter ("\r\n>")
    std::optional<uint32_t> addressFaultPage;
    uint32_t addressFaultTimes = 1;
    std::optional<uint32_t> crcFaultPage;
    uint32_t crcFaultTimes = 1;
    std::optional<uint32_t> silentFrom;
    std::optional<uint32_t> garbageFrom;
};

class SerialBootloaderDevice final : public SimDevice {
public:
    static constexpr size_t kFlashSize = 0x20000;

    SerialBootloaderDevice(SerialBootloaderModel model, const SimOptions& options,
                           FaultSpec faults);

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

    // Entered again after the application ran (the flash stays as it is).
    void restart();

    // Inspection.
    Bytes flash() const;  // kFlashSize bytes
    int erases() const;
    // Committed pages in order, as the page numbers bank·256 + address/256.
    std::vector<uint32_t> commits() const;
    bool finished() const;  // 'z' received
    uint32_t requests() const;

private:
    enum class State { Idle, Address, Data };
    void handleIdle(uint8_t b, uint64_t nowMs, OutputQueue& out);
    void handleAddress(uint8_t b);
    void handleData(uint8_t b);
    void answer(Bytes bytes, uint64_t nowMs, OutputQueue& out);
    void echo(uint8_t letter, uint64_t nowMs, OutputQueue& out);
    uint32_t pageNumber() const { return m_bank * 256u + m_address / 256u; }

    mutable std::mutex m_mutex;
    SerialBootloaderModel m_model;
    uint32_t m_baud;
    FaultInjector m_faults;
    Bytes m_flash;
    std::array<uint8_t, 256> m_buffer{};
    State m_state = State::Idle;
    std::string m_digits;  // generation 1: address or page digits collected
    Bytes m_raw;           // generation 2: address bytes or page bytes collected
    uint16_t m_address = 0;
    uint8_t m_bank = 0;
    uint64_t m_busyUntil = 0;
    uint64_t m_nextGreeting = 0;
    bool m_heardAny = false;
    bool m_finished = false;
    int m_erases = 0;
    std::vector<uint32_t> m_commits;
    uint32_t m_requests = 0;
    uint32_t m_addressFaults = 0, m_crcFaults = 0;
    bool m_garbage = false;  // this request's answer is garbage
};

}  // namespace tavsim
