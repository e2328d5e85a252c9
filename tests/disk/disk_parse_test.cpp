// Hostile disks, split recordings, target names and saved recordings (".TV3").
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "common/clock.h"
#include "common/scripted_ui.h"
#include "disk/disk_directory.h"
#include "disk/disk_fixture.h"
#include "disk/download.h"
#include "disk/sector_source.h"
#include "disk/tv3_file.h"

namespace {

namespace fs = std::filesystem;
using tavtest::TempDir;

// As a byte offset this is 1 048 576, sector 2048 of 512 bytes; the boot-sector patches below add
// a field's offset to it.
constexpr uint64_t kBoot = 2048 * 512;  // the partition's boot sector in the test images

// Overwrites bytes in place at a byte offset of an existing image; opening for both input and
// output keeps the rest of the file instead of truncating it.
void patch(const fs::path& image, uint64_t offset, const std::vector<uint8_t>& bytes) {
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(offset));
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Little-endian bytes of a 32-bit value, low byte first: 0xFFFFFFF0 gives F0 FF FF FF, the order
// the image's fields are patched in.
std::vector<uint8_t> le32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// Lists an image file's directory as the program does; when the image can't be opened, the result
// carries only the open error, so every caller can still search its error text.
tav::DirectoryResult readImage(const fs::path& image) {
    std::string error;
    auto source = tav::openImageSectorSource(image.string(), error);
    if (!source) {
        tav::DirectoryResult r;
        r.error = error;
        return r;
    }
    tav::VirtualClock clock;
    // The directory reader gets a VirtualClock rather than real time.
    return tav::ReadDiskDirectory(*source, &clock);
}

TEST(DiskHostile, FieldsBeyondTheDiskGiveClearMessagesAndReadNothingBeyondIt) {
    TempDir dir;
    const fs::path base = dir / "base.img";
    // A 40 MB image with one sector per cluster; the manifest describes what the tool wrote and is
    // null when making the image failed.
    const auto manifest = tavtest::makeDiskImage(base, {"--size-mb", "40", "--spc", "1"});
    ASSERT_FALSE(manifest.is_null());
    // Byte offset of the first data sector, which the "no end mark" case overwrites as the root
    // directory and the cut-off case keeps one sector beyond.
    const uint64_t root = manifest["first_data_sector"].get<uint64_t>() * 512;

    struct Case {
        const char* what;
        std::function<void(const fs::path&)> damage;
        const char* message;
    };
    // Each case damages a fresh copy of the base image and names a piece of the expected error;
    // all of them must give BadVolume and an empty listing.
    const std::vector<Case> cases = {
        {"partition start", [](const fs::path& p) { patch(p, 454, le32(0xFFFFFFF0)); },
         "the partition start 4294967280 lies outside the disk"},
        {"sectors per cluster", [](const fs::path& p) { patch(p, kBoot + 13, {0}); },
         "0 sectors per cluster"},
        {"FAT size",
         [](const fs::path& p) {
             // Both fields set to their largest values push the computed root directory far beyond
             // the 40 MB disk, so the error names the root directory's sector.
             patch(p, kBoot + 14, {0xFF, 0xFF});
             patch(p, kBoot + 36, le32(0xFFFFFFFF));
         },
         "the root directory (sector"},
        {"no end mark",
         [&](const fs::path& p) {
             // Every root-directory sector is filled with 'A', so no entry starts with the zero
             // byte that would end the listing; the 1600 entries in the message equal these
             // sectors times 512 divided by 32 bytes per entry.
             std::vector<uint8_t> entries(tav::kRootDirectorySectors * 512, 'A');
             // Byte 11 of each 32-byte entry is its attribute; 0x20 makes every entry look like an
             // ordinary file, so the reader keeps walking instead of skipping it.
             for (size_t i = 11; i < entries.size(); i += 32) entries[i] = 0x20;
             patch(p, root, entries);
         },
         "no end mark within 1600 entries"},
        {"shorter than a sector", [](const fs::path& p) { fs::resize_file(p, 100); },
         "the disk has no sectors"},
        {"cut off before the root directory",
         [&](const fs::path& p) { fs::resize_file(p, root + 512); }, "lies outside the disk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path image = dir / "hostile.img";
        // Copying the base over the target before each case keeps one case's damage from carrying
        // into the next.
        fs::copy_file(base, image, fs::copy_options::overwrite_existing);
        c.damage(image);
        const auto r = readImage(image);
        EXPECT_EQ(r.status, tav::DiskStatus::BadVolume);
        EXPECT_NE(r.error.find(c.message), std::string::npos) << r.error;
        // A damaged volume yields no partial listing at all.
        EXPECT_TRUE(r.items.empty());
    }
}

TEST(DiskHostile, FilesWhoseSectorsLieOutsideTheDiskAreListedButNotRead) {
    TempDir dir;
    const fs::path image = dir / "disk.img";
    // Entries read NAME:size:first cluster: FAR starts at a cluster far past a 40 MB disk, ZERO at
    // cluster 0, and LONG's 4 GiB size runs past the disk's end from a valid start.
    const auto manifest = tavtest::makeDiskImage(
        image, {"--size-mb", "40", "--spc", "1", "--entry", "FAR.TAV:5000:0x0FFFFFF0", "--entry",
                "ZERO.TAV:100:0", "--entry", "LONG.TAV:0xFFFFFFFF:3"});
    ASSERT_FALSE(manifest.is_null());
    const auto r = readImage(image);
    // The bad fields lie in the entries, not in the volume, so listing still succeeds and shows
    // all three files.
    ASSERT_EQ(r.status, tav::DiskStatus::Ok) << r.error;
    ASSERT_EQ(r.items.size(), 3u);
    std::string error;
    // A second source for the downloads, since the one opened inside readImage is gone once it
    // returns.
    auto source = tav::openImageSectorSource(image.string(), error);
    for (const auto& item : r.items) {
        SCOPED_TRACE(item.displayName());
        const fs::path target = dir / (item.baseName() + ".TV3");
        tav::ScriptedUi ui;
        tav::DownloadOptions o;
        o.ui = &ui;
        // A sector range outside the disk must give OutsideDisk with neither the final file nor
        // its ".part" file created.
        const auto result = tav::DownloadToFile(*source, tav::RequestFor(item, target), o);
        EXPECT_EQ(result.status, tav::DownloadStatus::OutsideDisk);
        EXPECT_NE(result.message.find("lie outside the disk"), std::string::npos) << result.message;
        EXPECT_FALSE(fs::exists(target));
        EXPECT_FALSE(fs::exists(tav::PartPath(target)));
    }
}

TEST(DiskSplit, SplitRecordingsAreListedOnceWithTheSummedSize) {
    TempDir dir;
    const fs::path image = dir / "split.img";
    // The logger's first three files, then both forms.
    const auto manifest = tavtest::makeDiskImage(image, {"--size-mb", "40",
                                                         "--spc",     "1",  //
                                                         "--entry",   "LOG.TXT:10:3",
                                                         "--entry",   "CONF.INI:20:4",
                                                         "--entry",   "INFO.TXT:30:5",  //
                                                         "--entry",   "RC000000.TAV:0xFFFF0000:100",
                                                         "--entry",   "RC000001.TAV:1000:200",
                                                         "--entry",   "RC000100.TAV:0xFFFF0000:300",
                                                         "--entry",   "RC000101.TAV:0xFFFF0000:400",
                                                         "--entry",   "RC000102.TAV:7:500",  //
                                                         "--entry",   "RC000200.TAV:500:600",
                                                         "--entry",   "RC000201.TAV:600:700",
                                                         "--entry",   "RC000202.TAV:700:800",
                                                         "--entry",   "RC000300.TAV:9:900"});
    ASSERT_FALSE(manifest.is_null());
    const auto r = readImage(image);
    ASSERT_EQ(r.status, tav::DiskStatus::Ok) << r.error;
    std::vector<std::pair<std::string, uint64_t>> listed;
    // Name and size of each item, in listing order, so the whole list is compared at once.
    for (const auto& item : r.items) listed.emplace_back(item.displayName(), item.size);
    // Parts whose names differ only in the last two digits are listed once under the first part's
    // name with sizes summed: 0xFFFF0000 + 1000 = 4294902760, 2 * 0xFFFF0000 + 7 for RC000100 to
    // RC000102, and 500 + 600 + 700 = 1800; the three text files and the lone RC000300 stay as
    // they are.
    const std::vector<std::pair<std::string, uint64_t>> expected = {
        {"LOG.TXT", 10},
        {"CONF.INI", 20},
        {"INFO.TXT", 30},
        {"RC000000.TAV", 4294902760ull},
        {"RC000100.TAV", 2 * 0xFFFF0000ull + 7},
        {"RC000200.TAV", 1800},
        {"RC000300.TAV", 9},
    };
    // The order matters too: merged recordings keep the position of their first part.
    EXPECT_EQ(listed, expected);
    // A merged recording starts where its first part starts.
    EXPECT_EQ(r.items[3].firstCluster(), 100u);
}

TEST(DiskNames, TargetNamesStayInsideTheChosenFolder) {
    struct Case {
        const char* raw;  // 11 bytes of the directory entry's name
        const char* base;
        const char* expected;
    };
    // Every target ends in ".TV3" whatever the raw extension; a non-empty base is put in front
    // with an underscore, slashes, backslashes and control bytes are dropped, and a byte above
    // 0x7F becomes '_'.
    const Case cases[] = {
        {"RC000000TAV", "", "RC000000.TV3"},
        {"RC000000TAV", "Tag1", "Tag1_RC000000.TV3"},
        {"../../ERTAV", "", "....ER.TV3"},  // without separators the dots are a plain name
        {"..      TAV", "", "...TV3"},
        {"A\\B\x01\x1F"
         "C   TAV",
         "", "ABC.TV3"},
        {"\xE4"
         "B      TAV",
         "", "_B.TV3"},
    };
    for (const auto& c : cases) {
        tav::DiskFileItem item;
        // Only the 11 name bytes are set; the rest of the entry stays as a default item has it.
        std::memcpy(item.entry.data(), c.raw, 11);
        const fs::path t = tav::FolderTarget("/out", c.base, item);
        // The parent check shows that no raw name, dots included, climbs out of "/out".
        EXPECT_EQ(t.parent_path(), fs::path("/out")) << c.raw;
        EXPECT_EQ(t.filename().string(), c.expected) << c.raw;
    }
    // ".TV3" is added only when the path lacks it, so a name already ending in it is not doubled.
    EXPECT_EQ(tav::SingleFileTarget("/x/rec"), fs::path("/x/rec.TV3"));
    EXPECT_EQ(tav::SingleFileTarget("/x/rec.TV3"), fs::path("/x/rec.TV3"));
    // A name of just ".." becomes "_".
    EXPECT_EQ(tav::SafeFileName(".."), "_");

    // Two files that would end under one name are refused before anything is written.
    tav::DiskFileItem tav1, log1;
    std::memcpy(tav1.entry.data(), "RC000001TAV", 11);
    std::memcpy(log1.entry.data(), "RC000001LOG", 11);
    // Both entries map to RC000001.TV3 in "/o"; SharedTargets reports the clash as text naming
    // both display names, and an empty text would mean no clash.
    const auto shared =
        tav::SharedTargets({tav::RequestFor(tav1, tav::FolderTarget("/o", "", tav1)),
                            tav::RequestFor(log1, tav::FolderTarget("/o", "", log1))});
    EXPECT_NE(shared.find("RC000001.TAV and RC000001.LOG"), std::string::npos) << shared;
}

// --- saved recordings ------------------------------------------------------------------------

std::vector<uint8_t> configImage(const std::string& dir, size_t dataBytes, uint8_t fill) {
    // The image starts with a 16-bit little-endian length counting these two bytes and the data
    // but not the directory text: 20 data bytes give 22, stored as 0x16 0x00.
    std::vector<uint8_t> image = {uint8_t(2 + dataBytes), uint8_t((2 + dataBytes) >> 8)};
    // Data bytes count up from `fill`, wrapping at 256, so a test can tell which bytes each
    // structure received.
    for (size_t i = 0; i < dataBytes; ++i) image.push_back(uint8_t(fill + i));
    // The directory text of NAME*size# items follows the data, ended by a zero byte; in the tests
    // the sizes after START*0 add up to the data length.
    image.insert(image.end(), dir.begin(), dir.end());
    image.push_back(0);
    return image;
}

std::vector<uint8_t> entry(uint8_t address, const std::vector<uint8_t>& image) {
    // A 10-byte header before the image: byte 1 is the controller address, bytes 2, 5, 6 and 7
    // come back as board id, controller number and the two halves of the software version, and the
    // last two give the image length high byte first.
    std::vector<uint8_t> e = {0,
                              address,
                              0x10,
                              0x02,
                              0x21,
                              0x01,
                              0x03,
                              0x2A,
                              uint8_t(image.size() >> 8),
                              uint8_t(image.size())};
    e.insert(e.end(), image.begin(), image.end());
    return e;
}

// The block at `at`: 0x81 and the entry count as the first sector's header, then the entries
// with two header bytes in front of every further 512-byte sector.
std::vector<uint8_t> tv3File(size_t at, const std::vector<std::vector<uint8_t>>& entries) {
    // All entries are laid end to end and then cut into 510-byte pieces regardless of entry
    // boundaries, so an entry can straddle a sector header.
    std::vector<uint8_t> payload;
    for (const auto& e : entries) payload.insert(payload.end(), e.begin(), e.end());
    // The block is preceded by `at` filler bytes of 0x11, which the parser has to get past to
    // reach the 0x81 mark.
    std::vector<uint8_t> file(at, 0x11);
    // The `k == 0` term makes an empty payload still produce one header sector.
    for (size_t pos = 0, k = 0; pos < payload.size() || k == 0; pos += 510, ++k) {
        // The first sector carries 0x81 and the entry count, each later sector 0x00 and its index
        // k.
        file.push_back(k == 0 ? 0x81 : 0x00);
        file.push_back(k == 0 ? uint8_t(entries.size()) : uint8_t(k));
        // The last piece can be shorter than 510 bytes and is padded with zeros, so every sector
        // is 512 bytes; for the test below, 56 + 729 = 785 payload bytes give 510 in the first
        // sector and 275 plus 235 zeros in the second.
        const size_t n = std::min<size_t>(510, payload.size() - pos);
        file.insert(file.end(), payload.begin() + long(pos), payload.begin() + long(pos + n));
        if (n < 510) file.resize(file.size() + 510 - n, 0);
    }
    return file;
}

TEST(Tv3File, ControllersAndStructuresComeBackAcrossSectorHeaders) {
    // The 20 data bytes split into TEMP (4) and NAME (16); START*0 does not appear among the
    // structures.
    const auto small = configImage("START*0#TEMP*4#NAME*16#", 20, 0x40);
    // 700 data bytes make a 719-byte image; behind the 56-byte first entry, this entry crosses
    // from the first 510-byte piece into the second.
    const auto large = configImage("START*0#BIG*700#", 700, 0x01);  // spans two sectors
    const auto file = tv3File(1024, {entry(0x21, small), entry(0x22, large)});
    const auto contents = tav::ParseTv3(file);
    ASSERT_TRUE(contents.ok) << contents.error;
    ASSERT_EQ(contents.controllers.size(), 2u);
    // The large image comes back byte for byte, so the second sector's two header bytes were
    // removed from it.
    EXPECT_EQ(contents.controllers[1].image, large);

    const auto d = tav::Tv3DeviceConfig(contents, "/rec/A.TV3", {});
    EXPECT_EQ(d.offlineName, "/rec/A.TV3");
    ASSERT_EQ(d.controllers.size(), 2u);
    const auto& c = d.controllers[0];
    EXPECT_EQ(c.cid, 0x21);
    EXPECT_EQ(c.ident.boardId, 0x10);
    EXPECT_EQ(c.ident.controllerNumber, 0x01);
    EXPECT_EQ(c.ident.softwareVersionText(), "03.2A");
    // configLength is the whole image, 46 bytes here: 2 length bytes, 20 data bytes, 23 directory
    // characters and the terminator.
    EXPECT_EQ(c.configLength, small.size());
    EXPECT_TRUE(c.configRead);
    ASSERT_EQ(c.structures.size(), 2u);
    EXPECT_EQ(c.structures[0].name, "TEMP");
    // TEMP takes the first four data bytes, 0x40 up to 0x43.
    EXPECT_EQ(c.structures[0].data, std::vector<uint8_t>({0x40, 0x41, 0x42, 0x43}));
    EXPECT_EQ(c.structures[1].data.size(), 16u);
    ASSERT_EQ(d.controllers[1].structures.size(), 1u);
    EXPECT_EQ(d.controllers[1].structures[0].data.size(), 700u);
    // 0x01 + 699 is 700, stored as 188 in a byte, so the last byte also checks the wrapped fill.
    EXPECT_EQ(d.controllers[1].structures[0].data[699], uint8_t(0x01 + 699));
}

TEST(Tv3File, BrokenFilesGiveAMessageAndNoControllers) {
    // With `at` 0 the mark is byte 0, the count byte 1 and the entry header starts at byte 2, so
    // bytes 2 + 8 and 2 + 9 hold the image length's high and low bytes.
    const auto good = tv3File(0, {entry(0x21, configImage("START*0#T*4#", 4, 1))});
    auto longer = good;
    // A high byte of 0x0F gives a length of at least 0x0F00 = 3840, far past the 512-byte file.
    longer[2 + 8] = 0x0F;  // a length of 3840 and more: beyond the file
    auto tooLong = good;
    // 0x1001 = 4097, one byte over the largest image allowed.
    tooLong[2 + 8] = 0x10;  // 4097
    tooLong[2 + 9] = 0x01;
    auto moreEntries = good;
    // The count byte claims 200 entries where the block holds one.
    moreEntries[1] = 200;
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"no mark", std::vector<uint8_t>(5000, 0x80), "keine Informationen"},
        {"mark only", {0x81}, "ends after its mark"},
        {"image beyond the block", longer, "runs past the end"},
        {"image above 4096 bytes", tooLong, "at most 4096"},
        {"more entries than bytes", moreEntries, "runs past the end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = tav::ParseTv3(c.bytes);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.error.find(c.message), std::string::npos) << r.error;
    }
    // Every cut of a good file is safe to read.
    for (size_t n = 0; n <= good.size(); ++n) tav::ParseTv3(std::span(good.data(), n));
}

}  // namespace
