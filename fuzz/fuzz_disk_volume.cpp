// libFuzzer target: the input is a whole logger disk (sector 0, the partition's boot sector,
// the root directory); geometry and directory walk must give an error or a list, never read
// outside the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "disk/disk_directory.h"
#include "disk/download.h"
#include "disk/sector_source.h"

namespace {

class MemoryDisk final : public tav::SectorSource {
public:
    MemoryDisk(const uint8_t* data, size_t size) : m_bytes(data, data + size) {}
    bool reopen() override { return true; }
    bool readCapacity() override { return true; }
    uint64_t sectorCount() const override { return m_bytes.size() / tav::kDiskSectorSize; }
    bool readSectors(uint64_t first, uint32_t count, uint8_t* out) override {
        if (count == 0 || first > sectorCount() || count > sectorCount() - first) return false;
        std::memcpy(out, m_bytes.data() + first * tav::kDiskSectorSize,
                    size_t(count) * tav::kDiskSectorSize);
        return true;
    }
    std::string name() const override { return "fuzz"; }

private:
    std::vector<uint8_t> m_bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MemoryDisk disk(data, size);
    const tav::DirectoryResult r = tav::ReadVolumeAndDirectory(disk);
    for (const auto& item : r.items) {
        (void)item.displayName();
        (void)item.timeText();
        (void)tav::SafeFileName(item.baseName());
        (void)tav::RequestFor(item, "x.TV3");
    }
    return 0;
}
