#pragma once
// Flash memory of a controller: page geometry, bootloader entry, erase, page write and
// programming, and reading flash and EEPROM bytes back.
#include <array>
#include <cstdint>
#include <span>

#include "protocol/cmd_base.h"

namespace tav {

class CLG7_API_GetPageSize : public CLG7_API_Command {
public:
    explicit CLG7_API_GetPageSize(uint8_t cid, uint8_t option = kDefaultOption);
    int Execute(Link& link);
    uint32_t m_nPageSize = 0;          // bytes
    uint32_t m_nApplicationPages = 0;  // pages of the application range
};

// The key that lets a controller enter its bootloader.
inline constexpr std::array<uint8_t, 4> kBootloaderKey = {0x55, 0xAA, 0xCC, 0x33};

class CLG7_API_GoBootloader : public CLG7_API_Command {
public:
    explicit CLG7_API_GoBootloader(uint8_t cid, uint8_t option = kDefaultOption);
    CLG7_API_GoBootloader(uint8_t cid, const std::array<uint8_t, 4>& key,
                          uint8_t option = kDefaultOption);
    int Execute(Link& link);
};

class CLG7_API_ChipErase : public CLG7_API_Command {
public:
    explicit CLG7_API_ChipErase(uint8_t cid, uint8_t option = kDefaultOption);
    int Execute(Link& link);
};

class CLG7_API_PageErase : public CLG7_API_Command {
public:
    CLG7_API_PageErase(uint8_t cid, uint16_t page, uint8_t option = kDefaultOption);
    int Execute(Link& link);
};

// A page write: the start frame with address and length, then the data frame; the pair is
// tried up to four times and succeeds when both go through in one try.
class CLG7_API_WritePage {
public:
    class WriteStart : public CLG7_API_Command {
    public:
        WriteStart(uint8_t cid, uint32_t address, size_t length, uint8_t option = kDefaultOption);
        int Execute(Link& link) { return run(link); }
    };
    class WriteDta1 : public CLG7_API_Command {
    public:
        WriteDta1(uint8_t cid, std::span<const uint8_t> data, uint8_t option = kDefaultOption);
        int Execute(Link& link) { return run(link); }
    };

    // `data` is 1..256 bytes; anything else fails without sending.
    CLG7_API_WritePage(uint8_t cid, uint32_t address, std::span<const uint8_t> data,
                       uint8_t option = kDefaultOption);
    int Execute(Link& link);

private:
    uint8_t m_Cid;
    uint32_t m_nAddress;
    std::span<const uint8_t> m_Data;
    uint8_t m_Option;
};

// Programs the written page; the answer holds the device's CRC-16 of it. The step of the
// wait depends on the kind of file being flashed (1..5; others use the longest step).
class CLG7_API_FlashPage : public CLG7_API_Command {
public:
    CLG7_API_FlashPage(uint8_t cid, int fileKind, uint8_t option = kDefaultOption);
    int Execute(Link& link);
    static int stepForFileKind(int fileKind);
    uint16_t m_nCRC = 0;
};

// Reads `count` (1..256) flash bytes from a 24-bit address into `out`; the answer's bytes
// from data byte 0 are copied, as many as `out` holds.
class CLG7_API_ReadFlashPage : public CLG7_API_Command {
public:
    CLG7_API_ReadFlashPage(uint8_t cid, uint32_t address, size_t count, std::span<uint8_t> out,
                           uint8_t option = kDefaultOption);
    int Execute(Link& link);
    size_t m_nReceived = 0;  // bytes copied to `out`

private:
    std::span<uint8_t> m_Out;
    bool m_bValid;
};

// Reads `count` (1..256) EEPROM bytes from a 16-bit address, like ReadFlashPage.
class CLG7_API_ReadEEPROM : public CLG7_API_Command {
public:
    CLG7_API_ReadEEPROM(uint8_t cid, uint16_t address, size_t count, std::span<uint8_t> out,
                        uint8_t option = kDefaultOption);
    int Execute(Link& link);
    size_t m_nReceived = 0;

private:
    std::span<uint8_t> m_Out;
    bool m_bValid;
};

}  // namespace tav
