/*
 * Turns the data a device sends unasked into records. For the single-byte protocol, SetOnline
 * switches the stream and prepares OnlineState. Each ReadOnline tick sends keep-alives, appends
 * new bytes behind the carry in m_Buffer, lets a COnlineParser cut Hex, Ascii or Canal records
 * into the COnlineTraceList, and keeps the uncut rest as the next carry; both functions hold
 * m_PortMutex. For framed-protocol lines, DrainFrames reads into DrainFrameBytes, which parses
 * whole frames from the carry plus the new bytes and queues the valid ones for the message dialog.
 */
#include "protocol/online.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/trace.h"
#include "common/ui.h"
#include "link/serial.h"
#include "protocol/frame.h"

namespace tav {

namespace {

constexpr size_t kTimeTextMax = 19;  // 20 characters with the terminating zero
constexpr uint8_t kCR = 0x0D;
constexpr uint8_t kLF = 0x0A;

std::string format(const char* fmt, unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, fmt, value);
    return text;
}

// One byte shown as a character. A zero byte would end the text where it stands (and with it
// the rest of the line), so it is shown as '.'; bytes above 0x7F are the Latin-1 characters,
// written in UTF-8 like every text of the program.
void appendChar(std::string& out, uint8_t b) {
    if (b == 0) {
        out += '.';
    } else if (b < 0x80) {
        out += static_cast<char>(b);
    } else {
        // This is the two-byte UTF-8 form of a Latin-1 code: 0xE9 gives C3 A9.
        out += static_cast<char>(0xC0 | (b >> 6));
        out += static_cast<char>(0x80 | (b & 0x3F));
    }
}

void appendHex(std::string& out, uint8_t b) {
    static const char digits[] = "0123456789ABCDEF";
    // Writes the high nibble first and a blank after every byte, so a dump ends with a blank.
    out += digits[b >> 4];
    out += digits[b & 0x0F];
    out += ' ';
}

}  // namespace

std::string ChannelName(uint8_t channel) {
    switch (channel) {
        case 1:
            return "AD1";
        case 2:
            return "AD2";
        case 3:
            return "Digital";
        case 4:
            return "LIN";
        case 5:
            return "BSD";
        case kChannelCan:
            return "CAN";
        case kChannelAscii:
            return "Ascii";
        case kChannelHex:
            return "Hex";
        default:
            return format("%u", channel);
    }
}

CTAVlistMessage::CTAVlistMessage(uint16_t length, uint8_t channel, const uint8_t* data,
                                 const char* time)
    : m_nLength(length), m_nChannel(channel), m_Data(length, 0) {
    // Only length bytes are copied, and the record's length and vector size always agree.
    if (data && length) std::memcpy(m_Data.data(), data, length);
    // strnlen stops at 19, so a time text without a terminating zero is never read beyond that.
    if (time) m_Time.assign(time, strnlen(time, kTimeTextMax));
}

std::string CTAVlistMessage::LengthText() const {
    return format("%u", m_nLength);
}

std::string CTAVlistMessage::DataText() const {
    std::string out;
    const size_t n = m_Data.size();
    switch (m_nChannel) {
        case kChannelCan: {
            // Fewer than five bytes give "]" alone.
            if (n >= 5) {
                const bool extended = (m_Data[0] & 0x80) != 0;
                // The top bit of byte 0 is the extended flag, and the other 31 bits form the
                // identifier. Byte 4 is printed as a number and the bytes from 5 on as hex.
                // Example: 80 00 01 23 02 AA BB gives "E 00000123 2 [AA BB ]".
                const uint32_t id = (uint32_t(m_Data[0] & 0x7F) << 24) |
                                    (uint32_t(m_Data[1]) << 16) | (uint32_t(m_Data[2]) << 8) |
                                    m_Data[3];
                char head[32];
                std::snprintf(head, sizeof head, "%s%8.8X %u [", extended ? "E " : "S ", id,
                              unsigned(m_Data[4]));
                out += head;
                for (size_t i = 5; i < n; ++i) appendHex(out, m_Data[i]);
            }
            out += ']';
            break;
        }
        case kChannelAscii:
            for (uint8_t b : m_Data) appendChar(out, b);
            break;
        case kChannelHex:
            for (uint8_t b : m_Data) appendHex(out, b);
            out += " ; ";
            // Each character is followed by a blank, like the hex part before it.
            for (uint8_t b : m_Data) {
                appendChar(out, b);
                out += ' ';
            }
            break;
        default:
            for (uint8_t b : m_Data) appendHex(out, b);
            break;
    }
    return out;
}

