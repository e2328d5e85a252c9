/*
 * Builds a FAT32 disk image in memory without any tool: a partition entry, a boot sector, two
 * copies of the allocation table, a root directory and the file contents. The files lie one after
 * another directly behind the root clusters, each as one contiguous cluster chain. A recording
 * that does not continue another starts with the controllers' configuration block. After that
 * block, and for the whole of a continuing part, the data is filled with bytes from one shared
 * pseudo-random sequence. MemoryDisk serves the result block by block and reads zeros past the
 * stored bytes.
 */
#include "tavsim/demo_disk.h"

#include <algorithm>
#include <cstring>

namespace tavsim {

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kPartitionStart = 2048;
constexpr uint32_t kReserved = 32;
constexpr uint32_t kFats = 2;
constexpr uint32_t kFatSectors = 64;  // 8192 cluster entries
constexpr uint32_t kSectorsPerCluster = 8;
constexpr uint32_t kClusters = 8000;
// 2048 + 32 + 2 × 64 = 2208: sector 2208 holds cluster 2, the root directory.
constexpr uint32_t kFirstData = kPartitionStart + kReserved + kFats * kFatSectors;
// 13 clusters of 8 sectors give 104 sectors, enough for the 100 the host reads.
constexpr uint32_t kRootClusters = 13;  // the 100 sectors the host reads as the root
constexpr uint32_t kClusterBytes = kSectorsPerCluster * kSector;
constexpr uint32_t kEndOfChain = 0x0FFFFFFF;

void put16(Bytes& b, size_t at, uint32_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void put32(Bytes& b, size_t at, uint32_t v) {
    put16(b, at, v);
    put16(b, at + 2, v >> 16);
}
void putText(Bytes& b, size_t at, const char* text) {
    std::memcpy(b.data() + at, text, std::strlen(text));
}

// Cluster numbers start at 2: cluster 2 maps to sector 2208 and cluster 15 to 2208 + 13 × 8 =
// 2312.
uint64_t sectorOf(uint32_t cluster) {
    return kFirstData + uint64_t(cluster - 2) * kSectorsPerCluster;
}

}  // namespace

// 0x81 and the number of entries, then every further sector with two header bytes of its own.
Bytes recordingConfigurationBlock(const std::vector<ControllerModel>& controllers) {
    Bytes payload;
    for (const auto& c : controllers) {
        const Bytes image = buildConfigImage(c);
        // Each controller's entry starts with a 10-byte head: a zero, the address, six ident bytes
        // and the image size high byte first. The image follows the head.
        const Bytes head = {0,
                            c.address,
                            c.ident[0],
                            c.ident[1],
                            c.ident[2],
                            c.ident[3],
                            c.ident[4],
                            c.ident[5],
                            uint8_t(image.size() >> 8),
                            uint8_t(image.size())};
        payload.insert(payload.end(), head.begin(), head.end());
        payload.insert(payload.end(), image.begin(), image.end());
    }
    Bytes block;
    // The payload is cut into 512-byte sectors of 2 header bytes and 510 payload bytes. The k == 0
    // test still yields one sector for an empty payload. Example: a 1000-byte payload makes two
    // sectors, the second with 490 bytes and 20 zeros of padding.
    for (size_t pos = 0, k = 0; pos < payload.size() || k == 0; pos += 510, ++k) {
        block.push_back(k == 0 ? 0x81 : 0x00);
        block.push_back(k == 0 ? uint8_t(controllers.size()) : uint8_t(k));
        const size_t n = std::min<size_t>(510, payload.size() - pos);
        block.insert(block.end(), payload.begin() + long(pos), payload.begin() + long(pos + n));
        block.resize(block.size() + 510 - n, 0);
    }
    return block;
}

namespace {

struct Planned {
    const char* name;  // 11 characters as in the entry
    uint32_t size;
    uint16_t date, time;
    bool continues;  // the second part of the recording before it
};

// FAT packs the years since 1980 into bits 9 and up, the month into bits 5 to 8 and the day into
// bits 0 to 4.
uint16_t fatDate(int year, int month, int day) {
    return uint16_t((year - 1980) << 9 | month << 5 | day);
}
uint16_t fatTime(int hour, int minute, int second) {
    // Seconds are stored halved: 13:40:10 gives 13 << 11 | 40 << 5 | 5 = 27909.
    return uint16_t(hour << 11 | minute << 5 | second / 2);
}

}  // namespace

// Blocks inside blockCount but behind the stored bytes read as zeros. Only a block past the end
// fails.
bool MemoryDisk::readBlock(uint32_t block, uint8_t* out) const {
    if (block >= m_blocks) return false;
    const uint64_t at = uint64_t(block) * kSector;
    if (at + kSector <= m_data.size())
        std::memcpy(out, m_data.data() + at, kSector);
    else
        std::memset(out, 0, kSector);
    return true;
}

DemoDisk makeDemoDisk(const std::vector<ControllerModel>& controllers) {
    // Four recordings; the last is split into a first part of whole clusters and the rest.
    const Planned planned[] = {
        {"RC000000TAV", 184'321, fatDate(2009, 11, 2), fatTime(8, 15, 0), false},
        {"RC000001TAV", 650'540, fatDate(2009, 11, 2), fatTime(13, 40, 10), false},
        {"RC000002TAV", 1'048'653, fatDate(2009, 11, 3), fatTime(6, 0, 0), false},
        {"RC000030TAV", 96 * kClusterBytes, fatDate(2009, 11, 3), fatTime(9, 30, 20), false},
        {"RC000031TAV", 200'017, fatDate(2009, 11, 3), fatTime(11, 2, 44), true},
    };
    // 2208 + 8000 × 8 = 66208 sectors in all.
    const uint32_t totalBlocks = kFirstData + kClusters * kSectorsPerCluster;

    DemoDisk out;
    // The first file starts at cluster 15, right behind the root. Each file takes its size rounded
    // up to whole clusters. 184321 bytes need 46 clusters of 4096 bytes, so the second file starts
    // at cluster 61.
    uint32_t cluster = 2 + kRootClusters;
    for (const auto& p : planned) {
        out.files.push_back(
            {std::string(p.name, 8) + "." + std::string(p.name + 8, 3), p.size, cluster});
        cluster += (p.size + kClusterBytes - 1) / kClusterBytes;
    }
    // The image only reaches to the end of the last file; readBlock supplies the rest as zeros.
    Bytes data(size_t(sectorOf(cluster)) * kSector, 0);

    // Partition table and boot sector.
    put32(data, 454, kPartitionStart);
    put32(data, 458, totalBlocks - kPartitionStart);
    data[450] = 0x0C;  // FAT32 with LBA
    put16(data, 510, 0xAA55);
    const size_t boot = size_t(kPartitionStart) * kSector;
    data[boot] = 0xEB;
    data[boot + 1] = 0x58;
    data[boot + 2] = 0x90;
    putText(data, boot + 3, "TAVSIM  ");
    // Boot sector fields: bytes per sector at 11, sectors per cluster at 13, reserved sectors at
    // 14, table count at 16, media byte at 21, total sectors at 32, table size at 36 and root
    // cluster at 44.
    put16(data, boot + 11, kSector);
    data[boot + 13] = kSectorsPerCluster;
    put16(data, boot + 14, kReserved);
    data[boot + 16] = kFats;
    data[boot + 21] = 0xF8;
    put32(data, boot + 32, totalBlocks - kPartitionStart);
    put32(data, boot + 36, kFatSectors);
    put32(data, boot + 44, 2);  // root directory cluster
    data[boot + 64] = 0x80;
    data[boot + 66] = 0x29;
    // One string fills both the 11-byte volume label at 71 and the type name at 82.
    putText(data, boot + 71, "TAVDEMO    FAT32   ");
    put16(data, boot + 510, 0xAA55);

    // The allocation table: the root and every file a contiguous chain.
    Bytes fat(size_t(kFatSectors) * kSector, 0);
    // Table entries 0 and 1 are reserved and hold these fixed values.
    put32(fat, 0, 0x0FFFFFF8);
    put32(fat, 4, kEndOfChain);
    // Each entry points to the next cluster and the last holds the end marker. chain(2, 13) links
    // entries 2 to 14 and ends at 14.
    auto chain = [&](uint32_t first, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i)
            put32(fat, size_t(first + i) * 4, i + 1 < count ? first + i + 1 : kEndOfChain);
    };
    chain(2, kRootClusters);
    for (const auto& f : out.files)
        chain(f.firstCluster, uint32_t((f.size + kClusterBytes - 1) / kClusterBytes));
    // The two copies start at sectors 2080 and 2144.
    for (uint32_t i = 0; i < kFats; ++i)
        std::copy(fat.begin(), fat.end(),
                  data.begin() + long((kPartitionStart + kReserved + i * kFatSectors) * kSector));

    // The root directory: the volume label, then the recordings.
    const size_t root = size_t(kFirstData) * kSector;
    // Entry 0 is the volume label (attribute 0x08), so file i takes entry i + 1.
    putText(data, root, "TAVDEMO    ");
    data[root + 11] = 0x08;
    const Bytes header = recordingConfigurationBlock(controllers);
    uint32_t seed = 0x2468ACE1;
    for (size_t i = 0; i < out.files.size(); ++i) {
        const Planned& p = planned[i];
        const DemoRecording& f = out.files[i];
        const size_t e = root + (i + 1) * 32;
        putText(data, e, p.name);
        // Directory entry fields: archive attribute at 11, creation time and date at 14 and 16,
        // access date at 18, high half of the first cluster at 20, write time and date at 22 and
        // 24, low half at 26, size at 28.
        data[e + 11] = 0x20;
        put16(data, e + 14, p.time);
        put16(data, e + 16, p.date);
        put16(data, e + 18, p.date);
        put16(data, e + 20, f.firstCluster >> 16);
        put16(data, e + 22, p.time);
        put16(data, e + 24, p.date);
        put16(data, e + 26, f.firstCluster & 0xFFFF);
        put32(data, e + 28, uint32_t(f.size));
        // A recording begins with the configuration block; a continuing part does not.
        const size_t at = size_t(sectorOf(f.firstCluster)) * kSector;
        size_t filled = 0;
        if (!p.continues) {
            // A file smaller than the block gets only its first size bytes.
            filled = std::min<size_t>(header.size(), f.size);
            std::copy(header.begin(), header.begin() + long(filled), data.begin() + long(at));
        }
        for (size_t k = filled; k < f.size; ++k) {
            // The seed carries on from file to file, so every run with the same controllers yields
            // the same disk.
            seed = seed * 1103515245u + 12345u;
            data[at + k] = uint8_t(seed >> 16);
        }
    }
    out.disk = std::make_shared<MemoryDisk>(totalBlocks, std::move(data));
    return out;
}

}  // namespace tavsim
