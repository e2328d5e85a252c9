#pragma once
// A converter of the single-byte protocol takes its configuration as numbered blocks and
// cannot send it back. A single-device file (".idc") is turned into those blocks: each item
// becomes one block, numbered from 1 in the file's order (Item0 is block 1); items without
// bytes are passed over.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "devices/connection.h"

namespace tav {

struct ConverterFile {
    std::string device;  // "Head"/"Device"
    std::vector<SingleByteBlock> blocks;
    std::vector<std::string> skipped;  // names of items without bytes
};

// nullopt and a message naming the file for anything that is not a readable single-device
// file with at least one block (missing "Head"/"Device", damaged item, more than 127 items).
std::optional<ConverterFile> BlocksFromSingleDeviceFile(const std::filesystem::path& path,
                                                        std::string& error);

}  // namespace tav
