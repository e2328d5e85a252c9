/*
 * Resolves the program's folder and its state folder: first from a run-time override, then from
 * environment variables, then from fallbacks. Also creates uniquely named empty files. The
 * overrides are globals guarded by one mutex, so any thread may set them, and they take effect on
 * the next lookup.
 */
#include "common/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <random>
#include <system_error>

namespace tav::paths {
namespace {
std::mutex g_mutex;
fs::path g_home;
fs::path g_state;

// An unset variable and an empty one both give "", so callers treat them alike.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}
}  // namespace

void setHomeOverride(const fs::path& dir) {
    std::lock_guard lock(g_mutex);
    g_home = dir;
}

void setStateOverride(const fs::path& dir) {
    std::lock_guard lock(g_mutex);
    g_state = dir;
}

fs::path executablePath() {
    std::error_code ec;
    // On Linux, /proc/self/exe is a link to the running binary; any error gives an empty path.
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
}

fs::path programFolder() {
    {
        std::lock_guard lock(g_mutex);
        if (!g_home.empty()) return g_home;
    }
    if (auto e = env("TAVVIEW_HOME"); !e.empty()) return e;
    auto exe = executablePath();
    // Falls back to the working directory when the executable path cannot be read.
    return exe.empty() ? fs::current_path() : exe.parent_path();
}

fs::path stateFolder() {
    fs::path dir;
    {
        std::lock_guard lock(g_mutex);
        dir = g_state;
    }
    if (dir.empty()) {
        if (auto e = env("TAVVIEW_STATE"); !e.empty()) {
            dir = e;
        } else if (auto x = env("XDG_STATE_HOME"); !x.empty()) {
            dir = fs::path(x) / "tavview";
        } else if (auto h = env("HOME"); !h.empty()) {
            dir = fs::path(h) / ".local" / "state" / "tavview";
        } else {
            dir = fs::temp_directory_path() / "tavview";
        }
    }
    std::error_code ec;
    // Errors are ignored, so the returned folder may not exist.
    fs::create_directories(dir, ec);
    return dir;
}

fs::path stateFile(const std::string& name) {
    return stateFolder() / name;
}

std::optional<fs::path> createTempFile(const std::string& prefix, const std::string& suffix,
                                       const fs::path& dir) {
    std::error_code ec;
    fs::path base = dir.empty() ? fs::temp_directory_path(ec) : dir;
    if (ec) return std::nullopt;
    std::random_device rd;
    std::mt19937_64 rng(rd());
    // O_EXCL makes open fail when the name already exists, so a returned path is a new, empty file
    // with mode 0600, already closed. Only EEXIST leads to another try, up to 100.
    for (int attempt = 0; attempt < 100; ++attempt) {
        char tag[17];
        // The 17 bytes hold 16 hex digits and the terminating NUL.
        std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(rng()));
        fs::path candidate = base / (prefix + tag + suffix);
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace tav::paths
