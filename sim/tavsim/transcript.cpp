/*
 * Records timestamped byte chunks per endpoint and direction under one mutex, optionally mirroring
 * each chunk as a text line to a file. record both writes the line and keeps the chunk. bytes and
 * frames read the kept chunks back joined across chunk boundaries, so a frame split over several
 * writes is still found whole.
 */
#include "tavsim/transcript.h"

#include <cerrno>
#include <cstring>

namespace tavsim {

std::string hexBytes(std::span<const uint8_t> bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 3);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) text += ' ';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

Transcript::~Transcript() {
    if (m_file) std::fclose(m_file);
}

bool Transcript::openFile(const std::string& path, std::string& error) {
    // The file is opened before the lock is taken; on failure the previous file, if any, stays in
    // use.
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (!file) {
        error = "cannot create transcript file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::lock_guard lock(m_mutex);
    if (m_file) std::fclose(m_file);
    m_file = file;
    return true;
}

std::string Transcript::formatLine(const TranscriptChunk& chunk) {
    char stamp[32];
    // Milliseconds become seconds with three decimals: 12345 ms prints as 12.345.
    std::snprintf(stamp, sizeof stamp, "%.3f", chunk.timeMs / 1000.0);
    std::string line = stamp;
    line += ' ';
    line += chunk.endpoint;
    line += chunk.direction == Direction::HostToDevice ? " > " : " < ";
    line += hexBytes(chunk.bytes);
    return line;
}

void Transcript::record(double nowMs, std::string_view endpoint, Direction direction,
                        std::span<const uint8_t> bytes) {
    // Empty chunks are neither kept nor written to the file.
    if (bytes.empty()) return;
    TranscriptChunk chunk{nowMs, std::string(endpoint), direction,
                          Bytes(bytes.begin(), bytes.end())};
    std::lock_guard lock(m_mutex);
    if (m_file) {
        const std::string line = formatLine(chunk) + '\n';
        std::fwrite(line.data(), 1, line.size(), m_file);
        // Flushed per line so that a killed simulator still leaves a complete record.
        std::fflush(m_file);
    }
    m_chunks.push_back(std::move(chunk));
}

std::vector<TranscriptChunk> Transcript::chunks() const {
    std::lock_guard lock(m_mutex);
    return m_chunks;
}

Bytes Transcript::bytes(Direction direction, std::string_view endpoint) const {
    std::lock_guard lock(m_mutex);
    Bytes all;
    for (const auto& c : m_chunks) {
        if (c.direction != direction) continue;
        if (!endpoint.empty() && c.endpoint != endpoint) continue;
        all.insert(all.end(), c.bytes.begin(), c.bytes.end());
    }
    return all;
}

std::vector<Bytes> Transcript::frames(Direction direction, std::string_view endpoint) const {
    const Bytes all = bytes(direction, endpoint);
    std::vector<Bytes> result;
    size_t pos = 0;
    // Cuts by the Len byte alone without checking checksums, so from any non-frame byte on, the
    // cuts follow whatever value falls at offset 4.
    while (all.size() - pos >= 5) {
        const size_t length = size_t(all[pos + 4]) + 7;
        if (all.size() - pos < length) break;
        result.emplace_back(all.begin() + pos, all.begin() + pos + length);
        pos += length;
    }
    return result;
}

// Only the kept chunks go; an open file stays open and keeps receiving lines.
void Transcript::clear() {
    std::lock_guard lock(m_mutex);
    m_chunks.clear();
}

}  // namespace tavsim
