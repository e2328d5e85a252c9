/*
 * Simulates a controller's flash bootloader. handle takes each request that reaches the
 * controller, applies the armed faults, and either answers with a status frame or returns nullopt
 * so the application handles it. Flash is a sparse map of 256-byte blocks, and read and program
 * translate addresses into it. Writing needs 0x1F to arm address and length, then 0x20 to fill the
 * buffer with exactly that length, then 0x25 to program and report the CRC; entering, erasing or a
 * refusal on that path drops the armed state. Answer delays go through takeTime, which keeps
 * fractional milliseconds.
 */
#include "tavsim/flash_bootloader.h"

#include <algorithm>
#include <cmath>

#include "common/crc.h"
#include "tavsim/model.h"

namespace tavsim {

namespace {

constexpr uint8_t kRefused = 0;
constexpr uint8_t kDone = 1;
constexpr uint8_t kModeBootloader = 2;
constexpr uint8_t kModeApplication = 1;
constexpr uint8_t kKey[4] = {0x55, 0xAA, 0xCC, 0x33};
constexpr uint8_t kMarker[11] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x11, 0x22, 0x33, 0x44, 0x55};

// Big-endian from the first three data bytes: 01 02 03 gives 0x010203.
uint32_t address24(const SimFrame& req) {
    return uint32_t(req.at(0)) << 16 | uint32_t(req.at(1)) << 8 | req.at(2);
}

}  // namespace

uint64_t FlashBootloader::takeTime(double ms) {
    // The leftover fraction carries into the next call, so delays add up correctly over many
    // pages: 4.5 ms returns 4 and keeps 0.5, and the next 4.5 ms returns 5 and keeps 0.
    const double total = ms + m_carryMs;
    const double whole = std::floor(total);
    m_carryMs = total - whole;
    return uint64_t(whole);
}

Bytes FlashBootloader::read(uint32_t address, size_t count) const {
    Bytes out(count, 0xFF);
    for (size_t i = 0; i < count; ++i) {
        const uint32_t a = address + uint32_t(i);
        // a >> 8 selects the 256-byte block and a & 0xFF the byte inside it; addresses without a
        // block read as 0xFF.
        const auto it = m_blocks.find(a >> 8);
        if (it != m_blocks.end()) out[i] = it->second[a & 0xFF];
    }
    return out;
}

void FlashBootloader::program(uint32_t address, const Bytes& data) {
    for (size_t i = 0; i < data.size(); ++i) {
        const uint32_t a = address + uint32_t(i);
        auto it = m_blocks.find(a >> 8);
        // A block is created erased on first write, so the AND below starts from 0xFF; 0xF0 then
        // 0x3C leaves 0x30.
        if (it == m_blocks.end()) {
            std::array<uint8_t, 256> erased;
            erased.fill(0xFF);
            it = m_blocks.emplace(a >> 8, erased).first;
        }
        it->second[a & 0xFF] &= data[i];  // programming only clears bits
    }
}

