#include "disk/sector_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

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
        return m_link.Connect() == 1;
    }

    bool readCapacity() override {
        uint32_t last = 0, length = 0;
        if (!m_link.IsConnected() && m_link.Connect() != 1) return false;
        if (m_link.ReadCapacity(0, last, length) != 1) return false;
        // A disk of other sectors is not the logger's; reading it in 512-byte units would
        // overrun the buffers.
        if (length != kDiskSectorSize) return false;
        m_count = uint64_t(last) + 1;
        return true;
    }

    uint64_t sectorCount() const override { return m_count; }

    bool readSectors(uint64_t first, uint32_t count, uint8_t* out) override {
        if (!inside(first, count)) return false;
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
        return runs.empty() ? 0 : m_link.ReadSectorRuns(0, runs);
    }

    std::string name() const override { return "USB"; }

private:
    Clock& clock() const { return m_clock ? *m_clock : defaultClock(); }
    bool inside(uint64_t first, uint32_t count) const {
        if (count == 0 || count > UsbLink::kMaxSectorsPerRead) return false;
        return first <= m_count && count <= m_count - first && first + count <= (uint64_t(1) << 32);
    }

    UsbLink& m_link;
    Clock* m_clock;
    uint64_t m_count = 0;
};

class ImageSectorSource final : public SectorSource {
public:
    ImageSectorSource(int fd, std::string path, uint64_t bytes)
        : m_fd(fd), m_path(std::move(path)), m_count(bytes / kDiskSectorSize) {}
    ~ImageSectorSource() override { ::close(m_fd); }

    bool reopen() override { return true; }
    bool readCapacity() override { return true; }
    uint64_t sectorCount() const override { return m_count; }

    bool readSectors(uint64_t first, uint32_t count, uint8_t* out) override {
        if (count == 0 || first > m_count || count > m_count - first) return false;
        size_t want = size_t(count) * kDiskSectorSize;
        auto offset = off_t(first * kDiskSectorSize);
        while (want > 0) {
            const ssize_t n = ::pread(m_fd, out, want, offset);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;  // a device that shrank, or an I/O error
            out += n;
            want -= size_t(n);
            offset += n;
        }
        return true;
    }

    std::string name() const override { return m_path; }

private:
    int m_fd;
    std::string m_path;
    uint64_t m_count;
};

}  // namespace

std::unique_ptr<SectorSource> makeUsbSectorSource(UsbLink& link, Clock* clock) {
    return std::make_unique<UsbSectorSource>(link, clock);
}

std::unique_ptr<SectorSource> openImageSectorSource(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = path + ": " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    uint64_t bytes = 0;
    if (S_ISREG(st.st_mode)) {
        bytes = uint64_t(st.st_size);
#ifdef __linux__
    } else if (S_ISBLK(st.st_mode)) {
        if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
            error = path + ": cannot ask the device for its size: " + std::strerror(errno);
            ::close(fd);
            return nullptr;
        }
#endif
    } else {
        error = path + ": not a disk image or block device";
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<ImageSectorSource>(fd, path, bytes);
}

}  // namespace tav
