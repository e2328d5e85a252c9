/*
 * Gives each test its own folder, named after a fresh temporary file plus '.d' and deleted with
 * all its contents on destruction. Alongside it are helpers to read and write whole files as raw
 * bytes and to build a path to the fixtures in the source tree.
 */
#pragma once
// A fresh temporary folder per test, removed afterwards.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/paths.h"

namespace tavtest {

class TempDir {
public:
    TempDir() {
        auto marker = tav::paths::createTempFile("tavtest-", "");
        if (!marker) throw std::runtime_error("no temporary folder");
        m_path = marker->string() + ".d";
        std::filesystem::create_directories(m_path);
        // The marker is removed only once the folder exists, so its name stays taken in the
        // meantime.
        std::filesystem::remove(*marker);
    }
    ~TempDir() {
        std::error_code ec;
        // Owner permissions are added back first so that a folder a test made unreadable can still
        // be removed; the error_code overloads keep the destructor from throwing.
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

inline std::string readBytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // A missing or unreadable file reads as an empty string.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeBytes(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::filesystem::path fixture(const std::string& name) {
    // TAV_SOURCE_DIR has to be defined by the build.
    return std::filesystem::path(TAV_SOURCE_DIR) / "tests/common/fixtures" / name;
}

}  // namespace tavtest
