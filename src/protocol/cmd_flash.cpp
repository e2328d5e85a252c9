/*
 * Implements the flash and EEPROM commands. Addresses, page numbers and counts are split into
 * bytes with the most significant byte first, and a count is sent as count - 1 in one byte, so
 * 1..256 fit. Page writes pair a start frame with a data frame and repeat the pair up to four
 * times. The reads copy the answer data into the caller's span without going past its end.
 */
#include "protocol/cmd_flash.h"

#include <algorithm>
#include <cstring>

namespace tav {

namespace {
uint8_t hi(uint32_t v, int shift) {
    // The cast keeps only the low eight bits after the shift, so for 0x012345, a shift of 16 gives
    // 0x01, 8 gives 0x23 and 0 gives 0x45.
    return static_cast<uint8_t>(v >> shift);
}

// Copies the answer's Len + 1 data bytes, as many as fit.
size_t copyAnswer(const AnswerFrame& answer, std::span<uint8_t> out) {
    // A short answer copies fewer bytes, and a short output span truncates the copy; the return
    // value is what actually landed in `out`.
    const size_t n = std::min(answer.dataLength(), out.size());
    std::memcpy(out.data(), answer.data.data(), n);
    return n;
}
}  // namespace

CLG7_API_GetPageSize::CLG7_API_GetPageSize(uint8_t cid, uint8_t option)
    : CLG7_API_Command(0x22, Dest::Cid, cid, "GetPageSize", "CLG7_API_GetPageSize", 100, 15, 1,
                       option) {}

int CLG7_API_GetPageSize::Execute(Link& link) {
    if (!run(link)) return 0;
    m_nPageSize = word(2);
    m_nApplicationPages = word(4);
    return 1;
}

CLG7_API_GoBootloader::CLG7_API_GoBootloader(uint8_t cid, uint8_t option)
    : CLG7_API_Command(0x1E, Dest::Cid, cid, "GoBootloader", "CLG7_API_GoBootloader", 200, 15, 1,
                       option) {
    // The same four bytes as kBootloaderKey.
    setData({0x55, 0xAA, 0xCC, 0x33});
}

CLG7_API_GoBootloader::CLG7_API_GoBootloader(uint8_t cid, const std::array<uint8_t, 4>& key,
                                             uint8_t option)
    : CLG7_API_GoBootloader(cid, option) {
    // Delegates to the plain constructor first, then replaces its default key with the given one.
    setData(std::span<const uint8_t>(key));
}

int CLG7_API_GoBootloader::Execute(Link& link) {
    return run(link);
}

CLG7_API_ChipErase::CLG7_API_ChipErase(uint8_t cid, uint8_t option)
    : CLG7_API_Command(0x24, Dest::Cid, cid, "ChipErase", "CLG7_API_ChipErase", 15000, 1000, 1,
                       option) {
    setData({0xFF});
}

int CLG7_API_ChipErase::Execute(Link& link) {
    return run(link);
}

CLG7_API_PageErase::CLG7_API_PageErase(uint8_t cid, uint16_t page, uint8_t option)
    : CLG7_API_Command(0x23, Dest::Cid, cid, "PageErase", "CLG7_API_PageErase", 1200, 300, 1,
                       option) {
    // The page goes high byte first after 0xFF, so page 0x0102 is sent as FF 01 02.
    setData({0xFF, hi(page, 8), hi(page, 0)});
}

int CLG7_API_PageErase::Execute(Link& link) {
    return run(link);
}

CLG7_API_WritePage::WriteStart::WriteStart(uint8_t cid, uint32_t address, size_t length,
                                           uint8_t option)
    : CLG7_API_Command(0x1F, Dest::Cid, cid, "CLG7_API_WritePage::WriteStart",
                       "CLG7_API_WritePage::WriteStart", 15, 5, 1, option) {
    // The length byte is clamp(length, 1, 256) - 1, so 256 gives 0xFF and 1 gives 0x00. Execute
    // has already refused 0 and anything over 256.
    setData({hi(address, 16), hi(address, 8), hi(address, 0),
             static_cast<uint8_t>(std::clamp<size_t>(length, 1, 256) - 1)});
}

CLG7_API_WritePage::WriteDta1::WriteDta1(uint8_t cid, std::span<const uint8_t> data, uint8_t option)
    : CLG7_API_Command(0x20, Dest::Cid, cid, "CLG7_API_WritePage::WriteDta2",
                       "CLG7_API_WritePage::WriteDta1", 150, 50, 1, option) {
    // At most the first 256 bytes go into the frame.
    setData(data.first(std::min<size_t>(data.size(), 256)));
}

CLG7_API_WritePage::CLG7_API_WritePage(uint8_t cid, uint32_t address, std::span<const uint8_t> data,
                                       uint8_t option)
    : m_Cid(cid), m_nAddress(address), m_Data(data), m_Option(option) {}

int CLG7_API_WritePage::Execute(Link& link) {
    // Refuses to send when the data is empty or longer than 256 bytes.
    if (m_Data.empty() || m_Data.size() > 256) return 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        WriteStart start(m_Cid, m_nAddress, m_Data.size(), m_Option);
        // A failed start frame costs no delay before the next try.
        if (!start.Execute(link)) continue;  // tried again at once
        WriteDta1 data(m_Cid, m_Data, m_Option);
        if (data.Execute(link)) return 1;
        // After a failed data frame, waits 10 ms and then sends the start frame again, because
        // each try needs both frames.
        link.clock().sleepMs(10);
    }
    // All four tries failed.
    return 0;
}

