/*
 * Turns the start of a saved recording into controller entries and then into a DeviceConfig for
 * the offline view. ParseTv3 finds the configuration block and strips the per-sector header bytes
 * into one continuous run. It then walks the length-prefixed entries in that run. ReadTv3File
 * feeds ParseTv3 the bytes read from disk, and Tv3DeviceConfig maps each parsed entry onto a
 * ControllerConfig.
 */
#include "disk/tv3_file.h"

#include <fstream>

#include "common/strformat.h"

namespace tav {

namespace {

constexpr size_t kSector = 512;
constexpr size_t kSectorHeader = 2;
constexpr size_t kEntryHeader = 10;

// Every failure returns contents whose ok is still false and whose controller list is empty.
Tv3Contents failed(std::string error) {
    Tv3Contents c;
    c.error = std::move(error);
    return c;
}

}  // namespace

Tv3Contents ParseTv3(std::span<const uint8_t> fileStart) {
    const size_t searched = std::min(fileStart.size(), kTv3SearchBytes);
    size_t at = searched;
    // Only sector boundaries within the first 4096 bytes, or within all of a shorter input, are
    // tested for the mark. The first match wins.
    for (size_t o = 0; o < searched; o += kSector)
        if (fileStart[o] == kTv3BlockMark) {
            at = o;
            break;
        }
    if (at == searched) return failed(kTv3NoStatusText);

    const auto block = fileStart.subspan(at, std::min(fileStart.size() - at, kTv3BlockBytes));
    if (block.size() < 2) return failed("the configuration block ends after its mark");
    // Byte 1 of the block is the entry count, and the block spans one sector more than that. With
    // block[1] = 2, the code strips bytes 0–1, 512–513 and 1024–1025, and takes everything from
    // 1536 on whole.
    const size_t sectors = size_t(block[1]) + 1;
    // The two header bytes of each of the first `sectors` sectors go; the rest follows as is.
    std::vector<uint8_t> data;
    data.reserve(block.size());
    // Stops early when a sector's header would lie past the end of a short block.
    for (size_t k = 0; k < sectors && k * kSector + kSectorHeader < block.size(); ++k) {
        const size_t from = k * kSector + kSectorHeader;
        const size_t to = std::min(block.size(), (k + 1) * kSector);
        data.insert(data.end(), block.begin() + long(from), block.begin() + long(to));
    }
    if (sectors * kSector < block.size())
        data.insert(data.end(), block.begin() + long(sectors * kSector), block.end());

    Tv3Contents c;
    const size_t entries = block[1];
    size_t pos = 0;
    for (size_t e = 0; e < entries; ++e) {
        // pos never passes data.size(), so this subtraction cannot wrap.
        if (data.size() - pos < kEntryHeader)
            return failed(strformat("controller entry %zu of %zu runs past the end of the block",
                                    e + 1, entries));
        const uint8_t* p = data.data() + pos;
        Tv3Controller t;
        // Byte 0 of the ten-byte entry header is not read. Software and length are big-endian, so
        // 0x01 0x20 in bytes 8 and 9 gives a length of 288.
        t.address = p[1];
        t.boardId = p[2];
        t.boardRevision = p[3];
        t.controllerId = p[4];
        t.controllerNumber = p[5];
        t.software = uint16_t(p[6] << 8 | p[7]);
        const size_t length = size_t(p[8]) << 8 | p[9];
        if (length > kConfigImageMax)
            return failed(
                strformat("controller entry %zu gives a configuration of %zu bytes "
                          "(at most %zu)",
                          e + 1, length, kConfigImageMax));
        // The subtraction is safe because the header test above guaranteed at least kEntryHeader
        // bytes remain.
        if (data.size() - pos - kEntryHeader < length)
            return failed(
                strformat("the configuration of controller entry %zu (%zu bytes) runs "
                          "past the end of the block",
                          e + 1, length));
        t.image.assign(p + kEntryHeader, p + kEntryHeader + length);
        c.controllers.push_back(std::move(t));
        pos += kEntryHeader + length;
    }
    c.ok = true;
    return c;
}

Tv3Contents ReadTv3File(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return failed(path + ": cannot be opened");
    // A file shorter than the buffer sets eof and fail but not bad. Such a file is parsed from the
    // bytes that gcount reports as read.
    std::vector<uint8_t> bytes(kTv3SearchBytes + kTv3BlockBytes);
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    bytes.resize(size_t(in.gcount()));
    if (in.bad()) return failed(path + ": read error");
    return ParseTv3(bytes);
}

DeviceConfig Tv3DeviceConfig(const Tv3Contents& contents, const std::string& offlineName,
                             const DescriptionFinder& finder) {
    DeviceConfig d;
    d.kind = DeviceKind::Logger;
    d.offlineName = offlineName;
    for (const auto& t : contents.controllers) {
        ControllerConfig c;
        c.cid = t.address;
        c.ident.boardId = t.boardId;
        c.ident.boardRevision = t.boardRevision;
        c.ident.controllerId = t.controllerId;
        c.ident.controllerNumber = t.controllerNumber;
        c.ident.softwareMajor = uint8_t(t.software >> 8);
        c.ident.softwareMinor = uint8_t(t.software);
        c.identRead = true;
        // The stored length is kept here, while the image itself is padded with zeros up to
        // kConfigImageMax.
        c.configLength = uint32_t(t.image.size());
        // An entry without an image is still marked as read, but no structures are parsed for it.
        if (!t.image.empty()) {
            c.image = t.image;
            c.image.resize(kConfigImageMax, 0);
            c.imageAsRead = c.image;
            ParseConfigImage(c.image, c.structures, DeviceKind::Logger);
        }
        c.configRead = true;
        d.controllers.push_back(std::move(c));
    }
    // The description table is looked up only when a finder is given and the name derived from the
    // controllers is not empty.
    if (finder && !d.deviceName().empty()) d.pcFormat = finder(d.deviceName(), d);
    return d;
}

}  // namespace tav
