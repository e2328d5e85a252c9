/*
 * Simulates a converter on a serial line. onSerialBytes feeds each byte through a small state
 * machine: Idle takes the one-letter commands, and after 'u' the states BlockStart, LenLow,
 * LenHigh and Data collect blocks until 'U'. Acknowledged blocks wait in m_session and reach
 * m_blocks only when 'U' closes the write. onTick sends the online stream while it is switched on.
 * After the wake letters, both entry points pass everything to a SerialBootloaderDevice. That
 * object is kept and reused for later wakes. Every public method holds m_mutex for its whole body.
 */
#include "tavsim/converter.h"

namespace tavsim {

namespace {
// Example: the last byte came at 1000 ms and the next arrives at 3001 ms. onSerialBytes then drops
// the half-collected blocks and reads the new byte as an Idle command.
constexpr uint64_t kWriteStaleMs = 2000;  // a write that stops half-way is given up
}

// An explicit baud in the options overrides the model's. m_blocks starts as the model's stored
// configuration. A seed in the fault spec takes precedence over options.seed inside FaultInjector.
ConverterDevice::ConverterDevice(ConverterModel model, const SimOptions& options, FaultSpec faults)
    : m_model(std::move(model)),
      m_baud(options.baud.value_or(m_model.baud)),
      m_faults(std::move(faults), options.seed),
      m_blocks(m_model.blocks) {}

bool ConverterDevice::disconnected() const {
    std::lock_guard lock(m_mutex);
    return m_faults.disconnected();
}

// Every answer passes through the fault injector, so drop, corrupt, delay, split and disconnect
// apply to it. Each call counts as one frame towards disconnect=N.
void ConverterDevice::say(Bytes bytes, uint64_t readyAt, OutputQueue& out) {
    m_faults.emitSerial({std::move(bytes)}, readyAt, out);
}

void ConverterDevice::streamOn(uint64_t nowMs, OutputQueue& out) {
    const auto& forms = m_model.forms;
    // Each 'o' takes the next form in turn. With forms {"hex","ascii"}, the first 'o' streams hex,
    // the second ascii and the third hex again. An empty list always means canal.
    m_form = forms.empty() ? "canal" : forms[size_t(m_onCount) % forms.size()];
    ++m_onCount;
    m_streaming = true;
    m_msgIndex = 0;
    m_lastKeepAlive = nowMs;
    // The first message is due one period after 'o', not at once.
    m_nextAt = nowMs + m_model.periodMs;
    // The first byte tells the form: 0xFF Hex, 0xFE Ascii; a Canal stream starts with a record.
    if (m_form == "hex") say({0xFF}, nowMs, out);
    if (m_form == "ascii") say({0xFE}, nowMs, out);
}

void ConverterDevice::onSerialBytes(std::span<const uint8_t> in, uint32_t baud, uint64_t nowMs,
                                    OutputQueue& out) {
    std::lock_guard lock(m_mutex);
    if (m_inBoot) {
        m_boot->onSerialBytes(in, baud, nowMs, out);
        // 'z' starts the application again: the converter with its new firmware.
        if (m_boot->finished()) m_inBoot = false;
        return;
    }
    // At a wrong line rate, or once disconnected, the bytes are ignored without an answer and any
    // open write is dropped.
    if (baud != m_baud || m_faults.disconnected()) {
        m_state = State::Idle;
        m_session.clear();
        return;
    }
    if (m_state != State::Idle && !in.empty() && nowMs > m_lastByteMs + kWriteStaleMs) {
        m_state = State::Idle;
        m_session.clear();
    }
    if (!in.empty()) m_lastByteMs = nowMs;
    for (size_t at = 0; at < in.size(); ++at) {
        const uint8_t b = in[at];
        switch (m_state) {
            case State::Idle:
                // Only idle bytes are recorded, 'k' included, so a keep-alive between the letters
                // breaks the sequence. Without a bootloader in the model the letters are not
                // recorded at all.
                if (m_model.bootloader && wakesBootloader(b)) {
                    // The application jumps to its bootloader; the flash it finds there is
                    // that of the previous update, if any.
                    if (!m_boot)
                        m_boot = std::make_unique<SerialBootloaderDevice>(
                            *m_model.bootloader, SimOptions{}, FaultSpec{});
                    else
                        m_boot->restart();
                    m_inBoot = true;
                    m_streaming = false;
                    m_wakeLetters.clear();
                    // The bytes after the 'f' in this same buffer already belong to the
                    // bootloader, hence the return.
                    m_boot->onSerialBytes(in.subspan(at + 1), baud, nowMs, out);
                    return;
                }
                if (b == 'k') {
                    m_lastKeepAlive = nowMs;
                    continue;
                }
                // Each request byte counts against silence=N, 'u' included. Bytes inside a write
                // and 'k' do not count.
                if (m_faults.swallowRequest()) continue;
                if (b == 'V')
                    say({'V'}, nowMs, out);
                else if (b == 'v')
                    say({m_model.typeByte}, nowMs, out);
                else if (b == 'o')
                    streamOn(nowMs, out);
                else if (b == 'i')
                    m_streaming = false;
                else if (b == 'u') {
                    m_state = State::BlockStart;
                    m_session.clear();
                }
                break;
            case State::BlockStart:
                // A byte 0x55 here always closes the write, so it cannot open a block with that
                // id.
                if (b == 'U') {
                    // The write takes effect as a whole when it is closed.
                    for (const auto& w : m_session) m_blocks[w.id] = w.data;
                    m_session.clear();
                    ++m_closed;
                    m_state = State::Idle;
                    break;
                }
                // The high bit is the flag and the low seven bits are the id: 0x83 gives id 3 with
                // the flag set.
                m_current = {static_cast<uint8_t>(b & 0x7F), (b & 0x80) != 0, {}};
                m_state = State::LenLow;
                break;
            case State::LenLow:
                m_remaining = b;
                m_state = State::LenHigh;
                break;
            case State::LenHigh:
                // The length comes low byte first: 0x10 then 0x01 gives 0x110 = 272 data bytes.
                m_remaining |= size_t(b) << 8;
                m_state = State::Data;
                // A zero-length block is acknowledged at once with empty data.
                if (m_remaining == 0) {
                    m_writes.push_back(m_current);
                    m_session.push_back(m_current);
                    say({'x'}, nowMs, out);
                    m_state = State::BlockStart;
                }
                break;
            case State::Data:
                m_current.data.push_back(b);
                if (--m_remaining == 0) {
                    // m_writes keeps every acknowledged block even if the write is never closed.
                    // m_session holds only those of the open write.
                    m_writes.push_back(m_current);
                    m_session.push_back(m_current);
                    say({'x'}, nowMs, out);
                    m_state = State::BlockStart;
                }
                break;
        }
    }
}

// Keeps the last three letters as a sliding window: "xwcf" leaves "wcf" and matches.
bool ConverterDevice::wakesBootloader(uint8_t b) {
    m_wakeLetters.push_back(char(b));
    if (m_wakeLetters.size() > 3) m_wakeLetters.erase(0, m_wakeLetters.size() - 3);
    return m_wakeLetters == "wcf";
}

void ConverterDevice::onTick(uint64_t nowMs, OutputQueue& out) {
    std::lock_guard lock(m_mutex);
    if (m_inBoot) {
        m_boot->onTick(nowMs, out);
        return;
    }
    if (!m_streaming || m_faults.disconnected()) return;
    // A timeout of zero turns the keep-alive check off.
    if (m_model.keepAliveTimeoutMs && nowMs > m_lastKeepAlive + m_model.keepAliveTimeoutMs) {
        m_streaming = false;  // the host went away without 'i'
        return;
    }
    const uint64_t period = std::max<uint32_t>(1, m_model.periodMs);
    // Within ten periods the loop catches up message by message. With period 100 and m_nextAt
    // 1000, a tick at 1500 sends six messages. A tick at 2500 instead restarts the schedule and
    // sends one.
    if (nowMs > m_nextAt + 10 * period) m_nextAt = nowMs;  // no burst after a long pause
    while (nowMs >= m_nextAt) {
        m_nextAt += period;
        Bytes msg;
        // A form whose message list is empty sends nothing, but the schedule still advances.
        if (m_form == "hex" && !m_model.hex.empty()) {
            msg = m_model.hex[m_msgIndex++ % m_model.hex.size()];
        } else if (m_form == "ascii" && !m_model.ascii.empty()) {
            const std::string& line = m_model.ascii[m_msgIndex++ % m_model.ascii.size()];
            msg.assign(line.begin(), line.end());
            // Ascii lines go out with CR LF appended.
            msg.push_back('\r');
            msg.push_back('\n');
        } else if (m_form == "canal" && !m_model.canal.empty()) {
            msg = m_model.canal[m_msgIndex++ % m_model.canal.size()];
        }
        if (!msg.empty()) say(std::move(msg), nowMs, out);
    }
}

std::map<uint8_t, Bytes> ConverterDevice::blocks() const {
    std::lock_guard lock(m_mutex);
    return m_blocks;
}

std::vector<ConverterDevice::BlockWrite> ConverterDevice::blockWrites() const {
    std::lock_guard lock(m_mutex);
    return m_writes;
}

int ConverterDevice::writesClosed() const {
    std::lock_guard lock(m_mutex);
    return m_closed;
}

bool ConverterDevice::streaming() const {
    std::lock_guard lock(m_mutex);
    return m_streaming;
}

std::string ConverterDevice::currentForm() const {
    std::lock_guard lock(m_mutex);
    return m_form;
}

// The bootloader stays owned by the converter; the lock covers only the read of the pointer.
const SerialBootloaderDevice* ConverterDevice::bootloader() const {
    std::lock_guard lock(m_mutex);
    return m_boot.get();
}

bool ConverterDevice::inBootloader() const {
    std::lock_guard lock(m_mutex);
    return m_inBoot;
}

}  // namespace tavsim
