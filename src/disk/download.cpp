#include "disk/download.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>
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

bool isDiskFull(int error) {
#ifdef EDQUOT
    if (error == EDQUOT) return true;
#endif
    return error == ENOSPC;
}

#ifdef _WIN32
// One piece of a write, shaped like the POSIX scatter element.
struct FileChunk {
    void* iov_base;
    size_t iov_len;
};

// The ".part" file through the Win32 file calls. Errors come back as errno values, so that
// a full disk reads the same on every system.
class PartFile {
public:
    ~PartFile() {
        if (m_file != INVALID_HANDLE_VALUE) CloseHandle(m_file);
    }
    bool open(const fs::path& path, bool keep) {
        // A reparse point planted under the ".part" name is opened as itself and refused, so
        // that the data cannot be carried out of the folder.
        m_file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                             keep ? OPEN_ALWAYS : CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (m_file == INVALID_HANDLE_VALUE) return false;
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(m_file, &info) ||
            (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            CloseHandle(m_file);
            m_file = INVALID_HANDLE_VALUE;
            return false;
        }
        LARGE_INTEGER end{};
        return SetFilePointerEx(m_file, LARGE_INTEGER{}, &end, FILE_END) != 0;
    }
    uint64_t size() const {
        LARGE_INTEGER n{};
        return GetFileSizeEx(m_file, &n) ? uint64_t(n.QuadPart) : 0;
    }
    bool readAt(uint64_t offset, uint8_t* out, size_t n) const {
        return ReadFileAt(m_file, offset, out, n);
    }
    bool truncateTo(uint64_t size) {
        LARGE_INTEGER to{};
        to.QuadPart = LONGLONG(size);
        return SetFilePointerEx(m_file, to, nullptr, FILE_BEGIN) && SetEndOfFile(m_file);
    }
    // Writes the chunks in order at the file position; 0 on success, else an errno value.
    int write(FileChunk* chunks, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            auto* p = static_cast<const uint8_t*>(chunks[i].iov_base);
            for (size_t left = chunks[i].iov_len; left > 0;) {
                DWORD wrote = 0;
                const auto step = DWORD(std::min<size_t>(left, 1u << 30));
                // readAt moves the file position here, unlike pread; truncateTo sets it
                // again before the first write.
                if (!WriteFile(m_file, p, step, &wrote, nullptr)) return lastError();
                if (wrote == 0) return ENOSPC;
                p += wrote;
                left -= wrote;
            }
        }
        return 0;
    }
    int finish() {
        const int r = FlushFileBuffers(m_file) ? 0 : lastError();
        const int c = CloseHandle(m_file) ? 0 : EIO;
        m_file = INVALID_HANDLE_VALUE;
        return r ? r : c;
    }

