/*
 * Carries out the start-up steps that can run without any window code. One copy per user is
 * enforced with flock on a lock file in the runtime folder, and the trace and message logs are
 * reset. Two on/off settings are read and written through Profile. A command-line argument is
 * sorted into an action, the firmware and configuration files beside the program are listed, and
 * device-tree sections are filtered. The functions share no state; only the lock's lifetime ties
 * to a caller object.
 */
#include "common/startup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/paths.h"
#include "common/profile.h"
#include "common/trace.h"

namespace tav::startup {

SingleInstanceGuard& SingleInstanceGuard::operator=(SingleInstanceGuard&& o) noexcept {
    if (this != &o) {
        // The old descriptor is closed first, so assigning over a held guard releases its lock.
        if (m_fd >= 0) ::close(m_fd);
        m_fd = o.m_fd;
        o.m_fd = -1;
    }
    return *this;
}

SingleInstanceGuard::~SingleInstanceGuard() {
    if (m_fd >= 0) ::close(m_fd);  // closing the last descriptor drops the lock
}

std::filesystem::path runtimeFolder() {
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    // A relative value is ignored, as in Profile::defaultPath.
    if (run && *run && std::filesystem::path(run).is_absolute()) return run;
    return paths::stateFolder();
}

std::filesystem::path lockFilePath(const std::filesystem::path& folder) {
    // An empty folder means runtimeFolder(); e.g. folder "/run/user/1000" gives
    // "/run/user/1000/TAVlin.lock".
    return (folder.empty() ? runtimeFolder() : folder) / (std::string(kInstanceName) + ".lock");
}

SingleInstanceResult acquireSingleInstance(const std::filesystem::path& folder) {
    SingleInstanceResult result;
    const auto file = lockFilePath(folder);
    // O_CLOEXEC: programs started from here must not inherit (and so keep) the lock.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Any open failure, including a symbolic link refused by O_NOFOLLOW, leaves the status
    // Unavailable with the file name and the system's error text.
    if (fd < 0) {
        result.error = file.string() + ": " + std::strerror(errno);
        return result;
    }
    int rc;
    // LOCK_NB never waits for another copy; the loop only retries when a signal interrupts the
    // call.
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // errno is saved before close, which may overwrite it; EWOULDBLOCK means another
        // descriptor already holds the lock, anything else becomes Unavailable.
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) {
            result.status = InstanceStatus::AlreadyRunning;
        } else {
            result.error = file.string() + ": " + std::strerror(err);
        }
        return result;
    }
    result.status = InstanceStatus::Acquired;
    // The descriptor moves into the guard, so the lock lasts exactly as long as the caller keeps
    // the result's guard.
    result.guard = SingleInstanceGuard(fd);
    return result;
}

namespace {
// The marker counts when it opens for reading as a file (a folder of that name does not).
bool markerReadable(const std::filesystem::path& marker) {
    // O_NONBLOCK keeps a FIFO of that name from blocking the open while it waits for a writer.
    const int fd = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    const bool ok = ::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
    ::close(fd);
    return ok;
}
}  // namespace

bool startTraceLog(const std::filesystem::path& programFolder) {
    std::error_code ec;
    // Emptied at every start, so the file only ever holds the current run.
    std::filesystem::remove(trace::path(), ec);
    const bool on = markerReadable(programFolder / kTraceMarker);
    trace::setEnabled(on);
    if (on) trace::write(kTraceHeader);
    return on;
}

bool emptyMessageLog() {
    const auto file = paths::stateFile(std::string(kMessageLogName));
    // O_TRUNC empties an existing log and O_CREAT makes a missing one.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool readAutostart(const Profile* profile) {
    // No store gives the defaults: autostart on, hardware info off.
    if (!profile) return true;
    // "2" reads as off, but an unparsable value falls back to getInt's default 1 and so reads as
    // on; for ShowHWINFO the fallback 0 reads as off.
    return profile->getInt(kSectionSetting, kKeyAutostart, 1) == 1;
}

bool readShowHwInfo(const Profile* profile) {
    if (!profile) return false;
    return profile->getInt(kSectionSonstige, kKeyShowHwInfo, 0) == 1;
}

bool writeAutostart(Profile* profile, bool on) {
    // A null store returns false without touching anything.
    return profile && profile->setInt(kSectionSetting, kKeyAutostart, on ? 1 : 0);
}

bool writeShowHwInfo(Profile* profile, bool on) {
    return profile && profile->setInt(kSectionSonstige, kKeyShowHwInfo, on ? 1 : 0);
}

std::string_view pathExtension(std::string_view path) {
    // "a/b.tar.imz" gives ".imz", "C:\dir.d\file" gives "" because only the last component counts,
    // and ".profile" gives ".profile".
    const size_t slash = path.find_last_of("/\\");
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

ArgumentAction classifyArgument(std::string_view argument) {
    // The ".imz" test comes first and is case-sensitive, so "X.IMZ" falls through to the word list
    // and ends as None.
    if (pathExtension(argument) == ".imz") return ArgumentAction::Bundle;
    struct Word {
        std::string_view text;
        ArgumentAction action;
    };
    static constexpr std::array<Word, 7> kWords{{
        {"Zip", ArgumentAction::Zip},
        {"flash", ArgumentAction::Flash},
        {"ConfigAll", ArgumentAction::ConfigAll},
        {"Experte", ArgumentAction::Experte},
        {"FlashLG7", ArgumentAction::FlashLG7},
        {"FlashCGW", ArgumentAction::FlashCGW},
        {"Konfig", ArgumentAction::Konfig},
    }};
    // Exact comparison: "Flash" matches none of the words.
    for (const auto& w : kWords)
        if (argument == w.text) return w.action;
    return ArgumentAction::None;
}

ProgramFiles collectProgramFiles(const std::filesystem::path& programFolder) {
    ProgramFiles files;
    std::error_code ec;
    std::filesystem::directory_iterator it(programFolder, ec), end;
    // increment(ec) keeps iteration free of exceptions; an unreadable folder or a failing step
    // ends the loop with the lists gathered so far.
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code typeEc;
        // Entries whose type cannot be read are skipped; a symbolic link to a plain file counts,
        // since the check follows links.
        if (!it->is_regular_file(typeEc)) continue;
        const std::string name = it->path().filename().string();
        std::string ext(pathExtension(name));
        for (char& c : ext)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (ext == ".hex") files.hex.push_back(name);
        if (ext == ".imt") files.imt.push_back(name);
        if (ext == ".idc") files.idc.push_back(name);
    }
    // Plain byte order, so "B.hex" sorts before "a.hex".
    for (auto* list : {&files.hex, &files.imt, &files.idc}) std::sort(list->begin(), list->end());
    return files;
}

bool isSectionShown(std::string_view name, bool showHwInfo) {
    if (showHwInfo) return true;
    // Exact case: "hw_info" is shown even when the switch is off.
    return name != "HW_INFO1" && name != "HW_INFO" && name != "BSH_INFO" && name != "SW_INFO";
}

}  // namespace tav::startup
