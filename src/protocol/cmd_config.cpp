/*
 * Configuration image transfer in 256-byte steps. GetKonfigLen reports length and version.
 * ReadKonfigDatas reads chunk by chunk into the caller's buffer, and WriteKonfigDatas sends each
 * chunk as a head frame followed by a data frame. WriteKonfigEnd and SetDefaultConfig are single
 * requests. Offsets travel as 16-bit values, which caps both directions at 65536 bytes.
 */
#include "protocol/cmd_config.h"

#include <algorithm>
#include <cstring>

#include "common/trace.h"

namespace tav {

CLG7_API_GetKonfigLen::CLG7_API_GetKonfigLen(uint8_t cid, uint8_t option)
    : CLG7_API_Command(0x54, Dest::Cid, cid, "Get Konfig Len", "CLG7_API_GetKonfigLen", 90, 30, 1,
                       option) {}

int CLG7_API_GetKonfigLen::Execute(Link& link) {
    if (!run(link)) return 0;
    // Both words are high byte first: A2-A3 hold the length, A4-A5 the version.
    m_nConfigLen = word(2);
    m_nConfigVer = word(4);
    trace::writef("m_nConfigLen=%d\n", int(m_nConfigLen));
    return 1;
}

CLG7_API_ReadKonfigDatas::Chunk::Chunk(uint8_t cid, uint32_t index, int remaining, uint8_t option)
    : CLG7_API_Command(0x55, Dest::Cid, cid, "Read Konfig Datas", "CLG7_API_ReadKonfigDatas", 2000,
                       200, 1, option) {
    // Only the low 16 bits of the offset are sent, and the count byte is capped at 255. Index 3
    // with 100 remaining sends {0x03, 0x00, 100}.
    const uint32_t offset = index * 256;
    setData({static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset),
             static_cast<uint8_t>(std::min(remaining, 255))});
}

CLG7_API_ReadKonfigDatas::CLG7_API_ReadKonfigDatas(uint8_t cid, std::span<uint8_t> buffer,
                                                   uint32_t totalLength, uint8_t option)
    : m_Cid(cid), m_Buffer(buffer), m_nTotal(totalLength), m_Option(option) {}

int CLG7_API_ReadKonfigDatas::Execute(Link& link) {
    // Offsets are 16 bit: no image reaches past 65536 bytes, nor past the caller's buffer.
    const size_t limit = std::min<size_t>(m_Buffer.size(), 65536);
    int remaining = static_cast<int>(std::min<size_t>(m_nTotal, limit));
    // The loop ends when remaining reaches zero or below, or when the offset passes the limit. A
    // total of 600 gives remaining 600, 345, 90, so three chunks at offsets 0, 256 and 512.
    for (uint32_t k = 0; remaining > 0; ++k) {
        const size_t offset = size_t(k) * 256;
        if (offset >= limit) break;
        // The engine's four attempts are the chunk's four tries.
        Chunk chunk(m_Cid, k, remaining, m_Option);
        if (!chunk.Execute(link)) return 0;
        // The copy is clipped to the limit, so a longer answer never writes past the buffer; a
        // shorter one leaves the rest untouched.
        const size_t n = std::min(chunk.m_Answer.dataLength(), limit - offset);
        std::memcpy(m_Buffer.data() + offset, chunk.m_Answer.data.data(), n);
        remaining -= 255;
        // Serial links pause 200 ms between chunks; USB goes straight on.
        if (link.isSerial()) link.clock().sleepMs(200);
    }
    return 1;
}

CLG7_API_WriteKonfigDatas::SendHead::SendHead(uint8_t cid, uint16_t offset, size_t length,
                                              uint8_t mode, uint8_t option)
    : CLG7_API_Command(0x56, Dest::Cid, cid, "CLG7_API_WriteKonfigDatas::SendHead",
                       "CLG7_API_WriteKonfigDatas::SendHead", 450, 45, 1, option) {
    setData({static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset),
             static_cast<uint8_t>(std::clamp<size_t>(length, 1, 256) - 1), mode});
}

CLG7_API_WriteKonfigDatas::SendDta::SendDta(uint8_t cid, std::span<const uint8_t> chunk,
                                            uint8_t option)
    : CLG7_API_Command(0x57, Dest::Cid, cid, "CLG7_API_WriteKonfigDatas::SendDta",
                       "CLG7_API_WriteKonfigDatas::SendDta", 3000, 300, 1, option) {
    // At most 256 bytes go into one data frame.
    setData(chunk.first(std::min<size_t>(chunk.size(), 256)));
}

CLG7_API_WriteKonfigDatas::CLG7_API_WriteKonfigDatas(uint8_t cid, std::span<const uint8_t> image,
                                                     uint8_t mode, EventSink* progress,
                                                     uint8_t option)
    : m_Cid(cid), m_Image(image), m_Mode(mode), m_pProgress(progress), m_Option(option) {}

int CLG7_API_WriteKonfigDatas::Execute(Link& link) {
    if (m_Image.size() > 65536) return 0;  // the offset field cannot address it
    // An empty image skips the loop and returns 1 without sending anything.
    for (size_t offset = 0, k = 0; offset < m_Image.size(); offset += 256, ++k) {
        const auto chunk = m_Image.subspan(offset, std::min<size_t>(256, m_Image.size() - offset));
        bool ok = false;
        // Up to four tries per chunk, each repeating both head and data. A head failure retries at
        // once; a data failure waits 10 ms first.
        for (int attempt = 0; attempt < 4 && !ok; ++attempt) {
            SendHead head(m_Cid, static_cast<uint16_t>(offset), chunk.size(), m_Mode, m_Option);
            if (!head.Execute(link)) continue;
            if (m_pProgress)
                m_pProgress->post(
                    {event::ConfigWriteProgress, uint64_t(chunk.size() * (k + 1) / 2 + offset), 1});
            SendDta data(m_Cid, chunk, m_Option);
            ok = data.Execute(link) == 1;
            if (!ok) link.clock().sleepMs(10);
        }
        // A chunk that fails all four tries ends the write with 0, and chunks already sent stay
        // written.
        if (!ok) return 0;
    }
    return 1;
}

CLG7_API_WriteKonfigEnd::CLG7_API_WriteKonfigEnd(uint8_t cid, uint8_t option)
    : CLG7_API_Command(0x5B, Dest::Cid, cid, "WriteKonfigEnd", "CLG7_API_WriteKonfigEnd", 6000, 15,
                       1, option) {}

int CLG7_API_WriteKonfigEnd::Execute(Link& link) {
    return run(link);
}

CLG7_API_SetDefaultConfig::CLG7_API_SetDefaultConfig(uint8_t cid, uint8_t option)
    : CLG7_API_Command(0x5A, Dest::Cid, cid, "SetDefaultConfig", "CLG7_API_SetDefaultConfig", 5000,
                       15, 1, option) {}

int CLG7_API_SetDefaultConfig::Execute(Link& link) {
    return run(link);
}

}  // namespace tav
