#pragma once
// The logger's FAT32 disk as the program reads it by itself: the volume geometry from sector
// 0 and the partition's boot sector, the root directory (100 sectors from the first data
// sector) and the recordings listed there. A recording is one contiguous run of sectors; the
// file allocation table is not followed. The disk is outside input: every value is checked
// against the disk's size before anything is read with it.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tav {

class Clock;
class SectorSource;

inline constexpr uint32_t kRootDirectorySectors = 100;
inline constexpr size_t kDirectoryEntrySize = 32;
inline constexpr size_t kMaxDirectoryEntries = kRootDirectorySectors * 512 / kDirectoryEntrySize;
// The size of every part but the last of a recording split by the first form.
inline constexpr uint64_t kSplitPartSize = 0xFFFF0000ull;

struct VolumeGeometry {
    uint64_t partitionStart = 0;
    uint32_t sectorsPerCluster = 0;
    uint32_t reservedSectors = 0;
    uint32_t fatCount = 0;
    uint32_t fatSectors = 0;
    uint64_t firstDataSector = 0;
};

// One row of the disk manager's list.
struct DiskFileItem {
    std::array<uint8_t, kDirectoryEntrySize> entry{};  // the directory entry as read
    uint64_t size = 0;                                 // summed for split recordings
    uint64_t firstDataSector = 0;
    uint32_t sectorsPerCluster = 0;

    uint32_t firstCluster() const;
    // nullopt for a cluster number below 2 (no data cluster).
    std::optional<uint64_t> firstSector() const;
    uint64_t sectorsSpanned() const { return (size + 511) / 512; }
    // "NAME.EXT" without the padding blanks; "NAME" when there is no extension.
    std::string displayName() const;
    // The name without extension, padding removed.
    std::string baseName() const;
    std::string extension() const;
    // "%02u.%02u.%04u  %02u:%02u:%02u" from the creation date and time.
    std::string timeText() const;
};

// Failure to reach the disk (worth another try) or a disk whose contents make no sense (no
// use trying again).
enum class DiskStatus { Ok, ReadFailed, BadVolume };

struct DirectoryResult {
    DiskStatus status = DiskStatus::ReadFailed;
    std::string error;  // empty when Ok
    VolumeGeometry geometry;
    std::vector<DiskFileItem> items;
};

// Geometry from sector 0 and the partition's boot sector; checked against `sectorCount`.
DirectoryResult ParseVolumeGeometry(std::span<const uint8_t> sector0,
                                    std::span<const uint8_t> bootSector, uint64_t sectorCount);
// Walks the root directory bytes (up to 1600 entries, to the entry whose first byte is 0) and
// merges split recordings. Hides deleted entries, long-name entries, the volume label and
// folders. False and `error` for a directory without an end mark.
bool ParseRootDirectory(std::span<const uint8_t> bytes, const VolumeGeometry& geometry,
                        std::vector<DiskFileItem>& items, std::string& error);
// The two forms of split recordings, applied to the visible entries in directory order.
void MergeSplitRecordings(std::vector<DiskFileItem>& items);

// One reading of geometry and root directory, without retries.
DirectoryResult ReadVolumeAndDirectory(SectorSource& disk);

// Reopens the device, then tries up to 5 times, 50 ms apart, to read the disk's size, the
// geometry and the root directory. A volume that makes no sense is not tried again.
inline constexpr int kDirectoryTries = 5;
inline constexpr int kDirectoryTryPauseMs = 50;
DirectoryResult ReadDiskDirectory(SectorSource& disk, Clock* clock = nullptr);

// The disk manager calls ReadDiskDirectory up to this often; all failed gives the message.
inline constexpr int kDirectoryCalls = 10;
inline constexpr const char* kDirectoryFailedText = "Number of tries to read the harddisc: %d";

// A name from the disk made safe as a file name in the chosen folder: path separators,
// control characters and bytes outside printable ASCII are dropped or replaced, and a name
// that would be empty, "." or ".." becomes "_".
std::string SafeFileName(const std::string& name);

}  // namespace tav
