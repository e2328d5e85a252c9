#pragma once
// Identification record of a controller and the data-format version of description tables.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tav {

// The six bytes a controller reports about itself (GetCIDBIDSW answer bytes A2..A7).
struct IdentificationRecord {
    static constexpr size_t kSize = 6;

    uint8_t boardId = 0;           // BID
    uint8_t boardRevision = 0;     // BR#
    uint8_t controllerId = 0;      // CID
    uint8_t controllerNumber = 0;  // C#
    uint8_t softwareMajor = 0;
    uint8_t softwareMinor = 0;

    // nullopt when fewer than six bytes are given; extra bytes are ignored.
    static std::optional<IdentificationRecord> fromBytes(std::span<const uint8_t> bytes);
    std::array<uint8_t, kSize> toBytes() const;

    uint16_t softwareVersion() const {
        return static_cast<uint16_t>(softwareMajor << 8 | softwareMinor);
    }
    // "%2.2X.%2.2X" of major and minor, as the update table shows it.
    std::string softwareVersionText() const;

    bool operator==(const IdentificationRecord&) const = default;
};

// (major << 24) | (minor << 16) | build; 0 means "no description format known".
struct DataFormatVersion {
    uint32_t value = 0;

    static constexpr DataFormatVersion make(uint8_t major, uint8_t minor, uint16_t build) {
        return {static_cast<uint32_t>(major) << 24 | static_cast<uint32_t>(minor) << 16 | build};
    }
    constexpr uint8_t major() const { return static_cast<uint8_t>(value >> 24); }
    constexpr uint8_t minor() const { return static_cast<uint8_t>(value >> 16); }
    constexpr uint16_t build() const { return static_cast<uint16_t>(value); }
    constexpr bool known() const { return value != 0; }
    // "%2.2X.%2.2X.%4.4X" of major, minor and build.
    std::string text() const;

    bool operator==(const DataFormatVersion&) const = default;
};

}  // namespace tav
