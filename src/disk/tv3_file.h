#pragma once
// A saved recording (".TV3") carries, in its first 4096 bytes, a block that starts with 0x81
// at a 512-byte boundary: the configurations of the device's controllers when it recorded.
// Every 512-byte sector of the block begins with two header bytes that are not data. Reading
// it gives the device's configuration for the offline view.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "config/transfer.h"

namespace tav {

inline constexpr uint8_t kTv3BlockMark = 0x81;
inline constexpr size_t kTv3SearchBytes = 4096;
inline constexpr size_t kTv3BlockBytes = 65536;
inline constexpr const char* kTv3NoStatusText =
    "Die Datei enthält keine Informationen zum Aufnahmestatus (kein Konfigurationsblock).";

// One controller entry of the block, as stored.
struct Tv3Controller {
    uint8_t address = 0;
    uint8_t boardId = 0, boardRevision = 0, controllerId = 0, controllerNumber = 0;
    uint16_t software = 0;  // high byte major, low byte minor
    std::vector<uint8_t> image;
};

struct Tv3Contents {
    bool ok = false;
    std::string error;
    std::vector<Tv3Controller> controllers;
};

// Parses the start of a file: its first 4096 + 65536 bytes, or all of a shorter file.
// Entries whose lengths run past the block give an error.
Tv3Contents ParseTv3(std::span<const uint8_t> fileStart);
// Reads and parses a file.
Tv3Contents ReadTv3File(const std::string& path);

// The controllers as the document keeps them for the offline view: identification, length,
// image (as read and working copy) and its structures; the description table is looked up
// with `finder` (none when empty). `offlineName` becomes the device's offline name.
DeviceConfig Tv3DeviceConfig(const Tv3Contents& contents, const std::string& offlineName,
                             const DescriptionFinder& finder);

}  // namespace tav
