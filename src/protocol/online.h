#pragma once
// Data a device sends by itself: the online stream of a single-byte-protocol converter (cut
// into messages in Hex, Ascii or Canal form and shown in the online trace list) and the
// unsolicited frames that a framed-protocol device leaves on its line between commands.
//
// OnlineState is the online part of a connection record. The functions take the port and the
// state they work on, so they run for any connection (and in tests without a manager).
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/clock.h"
#include "link/usb_link.h"

namespace tav {

class CSerial;
class Ui;

inline constexpr size_t kOnlineBufferSize = 12288;
inline constexpr size_t kFrameCarrySize = 4096;
// Messages kept for the message dialog; the oldest go when it is not drained.
inline constexpr size_t kMessageQueueLimit = 1000;

// Form of the stream, fixed by its first byte.
inline constexpr uint8_t kOnlineCanal = 0;
inline constexpr uint8_t kOnlineAscii = 0xFE;
inline constexpr uint8_t kOnlineHex = 0xFF;

inline constexpr uint8_t kChannelCan = 6;
inline constexpr uint8_t kChannelAscii = 254;
inline constexpr uint8_t kChannelHex = 255;

// Bytes of the single-byte protocol's stream control.
inline constexpr uint8_t kOnlineOn = 'o';
inline constexpr uint8_t kOnlineOff = 'i';
inline constexpr uint8_t kOnlineKeepAlive = 'k';

// Name of a source channel: "AD1" ... "CAN", "Ascii", "Hex", else the number.
std::string ChannelName(uint8_t channel);

// One line of the online trace.
class CTAVlistMessage {
public:
    // `data` may be null: the record then holds `length` zero bytes. `time` may be null.
    CTAVlistMessage(uint16_t length, uint8_t channel, const uint8_t* data = nullptr,
                    const char* time = nullptr);

    std::string LengthText() const;
    std::string TimeText() const { return m_Time; }
    std::string ChannelText() const { return ChannelName(m_nChannel); }
    // The data as the list shows it, by channel (CAN record, Ascii text, Hex dump, bytes).
    std::string DataText() const;

    uint16_t m_nLength = 0;
    uint8_t m_nChannel = 0;
    std::vector<uint8_t> m_Data;
    std::string m_Time;  // at most 19 characters
};

// Records of an online period. A deque: appending never moves the records already there, so a
// list of millions of rows grows without pauses.
using OnlineRecords = std::deque<CTAVlistMessage>;

// The online trace list: every record of the online period, in arrival order.
class COnlineTraceList {
public:
    void Append(std::vector<CTAVlistMessage>& records);
    size_t RowCount() const { return m_Records.size(); }
    const OnlineRecords& Records() const { return m_Records; }
    void Reset() { m_Records.clear(); }

private:
    OnlineRecords m_Records;
};

// The performance counter of the time stamps, taken from the clock in microseconds. A count
// of 0 stands for a counter that could not be read.
inline constexpr int64_t kCounterFrequency = 1000000;
int64_t ReadPerformanceCount(const Clock& clock);

// Cuts the bytes of one read into records. Each cutter returns the number of bytes it used;
// the rest is the carry for the next read.
struct COnlineParser {
    const uint8_t* m_pData = nullptr;
    size_t m_nLength = 0;
    size_t m_nCount = 0;  // records made
    COnlineTraceList* m_pList = nullptr;
    int64_t m_Frequency = 0;
    int64_t m_StartCount = 0;
    std::vector<CTAVlistMessage> m_Made;
    const Clock* m_pClock = nullptr;

    size_t CutHex();
    size_t CutAscii();
    size_t CutCanal();
    // Seconds since the stream was switched on, "%f"; "TimeError" without a usable counter.
    std::string TimeStamp() const;

    // Makes one record with the time stamp of now.
    void make(uint16_t length, uint8_t channel, const uint8_t* data);
    // Hands the records of this read to the list.
    void hand();
};

// The online fields of a connection.
class OnlineState {
public:
    OnlineState();
    OnlineState(const OnlineState&) = delete;
    OnlineState& operator=(const OnlineState&) = delete;

    // Single-byte-protocol stream.
    std::atomic<int> m_Online{0};
    std::array<uint8_t, kOnlineBufferSize> m_Buffer{};
    size_t m_nCarry = 0;
    int64_t m_Frequency = 0;
    int64_t m_StartCount = 0;
    int m_KeepAlive = 0;  // 0 ... 3
    int m_FirstData = 0;
    uint8_t m_Mode = kOnlineCanal;

    // The window reads the stream while the worker switches it, or closes and reopens the
    // port. Held around every use of the port by SetOnline and ReadOnline, and by whoever
    // closes or reopens the port of a connection whose stream may be on: that one clears
    // m_Online under it first, and ReadOnline reads only while m_Online is set, so no read
    // overlaps a close or touches a reopened port. Never held across a long wait.
    std::mutex m_PortMutex;

    // Framed-protocol connections: partial frames between reads.
    std::array<uint8_t, kFrameCarrySize> m_FrameBuffer{};
    size_t m_nFrameCarry = 0;
    uint8_t m_FrameSequence = 255;
    int m_PollCounter = 100;  // USB connection: 0 ... 100

    // Frames for the message dialog, which drains them from the window thread.
    void PushMessage(const UsbAnswerRecord& record);
    std::vector<UsbAnswerRecord> TakeMessages();
    size_t MessageCount() const;

private:
    mutable std::mutex m_queueMutex;
    std::deque<UsbAnswerRecord> m_Messages;
};

// Switches the stream of a single-byte-protocol connection on or off. `firstRate` is the
// connection's first baud rate. Returns 1, or 0 when the port cannot be (re)opened.
int SetOnline(CSerial& port, OnlineState& state, bool on, uint32_t firstRate, Clock& clock, Ui* ui);

// One tick of the online timer: keep-alive, read, cut. Returns the number of records made;
// 0 without touching the port while the stream is off.
size_t ReadOnline(CSerial& port, OnlineState& state, COnlineTraceList& list, const Clock& clock);

// Reads and checks the frames a framed-protocol device sent by itself. Valid frames go to the
// message queue. True when the bytes were used up exactly (no partial frame is left over).
bool DrainFrames(CSerial& port, OnlineState& state, Ui* ui);
// The same for bytes already read (the part after the port read).
bool DrainFrameBytes(std::span<const uint8_t> bytes, OnlineState& state);

// The USB connection's poll: advances the poll counter (0 ... 100).
void AdvancePollCounter(OnlineState& state);

}  // namespace tav
