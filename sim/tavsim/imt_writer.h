#pragma once
// Writes description tables (".imt") for the simulated devices, so that every scenario comes
// with a table the program can load: a 512-byte header, the embedded firmware HEX text, the
// embedded configuration file, then per structure its record, parameter groups and column
// groups. All numbers little-endian; every 512-byte record starts with kind and length.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tavsim/device.h"

namespace tavsim {

// One attribute record: a choice (value, text) or, for number items, format and limits.
struct ImtAttribute {
    uint32_t value = 0;
    std::string text;
    int32_t minimum = 0, maximum = 0;
    uint8_t format = 1;  // 0 hex, 1 unsigned, 2 signed, 3 float
    uint8_t scale = 5;   // scale exponent, 5 = factor 1
    float floatMinimum = 0, floatMaximum = 0;
    uint8_t fractionDigitsMinus1 = 0;
};

struct ImtParameter {
    std::string name;
    uint16_t offset = 0;  // byte offset within the structure's data
    uint16_t type = 0;    // item type code 0..22
    bool writable = true;
    uint8_t gridColumn = 0, gridAttribute = 0, gridMask = 0;
    // Stored length of each attribute record (3..512); shorter records leave the reader's
    // defaults for the fields beyond it.
    uint16_t attributeLength = 512;
    std::vector<ImtAttribute> attributes;
};

struct ImtStructure {
    std::string name;         // key of the configuration files
    std::string displayName;  // label in the device tree; matches the device's structure
    uint16_t dataLength = 0;
    bool table = false;  // shown in the grid, one record per row of `columns`
    std::vector<ImtParameter> parameters;
    std::vector<ImtParameter> columns;
};

struct ImtDescription {
    uint8_t versionMajor = 1, versionMinor = 0;
    uint16_t versionBuild = 0;
    std::string firmwareHex;  // embedded Intel HEX text, empty for none
    Bytes configFile;         // embedded configuration file, empty for none
    std::vector<ImtStructure> structures;
};

inline constexpr size_t kImtRecord = 512;

// The table's bytes; false and a message for what does not fit the layout (names too long,
// embedded configuration file over 65535 bytes, more than 65535 records of a kind).
bool buildImt(const ImtDescription& description, Bytes& out, std::string& error);
bool writeImtFile(const ImtDescription& description, const std::string& path, std::string& error);

// Intel HEX text of `data` placed from address 0: data records of 16 bytes, an extended
// segment record at each 64 KiB step, and the end record; lines end in CR LF.
std::string intelHexText(std::span<const uint8_t> data);

}  // namespace tavsim