void COnlineTraceList::Append(std::vector<CTAVlistMessage>& records) {
    m_Records.insert(m_Records.end(), std::make_move_iterator(records.begin()),
                     std::make_move_iterator(records.end()));
}

int64_t ReadPerformanceCount(const Clock& clock) {
    const double ms = clock.nowMs();
    // Zero, negative, NaN and infinite readings all give 0, the count that stands for an
    // unreadable counter. Milliseconds times 1000 give microseconds to match kCounterFrequency:
    // 2.5 ms becomes 2500.
    if (!(ms > 0.0) || !std::isfinite(ms)) return 0;
    return static_cast<int64_t>(ms * 1000.0);
}

std::string COnlineParser::TimeStamp() const {
    const int64_t now = m_pClock ? ReadPerformanceCount(*m_pClock) : 0;
    // Any zero means the counter is missing, so no stamp is computed. Example: start 1000000, now
    // 3500000 and frequency 1000000 give "2.500000". The text is cut to 19 characters to fit the
    // record's time field.
    if (now == 0 || m_Frequency == 0 || m_StartCount == 0) return "TimeError";
    char text[64];
    std::snprintf(text, sizeof text, "%f",
                  static_cast<double>(now - m_StartCount) / static_cast<double>(m_Frequency));
    return std::string(text).substr(0, kTimeTextMax);
}

void COnlineParser::make(uint16_t length, uint8_t channel, const uint8_t* data) {
    // Each record takes its own stamp when it is made, and m_nCount counts the records of every
    // cutter run on this parser.
    m_Made.emplace_back(length, channel, data, TimeStamp().c_str());
    ++m_nCount;
}

void COnlineParser::hand() {
    if (m_pList && !m_Made.empty()) {
        // Append moves out of the vector it gets, so a copy is passed and m_Made keeps the records
        // of this read.
        std::vector<CTAVlistMessage> copy = m_Made;
        m_pList->Append(copy);
    }
}

size_t COnlineParser::CutHex() {
    m_Made.clear();
    // Only whole 16-byte blocks are cut: 40 bytes give two records and return 32, leaving 8 as
    // carry. Below 16 bytes nothing is handed on.
    if (m_nLength < 16) return 0;
    const size_t blocks = m_nLength / 16;
    for (size_t b = 0; b < blocks; ++b) make(16, kChannelHex, m_pData + b * 16);
    hand();
    return blocks * 16;
}

size_t COnlineParser::CutAscii() {
    m_Made.clear();
    const uint8_t* end = m_pData + m_nLength;
    // Without both a CR and an LF somewhere in the bytes no line can end, so all bytes stay as
    // carry.
    if (std::find(m_pData, end, kCR) == end || std::find(m_pData, end, kLF) == end) return 0;
    if (trace::enabled()) {
        trace::write("AlsString=" + std::string(m_pData, end) + "\n");
    }
    size_t start = 0;
    // A line never ends at position 0: a leading line end belongs to the first line.
    for (size_t i = 1; i + 1 < m_nLength; ++i) {
        const uint8_t a = m_pData[i], b = m_pData[i + 1];
        // Either order of the pair ends a line. Example: "AB\r\nC" makes the record "AB" and
        // returns 4, so "C" is carried.
        if ((a == kCR && b == kLF) || (a == kLF && b == kCR)) {
            const size_t len = i - start;
            if (trace::enabled()) {
                trace::write("AlsTeil=" + std::string(m_pData + start, m_pData + i) + "\n");
            }
            // The whole line is kept (the buffer bounds it well below the 16-bit length).
            make(static_cast<uint16_t>(len), kChannelAscii, m_pData + start);
            start = i + 2;
            // Skips the second byte of the pair so it cannot form another pair with the byte after
            // it.
            ++i;
        }
    }
    if (trace::enabled()) trace::write("AlsRest=" + std::string(m_pData + start, end) + "\n");
    hand();
    return start;
}

size_t COnlineParser::CutCanal() {
    m_Made.clear();
    size_t pos = 0;
    // Records are laid out as a channel byte, a length byte n, then n data bytes.
    while (m_nLength - pos >= 2) {
        const size_t remaining = m_nLength - pos;
        const uint8_t channel = m_pData[pos];
        const uint8_t n = m_pData[pos + 1];
        // A record whose bytes have not all arrived stops the cut, and so does a bare two-byte
        // header even when n is 0; these bytes become the carry. Example: 06 02 AA BB 01 05 makes
        // one channel-6 record and returns 4.
        if (remaining == 2 || size_t(n) + 2 > remaining) break;
        make(n, channel, m_pData + pos + 2);
        pos += size_t(n) + 2;
    }
    hand();
    return pos;
}

OnlineState::OnlineState() {
    m_FrameBuffer.fill(17);
}

