#pragma once
// The page-flash bootloader of a logger controller, as the controller plays it:
//
//   0x19 processor id     six bytes; byte 1 is the running mode, 2 while the bootloader runs
//   0x1E enter bootloader data 55 AA CC 33 (any other key is refused with status 0)
//   0x22 page geometry    page size and application range (answered by the application too)
//   0x24 chip erase       D0 = FF; all programmed flash becomes FF after chipEraseMs
//   0x23 page erase       D0 = FF, D1 D2 = page number; after pageEraseMs
//   0x1F write start      D0 D1 D2 = address, D3 = length - 1; arms the page buffer
//   0x20 page data        exactly the armed length; fills the page buffer
//   0x25 program page     programs the buffer (flash cells only lose bits: old AND new),
//                         answers the CRC-16 (XMODEM) of the bytes now in flash there, after
//                         pageProgramUs per 256 bytes
//   0x18 reset            leaves the bootloader; the application starts with its new version
//
// Erase, write and program are refused (status 0) unless the bootloader runs.
//
// New software version: the application carries the firmware marker AA BB CC DD EE FF 11 22
// 33 44 55 at the start of a flash page, followed by the version's major and minor byte.
// After a reset the controller reports the version found behind the first such marker (lowest
// address); without a marker the version stays as it was.
//
// Faults (scenario or set by a test), requests counted from 1 among those that reach this
// controller: a wrong CRC for one page k times; silence from request N on (until the fault is
// cleared, as when a cut line is mended); a power cut at request N (the request is lost, the
// controller is silent for the restart time and comes back in its bootloader, the flash as far
// as it was programmed).
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "tavsim/sim_frame.h"

namespace tavsim {

struct ControllerModel;

struct FlashRoleModel {
    uint32_t pageProgramUs = 4500;  // per 256 bytes
    uint32_t chipEraseMs = 800;
    uint32_t pageEraseMs = 10;
    uint32_t powerUpMs = 1000;  // silent time after a power cut
};

struct FlashFault {
    std::optional<uint32_t> crcPage;  // page number (address / page size)
    uint32_t crcTimes = 0;
    std::optional<uint32_t> silentFrom;
    std::optional<uint32_t> powerCutAt;
};

class FlashBootloader {
public:
    struct Reply {
        std::vector<SimFrame> frames;  // none: no answer
        uint64_t delayMs = 0;          // device time before the answer may leave
    };

    // A request to this controller. nullopt: not this role's; the application answers.
    // `silentUntil` is the controller's silence after a power cut.
    std::optional<Reply> handle(ControllerModel& model, const SimFrame& req, uint64_t nowMs,
                                uint64_t& silentUntil);

    void setFault(const FlashFault& fault) {
        m_fault = fault;
        m_requests = 0;
    }
    // Erased (FF) where nothing was programmed.
    Bytes read(uint32_t address, size_t count) const;
    uint32_t requestsSeen() const { return m_requests; }
    // 256-byte blocks that hold programmed bytes.
    size_t programmedBlocks() const { return m_blocks.size(); }

private:
    void program(uint32_t address, const Bytes& data);
    uint64_t takeTime(double ms);

    // Flash in 256-byte blocks by address / 256; a missing block is erased.
    std::map<uint32_t, std::array<uint8_t, 256>> m_blocks;
    std::optional<std::pair<uint32_t, size_t>> m_armed;
    std::optional<Bytes> m_buffer;
    FlashFault m_fault;
    uint32_t m_requests = 0;
    double m_carryMs = 0;  // fractions of a millisecond of programming time
};

}  // namespace tavsim
