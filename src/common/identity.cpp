/*
 * Converts a controller's six identification bytes to and from the record, and formats versions as
 * two-digit uppercase hex fields joined by dots.
 */
#include "common/identity.h"

#include <cstdio>

namespace tav {

std::optional<IdentificationRecord> IdentificationRecord::fromBytes(
    std::span<const uint8_t> bytes) {
    if (bytes.size() < kSize) return std::nullopt;
    return IdentificationRecord{bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5]};
}

std::array<uint8_t, IdentificationRecord::kSize> IdentificationRecord::toBytes() const {
    return {boardId, boardRevision, controllerId, controllerNumber, softwareMajor, softwareMinor};
}

std::string IdentificationRecord::softwareVersionText() const {
    char buf[8];
    // Major 1 and minor 0x2A give "01.2A"; the eight-byte buffer holds those five characters and
    // the terminator.
    std::snprintf(buf, sizeof buf, "%2.2X.%2.2X", softwareMajor, softwareMinor);
    return buf;
}

std::string DataFormatVersion::text() const {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%2.2X.%2.2X.%4.4X", major(), minor(), build());
    return buf;
}

}  // namespace tav
