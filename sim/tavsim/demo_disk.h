#pragma once
// A small FAT32 disk held in memory, with a few recordings as the logger writes them: each
// begins with the block of its controllers' configurations, and one of them is split into
// two parts (names ending in 0 and 1) that lie one behind the other. Made without any tool,
// for the demonstration mode and the tests.
#include <memory>
#include <string>
#include <vector>

#include "tavsim/logger.h"
#include "tavsim/model.h"

namespace tavsim {

// A disk whose first blocks are held in memory; the blocks behind them read as zeros.
class MemoryDisk final : public BlockDisk {
public:
    MemoryDisk(uint32_t blocks, Bytes data) : m_blocks(blocks), m_data(std::move(data)) {}
    uint32_t blockCount() const override { return m_blocks; }
    bool readBlock(uint32_t block, uint8_t* out) const override;

private:
    uint32_t m_blocks;
    Bytes m_data;
};

struct DemoRecording {
    std::string name;  // 8.3 name as shown, "RC000000.TAV"
    uint64_t size = 0;
    uint32_t firstCluster = 0;
};

struct DemoDisk {
    std::shared_ptr<MemoryDisk> disk;
    std::vector<DemoRecording> files;  // the directory entries in order (no volume label)
};

// The block of the controllers' configurations that begins a recording.
Bytes recordingConfigurationBlock(const std::vector<ControllerModel>& controllers);

// The recordings carry the configuration block of `controllers`.
DemoDisk makeDemoDisk(const std::vector<ControllerModel>& controllers);

}  // namespace tavsim
