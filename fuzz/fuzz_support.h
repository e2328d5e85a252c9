#pragma once
// Shared by the fuzz targets: a private scratch folder (on tmpfs when there is one) that holds
// the program's state and temporary files, so that a run never touches the user's folders, and
// small helpers for writing inputs as files.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <system_error>

namespace fuzz {

namespace fs = std::filesystem;

// Aborts with a message, so that libFuzzer records the input as a finding.
[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what.c_str());
    std::abort();
}

inline void check(bool ok, const std::string& what) {
    if (!ok) fail(what);
}

// Created once per process; removed at exit.
inline const fs::path& scratch() {
    static const fs::path dir = [] {
        std::error_code ec;
        const fs::path base =
            fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string templ = (base / "tavfuzz.XXXXXX").string();
        if (!::mkdtemp(templ.data())) fail("cannot create a scratch folder in " + base.string());
        const fs::path d = templ;
        fs::create_directories(d / "state");
        fs::create_directories(d / "home");
        fs::create_directories(d / "tmp");
        // The message log of refused answers would grow with every run: a folder of its name
        // makes its writes fail silently, as they do on a read-only disk.
        fs::create_directories(d / "state" / "TAVViewTLVLog.hex");
        ::setenv("TAVVIEW_STATE", (d / "state").c_str(), 1);
        ::setenv("TAVVIEW_HOME", (d / "home").c_str(), 1);
        ::setenv("TMPDIR", (d / "tmp").c_str(), 1);
        std::atexit([] {
            std::error_code e;
            fs::remove_all(scratch(), e);
        });
        return d;
    }();
    return dir;
}

inline void writeFile(const fs::path& path, std::span<const uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) fail("cannot write " + path.string());
}

// Empties a folder without removing it.
inline void clearFolder(const fs::path& dir) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
}

}  // namespace fuzz
