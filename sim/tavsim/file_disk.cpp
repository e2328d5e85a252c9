/*
 * Serves a BlockDisk from an image file through a read-only descriptor, reading 512-byte blocks
 * with pread only when asked. open checks the file and fixes the block count once. readBlocks
 * checks bounds, then consults the fault table, then reads. The fault table maps a block to its
 * pending failures and is guarded by a mutex, so const reads from several threads can use up
 * faults and raise the failure count. setReadFaults turns text into failReads calls.
 */
#include "tavsim/file_disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace tavsim {

std::shared_ptr<FileDisk> FileDisk::open(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open disk image " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "disk image " + path + " is not a regular file";
        ::close(fd);
        return nullptr;
    }
    // Integer division drops a trailing partial block: a 1000-byte image gives 1 block.
    const uint64_t blocks = uint64_t(st.st_size) / 512;
    // A count that does not fit uint32_t cannot be reported by blockCount, so such an image is
    // rejected.
    if (blocks > 0xFFFFFFFFull) {
        error = "disk image " + path + " is larger than READ(10) can address";
        ::close(fd);
        return nullptr;
    }
    return std::shared_ptr<FileDisk>(new FileDisk(fd, uint32_t(blocks)));
}

FileDisk::~FileDisk() {
    ::close(m_fd);
}

bool FileDisk::takeFault(uint32_t first, uint32_t count) const {
    std::lock_guard lock(m_mutex);
    // lower_bound starts at the first faulted block not below first, and since it->first >= first
    // the unsigned difference is that block's offset in the range: first=10, count=4 visits faults
    // on 10..13. Only one pending failure is used up per read, even when several blocks in the
    // range carry faults.
    for (auto it = m_faults.lower_bound(first); it != m_faults.end() && it->first - first < count;
         ++it) {
        // Faults that are used up stay in the map at zero, so they are skipped here.
        if (it->second <= 0) continue;
        --it->second;
        ++m_failed;
        return true;
    }
    return false;
}

bool FileDisk::readBlock(uint32_t block, uint8_t* out) const {
    return readBlocks(block, 1, out);
}

bool FileDisk::readBlocks(uint32_t first, uint32_t count, uint8_t* out) const {
    // Written as count > m_blocks - first so first + count cannot overflow; a zero count inside
    // the disk passes and reads nothing.
    if (first >= m_blocks || count > m_blocks - first) return false;
    if (takeFault(first, count)) return false;
    size_t want = size_t(count) * 512;
    auto offset = off_t(uint64_t(first) * 512);
    // pread may return fewer bytes than asked, so the loop advances buffer, remaining size and
    // offset until the whole range is read; zero (end of file) or an error other than EINTR fails
    // the read.
    while (want > 0) {
        const ssize_t n = ::pread(m_fd, out, want, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        want -= size_t(n);
        offset += n;
    }
    return true;
}

void FileDisk::failReads(uint32_t block, int times) {
    std::lock_guard lock(m_mutex);
    if (times > 0)
        m_faults[block] = times;
    else
        m_faults.erase(block);
}

bool FileDisk::setReadFaults(const std::string& spec, std::string& error) {
    size_t pos = 0;
    while (pos < spec.size()) {
        size_t end = spec.find(',', pos);
        if (end == std::string::npos) end = spec.size();
        const std::string item = spec.substr(pos, end - pos);
        const size_t colon = item.find(':');
        uint32_t block = 0;
        int times = 0;
        const char* b = item.data();
        const char* e = item.data() + item.size();
        // from_chars on an empty range leaves ptr at its start, so an empty block part passes the
        // first test when colon is 0; the colon == 0 and trailing-colon checks reject ":3" and
        // "5:". "7:0" is accepted and clears block 7's fault.
        if (colon == std::string::npos || std::from_chars(b, b + colon, block).ptr != b + colon ||
            std::from_chars(b + colon + 1, e, times).ptr != e || colon == 0 ||
            colon + 1 == item.size() || times < 0) {
            error = "--disk-fault: expected BLOCK:TIMES[,BLOCK:TIMES...], got '" + item + "'";
            return false;
        }
        failReads(block, times);
        // Stepping past the comma means a trailing comma ends the loop without an empty item,
        // while ",," yields an empty item with no colon, which is rejected. Faults set by items
        // before a bad one stay set.
        pos = end + 1;
    }
    return true;
}

int FileDisk::failedReads() const {
    std::lock_guard lock(m_mutex);
    return m_failed;
}

}  // namespace tavsim
