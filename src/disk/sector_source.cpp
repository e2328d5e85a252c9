/*
 * Implements the two sector sources: one reads the logger's disk over the USB link, the other
 * reads a raw image or block device through RawFile. ReadFileAt is the helper RawFile relies on.
 * The USB source learns its size from readCapacity and checks every read against that size before
 * it goes to the link. The image source takes its size once, when the file is opened, so its
 * reopen and readCapacity have nothing to do. Callers get either source only through the two
 * factory functions, which keep the classes hidden.
 */
#include "disk/sector_source.h"

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/clock.h"
#include "link/usb_link.h"

namespace tav {

namespace {

class UsbSectorSource final : public SectorSource {
public:
    UsbSectorSource(UsbLink& link, Clock* clock) : m_link(link), m_clock(clock) {}

    bool reopen() override {
        m_link.Disconnect();
        clock().sleepMs(100);
        // Connect reports success as 1; any other value counts as a failed reopen.
        return m_link.Connect() == 1;
    }

    bool readCapacity() override {
        uint32_t last = 0, length = 0;
        // Connects first when the link is down, so readCapacity can be the first call made on a
        // fresh source.
        if (!m_link.IsConnected() && m_link.Connect() != 1) return false;
        if (m_link.ReadCapacity(0, last, length) != 1) return false;
        // A disk of other sectors is not the logger's; reading it in 512-byte units would
        // overrun the buffers.
        if (length != kDiskSectorSize) return false;
        // `last` is the address of the last sector, so the count is one more. Widening first keeps
        // last = 0xFFFFFFFF from wrapping to zero.
        m_count = uint64_t(last) + 1;
        return true;
    }

    uint64_t sectorCount() const override { return m_count; }

    bool readSectors(uint64_t first, uint32_t count, uint8_t* out) override {
        if (!inside(first, count)) return false;
        // The narrowing cast keeps the address because inside() holds first + count within 2^32.
        return m_link.ReadSectors(0, uint32_t(first), count, out) == 1;
    }

    size_t readRuns(std::span<const SectorRead> reads) override {
        std::vector<SectorRun> runs;
        runs.reserve(reads.size());
        for (const auto& r : reads) {
            // Only the reads that lie on the disk go out; the first that does not fails.
            if (!inside(r.first, r.count)) break;
            runs.push_back({uint32_t(r.first), r.count, r.out});
        }
        // Every read that passed the check goes to the link in one call. With none left, nothing
        // is sent and the result is zero reads done.
        return runs.empty() ? 0 : m_link.ReadSectorRuns(0, runs);
    }

    std::string name() const override { return "USB"; }

private:
    Clock& clock() const { return m_clock ? *m_clock : defaultClock(); }
    // Rejects empty reads and reads larger than the link takes at once. count <= m_count - first
    // is tested only after first <= m_count, so the subtraction cannot wrap. With 1000 sectors, a
    // read of 10 from 990 passes and a read of 11 fails. The last test keeps the end within the
    // 32-bit addresses the link takes.
    bool inside(uint64_t first, uint32_t count) const {
        if (count == 0 || count > UsbLink::kMaxSectorsPerRead) return false;
        return first <= m_count && count <= m_count - first && first + count <= (uint64_t(1) << 32);
    }

