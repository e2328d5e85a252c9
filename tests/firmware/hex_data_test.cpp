// The firmware loader: the five file kinds, the general and the boot image, the description
// file's embedded HEX text, the bundle fallback, and the refusal of damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "bundle/bundle.h"
#include "common/crc.h"
#include "common/paths.h"
#include "common/scripted_ui.h"
#include "common/strformat.h"
#include "common/test_dir.h"
#include "firmware/hex_data.h"
#include "firmware_fixtures.h"

namespace {

using tav::CHexData;
using tavtest::hexRecord;
using tavtest::writeBytes;

// The int fields start at -1 or 0, so a value the parser never writes stays visible in the
// assertions.
struct Loaded {
    int ok = 0, kind = -1, replaced = -1;
    std::string name;
    std::vector<std::string> texts;
};

Loaded load(CHexData& hex, const std::filesystem::path& file, int board = -1) {
    // A fresh ScriptedUi per call means texts holds only the messages of this one load.
    tav::ScriptedUi ui;
    Loaded r;
    r.name = file.string();
    // The name is passed as r.name and may be rewritten by the parser, as the bundle test shows
    // when it points at a temporary copy.
    r.ok = hex._ParseHexFile_(r.name, r.kind, r.replaced, board, ui);
    r.texts = ui.texts();
    return r;
}

TEST(HexFile, DataRecordsFillTheGeneralImageAndItsPageFlags) {
    tavtest::TempDir dir;
    // Page 1 completely 0xFF counts as empty; page 3 gets one byte.
    std::string text = hexRecord(0, 0x0000, {0x01, 0x02});
    // Eight 32-byte records cover 0x100 to 0x1FF, the whole of page 1 with 256-byte pages. Since
    // every byte is 0xFF, page 1 is not flagged as used.
    for (int i = 0; i < 8; ++i)
        text += hexRecord(0, uint16_t(0x100 + 32 * i), std::vector<uint8_t>(32, 0xFF));
    // 0x3FF is the last byte of page 3 (3 * 256 + 255); the type 1 record ends the file.
    text += hexRecord(0, 0x03FF, {0x5A}) + hexRecord(1, 0, {});
    writeBytes(dir / "a.HEX", text);  // capitals: still HEX
    CHexData hex;
    const Loaded r = load(hex, dir / "a.HEX");
    ASSERT_EQ(r.ok, 1) << (r.texts.empty() ? "" : r.texts[0]);
    EXPECT_EQ(r.kind, tav::kKindHex);
    EXPECT_EQ(hex.usedPages(false), (std::vector<int>{0, 3}));
    EXPECT_EQ(hex.m_Image[0], 0x01);
    EXPECT_EQ(hex.m_Image[0x3FF], 0x5A);
    // Byte 2 was never written, so the general image is expected to start out filled with 0xFF.
    EXPECT_EQ(hex.m_Image[2], 0xFF);
    // HEX input leaves the loaded length at zero; only the binary kinds set it.
    EXPECT_EQ(hex.m_nLoadedLength, 0u);
}

// Case 1: a segment record that comes first is ignored, so data stay at 0x10. Case 2: after a data
// record, segment 0x1000 moves them to 0x1000 * 16 + 0x10 = 0x10010. Case 3: a linear record (type
// 4) never moves them.
TEST(HexFile, SegmentRecordMovesDataOnlyWhenNotFirstAndLinearRecordsNever) {
    tavtest::TempDir dir;
    struct Case {
        std::string text;
        size_t at;
    } cases[] = {
        {hexRecord(2, 0, {0x10, 0x00}) + hexRecord(0, 0x10, {0xAB}), 0x10},
        {hexRecord(0, 0, {0x00}) + hexRecord(2, 0, {0x10, 0x00}) + hexRecord(0, 0x10, {0xAB}),
         0x10010},
        {hexRecord(4, 0, {0x00, 0x05}) + hexRecord(0, 0x10, {0xAB}), 0x10},
    };
    for (const auto& c : cases) {
        writeBytes(dir / "s.hex", c.text);
        CHexData hex;
        ASSERT_EQ(load(hex, dir / "s.hex").ok, 1);
        EXPECT_EQ(hex.m_Image[c.at], 0xAB) << c.text;
    }
}

TEST(HexFile, BootImageForBoard0x10CarriesItsCrcAndAlwaysPage511) {
    tavtest::TempDir dir;
    // Upper address 0x0001 is the first non-zero one: its data land at the image start, and
    // 0x0002 lies one 64 KB block above it.
    const std::string text = hexRecord(4, 0, {0x00, 0x01}) + hexRecord(0, 0x4000, {1, 2, 3}) +
                             hexRecord(4, 0, {0x00, 0x02}) + hexRecord(0, 0x0100, {0x00, 0x09}) +
                             hexRecord(1, 0, {});
    writeBytes(dir / "b.hex", text);
    CHexData hex;
    const Loaded r = load(hex, dir / "b.hex", 0x10);
    ASSERT_EQ(r.ok, 1);
    EXPECT_EQ(r.kind, tav::kKindBootHex);
    EXPECT_EQ(hex.m_nBaseUpperAddress, 0x100u);
    EXPECT_EQ(hex.m_BootImage[0x4000], 1);
    EXPECT_EQ(hex.m_BootImage[0x10101], 9);
    // 0x4000 gives page 0x40. The second record lands at 0x10000 + 0x100, which is page 0x101.
    // Page 511 is always listed for a boot image.
    EXPECT_EQ(hex.usedPages(true), (std::vector<int>{0x40, 0x101, 511}));
    std::vector<uint8_t> expect(tav::kBootImageSize, 0);
    expect[0x4000] = 1, expect[0x4001] = 2, expect[0x4002] = 3, expect[0x10101] = 9;
    // The expected CRC is taken over a zero-filled copy from 0x4000 for 0x1BFFE bytes. So
    // unwritten boot bytes count as 0, unlike the 0xFF of the general image.
    const uint16_t crc = tav::crc16Xmodem(expect.data() + 0x4000, 0x1BFFE);
    EXPECT_EQ(hex.bootCrc(), crc);

    writeBytes(dir / "empty.hex", hexRecord(1, 0, {}));
    CHexData none;
    ASSERT_EQ(load(none, dir / "empty.hex", 0x10).ok, 1);
    // With no data at all, the CRC is 0 and only page 511 remains to be written.
    EXPECT_EQ(none.bootCrc(), 0);
    EXPECT_EQ(none.usedPages(true), std::vector<int>{511});
}

TEST(HexFile, DamagedFilesAreRefusedWithFileAndLineAndLeaveNothingToFlash) {
    tavtest::TempDir dir;
    const std::string good = hexRecord(0, 0, {1, 2, 3, 4});
    std::string badSum = hexRecord(0, 0x20, {7});
    // Flips the last checksum digit, the character just before the record's newline, between '0'
    // and '1'.
    badSum[badSum.size() - 2] = badSum[badSum.size() - 2] == '0' ? '1' : '0';
    struct Case {
        const char* what;
        std::string line2;
        int board;
        // Expected German reasons. The boot cases use board 0x10. "beyond" runs three bytes from
        // 0x20000 + 0xFFFE past the image's end. "below" sets upper address 5 as the base and then
        // 4, which lies beneath it.
        const char* reason;
    } cases[] = {
        {"checksum", badSum, -1, "Prüfsumme falsch"},
        {"too long", hexRecord(0, 0, std::vector<uint8_t>(33, 1)), -1, "mehr als 32 Datenbytes"},
        {"no colon", hexRecord(0, 0, {1}).substr(1), -1, "Zeile beginnt nicht mit ':'"},
        {"not hex", ":010000000G00\n", -1, "keine Hex-Ziffer"},
        {"count mismatch", ":020000000100\n", -1, "Länge passt nicht zur Byteanzahl"},
        {"beyond boot image", hexRecord(2, 0, {0x20, 0}) + hexRecord(0, 0xFFFE, {1, 2, 3}), 0x10,
         "Adresse außerhalb des Speicherabbilds"},
        {"below boot image",
         hexRecord(4, 0, {0, 5}) + hexRecord(4, 0, {0, 4}) + hexRecord(0, 0, {1}), 0x10,
         "Adresse außerhalb des Speicherabbilds"},
        {"unknown type", hexRecord(9, 0, {}), -1, "unbekannter Datensatztyp"},
    };
    for (const auto& c : cases) {
        const auto file = dir / "bad.hex";
        writeBytes(file, good + c.line2);
        CHexData hex;
        const Loaded r = load(hex, file, c.board);
        EXPECT_EQ(r.ok, 0) << c.what;
        ASSERT_EQ(r.texts.size(), 1u) << c.what;
        // The refused record is the last line.
        const int line = int(std::count(c.line2.begin(), c.line2.end(), '\n')) + 1;
        EXPECT_EQ(r.texts[0],
                  tav::strformat(tav::kBadRecordFormat, file.string().c_str(), line, c.reason))
            << c.what;
        // Even the good record before the damaged one must not survive in either image.
        EXPECT_TRUE(hex.usedPages(false).empty()) << c.what;
        EXPECT_TRUE(hex.usedPages(true).empty()) << c.what;
    }
}

TEST(HexFile, MissingFileAndUnknownExtension) {
    tavtest::TempDir dir;
    // An empty home folder holds no bundle, so a missing file cannot be replaced and only the
    // missing-file text appears.
    tav::paths::setHomeOverride(dir.path());  // no bundle there
    CHexData hex;
    const auto missing = dir / "nothere.hex";
    Loaded r = load(hex, missing);
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.texts, std::vector<std::string>{
                           tav::strformat(tav::kFileMissingFormat, missing.string().c_str())});
    writeBytes(dir / "x.pof", "x");
    r = load(hex, dir / "x.pof");
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.texts, std::vector<std::string>{"Unknown Fileextension - Retries: 3"});
    tav::paths::setHomeOverride({});
}

