#pragma once
// The device's own view of the framed protocol: Opt, Dst, Src, Cmd, Len, Len + 1 data bytes and
// a checksum (sum of header and data, minus one). Written apart from the program's frame code
// on purpose: a mistake shared by both sides would pass every test.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tavsim/device.h"

namespace tavsim {

struct SimFrame {
    uint8_t opt = 0x80;
    uint8_t dst = 0;
    uint8_t src = 0;
    uint8_t cmd = 0;
    Bytes data{0};  // 1 … 256 bytes; Len is data.size() - 1

    uint8_t len() const { return static_cast<uint8_t>(data.size() - 1); }
    uint8_t at(size_t i) const { return i < data.size() ? data[i] : 0; }
};

uint8_t frameChecksum(std::span<const uint8_t> headerAndData);
// Header, data and checksum; data is cut to 256 bytes and padded to 1.
Bytes encodeFrame(const SimFrame& frame);

// Collects host bytes into request frames. Bytes at a frame start without bit 7 are no Opt
// byte (requests always carry 0x80): they are handed out as single bytes (the 'V'/'v' probe).
class FrameReader {
public:
    struct Item {
        enum Kind { Frame, SingleByte, BadFrame } kind;
        SimFrame frame;
        uint8_t byte = 0;
    };
    // Appends bytes; a partial frame older than `staleMs` is dropped first (a host that gave
    // up half-way must not shift every later frame).
    void feed(std::span<const uint8_t> bytes, uint64_t nowMs, uint64_t staleMs = 200);
    std::optional<Item> next();
    void clear() { m_buf.clear(); }
    size_t pending() const { return m_buf.size(); }

private:
    Bytes m_buf;
    uint64_t m_lastMs = 0;
};

// "80 01 03 66 00" → bytes; throws std::invalid_argument on anything else.
Bytes parseHex(std::string_view text);
std::string toHex(std::span<const uint8_t> bytes);

}  // namespace tavsim
