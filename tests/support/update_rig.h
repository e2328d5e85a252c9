#pragma once
// A simulated logger whose three controllers run older firmware than the files made for them,
// and those files (HEX for an AT90 and a Tiny, binary for a USB Cypress), each carrying the
// firmware marker with its version so that the controller reports it after its restart.
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bundle/bundle.h"
#include "common/strformat.h"
#include "common/test_dir.h"
#include "firmware/firmware_fixtures.h"

namespace tavtest {

inline constexpr int kUpdateRelease = 12;

// `name` names the scenario (benchmarks run two of them).
inline std::string updateScenarioJson(bool usb = true, const std::string& name = "lg7update") {
    return tav::strformat(R"json({
  "name": "%s", "kind": "logger", "probe": "W", "baud": 115200,
  "usb": %s,
  "rs232Address": 3, "usbAddress": "0x26", "firstAddress": "0x30", "count": 3,
  "restartMs": 1000, "releaseNumber": 11,
  "controllers": [
    {"address": "0x30", "ident": "04 01 01 00 01 00", "processorId": "01 01 00 00 00 00",
     "pageSize": 256, "appPages": 480, "flash": {"pageProgramUs": 4500, "chipEraseMs": 800}},
    {"address": "0x31", "ident": "02 01 02 00 01 05", "processorId": "02 01 00 00 00 00",
     "pageSize": 256, "appPages": 480, "flash": {"pageProgramUs": 4500, "chipEraseMs": 800}},
    {"address": "0x32", "ident": "09 02 04 01 02 00", "processorId": "03 01 00 00 00 00",
     "pageSize": 128, "appPages": 480, "flash": {"pageProgramUs": 4500, "chipEraseMs": 800}}]
})json",
                          name.c_str(),
                          usb ? R"({"vendor": "0x0547", "product": "0x1002"})" : "false");
}

struct UpdateFile {
    uint8_t address;
    std::string name;
    std::vector<uint8_t> bytes;  // what the controller's flash holds afterwards, from 0
    bool hex;
};

// Random pages with the marker and version at byte 0x300.
inline std::vector<uint8_t> updateImage(size_t pages, uint8_t major, uint8_t minor, uint32_t seed) {
    std::vector<uint8_t> image(pages * 256);
    std::mt19937 rng(seed);
    for (auto& b : image) b = uint8_t(rng());
    const uint8_t marker[] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE,  0xFF, 0x11,
                              0x22, 0x33, 0x44, 0x55, major, minor};
    std::copy(std::begin(marker), std::end(marker), image.begin() + 0x300);
    return image;
}

// The three files of the scenario's controllers (versions above the controllers').
inline std::vector<UpdateFile> updateFiles() {
    std::vector<UpdateFile> files;
    files.push_back({0x30, "0401_0100_0102.hex", updateImage(6, 1, 2, 1), true});
    auto bin = updateImage(5, 1, 0x10, 2);
    bin[0] = 0xC2;  // the boot marker the upload writes last
    files.push_back({0x31, "0201_0200_0110.bin", bin, false});
    files.push_back({0x32, "0902_0401_0201.hex", updateImage(4, 2, 1, 3), true});
    return files;
}

inline std::string fileContents(const UpdateFile& f) {
    if (!f.hex) return std::string(f.bytes.begin(), f.bytes.end());
    std::vector<uint8_t> image(0x20000, 0xFF);
    std::copy(f.bytes.begin(), f.bytes.end(), image.begin());
    return hexOfImage(image);
}

// The files into `folder`, with an older decoy for the first controller.
inline void writeUpdateFolder(const std::filesystem::path& folder) {
    for (const auto& f : updateFiles()) writeBytes(folder / f.name, fileContents(f));
    auto old = updateFiles().front();
    old.bytes = updateImage(6, 1, 1, 9);
    writeBytes(folder / "0401_0100_0101.hex", fileContents(old));
}

// The same files as the bundle "TAVview_0012.imz" in `folder`; returns its path.
inline std::filesystem::path writeUpdateBundle(const std::filesystem::path& folder) {
    std::vector<tav::BundleMemberData> members;
    for (const auto& f : updateFiles()) {
        const std::string c = fileContents(f);
        members.push_back({f.name, {}, std::vector<uint8_t>(c.begin(), c.end())});
    }
    const auto bytes = tav::BuildBundle(kUpdateRelease, members);
    const auto path = folder / tav::BundleFileName(kUpdateRelease);
    writeBytes(path, std::string(bytes.begin(), bytes.end()));
    return path;
}

}  // namespace tavtest
