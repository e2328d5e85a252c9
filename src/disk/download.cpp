#include "disk/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/statvfs.h>
#endif

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/progress.h"
#include "common/strformat.h"
#include "common/ui.h"
#include "disk/disk_directory.h"
#include "disk/sector_source.h"

namespace tav {

namespace fs = std::filesystem;

namespace {

unsigned long long ull(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

class PartFile {
public:
    ~PartFile() {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool open(const fs::path& path, bool keep) {
        // A link planted under the ".part" name must not carry the data out of the folder.
        m_fd = ::open(path.c_str(),
                      O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (keep ? 0 : O_TRUNC), 0644);
        return m_fd >= 0;
    }
    uint64_t size() const {
        struct stat st {};
        return ::fstat(m_fd, &st) == 0 ? uint64_t(st.st_size) : 0;
    }
    bool readAt(uint64_t offset, uint8_t* out, size_t n) const {
        while (n > 0) {
            const ssize_t got = ::pread(m_fd, out, n, off_t(offset));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            out += got;
            n -= size_t(got);
            offset += uint64_t(got);
        }
        return true;
    }
    bool truncateTo(uint64_t size) {
        return ::ftruncate(m_fd, off_t(size)) == 0 && ::lseek(m_fd, off_t(size), SEEK_SET) >= 0;
    }
    // 0 on success, else the errno of the failed write.
    int write(const uint8_t* p, size_t n) {
        while (n > 0) {
            const ssize_t w = ::write(m_fd, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return errno;
            if (w == 0) return ENOSPC;
            p += w;
            n -= size_t(w);
        }
        return 0;
    }
    int finish() {
        const int r = ::fsync(m_fd) == 0 ? 0 : errno;
        const int c = ::close(m_fd) == 0 ? 0 : errno;
        m_fd = -1;
        return r ? r : c;
    }

private:
    int m_fd = -1;
};

// Writes the blocks on a thread of its own, so that writing a block overlaps reading the
// next: two buffers go back and forth between the reader and the writer.
class BlockWriter {
public:
    explicit BlockWriter(PartFile& file) : m_file(file) {
        for (auto& b : m_buffers) b.resize(kDownloadBlockBytes);
        m_thread = std::thread([this] { loop(); });
    }
    ~BlockWriter() { finish(); }
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;

    // A free buffer to fill; -1 once a write failed.
    int take() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_freeCount > 0 || m_error != 0; });
        if (m_error != 0) return -1;
        return m_free[--m_freeCount];
    }
    uint8_t* buffer(int slot) { return m_buffers[size_t(slot)].data(); }
    void giveBack(int slot) {
        std::lock_guard lock(m_mutex);
        m_free[m_freeCount++] = slot;
        m_changed.notify_all();
    }
    void submit(int slot, size_t bytes) {
        std::lock_guard lock(m_mutex);
        m_queue.push_back({slot, bytes});
        m_changed.notify_all();
    }
    // Waits for the queued blocks and ends the thread; the errno of the first failed write.
    int finish() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
            m_changed.notify_all();
        }
        if (m_thread.joinable()) m_thread.join();
        return m_error;
    }
    uint64_t written() const { return m_written; }

private:
    struct Job {
        int slot;
        size_t bytes;
    };
    void loop() {
        for (;;) {
            Job job{};
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [this] { return !m_queue.empty() || m_stop; });
                if (m_queue.empty()) return;
                job = m_queue.front();
                m_queue.pop_front();
            }
            const int error = m_error == 0 ? m_file.write(buffer(job.slot), job.bytes) : 0;
            std::lock_guard lock(m_mutex);
            if (error != 0 && m_error == 0) m_error = error;
            if (error == 0) m_written += job.bytes;
            m_free[m_freeCount++] = job.slot;
            m_changed.notify_all();
        }
    }

    PartFile& m_file;
    std::array<std::vector<uint8_t>, 2> m_buffers;
    std::array<int, 2> m_free{0, 1};
    int m_freeCount = 2;
    std::deque<Job> m_queue;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stop = false;
    int m_error = 0;  // written under the lock; read by the reader after finish()
    uint64_t m_written = 0;
    std::thread m_thread;
};

class Worker {
public:
    Worker(SectorSource& disk, const DownloadRequest& request, const DownloadOptions& options)
        : m_disk(disk),
          m_req(request),
          m_opt(options),
          m_clock(options.clock ? *options.clock : defaultClock()) {}

    DownloadResult run();

private:
    DownloadResult stop(DownloadStatus status, std::string message, const char* caption) {
        if (m_opt.ui && !message.empty()) m_opt.ui->message(message, caption, Icon::Stop);
        if (m_begun && m_opt.ui && m_opt.progressToUi) m_opt.ui->progressEnd();
        return {status, m_done, std::move(message)};
    }
    bool cancelled() const {
        return (m_opt.cancel && m_opt.cancel->requested()) || (m_opt.ui && m_opt.ui->cancelled());
    }
    bool writeFailed(int error, DownloadResult& result);
    // The offset to continue from, or a result when the ".part" file cannot be continued.
    std::optional<DownloadResult> resumePoint(PartFile& part, uint64_t& offset);
    void report(uint64_t sinceLast);