std::optional<FlashBootloader::Reply> FlashBootloader::handle(ControllerModel& m,
                                                              const SimFrame& req, uint64_t nowMs,
                                                              uint64_t& silentUntil) {
    // Every call counts, including ones answered with silence, so silentFrom and powerCutAt refer
    // to calls since setFault reset the counter.
    ++m_requests;
    // Silence is checked before the power cut, so a cut set at or after the silence start never
    // fires.
    if (m_fault.silentFrom && m_requests >= *m_fault.silentFrom) return Reply{};
    if (m_fault.powerCutAt && m_requests == *m_fault.powerCutAt) {
        // The cut fires once; clearing it and any pending write keeps the programmed flash, while
        // a half-done write sequence must start again.
        m_fault.powerCutAt.reset();
        m_armed.reset();
        m_buffer.reset();
        m.processorId[1] = kModeBootloader;  // the bootloader starts first after power-up
        silentUntil = nowMs + m.flash.powerUpMs;
        return Reply{};
    }
    const bool inBootloader = m.processorId[1] == kModeBootloader;
    // Answers go back to req.src from this controller's address, keeping only the top three bits
    // of opt; status replies echo the command, then the status byte.
    auto reply = [&](Bytes data, uint64_t delayMs = 0) {
        Reply r;
        r.frames.push_back(
            SimFrame{uint8_t(req.opt & 0xE0), req.src, m.address, req.cmd, std::move(data)});
        r.delayMs = delayMs;
        return r;
    };
    auto status = [&](uint8_t st, uint64_t delayMs = 0) { return reply({req.cmd, st}, delayMs); };
    switch (req.cmd) {
        case 0x1E:
            if (req.data.size() != 4 || !std::equal(req.data.begin(), req.data.end(), kKey))
                return status(kRefused);
            m.processorId[1] = kModeBootloader;
            m_armed.reset();
            m_buffer.reset();
            return status(kDone);
        case 0x24:
            if (!inBootloader || req.at(0) != 0xFF) return status(kRefused);
            // Erase empties the whole map, so programmedBlocks drops to 0; the erase time becomes
            // the answer's delay.
            m_blocks.clear();
            m_armed.reset();
            m_buffer.reset();
            return status(kDone, takeTime(m.flash.chipEraseMs));
        case 0x23: {
            if (!inBootloader || req.data.size() < 3 || req.at(0) != 0xFF) return status(kRefused);
            const uint32_t page = uint32_t(req.at(1)) << 8 | req.at(2);
            const uint32_t size = std::max<uint32_t>(m.pageSize, 1);
            // Page erase sets bytes back to 0xFF inside existing blocks but keeps the blocks in
            // the map; with page size 128, page 3 covers addresses 384 to 511. A zero page size
            // counts as 1.
            for (uint32_t a = page * size; a < (page + 1) * size; ++a) {
                auto it = m_blocks.find(a >> 8);
                if (it != m_blocks.end()) it->second[a & 0xFF] = 0xFF;
            }
            return status(kDone, takeTime(m.flash.pageEraseMs));
        }
        case 0x1F: {
            // D3 holds length minus one, so 0x00..0xFF means 1..256 bytes; a nonzero page size
            // caps it, and a zero page size skips that check.
            const size_t length = size_t(req.at(3)) + 1;
            if (!inBootloader || req.data.size() != 4 || (m.pageSize && length > m.pageSize)) {
                m_armed.reset();
                return status(kRefused);
            }
            m_armed = std::make_pair(address24(req), length);
            m_buffer.reset();
            return status(kDone);
        }
        case 0x20:
            // Any mismatch, including data of the wrong length, disarms, so the host must send
            // 0x1F again.
            if (!inBootloader || !m_armed || req.data.size() != m_armed->second) {
                m_armed.reset();
                m_buffer.reset();
                return status(kRefused);
            }
            m_buffer = req.data;
            return status(kDone);
        case 0x25: {
            if (!inBootloader || !m_armed || !m_buffer) return status(kRefused);
            const auto [address, length] = *m_armed;
            program(address, *m_buffer);
            m_armed.reset();
            m_buffer.reset();
            // The CRC is taken over flash read back after the AND, so it reflects what is really
            // stored, not what was sent.
            uint16_t crc = tav::crc16Xmodem(read(address, length));
            const uint32_t page = address / std::max<uint32_t>(m.pageSize, 1);
            // While this page's CRC fault has counts left, the reported CRC is altered so a
            // comparison with the sent data fails; the flash itself holds the programmed bytes.
            if (m_fault.crcPage && *m_fault.crcPage == page && m_fault.crcTimes > 0) {
                --m_fault.crcTimes;
                crc ^= 0x5A5A;
            }
            // Time scales with length: 4500 us per 256 bytes and 128 bytes gives 2.25 ms.
            const double ms = m.flash.pageProgramUs / 1000.0 * double(length) / 256.0;
            return reply({req.cmd, kDone, uint8_t(crc >> 8), uint8_t(crc)}, takeTime(ms));
        }
        case 0x18:
            if (inBootloader) {
                // The new application tells its version behind its marker.
                const uint32_t step = m.pageSize >= 1 && m.pageSize <= 256 ? m.pageSize : 256;
                // The map runs in ascending block order, so the first match is the one at the
                // lowest address.
                for (const auto& [block, bytes] : m_blocks) {
                    // off + 13 <= 256 keeps the marker and both version bytes in one block; a
                    // marker that crosses a block edge is not seen.
                    for (uint32_t off = 0; off + 13 <= 256; off += step) {
                        if (std::equal(std::begin(kMarker), std::end(kMarker),
                                       bytes.begin() + off)) {
                            m.ident[4] = bytes[off + 11];
                            m.ident[5] = bytes[off + 12];
                            m.processorId[1] = kModeApplication;
                            return std::nullopt;  // the application's reset handling follows
                        }
                    }
                }
                // Without a marker the mode still switches to the application and the version
                // stays as it was.
                m.processorId[1] = kModeApplication;
            }
            // Outside the bootloader a reset is left entirely to the application.
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

}  // namespace tavsim