TEST(HexFile, BinaryAndBitStreamFillTheLoadedLength) {
    tavtest::TempDir dir;
    // The .rbf is taken byte for byte. In the .bst, each line becomes one byte read as binary
    // digits after leading spaces: "11111111" is 0xFF, "  101" is 0x05, and "xyz" and "0" are
    // 0x00.
    writeBytes(dir / "f.rbf", std::string("\x01\x02\x03", 3));
    writeBytes(dir / "f.bst", "11111111\n  101\nxyz\n0\r\n");
    writeBytes(dir / "e.bin", "");
    CHexData hex;
    Loaded r = load(hex, dir / "f.rbf");
    ASSERT_EQ(r.ok, 1);
    EXPECT_EQ(r.kind, tav::kKindBinary);
    EXPECT_EQ(hex.m_nLoadedLength, 3u);
    EXPECT_EQ(hex.m_Image[2], 3);
    // Binary kinds fill the image by length and flag no pages.
    EXPECT_TRUE(hex.usedPages(false).empty());
    r = load(hex, dir / "f.bst");
    ASSERT_EQ(r.ok, 1);
    EXPECT_EQ(r.kind, tav::kKindBitstream);
    ASSERT_EQ(hex.m_nLoadedLength, 4u);
    EXPECT_EQ((std::vector<uint8_t>(hex.m_Image.begin(), hex.m_Image.begin() + 4)),
              (std::vector<uint8_t>{0xFF, 0x05, 0x00, 0x00}));
    r = load(hex, dir / "e.bin");
    EXPECT_EQ(r.ok, 1);
    EXPECT_EQ(hex.m_nLoadedLength, 0u);

    // One byte more than the general image holds is refused with the memory text.
    writeBytes(dir / "big.bin", std::string(tav::kHexImageSize + 1, '\0'));
    r = load(hex, dir / "big.bin");
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.texts, std::vector<std::string>{tav::kBinMemory});
}

