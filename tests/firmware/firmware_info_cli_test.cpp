// tavctl firmware info on HEX files written by srec_cat from random data, checked against an
// image and a CRC computed here; and the damaged files it must refuse.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>

#include "common/crc.h"
#include "common/paths.h"
#include "common/test_dir.h"
#include "firmware/hex_data.h"
#include "firmware_fixtures.h"
#include "support/cli_harness.h"

namespace {

using nlohmann::json;
using tavtest::hexRecord;
using tavtest::runTavctl;
using tavtest::writeBytes;

// Runs srec_cat with its version flag and discards the output; a zero exit status means the tool
// can run, and the two srec_cat tests skip otherwise.
bool haveSrecCat() {
    return std::system("srec_cat -VERsion >/dev/null 2>&1") == 0;
}

// Random bytes in the listed 256-byte pages of a 128 KB area, 0xFF (or `erased`) elsewhere.
std::vector<uint8_t> pagesOfRandom(const std::vector<int>& pages, uint8_t erased, uint32_t seed) {
    // The area is 0x20000 bytes, which is 512 pages of 256, so each listed page index must be
    // below 512; page p covers bytes p*256 to p*256+255.
    std::vector<uint8_t> image(0x20000, erased);
    std::mt19937 rng(seed);
    for (int p : pages)
        for (size_t i = 0; i < 256; ++i) image[size_t(p) * 256 + i] = uint8_t(rng());
    return image;
}

// srec_cat writes `image` at `base` as Intel HEX with the given address length.
void srecCat(const tavtest::TempDir& dir, const std::vector<uint8_t>& image, uint32_t base,
             int addressLength, const std::filesystem::path& out) {
    // srec_cat reads from a file, so the image goes to in.bin in the temp dir first; the fixed
    // name means each call overwrites it.
    const auto bin = dir / "in.bin";
    writeBytes(bin, std::string(image.begin(), image.end()));
    // Paths are single-quoted for the shell, and -offset places the binary at `base`. -obs=32
    // keeps every data record at 32 bytes, the most the loader accepts (see long.hex below).
    const std::string cmd = "srec_cat '" + bin.string() + "' -binary -offset " +
                            std::to_string(base) + " -o '" + out.string() +
                            "' -intel --address-length=" + std::to_string(addressLength) +
                            " -obs=32 >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// --board-id is added only when `board` is non-empty; a nonzero exit is reported with stderr, and
// stdout is parsed as JSON.
json infoJson(const std::filesystem::path& file, const std::string& board = {}) {
    std::vector<std::string> args{"firmware", "info", file.string(), "--json"};
    if (!board.empty()) args.insert(args.end(), {"--board-id", board});
    const auto r = runTavctl(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return json::parse(r.out);
}

TEST(FirmwareInfoCli, GeneralImageFromSrecCatReportsItsUsedPages) {
    if (!haveSrecCat()) GTEST_SKIP() << "srec_cat (package srecord) is not installed";
    tavtest::TempDir dir;
    // The pages reach both 64 KB halves: pages 256 and above lie beyond 0x10000, and page 445
    // holds 0x1BD00.
    const std::vector<int> pages{0, 1, 7, 255, 256, 300, 445, 511};
    std::vector<uint8_t> image = pagesOfRandom(pages, 0xFF, 11);
    // srec_cat leaves out nothing; the loader must still see page 3 (all 0xFF) as empty.
    srecCat(dir, image, 0, 3, dir / "g.hex");
    const json j = infoJson(dir / "g.hex");
    EXPECT_EQ(j["kind"], 3);
    EXPECT_EQ(j["pages"].get<std::vector<int>>(), pages);
    EXPECT_EQ(j["length"], 0);
    EXPECT_EQ(j["identified"], false);
    EXPECT_TRUE(j["boot_crc"].is_null());
}

TEST(FirmwareInfoCli, BootImageFromSrecCatCarriesTheCrcComputedIndependently) {
    if (!haveSrecCat()) GTEST_SKIP() << "srec_cat (package srecord) is not installed";
    tavtest::TempDir dir;
    // Unlisted bytes are 0x00 here, and the image sits at 0x10000 in the file.
    const std::vector<int> pages{0, 64, 65, 300, 500};
    std::vector<uint8_t> image = pagesOfRandom(pages, 0x00, 12);
    // Linear addresses from 0x10000: the first upper address is the image's base.
    srecCat(dir, image, 0x10000, 4, dir / "b.hex");
    const json j = infoJson(dir / "b.hex", "0x10");
    EXPECT_EQ(j["kind"], 4);
    // The report also lists page 511, which holds bytes 0x1FFFE and 0x1FFFF, the two just past the
    // CRC range below.
    std::vector<int> expectPages = pages;
    expectPages.push_back(511);
    EXPECT_EQ(j["pages"].get<std::vector<int>>(), expectPages);
    // The CRC runs from image offset 0x4000 for 0x1BFFE bytes, so it ends at 0x1FFFD (0x4000 +
    // 0x1BFFE = 0x1FFFE).
    const uint16_t crc = tav::crc16Xmodem(image.data() + 0x4000, 0x1BFFE);
    char text[8];
    // The tool reports the CRC as four uppercase hex digits, so 0x0A3F becomes "0A3F".
    std::snprintf(text, sizeof text, "%04X", crc);
    EXPECT_EQ(j["boot_crc"], text);
}

TEST(FirmwareInfoCli, BinaryLengthAndFirmwareMarker) {
    tavtest::TempDir dir;
    // A .bin file is reported by its raw length, so 1000 bytes gives length 1000 and no pages.
    writeBytes(dir / "f.bin", std::string(1000, 'x'));
    json j = infoJson(dir / "f.bin");
    EXPECT_EQ(j["kind"], 2);
    EXPECT_EQ(j["length"], 1000);
    EXPECT_TRUE(j["pages"].empty());

    std::vector<uint8_t> image(0x20000, 0xFF);
    // 0x1BD00 is page 445 (445 * 256). That is the only page that is not all 0xFF, so hexOfImage
    // writes records only for it, plus the segment record at 0x10000.
    std::copy(tav::kFirmwareMarker.begin(), tav::kFirmwareMarker.end(), image.begin() + 0x1BD00);
    writeBytes(dir / "id.hex", tavtest::hexOfImage(image));
    j = infoJson(dir / "id.hex");
    EXPECT_EQ(j["identified"], true);
    EXPECT_EQ(j["pages"].get<std::vector<int>>(), std::vector<int>{445});
}

TEST(FirmwareInfoCli, BadFilesExitOneWithTheirMessage) {
    tavtest::TempDir dir;
    // Home is pointed into the temp dir for these cases and cleared at the end.
    tav::paths::setHomeOverride(dir.path());
    std::string sum = hexRecord(0, 0, {1, 2});
    // The last character is '\n', so size-2 is the low checksum digit. Flipping it between '0' and
    // '1' breaks the line's checksum.
    sum[sum.size() - 2] = sum[sum.size() - 2] == '0' ? '1' : '0';
    writeBytes(dir / "sum.hex", sum);
    // Forty data bytes exceed the 32-byte limit; the count field reads 28.
    writeBytes(dir / "long.hex", hexRecord(0, 0, std::vector<uint8_t>(40, 0)));
    writeBytes(dir / "far.hex",
               hexRecord(2, 0, {0, 0}) + hexRecord(2, 0, {0x20, 0}) + hexRecord(0, 0xFFFF, {1, 2}));
    writeBytes(dir / "x.pof", "");
    struct Case {
        std::string file, board, message;
    } cases[] = {
        {"sum.hex", "", "Zeile 1: Prüfsumme falsch"},
        {"long.hex", "", "Zeile 1: mehr als 32 Datenbytes"},
        {"far.hex", "0x10", "Zeile 3: Adresse außerhalb des Speicherabbilds"},
        {"missing.hex", "", "don't exist."},
        {"x.pof", "", "Unknown Fileextension - Retries: 3"},
    };
    // Each bad file must exit 1 with its message on stderr and nothing on stdout.
    for (const auto& c : cases) {
        std::vector<std::string> args{"firmware", "info", (dir / c.file).string()};
        if (!c.board.empty()) args.insert(args.end(), {"--board-id", c.board});
        const auto r = runTavctl(args);
        EXPECT_EQ(r.status, 1) << c.file;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.file << ": " << r.err;
        EXPECT_TRUE(r.out.empty()) << c.file;
    }
    tav::paths::setHomeOverride({});
}

}  // namespace
