/*
 * Reads a single-device configuration file as INI text and turns its items into numbered blocks.
 * The Head section supplies the device name and the item count. Each ItemN section is then checked
 * in order for a byte count and decoded Data. The first failure stops the whole conversion with a
 * message naming the file, so a caller receives either every block or none.
 */
#include "config/converter_blocks.h"

#include <algorithm>
#include <cctype>

#include "common/ini.h"
#include "config/transfer.h"

namespace tav {

namespace {

// A decimal count of at most nine digits, or -1.
long countOf(const std::optional<std::string>& v) {
    // Nine digits at most keep the value below 10^9, so stol cannot overflow even a 32-bit long; a
    // sign, spaces or an empty value all give -1.
    if (!v || v->empty() || v->size() > 9 || !std::all_of(v->begin(), v->end(), [](char ch) {
            return std::isdigit(static_cast<unsigned char>(ch));
        }))
        return -1;
    return std::stol(*v);
}

}  // namespace

std::optional<ConverterFile> BlocksFromSingleDeviceFile(const std::filesystem::path& path,
                                                        std::string& error) {
    const std::string name = "'" + path.string() + "'";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        error = name + " is no readable file";
        return std::nullopt;
    }
    const IniDocument ini = ini::load(path);
    ConverterFile file;
    file.device = ini.get("Head", "Device").value_or("");
    if (file.device.empty()) {
        error =
            name + " is no single-device configuration file (\"Device\" in \"Head\" is missing)";
        return std::nullopt;
    }
    const long entries = countOf(ini.get("Head", "NumberOfEntries"));
    // The block id is one byte with bit 7 as a flag: ids 1..127.
    if (entries < 0 || entries > 127) {
        error = name + ": \"NumberOfEntries\" must be 0..127";
        return std::nullopt;
    }
    for (long i = 0; i < entries; ++i) {
        const std::string section = "Item" + std::to_string(i);
        // An item without a Name is reported by its section name, e.g. "Item3".
        const std::string item = ini.get(section, "Name").value_or(section);
        const long length = countOf(ini.get(section, "NumberOfBytes"));
        if (length < 0 || size_t(length) > kStructureDataMax) {
            error = name + ": item " + std::to_string(i) + " (" + item + ") has no valid length";
            return std::nullopt;
        }
        // A zero-length item is only recorded as skipped, but its block number stays used: an
        // empty Item0 followed by Item1 with bytes gives one block with id 2.
        if (length == 0) {
            file.skipped.push_back(item);
            continue;
        }
        auto data = ini::decodeStruct(ini.get(section, "Data").value_or(""), size_t(length));
        if (!data) {
            error = name + ": the data of item " + std::to_string(i) + " (" + item + ") is damaged";
            return std::nullopt;
        }
        SingleByteBlock block;
        block.id = static_cast<uint8_t>(i + 1);
        block.name = item;
        block.data = std::move(*data);
        file.blocks.push_back(std::move(block));
    }
    // Files whose items are all empty, or whose NumberOfEntries is 0, end here.
    if (file.blocks.empty()) {
        error = name + " holds no configuration bytes";
        return std::nullopt;
    }
    return file;
}

}  // namespace tav