// Temporary copies go to TMPDIR; pointing it at the test folder lets the test see them.
class TmpDirScope {
public:
    // Saves the current TMPDIR and points it at the given folder for this object's lifetime.
    explicit TmpDirScope(const std::filesystem::path& dir) {
        if (const char* v = std::getenv("TMPDIR")) m_old = v;
        setenv("TMPDIR", dir.c_str(), 1);
    }
    ~TmpDirScope() {
        // With no saved value, the variable is removed instead of being set back.
        if (m_old.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", m_old.c_str(), 1);
    }

private:
    std::string m_old;
};

// Counts every entry in the folder, files and subfolders alike.
size_t filesIn(const std::filesystem::path& dir) {
    return size_t(std::distance(std::filesystem::directory_iterator(dir),
                                std::filesystem::directory_iterator()));
}

TEST(HexFile, DescriptionFileCarriesItsHexTextAndLeavesNoTemporaryFile) {
    tavtest::TempDir dir, tmp;
    TmpDirScope scope(tmp.path());
    const std::string text = hexRecord(0, 0x0200, {0x42}) + hexRecord(1, 0, {});
    writeBytes(dir / "d.imt", tavtest::imtWithHex(text));
    {
        CHexData hex;
        const Loaded r = load(hex, dir / "d.imt");
        ASSERT_EQ(r.ok, 1) << (r.texts.empty() ? "" : r.texts[0]);
        EXPECT_EQ(r.kind, tav::kKindImt);
        EXPECT_EQ(hex.usedPages(false), std::vector<int>{2});
        // A plain load of a description file keeps no extracted HEX text behind.
        EXPECT_EQ(filesIn(tmp.path()), 0u);
        // XC164: the C16x loader still needs the text; it goes with the loader's object.
        const Loaded x = load(hex, dir / "d.imt", 0x16);
        ASSERT_EQ(x.ok, 1);
        EXPECT_EQ(x.kind, tav::kKindXc164);
        EXPECT_EQ(filesIn(tmp.path()), 1u);
        EXPECT_EQ(hex.extractedHex().parent_path(), tmp.path());
    }
    // Leaving the block destroys that object, which removes the extracted file.
    EXPECT_EQ(filesIn(tmp.path()), 0u);

    // A description file whose embedded HEX text is empty is refused with the no-flash text and
    // leaves no temporary file.
    writeBytes(dir / "z.imt", tavtest::imtWithHex(""));
    CHexData hex;
    const Loaded r = load(hex, dir / "z.imt");
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.texts, std::vector<std::string>{tav::strformat(tav::kImtNoFlashFormat,
                                                               (dir / "z.imt").string().c_str())});
    EXPECT_EQ(filesIn(tmp.path()), 0u);
}

