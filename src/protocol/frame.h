#pragma once
// Frames of the device protocol: Opt Dst Src Cmd Len, Len+1 data bytes, checksum.
// Len is the number of data bytes minus one, so a frame is Len + 7 bytes (7..262).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tav {

inline constexpr size_t kFrameHeader = 5;
inline constexpr size_t kFrameMin = 7;
inline constexpr size_t kFrameMax = 262;
inline constexpr size_t kFrameDataArea = 512;
inline constexpr size_t kFrameMaxData = 256;  // Len 255

inline constexpr uint8_t kBroadcast = 0xFF;
inline constexpr uint8_t kSerialSource = 3;
inline constexpr uint8_t kUsbSource = 0x26;
inline constexpr uint8_t kBlockBroadcastSource = 0x22;
inline constexpr uint8_t kDefaultDestination = 1;
inline constexpr uint8_t kCmdRefused = 0x81;

// Sum of header and data bytes, minus one, modulo 256.
uint8_t frameChecksum(uint8_t opt, uint8_t dst, uint8_t src, uint8_t cmd, uint8_t len,
                      const uint8_t* data);

struct CommandFrame {
    uint8_t Opt = 0, Dst = 0, Src = 0, Cmd = 0, Len = 0;
    std::array<uint8_t, kFrameDataArea> data{};
    uint8_t crc = 0;
    std::string name;

    size_t dataLength() const { return size_t(Len) + 1; }
    size_t wireLength() const { return size_t(Len) + kFrameMin; }
    uint8_t computeChecksum() const;
    // Recomputes crc and returns the Len + 7 wire bytes.
    std::vector<uint8_t> serialize();
    // Sets Len and the data bytes (1..256 bytes; an empty span sends one zero byte).
    // More than 256 bytes do not fit a frame: the frame is left unchanged and false returned,
    // so that a command never goes out with silently cut data.
    bool setData(std::span<const uint8_t> bytes);
};

struct AnswerFrame {
    uint8_t Opt = 0, Dst = 0, Src = 0, Cmd = 0, Len = 0;
    uint8_t codeCopy = 0;    // data byte 0, filled for answers that come over USB
    uint8_t statusCopy = 0;  // data byte 1
    std::array<uint8_t, kFrameDataArea> data{};
    uint8_t crc = 0;
    uint32_t framesToCome = 0;

    size_t dataLength() const { return size_t(Len) + 1; }
    uint8_t computeChecksum() const;
    bool checksumValid() const { return computeChecksum() == crc; }
};

enum class ParseState {
    TooShort,    // fewer than five bytes: cannot be judged yet
    Incomplete,  // header present, the rest of the frame has not arrived
    Complete,    // a whole frame is present (check `valid` for the checksum)
};

struct ParseResult {
    ParseState state = ParseState::TooShort;
    size_t frameLength = 0;  // Len + 7 once five bytes are present
    bool valid = false;      // checksum matches (only for Complete)
};

// Judges the byte run and, when a whole frame is present, copies it into `answer`
// (header, data, status copy, crc). Data bytes beyond the new Len are cleared so that an
// answer record reused for a retry never shows bytes of an earlier, longer answer. Bytes
// after the frame are not looked at. Never reads beyond `bytes`.
ParseResult parseFrame(std::span<const uint8_t> bytes, AnswerFrame& answer);
ParseResult judgeFrame(std::span<const uint8_t> bytes);

// Trace texts of a sent frame, received bytes and an evaluated answer.
std::string traceSent(const CommandFrame& f);
std::string traceReceived(std::span<const uint8_t> bytes);
std::string traceEvaluated(const AnswerFrame& a, const std::string& name,
                           const std::string& tag = " Get ");

// "80 01 03 66 00 00 E9"
std::string hexString(std::span<const uint8_t> bytes);
// Parses hex with optional blanks ("80 01", "8001"); false on odd digits or non-hex.
bool parseHex(const std::string& text, std::vector<uint8_t>& out, std::string* error = nullptr);

}  // namespace tav
