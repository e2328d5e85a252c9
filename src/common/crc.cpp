/*
 * Computes CRC-16/XMODEM with a 256-entry table built at compile time, one lookup per byte, and
 * computes CRC-32 through zlib. Both return the seed unchanged for a null pointer, and both can be
 * chained by passing the previous result back in.
 */
#include "common/crc.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>

namespace tav {
namespace {
constexpr std::array<uint16_t, 256> makeCrc16Table() {
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        // Each entry is the CRC of one byte placed in the high half and run through eight
        // polynomial steps.
        uint16_t c = static_cast<uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
        table[i] = c;
    }
    return table;
}
constexpr auto kCrc16Table = makeCrc16Table();
}  // namespace

uint16_t crc16Xmodem(const uint8_t* data, size_t size, uint16_t crc) {
    if (!data) return crc;
    for (size_t i = 0; i < size; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ kCrc16Table[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

uint16_t crc16Xmodem(std::span<const uint8_t> data, uint16_t crc) {
    return crc16Xmodem(data.data(), data.size(), crc);
}

uint32_t crc32(const uint8_t* data, size_t size, uint32_t crc) {
    if (!data) return crc;
    uLong c = crc;
    // zlib takes 32-bit lengths; feed larger buffers in pieces.
    while (size > 0) {
        // With a 32-bit uInt, a 5 GiB buffer goes to zlib as one piece of 4294967295 bytes and
        // then the remainder.
        const size_t n = std::min<size_t>(size, std::numeric_limits<uInt>::max());
        c = ::crc32(c, data, static_cast<uInt>(n));
        data += n;
        size -= n;
    }
    return static_cast<uint32_t>(c);
}

uint32_t crc32(std::span<const uint8_t> data, uint32_t crc) {
    return crc32(data.data(), data.size(), crc);
}

}  // namespace tav