TEST(HexFile, MissingFileIsTakenFromTheNewestBundleAsATemporaryCopy) {
    tavtest::TempDir home, tmp;
    TmpDirScope scope(tmp.path());
    tav::paths::setHomeOverride(home.path());
    const std::string text = hexRecord(0, 0x0100, {0x11}) + hexRecord(1, 0, {});
    std::string damaged = text;
    damaged[3] = 'F';  // wrong checksum now
    const auto bundle = tav::BuildBundle(
        7, {{"FW.hex", {}, std::vector<uint8_t>(text.begin(), text.end())},
            {"BAD.hex", {}, std::vector<uint8_t>(damaged.begin(), damaged.end())}});
    // The bundle holds "FW.hex" while the load asks for "fw.hex". A match is still expected, so
    // the lookup ignores letter case.
    writeBytes(home / "TAVview_0007.imz", std::string(bundle.begin(), bundle.end()));
    {
        CHexData hex;
        const Loaded r = load(hex, "fw.hex");
        ASSERT_EQ(r.ok, 1) << (r.texts.empty() ? "" : r.texts[0]);
        EXPECT_EQ(r.replaced, 1);
        EXPECT_EQ(hex.usedPages(false), std::vector<int>{1});
        // On success the name out-parameter now points at the temporary copy in TMPDIR, and
        // replaced is 1.
        EXPECT_EQ(std::filesystem::path(r.name).parent_path(), tmp.path());
        EXPECT_EQ(filesIn(tmp.path()), 1u);
        hex.RemoveTemporaryCopy();
        EXPECT_EQ(filesIn(tmp.path()), 0u);

        const Loaded bad = load(hex, "BAD.hex");
        EXPECT_EQ(bad.ok, 0);
        // A damaged copy fails: replaced stays 0, the name reverts to the one asked for, and the
        // copy is deleted.
        EXPECT_EQ(bad.replaced, 0);
        EXPECT_EQ(bad.name, "BAD.hex");
        EXPECT_EQ(filesIn(tmp.path()), 0u);  // removed on failure too
    }
    tav::paths::setHomeOverride({});
}

TEST(HexFile, FirmwareMarkerOnPage445IdentifiesTheImage) {
    tavtest::TempDir dir;
    std::vector<uint8_t> marker(tav::kFirmwareMarker.begin(), tav::kFirmwareMarker.end());
    // Only the second segment record applies, so the marker starts at 0x10000 + 0xBD00 = 0x1BD00,
    // which is page 0x1BD = 445.
    writeBytes(dir / "m.hex", hexRecord(2, 0, {0x10, 0}) + hexRecord(2, 0, {0x10, 0}) +
                                  hexRecord(0, 0xBD00, marker));
    CHexData hex;
    ASSERT_EQ(load(hex, dir / "m.hex").ok, 1);
    EXPECT_TRUE(hex.identified());
    // Changing one marker byte is enough for the image to be reported as unidentified.
    marker[10] = 0x56;
    writeBytes(dir / "m.hex", hexRecord(2, 0, {0x10, 0}) + hexRecord(2, 0, {0x10, 0}) +
                                  hexRecord(0, 0xBD00, marker));
    ASSERT_EQ(load(hex, dir / "m.hex").ok, 1);
    EXPECT_FALSE(hex.identified());
}

}  // namespace