    UsbLink& m_link;
    Clock* m_clock;
    uint64_t m_count = 0;
};

// A file or device opened for reading, read at offsets.
#ifdef _WIN32
class RawFile {
public:
    // Also closes a handle that open() left behind when it failed after CreateFileA succeeded.
    ~RawFile() {
        if (m_file != INVALID_HANDLE_VALUE) CloseHandle(m_file);
    }
    // Files and devices (\\.\PhysicalDrive1) alike; false and a message in `error`.
    bool open(const std::string& path, uint64_t& bytes, std::string& error) {
        // The share flags let the image or device be read even while it is open elsewhere for
        // reading or writing.
        m_file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (m_file == INVALID_HANDLE_VALUE) {
            error = path + ": cannot open (Windows error " + std::to_string(GetLastError()) + ")";
            return false;
        }
        LARGE_INTEGER size{};
        if (GetFileSizeEx(m_file, &size)) {
            bytes = uint64_t(size.QuadPart);
            return true;
        }
        // When GetFileSizeEx gives no size, as happens for a disk device handle, the length is
        // asked of the device itself.
        GET_LENGTH_INFORMATION length{};
        DWORD got = 0;
        if (DeviceIoControl(m_file, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length,
                            &got, nullptr)) {
            bytes = uint64_t(length.Length.QuadPart);
            return true;
        }
        error = path + ": cannot ask the device for its size";
        return false;
    }
    bool readAt(uint64_t offset, uint8_t* out, size_t want) const {
        return ReadFileAt(m_file, offset, out, want);
    }

private:
    HANDLE m_file = INVALID_HANDLE_VALUE;
};
#else
class RawFile {
public:
    // Also closes a descriptor that open() left behind when fstat or the size query failed.
    ~RawFile() {
        if (m_fd >= 0) ::close(m_fd);
    }
    // Regular files and (on Linux) block devices; false and a message in `error`.
    bool open(const std::string& path, uint64_t& bytes, std::string& error) {
        m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_fd < 0) {
            error = path + ": " + std::strerror(errno);
            return false;
        }
        struct stat st {};
        if (::fstat(m_fd, &st) != 0) {
            error = path + ": " + std::strerror(errno);
            return false;
        }
        // Regular files take their size from fstat. Block devices need BLKGETSIZE64, which exists
        // only on Linux, so on other systems a device is rejected.
        if (S_ISREG(st.st_mode)) {
            bytes = uint64_t(st.st_size);
            return true;
        }
#ifdef __linux__
        if (S_ISBLK(st.st_mode)) {
            if (::ioctl(m_fd, BLKGETSIZE64, &bytes) == 0) return true;
            error = path + ": cannot ask the device for its size: " + std::strerror(errno);
            return false;
        }
#endif
        error = path + ": not a disk image or block device";
        return false;
    }
    bool readAt(uint64_t offset, uint8_t* out, size_t want) const {
        return ReadFileAt(m_fd, offset, out, want);
    }

private:
    int m_fd = -1;
};
#endif

class ImageSectorSource final : public SectorSource {
public:
    // The division drops a trailing partial sector of the image, so those bytes can never be read.
    ImageSectorSource(std::unique_ptr<RawFile> file, std::string path, uint64_t bytes)
        : m_file(std::move(file)), m_path(std::move(path)), m_count(bytes / kDiskSectorSize) {}

    // The size was fixed when the file was opened, so there is nothing to reconnect or ask.
    bool reopen() override { return true; }
    bool readCapacity() override { return true; }
    uint64_t sectorCount() const override { return m_count; }

    bool readSectors(uint64_t first, uint32_t count, uint8_t* out) override {
        // Uses the same overflow-safe range check as the USB source, but without a per-read limit.
        if (count == 0 || first > m_count || count > m_count - first) return false;
        return m_file->readAt(first * kDiskSectorSize, out, size_t(count) * kDiskSectorSize);
    }

    std::string name() const override { return m_path; }

private:
    std::unique_ptr<RawFile> m_file;
    std::string m_path;
    uint64_t m_count;
};

}  // namespace

std::unique_ptr<SectorSource> makeUsbSectorSource(UsbLink& link, Clock* clock) {
    return std::make_unique<UsbSectorSource>(link, clock);
}

// On failure the RawFile is destroyed here, which closes whatever it had opened.
std::unique_ptr<SectorSource> openImageSectorSource(const std::string& path, std::string& error) {
    auto file = std::make_unique<RawFile>();
    uint64_t bytes = 0;
    if (!file->open(path, bytes, error)) return nullptr;
    return std::make_unique<ImageSectorSource>(std::move(file), path, bytes);
}

#ifdef _WIN32
bool ReadFileAt(NativeFile file, uint64_t offset, uint8_t* out, size_t n) {
    while (n > 0) {
        OVERLAPPED at{};
        // The offset is split into low and high 32 bits in the OVERLAPPED structure, so the read
        // does not depend on the file position.
        at.Offset = DWORD(offset);
        at.OffsetHigh = DWORD(offset >> 32);
        DWORD got = 0;
        // ReadFile takes a 32-bit count, so large reads go in steps of at most 1 GiB.
        const auto step = DWORD(std::min<size_t>(n, 1u << 30));
        // A read that returns no bytes means the file ended before all `n` bytes arrived. That
        // counts as failure, so the loop cannot spin forever.
        if (!ReadFile(file, out, step, &got, &at) || got == 0) return false;
        out += got;
        n -= got;
        offset += got;
    }
    return true;
}
#else
bool ReadFileAt(NativeFile file, uint64_t offset, uint8_t* out, size_t n) {
    // pread may return fewer bytes than asked. The loop advances buffer, count and offset by what
    // came back until all `n` bytes are in.
    while (n > 0) {
        const ssize_t got = ::pread(file, out, n, off_t(offset));
        // A read interrupted by a signal before any data arrived is simply tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;  // a device that shrank, or an I/O error
        out += got;
        n -= size_t(got);
        offset += uint64_t(got);
    }
    return true;
}
#endif

}  // namespace tav