void OnlineState::PushMessage(const UsbAnswerRecord& record) {
    std::lock_guard lock(m_queueMutex);
    // At the limit the oldest message is dropped, so an undrained queue stays at 1000 entries.
    if (m_Messages.size() >= kMessageQueueLimit) m_Messages.pop_front();
    m_Messages.push_back(record);
}

std::vector<UsbAnswerRecord> OnlineState::TakeMessages() {
    std::lock_guard lock(m_queueMutex);
    // Copies and empties the queue under one lock, so each message is taken only once.
    std::vector<UsbAnswerRecord> out(m_Messages.begin(), m_Messages.end());
    m_Messages.clear();
    return out;
}

size_t OnlineState::MessageCount() const {
    std::lock_guard lock(m_queueMutex);
    return m_Messages.size();
}

int SetOnline(CSerial& port, OnlineState& state, bool on, uint32_t firstRate, Clock& clock,
              Ui* ui) {
    // The lock is held for the whole switch except the pause below, so a timer read cannot
    // interleave with the reopen or the control bytes.
    std::unique_lock lock(state.m_PortMutex);
    state.m_Online = on ? 1 : 0;
    // The buffer and carry are reset so that no bytes of an earlier period are cut again.
    state.m_Buffer.fill(0);
    state.m_nCarry = 0;
    if (port.GetBaudRate() != firstRate) {
        port.Close();
        port.SetBaudRate(firstRate);
        if (!port.Open(50)) {
            // No stream without a port: the connection's poll takes over again.
            state.m_Online = 0;
            return 0;
        }
    }
    if (on) {
        state.m_Frequency = kCounterFrequency;
        // The start count anchors every time stamp of the period; 0 makes them all "TimeError".
        state.m_StartCount = ReadPerformanceCount(clock);
        if (state.m_StartCount == 0 && ui) ui->message("Performance Counter nicht vorhanden");
        // The first read of the period decides the stream form, which is Canal until then.
        state.m_FirstData = 1;
        state.m_Mode = kOnlineCanal;
        state.m_KeepAlive = 0;
        // Bytes already waiting are purged before the start byte, so the first read sees only the
        // new stream.
        port.Purge();
        port.SendByte(kOnlineOn);
        trace::write(
            "<--------------------------------------ON------------------------------------------>"
            "\n");
    } else {
        port.SendByte(kOnlineOff);
        // The stream is off already, so the window's reads leave the port alone: they need
        // not wait while the device stops sending.
        lock.unlock();
        clock.sleepMs(250);
        lock.lock();
        trace::write(
            "<--------------------------------------OFF----------------------------------------->"
            "\n");
        // The port is purged after the pause, once the device has had time to stop, to drop what
        // it sent in the meantime.
        port.Purge();
    }
    return 1;
}

size_t ReadOnline(CSerial& port, OnlineState& state, COnlineTraceList& list, const Clock& clock) {
    std::lock_guard lock(state.m_PortMutex);
    if (state.m_Online != 1 || !port.IsOpen()) return 0;
    // The counter runs from 0 to 3, and a keep-alive goes out on the tick that finds 3. Every
    // fourth tick of a running stream therefore sends one.
    if (state.m_KeepAlive > 2) {
        port.SendByte(kOnlineKeepAlive);
        state.m_KeepAlive = 0;
    } else {
        ++state.m_KeepAlive;
    }

    uint8_t* buffer = state.m_Buffer.data();
    size_t carry = std::min(state.m_nCarry, kOnlineBufferSize);
    // Read only what fits behind the carried bytes.
    const size_t room = kOnlineBufferSize - carry;
    // With a full buffer nothing is read, but the carry is still cut below.
    size_t n = room ? port.Receive(buffer + carry, room) : 0;
    n = std::min(n, room);
    // An empty read leaves the carry for the next tick.
    if (n == 0 && room != 0) return 0;

    if (state.m_FirstData && n > 0) {
        state.m_FirstData = 0;
        const uint8_t first = buffer[carry];
        // A leading 0xFF or 0xFE names the form and is removed from the data. Any other first byte
        // means Canal and stays as data.
        if (first == kOnlineHex || first == kOnlineAscii) {
            state.m_Mode = first;
            std::memmove(buffer + carry, buffer + carry + 1, n - 1);
            --n;
        } else {
            state.m_Mode = kOnlineCanal;
        }
        static const char* const kHexLine =
            ".......................State=Hex........................\n";
        static const char* const kAsciiLine =
            ".......................State=Ascii......................\n";
        static const char* const kCanalLine =
            ".......................State=Canal......................\n";
        trace::write(state.m_Mode == kOnlineHex     ? kHexLine
                     : state.m_Mode == kOnlineAscii ? kAsciiLine
                                                    : kCanalLine);
    }

    // A new parser on each tick sees the carry and the new bytes as one run, and stamps them
    // against the period's start count.
    COnlineParser parser;
    parser.m_pData = buffer;
    parser.m_nLength = carry + n;
    parser.m_pList = &list;
    parser.m_Frequency = state.m_Frequency;
    parser.m_StartCount = state.m_StartCount;
    parser.m_pClock = &clock;
    size_t used = 0;
    switch (state.m_Mode) {
        case kOnlineHex:
            used = parser.CutHex();
            break;
        case kOnlineAscii:
            used = parser.CutAscii();
            // A full buffer without a line end would stop the stream for good: its bytes
            // become one line of their own.
            if (used == 0 && parser.m_nLength == kOnlineBufferSize) {
                trace::write("AlsRest=Puffer voll\n");
                parser.make(static_cast<uint16_t>(kOnlineBufferSize), kChannelAscii, buffer);
                parser.hand();
                used = kOnlineBufferSize;
            }
            break;
        default:
            used = parser.CutCanal();
            break;
    }
    const size_t total = parser.m_nLength;
    used = std::min(used, total);
    // The unused tail moves to the front as the next carry. For example, 40 bytes in Hex mode
    // leave 8.
    std::memmove(buffer, buffer + used, total - used);
    state.m_nCarry = total - used;
    return parser.m_nCount;
}

