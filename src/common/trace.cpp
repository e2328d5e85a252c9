#include "common/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "common/paths.h"
#include "common/strformat.h"

namespace tav::trace {
namespace {
std::atomic<bool> g_enabled{false};
std::mutex g_pathMutex;  // guards g_path only; the file itself is opened per record
std::filesystem::path g_path;
bool g_pathSet = false;
}  // namespace

void setEnabled(bool on) {
    g_enabled.store(on, std::memory_order_release);
}
bool enabled() {
    return g_enabled.load(std::memory_order_acquire);
}

void setPath(const std::filesystem::path& p) {
    std::lock_guard lock(g_pathMutex);
    g_path = p;
    g_pathSet = true;
}

std::filesystem::path path() {
    std::lock_guard lock(g_pathMutex);
    if (!g_pathSet) return paths::stateFile("TAVViewTrace.txt");
    return g_path;
}

void write(std::string_view text) {
    if (!enabled()) return;
    const auto p = path();
    // One write() on an O_APPEND descriptor puts the record at the end in one piece; stdio
    // would split long records into several writes that other threads' records can split.
    const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
}

void writef(const char* fmt, ...) {
    if (!enabled()) return;
    va_list args;
    va_start(args, fmt);
    const std::string text = vstrformat(fmt, args);
    va_end(args);
    write(text);
}

}  // namespace tav::trace
