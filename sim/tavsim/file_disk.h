#pragma once
// The logger's disk from an image file: blocks are read from the file when the host asks for
// them (nothing is copied into memory), so a sparse image of many gigabytes serves as a full
// disk. Read faults make chosen blocks fail a number of times before they read again.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tavsim/logger.h"

namespace tavsim {

class FileDisk final : public BlockDisk {
public:
    // nullptr and a message when the image cannot be opened; a last partial block is dropped.
    static std::shared_ptr<FileDisk> open(const std::string& path, std::string& error);
    ~FileDisk() override;
    FileDisk(const FileDisk&) = delete;
    FileDisk& operator=(const FileDisk&) = delete;

    uint32_t blockCount() const override { return m_blocks; }
    bool readBlock(uint32_t block, uint8_t* out) const override;
    bool readBlocks(uint32_t first, uint32_t count, uint8_t* out) const override;

    // Every read that touches `block` fails, `times` times in all (0 clears the fault).
    void failReads(uint32_t block, int times);
    // "BLOCK:TIMES[,BLOCK:TIMES...]"; false and a message for anything else.
    bool setReadFaults(const std::string& spec, std::string& error);
    // Reads that failed because of a fault, for tests.
    int failedReads() const;

private:
    FileDisk(int fd, uint32_t blocks) : m_fd(fd), m_blocks(blocks) {}
    bool takeFault(uint32_t first, uint32_t count) const;

    int m_fd;
    uint32_t m_blocks;
    mutable std::mutex m_mutex;
    mutable std::map<uint32_t, int> m_faults;
    mutable int m_failed = 0;
};

}  // namespace tavsim
