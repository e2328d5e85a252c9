#pragma once
// Configuration image of a controller: its length, reading and writing it in chunks, closing
// a write and restoring the factory settings.
#include <cstdint>
#include <span>

#include "common/events.h"
#include "protocol/cmd_base.h"

namespace tav {

class CLG7_API_GetKonfigLen : public CLG7_API_Command {
public:
    explicit CLG7_API_GetKonfigLen(uint8_t cid, uint8_t option = kDefaultOption);
    int Execute(Link& link);
    uint32_t m_nConfigLen = 0;  // as reported (up to 65535; readers cap it to their buffer)
    uint32_t m_nConfigVer = 0;
};

// Reads `totalLength` bytes of the image into `buffer` in chunks. Chunk k asks for the bytes
// at k x 256 with a count byte of min(remaining, 255), and its answer bytes land at k x 256;
// the remaining count goes down by 255 per chunk, as the controllers expect it. Reading
// never goes past the buffer: a longer image is read as far as the buffer holds.
class CLG7_API_ReadKonfigDatas {
public:
    CLG7_API_ReadKonfigDatas(uint8_t cid, std::span<uint8_t> buffer, uint32_t totalLength,
                             uint8_t option = kDefaultOption);
    int Execute(Link& link);

    // One chunk, as sent.
    class Chunk : public CLG7_API_Command {
    public:
        Chunk(uint8_t cid, uint32_t index, int remaining, uint8_t option);
        int Execute(Link& link) { return run(link); }
        using CLG7_API_Command::m_Answer;
    };

private:
    uint8_t m_Cid;
    std::span<uint8_t> m_Buffer;
    uint32_t m_nTotal;
    uint8_t m_Option;
};

// Writes an image in chunks of 256 bytes (head frame, then data frame, up to four tries
// per chunk). `progress`, when given, receives 0x8003 after every accepted head.
class CLG7_API_WriteKonfigDatas {
public:
    class SendHead : public CLG7_API_Command {
    public:
        SendHead(uint8_t cid, uint16_t offset, size_t length, uint8_t mode, uint8_t option);
        int Execute(Link& link) { return run(link); }
    };
    class SendDta : public CLG7_API_Command {
    public:
        SendDta(uint8_t cid, std::span<const uint8_t> chunk, uint8_t option);
        int Execute(Link& link) { return run(link); }
    };

    // `image` holds at most 65536 bytes (offsets are 16 bit); `mode` is the write mode byte.
    CLG7_API_WriteKonfigDatas(uint8_t cid, std::span<const uint8_t> image, uint8_t mode,
                              EventSink* progress = nullptr, uint8_t option = kDefaultOption);
    int Execute(Link& link);

private:
    uint8_t m_Cid;
    std::span<const uint8_t> m_Image;
    uint8_t m_Mode;
    EventSink* m_pProgress;
    uint8_t m_Option;
};

class CLG7_API_WriteKonfigEnd : public CLG7_API_Command {
public:
    explicit CLG7_API_WriteKonfigEnd(uint8_t cid, uint8_t option = kDefaultOption);
    int Execute(Link& link);
};

class CLG7_API_SetDefaultConfig : public CLG7_API_Command {
public:
    explicit CLG7_API_SetDefaultConfig(uint8_t cid, uint8_t option = kDefaultOption);
    int Execute(Link& link);
};

}  // namespace tav
