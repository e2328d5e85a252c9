/*
 * Plays a serial bootloader byte by byte for one line rate. onSerialBytes discards input at the
 * wrong rate or after a disconnect fault, then passes each byte to a three-state machine. In Idle,
 * handleIdle acts on a command letter, and 'a' or 'b' switch to Address or Data. The handlers for
 * those states collect digits (generation 1) or raw bytes (generation 2) and return to Idle once
 * the field is complete. Every reply goes through answer, which applies the garbage fault and
 * hands the bytes to the fault injector, and one mutex guards all state so the inspection getters
 * may run on another thread.
 */
#include "tavsim/serial_bootloader.h"

#include <algorithm>
#include <cstdio>

#include "common/crc.h"

namespace tavsim {

namespace {

const Bytes kGarbage = {'#', '?', '!', '~', '#'};

int hexDigit(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

Bytes hex4(char prefix, uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%c%04X", prefix, unsigned(v));
    return Bytes(buf, buf + 5);
}

}  // namespace

// m_baud reads m_model after it is moved in, which works because m_model is declared before
// m_baud; an explicit baud option wins over the scenario rate.
SerialBootloaderDevice::SerialBootloaderDevice(SerialBootloaderModel model,
                                               const SimOptions& options, FaultSpec faults)
    : m_model(std::move(model)),
      m_baud(options.baud.value_or(m_model.baud)),
      m_faults(std::move(faults), options.seed),
      m_flash(kFlashSize, 0xFF) {
    // The page buffer starts erased as well, so a 'C' before any 'b' changes no flash: ANDing with
    // FF keeps every bit.
    m_buffer.fill(0xFF);
    if (m_model.ident.empty())
        m_model.ident = m_model.generation == 2 ? "TESSAROBOOT" : "VEV DEZUZIV";
}

bool SerialBootloaderDevice::disconnected() const {
    std::lock_guard lock(m_mutex);
    return m_faults.disconnected();
}

void SerialBootloaderDevice::answer(Bytes bytes, uint64_t nowMs, OutputQueue& out) {
    if (m_garbage) bytes = kGarbage;
    m_faults.emitSerial({std::move(bytes)}, nowMs, out);
}

void SerialBootloaderDevice::echo(uint8_t letter, uint64_t nowMs, OutputQueue& out) {
    // Garbage overrides noEcho, so a garbage request still sends kGarbage where its echo would be.
    if (m_model.noEcho && !m_garbage) return;
    Bytes b(m_model.echoPrompt.begin(), m_model.echoPrompt.end());
    b.push_back(letter);
    b.insert(b.end(), m_model.echoPrompt.begin(), m_model.echoPrompt.end());
    answer(std::move(b), nowMs, out);
}

void SerialBootloaderDevice::onSerialBytes(std::span<const uint8_t> in, uint32_t baud,
                                           uint64_t nowMs, OutputQueue& out) {
    std::lock_guard lock(m_mutex);
    if (baud != m_baud || m_faults.disconnected()) return;
    for (uint8_t b : in) {
        // Set even for bytes dropped while busy or ignored as noise, and this ends the greeting in
        // onTick.
        m_heardAny = true;
        // Erasing and programming keep the processor away from the line.
        if (nowMs < m_busyUntil) continue;
        switch (m_state) {
            case State::Idle:
                handleIdle(b, nowMs, out);
                break;
            case State::Address:
                handleAddress(b);
                break;
            case State::Data:
                handleData(b);
                break;
        }
    }
}

void SerialBootloaderDevice::handleIdle(uint8_t b, uint64_t nowMs, OutputQueue& out) {
    static constexpr std::string_view kLetters = "IeaAbDCz";
    if (kLetters.find(char(b)) == std::string_view::npos) return;  // wake-up letters, noise
    ++m_requests;
    // The counter rises before this check, so with silentFrom 3 the third letter and every later
    // one are ignored, and ignored letters still advance the count that garbageFrom compares
    // against.
    if (m_model.silentFrom && m_requests >= *m_model.silentFrom) return;
    // A swallowed request has no effect beyond being counted: no answer, erase or state change.
    if (m_faults.swallowRequest()) return;
    m_garbage = m_model.garbageFrom && m_requests >= *m_model.garbageFrom;
    const bool gen2 = m_model.generation == 2;
    switch (b) {
        case 'I':
            answer(Bytes(m_model.ident.begin(), m_model.ident.end()), nowMs, out);
            break;
        case 'e':
            echo(b, nowMs, out);
            std::fill(m_flash.begin(), m_flash.end(), uint8_t(0xFF));
            ++m_erases;
            m_busyUntil = nowMs + m_model.eraseMs;
            break;
        case 'a':
            if (!gen2) echo(b, nowMs, out);
            m_state = State::Address;
            m_digits.clear();
            m_raw.clear();
            break;
        case 'A': {
            uint16_t a = m_address;
            // The wrong read-back is the stored address plus 0x100, one page further, wrapping
            // within 16 bits. It is given at most addressFaultTimes times in total, since restart
            // never resets m_addressFaults, and the stored address stays unchanged.
            if (m_model.addressFaultPage && *m_model.addressFaultPage == pageNumber() &&
                m_addressFaults < m_model.addressFaultTimes) {
                ++m_addressFaults;
                a = uint16_t(a + 0x100);
            }
            answer(gen2 ? Bytes{uint8_t(a >> 8), uint8_t(a & 0xFF)} : hex4('A', a), nowMs, out);
            break;
        }
        case 'b':
            echo(b, nowMs, out);
            m_state = State::Data;
            m_digits.clear();
            m_raw.clear();
            break;
        case 'D': {
            uint16_t crc = tav::crc16Xmodem(m_buffer.data(), m_buffer.size());
            if (m_model.crcFaultPage && *m_model.crcFaultPage == pageNumber() &&
                m_crcFaults < m_model.crcFaultTimes) {
                ++m_crcFaults;
                crc = uint16_t(crc ^ 0x5A5A);
            }
            answer(gen2 ? Bytes{uint8_t(crc >> 8), uint8_t(crc & 0xFF)} : hex4('D', crc), nowMs,
                   out);
            break;
        }
        case 'C': {
            echo(b, nowMs, out);
            // Bank 1 starts at 0x10000, so bank 1 address 0x1234 maps to 0x11234; a page that
            // would run past kFlashSize is not programmed, but its number is still recorded.
            const size_t at = size_t(m_bank) * 0x10000 + m_address;
            if (at + 256 <= m_flash.size())
                for (size_t i = 0; i < 256; ++i) m_flash[at + i] &= m_buffer[i];
            m_commits.push_back(pageNumber());
            // Microseconds to whole milliseconds, truncated, so the default 4500 µs makes the
            // device deaf for 4 ms.
            m_busyUntil = nowMs + m_model.pageProgramUs / 1000;
            break;
        }
        case 'z':
            m_finished = true;
            break;
        default:
            break;
    }
}

void SerialBootloaderDevice::handleAddress(uint8_t b) {
    // Generation 2 takes three raw bytes: 12 34 01 gives address 0x1234, and any nonzero bank byte
    // selects bank 1.
    if (m_model.generation == 2) {
        m_raw.push_back(b);
        if (m_raw.size() < 3) return;
        m_address = uint16_t(m_raw[0] << 8 | m_raw[1]);
        m_bank = m_raw[2] ? 1 : 0;
        m_state = State::Idle;
        return;
    }
    m_digits.push_back(char(b));
    if (m_digits.size() < 5) return;
    // Generation 1 reads four hex digits then the bank digit, so "12341" gives address 0x1234 in
    // bank 1.
    int v = 0;
    bool ok = true;
    for (size_t i = 0; i < 4; ++i) {
        const int d = hexDigit(uint8_t(m_digits[i]));
        ok = ok && d >= 0;
        v = v * 16 + std::max(d, 0);
    }
    // A malformed address leaves the old one in place; the read-back shows it.
    if (ok && (m_digits[4] == '0' || m_digits[4] == '1')) {
        m_address = uint16_t(v);
        m_bank = m_digits[4] == '1' ? 1 : 0;
    }
    m_state = State::Idle;
}

void SerialBootloaderDevice::handleData(uint8_t b) {
    if (m_model.generation == 2) {
        m_raw.push_back(b);
        if (m_raw.size() < 256) return;
        std::copy(m_raw.begin(), m_raw.end(), m_buffer.begin());
        m_state = State::Idle;
        return;
    }
    m_digits.push_back(char(b));
    if (m_digits.size() < 512) return;
    for (size_t i = 0; i < 256; ++i) {
        const int hi = hexDigit(uint8_t(m_digits[2 * i]));
        const int lo = hexDigit(uint8_t(m_digits[2 * i + 1]));
        // A digit that is none is taken as 0; the CRC check tells the host.
        m_buffer[i] = uint8_t(std::max(hi, 0) << 4 | std::max(lo, 0));
    }
    m_state = State::Idle;
}

// The first greeting goes out on the first tick because m_nextGreeting starts at 0; it is pushed
// straight to the queue, so the byte faults never touch it.
void SerialBootloaderDevice::onTick(uint64_t nowMs, OutputQueue& out) {
    std::lock_guard lock(m_mutex);
    if (m_heardAny || m_model.greetingMs == 0 || m_faults.disconnected()) return;
    if (nowMs < m_nextGreeting) return;
    m_nextGreeting = nowMs + m_model.greetingMs;
    out.push({'?'}, nowMs);
}

Bytes SerialBootloaderDevice::flash() const {
    std::lock_guard lock(m_mutex);
    return m_flash;
}

int SerialBootloaderDevice::erases() const {
    std::lock_guard lock(m_mutex);
    return m_erases;
}

std::vector<uint32_t> SerialBootloaderDevice::commits() const {
    std::lock_guard lock(m_mutex);
    return m_commits;
}

// Only the protocol state and the greeting are reset; flash, page buffer, erase and commit
// records, the request count and the fault counters carry on.
void SerialBootloaderDevice::restart() {
    std::lock_guard lock(m_mutex);
    m_state = State::Idle;
    m_finished = false;
    m_heardAny = false;
    m_busyUntil = 0;
    m_nextGreeting = 0;
}

bool SerialBootloaderDevice::finished() const {
    std::lock_guard lock(m_mutex);
    return m_finished;
}

uint32_t SerialBootloaderDevice::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

}  // namespace tavsim