    SectorSource& m_disk;
    const DownloadRequest& m_req;
    const DownloadOptions& m_opt;
    Clock& m_clock;
    bool m_begun = false;
    uint64_t m_done = 0;
    double m_timerMs = 0;
};

bool Worker::writeFailed(int error, DownloadResult& result) {
    if (error == 0) return false;
    if (error == ENOSPC || error == EDQUOT)
        result = stop(DownloadStatus::NoSpace, kDiskFullText, kStatusCaption);
    else
        result = stop(DownloadStatus::WriteFailed,
                      m_req.target.string() + ".part: " + std::strerror(error), kStatusCaption);
    return true;
}

std::optional<DownloadResult> Worker::resumePoint(PartFile& part, uint64_t& offset) {
    offset = 0;
    const uint64_t have = part.size();
    if (have > m_req.size)
        return stop(DownloadStatus::ResumeMismatch,
                    strformat("%s is longer (%llu bytes) than the recording (%llu bytes)",
                              PartPath(m_req.target).string().c_str(), ull(have), ull(m_req.size)),
                    kStatusCaption);
    const uint64_t blocks = have / kDownloadBlockBytes;
    if (blocks > 0) {
        // The last whole block must be the disk's: otherwise the ".part" file belongs to
        // another recording or another disk.
        const uint64_t at = (blocks - 1) * kDownloadBlockBytes;
        std::vector<uint8_t> fromDisk(kDownloadBlockBytes), fromFile(kDownloadBlockBytes);
        const uint64_t sector = m_req.firstSector + (blocks - 1) * kDownloadBlockSectors;
        bool read = false;
        for (int i = 0; i < kDownloadReadTries && !read; ++i) {
            if (i > 0) m_clock.sleepMs(kDownloadRetryPauseMs);
            read = m_disk.readSectors(sector, kDownloadBlockSectors, fromDisk.data());
        }
        if (!read) return stop(DownloadStatus::ReadFailed, kReadRetriesText, kStatusCaption);
        if (!part.readAt(at, fromFile.data(), fromFile.size()) || fromDisk != fromFile)
            return stop(DownloadStatus::ResumeMismatch,
                        PartPath(m_req.target).string() +
                            " does not match the recording on the disk; nothing was added",
                        kStatusCaption);
        offset = blocks * kDownloadBlockBytes;
    }
    // A block cut off by the interruption is read again.
    if (!part.truncateTo(offset)) {
        DownloadResult r;
        writeFailed(errno ? errno : EIO, r);
        return r;
    }
    return std::nullopt;
}

void Worker::report(uint64_t sinceLast) {
    const double now = m_clock.nowMs();
    const double ms = now - m_timerMs;
    m_timerMs = now;
    DownloadProgress p;
    p.done = m_done;
    p.total = m_req.size;
    p.megabytesPerSecond = ms > 0 ? double(sinceLast) / ms / 1000.0 : 0.0;
    if (m_opt.fileCount > 1)
        p.text = strformat("%s [%d/%d] [%.2fMByte/s]...", m_req.name.c_str(), m_opt.fileNumber,
                           m_opt.fileCount, p.megabytesPerSecond);
    else
        p.text = strformat("%s... [%.2fMByte/s]", m_req.name.c_str(), p.megabytesPerSecond);
    if (m_opt.ui && m_opt.progressToUi)
        m_opt.ui->progress(m_req.size ? int64_t(double(m_done) / double(m_req.size) * 100.0) : 100,
                           p.text);
    if (m_opt.onProgress) m_opt.onProgress(p);
}

