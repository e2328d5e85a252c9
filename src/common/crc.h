#pragma once
// Checksums shared by the firmware paths and the settings bundle (and by the simulator).
#include <cstddef>
#include <cstdint>
#include <span>

namespace tav {

// CRC-16/XMODEM: polynomial 0x1021, initial value 0, most significant bit first, no final
// xor. Pass the previous result as `crc` to continue over further bytes.
uint16_t crc16Xmodem(std::span<const uint8_t> data, uint16_t crc = 0);
uint16_t crc16Xmodem(const uint8_t* data, size_t size, uint16_t crc = 0);

// The common reflected CRC-32 (polynomial 0xEDB88320, as zip files use it). Pass the previous
// result as `crc` to continue; 0 starts a new checksum.
uint32_t crc32(std::span<const uint8_t> data, uint32_t crc = 0);
uint32_t crc32(const uint8_t* data, size_t size, uint32_t crc = 0);

}  // namespace tav