// For example, kind 2 gives a step of 80, so the constructor passes 240 and 80 as its first two
// timing values; an unknown kind gives 450 and 150.
int CLG7_API_FlashPage::stepForFileKind(int fileKind) {
    switch (fileKind) {
        case 1:
            return 30;
        case 2:
            return 80;
        case 3:
            return 40;
        case 4:
            return 50;
        case 5:
            return 80;
        default:
            return 150;
    }
}

CLG7_API_FlashPage::CLG7_API_FlashPage(uint8_t cid, int fileKind, uint8_t option)
    : CLG7_API_Command(0x25, Dest::Cid, cid, "FlashPage", "CLG7_API_FlashPage",
                       3 * stepForFileKind(fileKind), stepForFileKind(fileKind), 1, option) {}

int CLG7_API_FlashPage::Execute(Link& link) {
    if (!run(link)) return 0;
    // The CRC is answer word A2A3.
    m_nCRC = word(2);
    return 1;
}

CLG7_API_ReadFlashPage::CLG7_API_ReadFlashPage(uint8_t cid, uint32_t address, size_t count,
                                               std::span<uint8_t> out, uint8_t option)
    : CLG7_API_Command(0x21, Dest::Cid, cid, "CLG7_API_ReadFlashPage", "CLG7_API_ReadFlashPage",
                       250, 50, 1, option),
      m_Out(out),
      m_bValid(count >= 1 && count <= 256) {
    setData({hi(address, 16), hi(address, 8), hi(address, 0),
             static_cast<uint8_t>(std::clamp<size_t>(count, 1, 256) - 1)});
}

int CLG7_API_ReadFlashPage::Execute(Link& link) {
    // When the count was outside 1..256, the frame is still built with the clamped byte but
    // nothing is sent.
    if (!m_bValid || !run(link)) return 0;
    // Can be less than the requested count if `out` or the answer is shorter.
    m_nReceived = copyAnswer(m_Answer, m_Out);
    return 1;
}

CLG7_API_ReadEEPROM::CLG7_API_ReadEEPROM(uint8_t cid, uint16_t address, size_t count,
                                         std::span<uint8_t> out, uint8_t option)
    : CLG7_API_Command(0x05, Dest::Cid, cid, "CLG7_API_ReadEEPROM", "CLG7_API_ReadEEPROM", 1000,
                       250, 1, option),
      m_Out(out),
      m_bValid(count >= 1 && count <= 256) {
    // Only two address bytes here, against three for the flash read.
    setData({hi(address, 8), hi(address, 0),
             static_cast<uint8_t>(std::clamp<size_t>(count, 1, 256) - 1)});
}

int CLG7_API_ReadEEPROM::Execute(Link& link) {
    if (!m_bValid || !run(link)) return 0;
    m_nReceived = copyAnswer(m_Answer, m_Out);
    return 1;
}

}  // namespace tav