private:
    static int lastError() {
        const DWORD e = GetLastError();
        return e == ERROR_DISK_FULL || e == ERROR_HANDLE_DISK_FULL ? ENOSPC
               : e == ERROR_ACCESS_DENIED                          ? EACCES
                                                                   : EIO;
    }
    HANDLE m_file = INVALID_HANDLE_VALUE;
};
#else
// One piece of a write: the system's scatter element.
using FileChunk = iovec;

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
        return ReadFileAt(m_fd, offset, out, n);
    }
    bool truncateTo(uint64_t size) {
        return ::ftruncate(m_fd, off_t(size)) == 0 && ::lseek(m_fd, off_t(size), SEEK_SET) >= 0;
    }
    // Writes the chunks in order; 0 on success, else the errno of the failed write.
    int write(FileChunk* chunks, size_t count) {
        FileChunk* iov = chunks;
        while (count > 0) {
            const ssize_t w = ::writev(m_fd, iov, int(count));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return errno;
            if (w == 0) return ENOSPC;
            // A short write continues behind the last byte written.
            for (auto left = size_t(w); left > 0;) {
                const size_t step = std::min(left, iov->iov_len);
                iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + step;
                iov->iov_len -= step;
                left -= step;
                if (iov->iov_len == 0) {
                    ++iov;
                    --count;
                }
            }
            while (count > 0 && iov->iov_len == 0) {
                ++iov;
                --count;
            }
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

#endif

// Writes the blocks on a thread of its own, so that writing overlaps reading. The blocks go
// round a ring of buffers in file order; the writer is woken only when a few blocks wait and
// writes all that wait with one call, so that a block costs neither a thread switch nor a
// system call of its own.
class BlockWriter {
public:
    static constexpr uint64_t kSlots = 16;     // 1 MiB in flight at most
    static constexpr uint64_t kWakeAfter = 4;  // blocks that wait before the writer runs

    explicit BlockWriter(PartFile& file) : m_file(file), m_buffers(kSlots * kDownloadBlockBytes) {
        m_thread = std::thread([this] { loop(); });
    }
    ~BlockWriter() { finish(); }
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;

    // Waits until `blocks` buffers are free; false once a write failed. buffer(i) is then
    // the buffer of the i-th block behind those submitted. A block that is not submitted (a
    // failed read) leaves its buffer for the next.
    bool reserve(uint64_t blocks) {
        std::unique_lock lock(m_mutex);
        m_freed.wait(lock, [&] { return m_submitted - m_done + blocks <= kSlots || m_error != 0; });
        return m_error == 0;
    }
    uint8_t* buffer(uint64_t i) { return slot(m_submitted + i); }
    void submit(size_t bytes) {
        std::lock_guard lock(m_mutex);
        m_sizes[m_submitted % kSlots] = bytes;
        ++m_submitted;
        if (m_submitted - m_taken >= kWakeAfter) m_queued.notify_one();
    }
    // Writes what waits and ends the thread; the errno of the first failed write.
    int finish() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
            m_queued.notify_one();
        }
        if (m_thread.joinable()) m_thread.join();
        return m_error;
    }
    uint64_t written() const { return m_written; }

private:
    uint8_t* slot(uint64_t block) {
        return m_buffers.data() + (block % kSlots) * kDownloadBlockBytes;
    }

    void loop() {
        std::array<FileChunk, kSlots> chunks{};
        for (;;) {
            uint64_t from = 0, to = 0;
            {
                std::unique_lock lock(m_mutex);
                m_queued.wait(lock,
                              [this] { return m_submitted - m_taken >= kWakeAfter || m_stop; });
                if (m_submitted == m_taken) return;  // stopped and drained
                from = m_taken;
                to = m_taken = m_submitted;
            }
            size_t n = 0, bytes = 0;
            for (uint64_t b = from; b < to; ++b) {
                chunks[n++] = {slot(b), m_sizes[b % kSlots]};
                bytes += m_sizes[b % kSlots];
            }
            const int error = m_error == 0 ? m_file.write(chunks.data(), n) : 0;
            std::lock_guard lock(m_mutex);
            if (error != 0 && m_error == 0) m_error = error;
            if (error == 0 && m_error == 0) m_written += bytes;
            m_done = to;
            m_freed.notify_one();
        }
    }

    PartFile& m_file;
    std::vector<uint8_t> m_buffers;
    std::array<size_t, kSlots> m_sizes{};
    // Block counters since the start: filled by the reader, taken and written by the writer.
    uint64_t m_submitted = 0, m_taken = 0, m_done = 0;
    std::mutex m_mutex;
    std::condition_variable m_queued, m_freed;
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
    if (isDiskFull(error))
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
        // Up to kDownloadBlocksPerTransfer blocks are asked for together; each is still its
        // own 127-sector read with its own retry count, and each is taken in order.
        if (!writer.reserve(kDownloadBlocksPerTransfer)) break;  // the writer failed: below
        std::array<SectorRead, kDownloadBlocksPerTransfer> reads{};
        std::array<uint64_t, kDownloadBlocksPerTransfer> sizes{};
        size_t batch = 0;
        for (uint64_t at = sector, left = remaining; batch < reads.size() && left > 0; ++batch) {
            sizes[batch] = std::min(left, kDownloadBlockBytes);
            const auto n = uint32_t((sizes[batch] + kDiskSectorSize - 1) / kDiskSectorSize);
            reads[batch] = {at, n, writer.buffer(batch)};
            at += n;
            left -= sizes[batch];
        }
        const size_t good = m_disk.readRuns(std::span(reads.data(), batch));
        for (size_t i = 0; i < good; ++i) {
            // A cancel stops behind the block that is being taken.
            if (i > 0 && cancelled()) break;
            failures = 0;
            writer.submit(size_t(sizes[i]));
            sector += reads[i].count;
            remaining -= sizes[i];
            m_done += sizes[i];
            sinceReport += sizes[i];
            if (sinceReport > kDownloadReportBytes) {
                report(sinceReport);
                sinceReport = 0;
            }
        }
        if (good < batch && remaining > 0 && !cancelled()) {
            if (++failures >= kDownloadReadTries) {
                DownloadResult failed;
                if (writeFailed(settle(), failed)) return failed;
                return stop(DownloadStatus::ReadFailed, kReadRetriesText, kStatusCaption);
            }
            m_clock.sleepMs(kDownloadRetryPauseMs);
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
