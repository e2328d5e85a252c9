/*
 * Encodes and parses the framed protocol as the simulated device sees it, with hex helpers for
 * tests and transcripts. encodeFrame builds the bytes a device sends. FrameReader buffers timed
 * host input and hands out one item per next() call: a request frame, a frame that failed its
 * checksum, or a lone byte without bit 7. parseHex and toHex turn byte strings to and from
 * space-separated hex text.
 */
#include "tavsim/sim_frame.h"

#include <cctype>
#include <stdexcept>

namespace tavsim {

// Sum modulo 256 minus one: 80 01 03 66 00 00 sums to 0xEA, giving E9.
uint8_t frameChecksum(std::span<const uint8_t> headerAndData) {
    unsigned sum = 0;
    for (uint8_t b : headerAndData) sum += b;
    return static_cast<uint8_t>(sum - 1u);
}

Bytes encodeFrame(const SimFrame& frame) {
    Bytes data = frame.data;
    // Len can only express 1 to 256 data bytes, so an empty payload goes out as one zero byte.
    if (data.empty()) data.push_back(0);
    if (data.size() > 256) data.resize(256);
    Bytes out;
    out.reserve(data.size() + 6);
    for (uint8_t b : {frame.opt, frame.dst, frame.src, frame.cmd}) out.push_back(b);
    out.push_back(static_cast<uint8_t>(data.size() - 1));
    out.insert(out.end(), data.begin(), data.end());
    out.push_back(frameChecksum(out));
    return out;
}

void FrameReader::feed(std::span<const uint8_t> bytes, uint64_t nowMs, uint64_t staleMs) {
    // Staleness is measured from the last nonempty feed, so a partial frame left longer than
    // staleMs is discarded before the new bytes are added.
    if (!m_buf.empty() && nowMs > m_lastMs + staleMs) m_buf.clear();
    m_buf.insert(m_buf.end(), bytes.begin(), bytes.end());
    if (!bytes.empty()) m_lastMs = nowMs;
}

std::optional<FrameReader::Item> FrameReader::next() {
    if (m_buf.empty()) return std::nullopt;
    if ((m_buf[0] & 0x80) == 0) {
        Item item{Item::SingleByte, {}, m_buf[0]};
        m_buf.erase(m_buf.begin());
        return item;
    }
    // Len sits at offset 4, and a frame is five header bytes, Len + 1 data bytes and a checksum,
    // so Len 0 means 7 bytes in all.
    if (m_buf.size() < 5) return std::nullopt;
    const size_t total = size_t(m_buf[4]) + 7;
    if (m_buf.size() < total) return std::nullopt;
    Item item{Item::Frame, {}, 0};
    item.frame.opt = m_buf[0];
    item.frame.dst = m_buf[1];
    item.frame.src = m_buf[2];
    item.frame.cmd = m_buf[3];
    item.frame.data.assign(m_buf.begin() + 5, m_buf.begin() + long(total) - 1);
    const uint8_t crc = m_buf[total - 1];
    // A bad frame is still returned with its fields filled, only its kind differs.
    if (frameChecksum(std::span<const uint8_t>(m_buf.data(), total - 1)) != crc) {
        // The whole broken frame goes, as a controller drops a frame that fails its check.
        m_buf.erase(m_buf.begin(), m_buf.begin() + long(total));
        item.kind = Item::BadFrame;
        return item;
    }
    m_buf.erase(m_buf.begin(), m_buf.begin() + long(total));
    return item;
}

Bytes parseHex(std::string_view text) {
    Bytes out;
    int hi = -1;
    for (char c : text) {
        // Spaces are allowed only between whole bytes: "8 0" throws, while "80 01" parses.
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (hi >= 0)
                throw std::invalid_argument("odd hex digit in \"" + std::string(text) + "\"");
            continue;
        }
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            throw std::invalid_argument("not a hex digit '" + std::string(1, c) + "'");
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    if (hi >= 0) throw std::invalid_argument("odd hex digit in \"" + std::string(text) + "\"");
    return out;
}

std::string toHex(std::span<const uint8_t> bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) s += ' ';
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

}  // namespace tavsim
