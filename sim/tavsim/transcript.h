#pragma once
// Every byte that crosses a simulator endpoint, in both directions, with a time stamp.
// Tests read it back to check exact wire bytes; tavsim can also write it to a file, one
// line per chunk: "12.345 serial > 80 01 03 66 00 00 E9" (seconds, endpoint, direction, bytes).
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavsim/device.h"

namespace tavsim {

enum class Direction : uint8_t {
    HostToDevice,  // written as '>'
    DeviceToHost,  // written as '<'
};

struct TranscriptChunk {
    double timeMs = 0;
    std::string endpoint;  // "serial", "usb"
    Direction direction = Direction::HostToDevice;
    Bytes bytes;
};

// Thread-safe: the transport thread records while a test thread reads.
class Transcript {
public:
    Transcript() = default;
    ~Transcript();
    Transcript(const Transcript&) = delete;
    Transcript& operator=(const Transcript&) = delete;

    // Also writes every chunk to `path` from now on (the file is truncated). False and a
    // message when the file cannot be created.
    bool openFile(const std::string& path, std::string& error);

    void record(double nowMs, std::string_view endpoint, Direction direction,
                std::span<const uint8_t> bytes);

    std::vector<TranscriptChunk> chunks() const;
    // All bytes of one direction in order; an empty endpoint means every endpoint.
    Bytes bytes(Direction direction, std::string_view endpoint = {}) const;
    // The bytes of one direction cut into frames (Len + 7 bytes each, Len at offset 4).
    // Only meaningful for a framed-protocol stream; an incomplete tail is left out.
    std::vector<Bytes> frames(Direction direction, std::string_view endpoint = "serial") const;
    void clear();

    static std::string formatLine(const TranscriptChunk& chunk);

private:
    mutable std::mutex m_mutex;
    std::vector<TranscriptChunk> m_chunks;
    std::FILE* m_file = nullptr;
};

// "80 01 03 66 00 00 E9"
std::string hexBytes(std::span<const uint8_t> bytes);

}  // namespace tavsim
