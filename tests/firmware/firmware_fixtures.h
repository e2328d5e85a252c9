#pragma once
// Small firmware files for the tests: HEX records written by hand, HEX images of random
// pages, and a description file around a HEX text.
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace tavtest {

// One Intel HEX record line with its checksum.
inline std::string hexRecord(uint8_t type, uint16_t address, const std::vector<uint8_t>& data) {
    char buf[16];
    std::string line = ":";
    unsigned sum = unsigned(data.size()) + (address >> 8) + (address & 0xFF) + type;
    std::snprintf(buf, sizeof buf, "%02X%04X%02X", unsigned(data.size()), address, type);
    line += buf;
    for (uint8_t b : data) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        line += buf;
        sum += b;
    }
    std::snprintf(buf, sizeof buf, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
    return line + buf + "\n";
}

// The first 128 KB of a general image as HEX text (16-byte records), with the 64 KB step
// made by a segment record that is not the first line. Pages that hold only 0xFF are left
// out of the text.
inline std::string hexOfImage(const std::vector<uint8_t>& image) {
    std::string text = hexRecord(2, 0, {0, 0});
    for (size_t at = 0; at < image.size() && at < 0x20000; at += 16) {
        if (at == 0x10000) text += hexRecord(2, 0, {0x10, 0x00});
        std::vector<uint8_t> rec(image.begin() + long(at), image.begin() + long(at + 16));
        bool empty = true;
        for (uint8_t b : rec) empty = empty && b == 0xFF;
        if (!empty) text += hexRecord(0, uint16_t(at & 0xFFFF), rec);
    }
    return text + hexRecord(1, 0, {});
}

// A general image whose listed pages hold random bytes.
inline std::vector<uint8_t> randomImage(const std::vector<int>& pages, uint32_t seed = 7) {
    std::vector<uint8_t> image(0x20000, 0xFF);
    std::mt19937 rng(seed);
    for (int p : pages)
        for (size_t i = 0; i < 256; ++i) image[size_t(p) * 256 + i] = uint8_t(rng() & 0xFF);
    return image;
}

// A description file: a 512-byte header with the text length split at offsets 16 and 285,
// then the text.
inline std::string imtWithHex(const std::string& text) {
    std::string header(512, '\0');
    const uint32_t n = uint32_t(text.size());
    header[16] = char(n & 0xFF);
    header[17] = char((n >> 8) & 0xFF);
    header[285] = char((n >> 16) & 0xFF);
    header[286] = char((n >> 24) & 0xFF);
    return header + text;
}

}  // namespace tavtest
