// How long loading large configuration files takes: a single-device ".idc" with many items and
// a controller file with many structures, at several sizes. Loading must grow in step with the
// file (doubling the entries about doubles the time), not with its square.
//
//   bench_config_files [--entries 5000,10000,20000,40000]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/ini.h"
#include "common/paths.h"
#include "common/strformat.h"
#include "config/config_files.h"

namespace {

namespace fs = std::filesystem;

// Wall time in seconds since `since`, taken on the steady clock so that a change of the system
// clock cannot distort a measurement.
double seconds(const std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Binary mode keeps the "\r\n" line ends exactly as written; the temporary stream flushes and
// closes at the end of the statement.
void write(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

// Builds a device with one controller (cid 1) holding `structures` 16-byte structures: the first
// is named CONTROL, the others S1, S2 and so on, each filled with its index cut to a byte.
tav::DeviceConfig device(int structures, tav::DeviceKind kind) {
    tav::DeviceConfig d;
    d.kind = kind;
    tav::ControllerConfig c;
    c.cid = 1;
    for (int i = 0; i < structures; ++i) {
        tav::DeviceStructure s;
        s.name = s.kindText = i == 0 ? std::string("CONTROL") : tav::strformat("S%d", i);
        s.data.assign(16, uint8_t(i));
        c.structures.push_back(s);
    }
    d.controllers.push_back(c);
    return d;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes = {5000, 10000, 20000, 40000};
    // Only the exact form "--entries a,b,c" replaces the default sizes; strtok splits argv[2] in
    // place, and atoi turns a non-number into 0.
    if (argc == 3 && std::strcmp(argv[1], "--entries") == 0) {
        sizes.clear();
        for (char* p = std::strtok(argv[2], ","); p; p = std::strtok(nullptr, ","))
            sizes.push_back(std::atoi(p));
    }
    // The temporary file only supplies a unique name: the work folder is that name plus ".d", and
    // the file itself is removed straight away.
    auto marker = tav::paths::createTempFile("bench-config-", "");
    if (!marker) return 1;
    const fs::path dir = marker->string() + ".d";
    fs::create_directories(dir);
    fs::remove(*marker);

    std::printf("%10s %14s %18s\n", "entries", "single .idc s", "controller .idc s");
    for (const int n : sizes) {
        // Single device: n item sections of three keys each.
        std::string idc = tav::strformat(
            "[Head]\r\nVersion=10\r\nDevice=CONTROL\r\n"
            "NumberOfEntries=%d\r\n",
            n);
        const std::string data = tav::ini::encodeStruct(std::vector<uint8_t>(16, 7));
        // The item names cycle through S0 to S49, so for n = 5000 each name appears 100 times.
        for (int i = 0; i < n; ++i)
            idc += tav::strformat("[Item%d]\r\nName=S%d\r\nNumberOfBytes=16\r\nData=%s\r\n", i,
                                  i % 50, data.c_str());
        write(dir / "single.idc", idc);
        auto single = device(50, tav::DeviceKind::FramedConverter);
        // The clock starts after the file is written, so only the load is timed.
        auto start = std::chrono::steady_clock::now();
        tav::LoadSingleDevice(single, dir / "single.idc", nullptr);
        const double singleTime = seconds(start);

        // One controller with n structures.
        auto logger = device(n + 1, tav::DeviceKind::Logger);
        std::string ctl =
            "[DATA]\r\nName=CONTROL\r\nBoardID=00\r\nBoardRev=00\r\n"
            "ControllerID=00\r\nControllerRev=00\r\nConfigVer=0\r\n" +
            tav::strformat("NumberOfStructs=%d\r\n", n);
        for (int i = 0; i < n; ++i)
            ctl += tav::strformat("Struct%dLen=16\r\nStruct%d=%s\r\n", i, i, data.c_str());
        write(dir / "controller.idc", ctl);
        start = std::chrono::steady_clock::now();
        tav::LoadControllers(logger, {dir / "controller.idc"}, nullptr);
        std::printf("%10d %14.3f %18.3f\n", n, singleTime, seconds(start));
    }
    // Deletes the folder together with both .idc files.
    fs::remove_all(dir);
    return 0;
}