bool DrainFrameBytes(std::span<const uint8_t> bytes, OnlineState& state) {
    // Working copy: the carried bytes in front of the new ones.
    std::vector<uint8_t> work(
        state.m_FrameBuffer.begin(),
        state.m_FrameBuffer.begin() +
            static_cast<std::ptrdiff_t>(std::min(state.m_nFrameCarry, kFrameCarrySize)));
    work.insert(work.end(), bytes.begin(), bytes.end());

    auto carry = [&](size_t from) {
        // The caller reads at most what fits behind the carry, so this never cuts; the bound
        // stays for bytes handed in directly.
        const size_t n = std::min(work.size() - from, kFrameCarrySize);
        std::copy_n(work.begin() + static_cast<std::ptrdiff_t>(from), n,
                    state.m_FrameBuffer.begin());
        state.m_nFrameCarry = n;
    };

    size_t pos = 0;
    while (pos < work.size()) {
        const std::span<const uint8_t> rest(work.data() + pos, work.size() - pos);
        AnswerFrame frame;
        const ParseResult r = parseFrame(rest, frame);
        // TooShort and Incomplete both keep the bytes from pos onward for the next call.
        if (r.state != ParseState::Complete) {
            carry(pos);
            return false;
        }
        if (!r.valid) {
            // A broken frame is dropped silently; the bytes after it wait for the next poll.
            carry(pos + r.frameLength);
            return false;
        }
        trace::write(traceReceived(rest.first(r.frameLength)));
        UsbAnswerRecord record;
        record.Opt = frame.Opt;
        record.Dst = frame.Dst;
        record.Src = frame.Src;
        record.Cmd = frame.Cmd;
        record.Len = frame.Len;
        // Only the Len + 1 data bytes are copied into the record.
        std::copy_n(frame.data.begin(), frame.dataLength(), record.data.begin());
        record.crc = frame.crc;
        state.PushMessage(record);
        pos += r.frameLength;
    }
    // This is reached only when the bytes ended exactly at a frame boundary. m_FrameSequence wraps
    // from 255 to 0, so the first such drain makes it 0.
    state.m_nFrameCarry = 0;
    state.m_FrameSequence = static_cast<uint8_t>(state.m_FrameSequence + 1);
    return true;
}

bool DrainFrames(CSerial& port, OnlineState& state, Ui* ui) {
    const size_t carry = std::min(state.m_nFrameCarry, kFrameCarrySize);
    const size_t room = kFrameCarrySize - carry;
    std::vector<uint8_t> in(room);
    // Reading no more than room keeps the carry plus the new bytes within kFrameCarrySize.
    size_t n = room ? port.Receive(in.data(), room) : 0;
    // A port that returns more than was asked for is reported, and the count is clamped.
    if (n > room) {
        if (ui) ui->message("Overflow in ReadPortSerial");
        n = room;
    }
    in.resize(n);
    return DrainFrameBytes(in, state);
}

void AdvancePollCounter(OnlineState& state) {
    // Counts from 0 to 100 and then wraps; since it starts at 100, the first call gives 0.
    state.m_PollCounter = state.m_PollCounter >= 100 ? 0 : state.m_PollCounter + 1;
}

}  // namespace tav
