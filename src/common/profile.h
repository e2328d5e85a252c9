#pragma once
// The program's own settings (the registry values of the Windows program), kept in
// "$XDG_CONFIG_HOME/Tessaro/TAVview.ini" (else "~/.config/Tessaro/TAVview.ini").
// Every call reads the file anew and every change replaces it atomically, so a second
// process (tavctl) sees the same values. A value that cannot be read as what is asked for
// (corrupt file, wrong type, bad checksum) reads as the default.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tav {

class Profile {
public:
    // An empty path makes a store that is unavailable: reads give defaults, writes fail.
    explicit Profile(std::filesystem::path file);

    // The per-user settings file; empty when neither XDG_CONFIG_HOME nor HOME is set.
    static std::filesystem::path defaultPath();

    // The process-wide store (at defaultPath() unless replaced). Tests install their own
    // with setGlobal; nullptr goes back to the default store.
    static Profile& global();
    static void setGlobal(Profile* profile);

    const std::filesystem::path& path() const { return m_file; }
    bool available() const { return !m_file.empty(); }

    int getInt(std::string_view section, std::string_view key, int defaultValue) const;
    bool setInt(std::string_view section, std::string_view key, int value);

    std::optional<std::vector<uint8_t>> getBinary(std::string_view section,
                                                  std::string_view key) const;
    bool setBinary(std::string_view section, std::string_view key, std::span<const uint8_t> data);

    std::string getString(std::string_view section, std::string_view key,
                          std::string_view defaultValue) const;
    bool setString(std::string_view section, std::string_view key, std::string_view value);

private:
    bool write(std::string_view section, std::string_view key, std::string_view value);
    std::optional<std::string> read(std::string_view section, std::string_view key) const;

    std::filesystem::path m_file;
    mutable std::mutex m_mutex;
};

}  // namespace tav
