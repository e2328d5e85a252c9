#pragma once
// Where the logger's disk is read from: the USB link (READ(10) through the "USBC" command
// blocks) or a raw image or block device attached to the PC (a card reader), opened
// read-only. Sectors are 512 bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace tav {

class Clock;
class UsbLink;

inline constexpr uint32_t kDiskSectorSize = 512;

// One read of readRuns: `count` sectors from `first` into `out`.
struct SectorRead {
    uint64_t first = 0;
    uint32_t count = 0;
    uint8_t* out = nullptr;
};

class SectorSource {
public:
    virtual ~SectorSource() = default;
    // Closes and opens the device again (USB: close, wait 100 ms, open); true when it is open.
    virtual bool reopen() = 0;
    // Asks the disk for its size; false when it does not answer. sectorCount() is valid after.
    virtual bool readCapacity() = 0;
    virtual uint64_t sectorCount() const = 0;
    // Reads `count` sectors into `out` (count * 512 bytes). False on a failed read and for
    // sectors that lie outside the disk; nothing beyond the disk is ever asked for.
    virtual bool readSectors(uint64_t first, uint32_t count, uint8_t* out) = 0;
    // Several reads in order, each as readSectors would do it; the number of reads from the
    // first on that succeeded (the ones behind a failed read are not made). A source may
    // hand them to the disk together.
    virtual size_t readRuns(std::span<const SectorRead> reads) {
        size_t good = 0;
        while (good < reads.size() &&
               readSectors(reads[good].first, reads[good].count, reads[good].out))
            ++good;
        return good;
    }
    // Names the source in messages ("USB", the image's path).
    virtual std::string name() const = 0;
};

// The logger's disk behind a USB link (logical unit 0). The link stays the caller's.
std::unique_ptr<SectorSource> makeUsbSectorSource(UsbLink& link, Clock* clock = nullptr);

// A raw disk image or a block device. nullptr and a message in `error` when it cannot be
// opened.
std::unique_ptr<SectorSource> openImageSectorSource(const std::string& path, std::string& error);

// An open file of the system: a Win32 HANDLE or a POSIX descriptor.
#ifdef _WIN32
using NativeFile = void*;
#else
using NativeFile = int;
#endif
// Reads exactly `n` bytes at `offset` without moving a shared position where the system
// allows it; false on an error or when the file ends first.
bool ReadFileAt(NativeFile file, uint64_t offset, uint8_t* out, size_t n);

}  // namespace tav
