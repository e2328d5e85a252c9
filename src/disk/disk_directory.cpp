/*
 * Reads the logger's FAT32 disk sector by sector and turns its root directory into rows for the
 * disk manager. ReadDiskDirectory reopens the device and retries ReadVolumeAndDirectory. That
 * function reads the disk size, sector 0, the partition's boot sector and the root directory, in
 * that order. ParseVolumeGeometry derives the layout and checks it against the sector count.
 * ParseRootDirectory copies each visible entry, with that geometry, into a DiskFileItem, and
 * MergeSplitRecordings then folds split recordings into single rows.
 */
#include "disk/disk_directory.h"

#include <algorithm>
#include <cstring>

#include "common/clock.h"
#include "common/strformat.h"
#include "disk/sector_source.h"

namespace tav {

namespace {

// The partition's start sector is read as a little-endian 32-bit value at this byte of sector 0.
constexpr size_t kPartitionStartOffset = 454;
constexpr uint8_t kAttrVolumeLabel = 0x08;
constexpr uint8_t kAttrDirectory = 0x10;
// The long-name test requires all four of these bits at once, so a plain read-only or hidden file
// still passes.
constexpr uint8_t kAttrLongName = 0x0F;
constexpr uint8_t kDeleted = 0xE5;

uint16_t le16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Only trailing blanks are removed; other padding bytes stay in the string.
std::string trimmed(const uint8_t* p, size_t n) {
    std::string s(reinterpret_cast<const char*>(p), n);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

unsigned long long ull(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

DirectoryResult failed(DiskStatus status, std::string error) {
    DirectoryResult r;
    r.status = status;
    r.error = std::move(error);
    return r;
}

bool beginsWithRc(const DiskFileItem& item) {
    return item.entry[0] == 'R' && item.entry[1] == 'C';
}

}  // namespace

// The high word sits at byte 20 and the low word at byte 26, so high 1 and low 5 give 65541.
uint32_t DiskFileItem::firstCluster() const {
    return uint32_t(le16(&entry[20])) * 65536u + le16(&entry[26]);
}

// Data clusters are numbered from 2, so with 8 sectors per cluster and data starting at 10000,
// cluster 5 begins at sector 10024.
std::optional<uint64_t> DiskFileItem::firstSector() const {
    const uint32_t cluster = firstCluster();
    if (cluster < 2) return std::nullopt;
    return uint64_t(cluster - 2) * sectorsPerCluster + firstDataSector;
}

std::string DiskFileItem::baseName() const {
    return trimmed(entry.data(), 8);
}

std::string DiskFileItem::extension() const {
    return trimmed(entry.data() + 8, 3);
}

std::string DiskFileItem::displayName() const {
    const std::string ext = extension();
    return ext.empty() ? baseName() : baseName() + "." + ext;
}

std::string DiskFileItem::timeText() const {
    const unsigned date = le16(&entry[16]);
    const unsigned time = le16(&entry[14]);
    // Day, month and years past 1980 come from bits 0-4, 5-8 and 9-15 of the date word; the time
    // word stores seconds in 2-second units, hence the doubling.
    return strformat("%02u.%02u.%04u  %02u:%02u:%02u", date & 0x1F, (date >> 5) & 0x0F,
                     1980 + (date >> 9), time >> 11, (time >> 5) & 0x3F, 2 * (time & 0x1F));
}

DirectoryResult ParseVolumeGeometry(std::span<const uint8_t> sector0,
                                    std::span<const uint8_t> bootSector, uint64_t sectorCount) {
    // These minimum sizes keep every fixed offset read below (up to byte 457 of sector 0 and byte
    // 39 of the boot sector) inside the spans.
    if (sector0.size() < 512 || bootSector.size() < 90)
        return failed(DiskStatus::BadVolume, "the disk's first sectors are missing");
    VolumeGeometry g;
    g.partitionStart = le32(&sector0[kPartitionStartOffset]);
    if (g.partitionStart >= sectorCount)
        return failed(DiskStatus::BadVolume,
                      strformat("the partition start %llu lies outside the disk (%llu sectors)",
                                ull(g.partitionStart), ull(sectorCount)));
    g.sectorsPerCluster = bootSector[13];
    g.reservedSectors = le16(&bootSector[14]);
    g.fatCount = bootSector[16];
    const uint16_t fat16 = le16(&bootSector[22]);
    // A 16-bit FAT size of 0 means the size is kept in the 32-bit field at byte 36.
    g.fatSectors = fat16 ? fat16 : le32(&bootSector[36]);
    if (g.sectorsPerCluster == 0)
        return failed(DiskStatus::BadVolume,
                      "the boot sector gives 0 sectors per cluster: no FAT32 volume");
    // For example, start 2048, 32 reserved sectors and 2 FATs of 1000 sectors give 4080; the
    // product is widened to 64 bits first.
    g.firstDataSector = g.partitionStart + g.reservedSectors + uint64_t(g.fatCount) * g.fatSectors;
    if (g.firstDataSector + kRootDirectorySectors > sectorCount)
        return failed(DiskStatus::BadVolume,
                      strformat("the root directory (sector %llu) lies outside the disk "
                                "(%llu sectors): reserved sectors %u, %u FATs of %u sectors",
                                ull(g.firstDataSector), ull(sectorCount), g.reservedSectors,
                                g.fatCount, g.fatSectors));
    DirectoryResult r;
    r.status = DiskStatus::Ok;
    r.geometry = g;
    return r;
}

bool ParseRootDirectory(std::span<const uint8_t> bytes, const VolumeGeometry& geometry,
                        std::vector<DiskFileItem>& items, std::string& error) {
    items.clear();
    // A short buffer yields fewer entries; no more than 1600 are ever examined.
    const size_t entries = std::min(bytes.size() / kDirectoryEntrySize, kMaxDirectoryEntries);
    bool ended = false;
    for (size_t i = 0; i < entries; ++i) {
        const uint8_t* e = bytes.data() + i * kDirectoryEntrySize;
        if (e[0] == 0) {
            ended = true;
            break;
        }
        const uint8_t attr = e[11];
        if (e[0] == kDeleted || (attr & kAttrLongName) == kAttrLongName ||
            (attr & (kAttrVolumeLabel | kAttrDirectory)) != 0)
            continue;
        DiskFileItem item;
        std::memcpy(item.entry.data(), e, kDirectoryEntrySize);
        item.size = le32(e + 28);
        item.firstDataSector = geometry.firstDataSector;
        item.sectorsPerCluster = geometry.sectorsPerCluster;
        items.push_back(item);
    }
    // A walk that never met a zero first byte may have read past the directory, so nothing from it
    // is kept.
    if (!ended) {
        items.clear();
        error = strformat("the root directory has no end mark within %zu entries", entries);
        return false;
    }
    MergeSplitRecordings(items);
    return true;
}

void MergeSplitRecordings(std::vector<DiskFileItem>& items) {
    // First form: parts of 0xFFFF0000 bytes followed by a last, shorter part.
    std::vector<DiskFileItem> merged;
    merged.reserve(items.size());
    for (size_t i = 0; i < items.size();) {
        // A run of RC entries of exactly kSplitPartSize is merged only when another RC entry
        // follows it. Two full parts plus one of 1000 bytes become one row of 8589804520 bytes
        // under the first entry. A run with no such closing entry is kept row by row.
        if (beginsWithRc(items[i]) && items[i].size == kSplitPartSize) {
            size_t j = i;
            while (j < items.size() && beginsWithRc(items[j]) && items[j].size == kSplitPartSize)
                ++j;
            if (j < items.size() && beginsWithRc(items[j])) {
                DiskFileItem first = items[i];
                for (size_t k = i + 1; k <= j; ++k) first.size += items[k].size;
                merged.push_back(first);
                i = j + 1;
                continue;
            }
        }
        merged.push_back(items[i]);
        ++i;
    }
    items = std::move(merged);

    // Second form: parts named ...1, ...2 fold into the part named ...0 before them. The
    // logger's own first entries are never parts, so the look starts at the fourth item.
    for (size_t i = 3; i < items.size();) {
        const DiskFileItem& item = items[i];
        if (item.extension() == "TAV" && beginsWithRc(item) && item.entry[7] != '0' &&
            items[i - 1].entry[7] == '0') {
            items[i - 1].size += item.size;
            items.erase(items.begin() + long(i));
            i = 3;
            continue;
        }
        ++i;
    }
}

DirectoryResult ReadVolumeAndDirectory(SectorSource& disk) {
    if (!disk.readCapacity()) return failed(DiskStatus::ReadFailed, "the disk gives no size");
    const uint64_t count = disk.sectorCount();
    if (count == 0) return failed(DiskStatus::BadVolume, "the disk has no sectors");
    std::vector<uint8_t> sector0(512), boot(512);
    if (!disk.readSectors(0, 1, sector0.data()))
        return failed(DiskStatus::ReadFailed, "sector 0 cannot be read");
    const uint64_t start = le32(&sector0[kPartitionStartOffset]);
    // When the start lies outside the disk, boot stays zeroed and ParseVolumeGeometry reports the
    // bad start instead of attempting a read.
    if (start < count && !disk.readSectors(start, 1, boot.data()))
        return failed(DiskStatus::ReadFailed,
                      strformat("the boot sector %llu cannot be read", ull(start)));
    DirectoryResult r = ParseVolumeGeometry(sector0, boot, count);
    if (r.status != DiskStatus::Ok) return r;
    std::vector<uint8_t> root(size_t(kRootDirectorySectors) * 512);
    if (!disk.readSectors(r.geometry.firstDataSector, kRootDirectorySectors, root.data()))
        return failed(DiskStatus::ReadFailed, "the root directory cannot be read");
    if (!ParseRootDirectory(root, r.geometry, r.items, r.error)) {
        r.status = DiskStatus::BadVolume;
        return r;
    }
    return r;
}

DirectoryResult ReadDiskDirectory(SectorSource& disk, Clock* clock) {
    Clock& c = clock ? *clock : defaultClock();
    disk.reopen();
    DirectoryResult r;
    // The pause comes only before a retry, and the loop stops at once on Ok or BadVolume.
    for (int attempt = 0; attempt < kDirectoryTries; ++attempt) {
        if (attempt > 0) c.sleepMs(kDirectoryTryPauseMs);
        r = ReadVolumeAndDirectory(disk);
        if (r.status != DiskStatus::ReadFailed) break;
    }
    return r;
}

std::string SafeFileName(const std::string& name) {
    std::string out;
    for (const char ch : name) {
        const auto b = static_cast<unsigned char>(ch);
        // A multi-byte UTF-8 character turns into one '_' per byte; separators and control bytes
        // vanish, so "RC/01.TAV" becomes "RC01.TAV".
        if (ch == '/' || ch == '\\' || b < 0x20 || b == 0x7F) continue;
        out += b >= 0x80 ? '_' : ch;
    }
    if (out.empty() || out == "." || out == "..") out = "_";
    return out;
}

}  // namespace tav
