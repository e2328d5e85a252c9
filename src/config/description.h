#pragma once
// Description tables (".imt"): which parameter lies at which offset of a configuration
// structure, of which item type, with which choices, limits and scaling. The records are kept
// as raw 512-byte blocks and read through accessors, so that tables written by a newer editor
// with longer records still load.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/identity.h"

namespace tav::config {

inline constexpr size_t kRecordSize = 512;
using Record = std::array<uint8_t, kRecordSize>;

// Handle of the user-interface element that shows a record (tree item, grid cell); 0 = none.
using UiHandle = uintptr_t;

namespace detail {
uint16_t get16(const Record& r, size_t at);
uint32_t get32(const Record& r, size_t at);
// Zero-terminated text inside [at, end) of the record; never reads past `end`.
std::string text(const Record& r, size_t at, size_t end);
}  // namespace detail

struct AttributeRecord {
    Record bytes{};
    UiHandle handle = 0;

    // Cleared record with the defaults a short stored record keeps.
    static AttributeRecord withDefaults();

    uint8_t recordKind() const { return bytes[0]; }
    uint16_t recordLength() const { return detail::get16(bytes, 1); }
    uint32_t optionValue() const { return detail::get32(bytes, 16); }
    std::string optionText() const { return detail::text(bytes, 21, 129); }
    uint32_t minimum() const { return detail::get32(bytes, 129); }
    uint32_t maximum() const { return detail::get32(bytes, 133); }
    uint8_t numberFormat() const { return bytes[249]; }
    uint8_t scaleExponent() const { return bytes[250]; }
    float floatMinimum() const;
    float floatMaximum() const;
    // Stored as "digits minus 1".
    unsigned fractionDigits() const { return unsigned(bytes[259]) + 1; }
};

struct ParameterDesc {
    Record record{};
    UiHandle handle = 0;
    std::vector<AttributeRecord> attributes;

    uint8_t recordKind() const { return record[0]; }
    uint16_t recordLength() const { return detail::get16(record, 1); }
    uint16_t offset() const { return detail::get16(record, 3); }
    uint16_t typeCode() const { return detail::get16(record, 5); }
    uint16_t storedAttributeLength() const { return detail::get16(record, 7); }
    uint16_t attributeCount() const { return detail::get16(record, 9); }
    bool writable() const { return record[11] != 0; }
    std::string name() const { return detail::text(record, 32, 128); }
    uint8_t gridColumn() const { return record[128]; }
    uint8_t gridAttribute() const { return record[131]; }
    uint8_t gridMask() const { return record[132]; }
};

struct StructureDesc {
    Record record{};
    std::vector<ParameterDesc> parameters;
    std::vector<ParameterDesc> columns;

    // Key by which configuration files match structures.
    std::string name() const { return detail::text(record, 3, 99); }
    // Label of the structure's row in the device tree; matches the controller structure.
    std::string displayName() const { return detail::text(record, 99, 195); }
    uint16_t declaredLength() const { return detail::get16(record, 195); }
    uint16_t parameterCount() const { return detail::get16(record, 197); }
    uint16_t columnCount() const { return detail::get16(record, 199); }
    bool isTable() const { return record[201] == 1; }
};

// A described structure of the document: its description plus the data bytes it shows and
// edits, and the device-tree row that shows it.
struct ConfigStructure : StructureDesc {
    std::vector<uint8_t> data;
    UiHandle treeItem = 0;
    void* tree = nullptr;
    // Changed in the program and not yet written; the tree row then carries "*".
    bool modified = false;

    // The device-tree label: display name, with "*" while modified.
    std::string label() const { return modified ? displayName() + "*" : displayName(); }
};

struct DescriptionTable {
    Record header{};
    std::vector<uint8_t> firmwareText;  // embedded Intel HEX text
    std::vector<uint8_t> configFile;    // embedded single-device configuration file
    std::vector<ConfigStructure> structures;

    uint16_t structureCount() const { return detail::get16(header, 3); }
    uint32_t firmwareTextLength() const {
        return uint32_t(detail::get16(header, 16)) | uint32_t(detail::get16(header, 285)) << 16;
    }
    uint16_t configFileLength() const { return detail::get16(header, 304); }
    DataFormatVersion GetDataFormatVersion() const {
        return DataFormatVersion::make(header[288], header[289], detail::get16(header, 290));
    }

    void clear();
    // First structure whose display name equals `label` (exact case) after a trailing "*"
    // is dropped from the label; nullptr when none.
    ConfigStructure* findByLabel(std::string_view label);
    const ConfigStructure* findByLabel(std::string_view label) const;
    ConfigStructure* findByName(std::string_view name);
};

// Reads a table from `path`; when `offset` is not -1 the table starts at that byte offset
// (a member inside a settings bundle) and `length`, when given, bounds it. Replaces the whole
// content of `table`; on failure returns false with a message in `error`, and what was read
// before the failure stays in the table. Every count and length of the file is checked against
// the bytes that are there before anything is allocated or read.
bool LoadDescriptionTable(DescriptionTable& table, const std::filesystem::path& path,
                          int64_t offset, std::string& error,
                          std::optional<uint64_t> length = std::nullopt);
// The same on bytes already in memory.
bool ParseDescriptionTable(DescriptionTable& table, std::span<const uint8_t> bytes,
                           std::string& error);

// Where a table for a device was found.
struct TableSource {
    std::filesystem::path file;
    int64_t offset = -1;  // -1: a plain file
    std::optional<uint64_t> length;
};

// The member "<device>.imt" of the newest settings bundle in the program folder, if any. A
// bundle that is old, damaged or fails its CRC is passed over and `problem` says why.
std::optional<TableSource> FindTableInBundle(const std::string& deviceName,
                                             std::string* problem = nullptr);

struct FindResult {
    bool loaded = false;
    TableSource source;
    // The PC's description format: the loaded table's version, 0 when none was loaded.
    DataFormatVersion pcFormat;
    std::string error;
    std::string bundleProblem;  // why the newest bundle could not be asked, for the user
};

// A device's table as the cache keeps it, shared by every reader.
struct CachedTable {
    std::shared_ptr<const DescriptionTable> table;  // null when none was loaded
    DataFormatVersion pcFormat;                     // 0 when none was loaded
    std::string error;
    std::string bundleProblem;  // for the user: why the newest bundle was passed over
};

// FindDescriptionTable through a process-wide cache: a device's table is loaded once, and
// again only when the files it may come from change (the newest bundle's name, size or time,
// the plain table's size or time). Reading a bundle checks its CRC over the whole file, far too
// slow for every row of the device tree. Safe from any thread.
CachedTable FindDescriptionTableCached(const std::string& deviceName);

// Loads the table named after the device (the name of its first controller structure): from
// the newest bundle when it has the member, else "<device>.imt" in the program folder. The PC
// format is taken from the loaded table in both cases. An empty device name changes nothing;
// a name that could leave the folder ("/", "\\", "..", ":") loads nothing and clears the table.
FindResult FindDescriptionTable(DescriptionTable& table, const std::string& deviceName);

}  // namespace tav::config