DownloadResult Worker::run() {
    // The run must lie on the disk before a single byte is asked for.
    if (m_disk.sectorCount() == 0) m_disk.readCapacity();
    const uint64_t sectors = (m_req.size + kDiskSectorSize - 1) / kDiskSectorSize;
    const uint64_t count = m_disk.sectorCount();
    if (m_req.firstSector > count || sectors > count - m_req.firstSector)
        return stop(DownloadStatus::OutsideDisk,
                    strformat("%s: sectors %llu to %llu lie outside the disk (%llu sectors)",
                              m_req.name.c_str(), ull(m_req.firstSector),
                              ull(m_req.firstSector + sectors), ull(count)),
                    kStatusCaption);

    const fs::path part = PartPath(m_req.target);
    const bool continuing = m_opt.resume && fs::exists(part);
    uint64_t have = 0;
    if (continuing) {
        std::error_code ec;
        have = fs::file_size(part, ec);
        if (ec) have = 0;
    }
    // Free space is checked before the first byte: a target that cannot hold the file gets
    // no file at all.
    fs::path folder = m_req.target.parent_path();
    if (folder.empty()) folder = ".";
    const auto freeFn = m_opt.freeSpace ? m_opt.freeSpace : FreeSpaceFor;
    const auto available = freeFn(folder);
    const uint64_t needed = m_req.size > have ? m_req.size - have : 0;
    if (available && *available < needed)
        return stop(DownloadStatus::NoSpace, kNoFreeSpaceText, kStatusCaption);

    PartFile file;
    if (!file.open(part, continuing))
        return stop(DownloadStatus::OpenFailed,
                    strformat(kAccessDeniedText, m_req.target.string().c_str()), kCopyErrorCaption);
    if (m_opt.ui && m_opt.progressToUi) m_opt.ui->progressBegin(m_req.name, 100);
    m_begun = true;

    uint64_t offset = 0;
    if (continuing) {
        if (auto r = resumePoint(file, offset)) return *r;
    }
    m_done = offset;
    uint64_t sector = m_req.firstSector + offset / kDiskSectorSize;
    uint64_t remaining = m_req.size - offset;
    m_timerMs = m_clock.nowMs();
    uint64_t sinceReport = 0;
    int failures = 0;
    BlockWriter writer(file);
    // Whatever stops the loop, the blocks read so far are in the file first.
    auto settle = [&] {
        const int error = writer.finish();
        m_done = offset + writer.written();
        return error;
    };
    while (remaining > 0) {
        if (cancelled()) {
            DownloadResult failed;
            if (writeFailed(settle(), failed)) return failed;
            return stop(DownloadStatus::Cancelled, {}, kStatusCaption);
        }
        const uint64_t bytes = std::min(remaining, kDownloadBlockBytes);
        const auto n = uint32_t((bytes + kDiskSectorSize - 1) / kDiskSectorSize);
        const int slot = writer.take();
        if (slot < 0) break;  // the writer failed: reported below
        if (!m_disk.readSectors(sector, n, writer.buffer(slot))) {
            writer.giveBack(slot);
            if (++failures >= kDownloadReadTries) {
                DownloadResult failed;
                if (writeFailed(settle(), failed)) return failed;
                return stop(DownloadStatus::ReadFailed, kReadRetriesText, kStatusCaption);
            }
            m_clock.sleepMs(kDownloadRetryPauseMs);
            continue;
        }
        failures = 0;
        writer.submit(slot, size_t(bytes));
        sector += n;
        remaining -= bytes;
        m_done += bytes;
        sinceReport += bytes;
        if (sinceReport > kDownloadReportBytes) {
            report(sinceReport);
            sinceReport = 0;
        }
    }
    {
        DownloadResult failed;
        const int error = settle();
        // A writer that stopped without an error number still never leaves a short file
        // under the final name.
        if (writeFailed(error ? error : (remaining > 0 ? EIO : 0), failed)) return failed;
    }
    DownloadResult failed;
    if (writeFailed(file.finish(), failed)) return failed;
    std::error_code ec;
    fs::rename(part, m_req.target, ec);
    if (ec)
        return stop(DownloadStatus::WriteFailed,
                    m_req.target.string() + ": cannot rename the finished file: " + ec.message(),
                    kStatusCaption);
    if (m_opt.ui && m_opt.progressToUi) m_opt.ui->progressEnd();
    return {DownloadStatus::Complete, m_done, {}};
}

}  // namespace

DownloadResult DownloadToFile(SectorSource& disk, const DownloadRequest& request,
                              const DownloadOptions& options) {
    return Worker(disk, request, options).run();
}

DownloadRequest RequestFor(const DiskFileItem& item, const fs::path& target) {
    DownloadRequest r;
    // A cluster number below 2 has no sector: the run is placed beyond every disk.
    r.firstSector = item.firstSector().value_or(UINT64_MAX);
    r.size = item.size;
    r.target = target;
    r.name = item.displayName();
    return r;
}

fs::path SingleFileTarget(const fs::path& chosen) {
    const std::string s = chosen.string();
    return s.find(".TV3") == std::string::npos ? fs::path(s + ".TV3") : chosen;
}

fs::path FolderTarget(const fs::path& folder, const std::string& base, const DiskFileItem& item) {
    const std::string name = (base.empty() ? std::string() : base + "_") + item.baseName();
    return folder / SafeFileName(name + ".TV3");
}

std::string SharedTargets(const std::vector<DownloadRequest>& requests) {
    for (size_t i = 0; i < requests.size(); ++i)
        for (size_t j = i + 1; j < requests.size(); ++j)
            if (requests[i].target == requests[j].target)
                return requests[i].name + " and " + requests[j].name +
                       " would both be written to " + requests[i].target.string() +
                       "; copy them one at a time";
    return {};
}

fs::path PartPath(const fs::path& target) {
    return fs::path(target.string() + kPartSuffix);
}

std::optional<uint64_t> FreeSpaceFor(const fs::path& folder) {
#ifdef _WIN32
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExA(folder.string().c_str(), &available, nullptr, nullptr))
        return std::nullopt;
    return uint64_t(available.QuadPart);
#else
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
    return uint64_t(st.f_bavail) * uint64_t(st.f_frsize);
#endif
}

}  // namespace tav
