/*
 * Keeps the program's settings as section/key values in one INI file. Every lookup loads the whole
 * file anew and every change goes through ini::writeString. The typed getters and setters all
 * funnel into the private read and write, which refuse when no path is set and hold a per-object
 * mutex so calls on one store from several threads run one at a time. global() hands out either
 * the store installed with setGlobal or a default built on first use at defaultPath().
 */
#include "common/profile.h"

#include <atomic>
#include <charconv>
#include <cstdlib>

#include "common/ini.h"

namespace tav {
namespace {
// Atomic so setGlobal and global may run on different threads; the pointer is never deleted here,
// so whoever installs a store must keep it alive while it is installed.
std::atomic<Profile*> g_override{nullptr};
}

Profile::Profile(std::filesystem::path file) : m_file(std::move(file)) {}

std::filesystem::path Profile::defaultPath() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // Relative values are to be ignored, as the XDG rules say.
    if (xdg && *xdg && std::filesystem::path(xdg).is_absolute())
        return std::filesystem::path(xdg) / "Tessaro" / "TAVview.ini";
    const char* home = std::getenv("HOME");
    if (home && *home) return std::filesystem::path(home) / ".config" / "Tessaro" / "TAVview.ini";
    return {};
}

Profile& Profile::global() {
    if (Profile* p = g_override.load()) return *p;
    // Built once, on the first call that finds no override; later changes to the environment do
    // not move it.
    static Profile defaultProfile(defaultPath());
    return defaultProfile;
}

void Profile::setGlobal(Profile* profile) {
    g_override.store(profile);
}

std::optional<std::string> Profile::read(std::string_view section, std::string_view key) const {
    if (!available()) return std::nullopt;
    std::lock_guard lock(m_mutex);
    return ini::load(m_file).get(section, key);
}

bool Profile::write(std::string_view section, std::string_view key, std::string_view value) {
    if (!available()) return false;
    std::lock_guard lock(m_mutex);
    std::error_code ec;
    // Parent folders are made first so the first write on a fresh account can succeed; a failure
    // here is ignored and shows up as writeString's result.
    if (m_file.has_parent_path()) std::filesystem::create_directories(m_file.parent_path(), ec);
    return ini::writeString(m_file, section, key, value);
}

int Profile::getInt(std::string_view section, std::string_view key, int defaultValue) const {
    const auto v = read(section, key);
    if (!v || v->empty()) return defaultValue;
    int value = 0;
    const char* end = v->data() + v->size();
    // "42" gives 42; "42x" stops at 'x' and gives the default; " 7" and "+5" are rejected by
    // from_chars; "99999999999" is out of range; all of these give the default.
    const auto [ptr, ec] = std::from_chars(v->data(), end, value);
    // Only a whole decimal number counts; anything else is a damaged value.
    if (ec != std::errc() || ptr != end) return defaultValue;
    return value;
}

bool Profile::setInt(std::string_view section, std::string_view key, int value) {
    return write(section, key, std::to_string(value));
}

std::optional<std::vector<uint8_t>> Profile::getBinary(std::string_view section,
                                                       std::string_view key) const {
    const auto v = read(section, key);
    if (!v) return std::nullopt;
    return ini::decodeStruct(*v);
}

bool Profile::setBinary(std::string_view section, std::string_view key,
                        std::span<const uint8_t> data) {
    return write(section, key, ini::encodeStruct(data));
}

std::string Profile::getString(std::string_view section, std::string_view key,
                               std::string_view defaultValue) const {
    const auto v = read(section, key);
    // A key that is present but empty returns the empty string, not the default, unlike getInt.
    return v ? *v : std::string(defaultValue);
}

bool Profile::setString(std::string_view section, std::string_view key, std::string_view value) {
    return write(section, key, value);
}

}  // namespace tav
