// Settings bundles as they are written: the layout byte for byte against a hand-laid fixture,
// the CRC-32 confirmed by an independent implementation (Python's zlib), and what creation
// does with bad release numbers, unreadable files and a missing folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "bundle/bundle.h"
#include "common/scripted_ui.h"
#include "common/test_dir.h"

namespace {

namespace fs = std::filesystem;
using tavtest::TempDir;

// Local time is what the bundle stores; pin it so the fixture holds everywhere.
class BundleFormat : public ::testing::Test {
protected:
    // The old TZ value is saved, along with whether it was set at all, before TZ is forced to UTC.
    // tzset makes the C time functions use the new value right away.
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        m_hadTz = tz != nullptr;
        if (tz) m_tz = tz;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    // TZ is put back as it was, or removed if it was unset, so later tests see the process's
    // original local time.
    void TearDown() override {
        if (m_hadTz) {
            ::setenv("TZ", m_tz.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    // Needed separately from m_tz, because an unset TZ and an empty TZ must be restored
    // differently.
    bool m_hadTz = false;
    std::string m_tz;
};

// Writes the bytes, then sets both access and modification time to mtime with zero nanoseconds.
// The ASSERT returns only from this helper; the calling test goes on.
void writeFile(const fs::path& p, const std::string& bytes, time_t mtime) {
    tavtest::writeBytes(p, bytes);
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// Overwrites bytes in place through operator[], so the buffer must already be long enough; it
// never grows.
void put(std::string& b, size_t at, std::initializer_list<uint8_t> bytes) {
    for (uint8_t v : bytes) b[at++] = static_cast<char>(v);
}
// Replacing text.size() characters with text of the same length keeps the fixture's size, so every
// later offset stays where it is.
void put(std::string& b, size_t at, const std::string& text) {
    b.replace(at, text.size(), text);
}

// Python's zlib over everything but the last four bytes, and whether those four bytes hold it
// (little-endian).
std::string pythonCrcCheck(const fs::path& file) {
    const std::string cmd =
        "python3 -c \"import sys,zlib; d=open(sys.argv[1],'rb').read(); c=zlib.crc32(d[:-4]); "
        "print('%08X %s' % (c, c == int.from_bytes(d[-4:], 'little')))\" '" +
        file.string() + "'";
    // On failure a short text is returned instead of a result line, so the test's ends_with check
    // fails and prints that text.
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return "popen failed";
    // 64 bytes hold the one expected line of eight hex digits, a space, True or False and the
    // newline.
    char line[64] = {};
    const bool got = std::fgets(line, sizeof line, p) != nullptr;
    ::pclose(p);
    std::string s = got ? line : "no output";
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

constexpr time_t kMonday = 1280153109;  // 2010-07-26 14:05:09 UTC, a Monday

TEST_F(BundleFormat, LayoutMatchesHandLaidFixtureAndCrcMatchesZlib) {
    TempDir dir;
    writeFile(dir / "a.hex", ":00000001FF\r\n", kMonday);
    writeFile(dir / "LG7.imt", "IMT", kMonday);
    writeFile(dir / "old.txt", "x", -86400);  // before 1970: cannot be converted
    writeFile(dir / "notes.doc", "not a bundle member", kMonday);
    fs::create_directory(dir / "sub.hex");  // a folder, not a file

    tav::ScriptedUi ui;
    // Three files are collected: notes.doc is left out by its extension and sub.hex because it is
    // a folder, while old.txt stays even though its time cannot be converted.
    const auto r = tav::CreateBundle(ui, dir.path(), 12);
    ASSERT_EQ(r.status, tav::BundleCreateResult::Status::Created);
    EXPECT_EQ(r.path, dir / "TAVview_0012.imz");
    ASSERT_EQ(ui.texts(), std::vector<std::string>{"IMZ-Datei erfogreich erstellt."});

    // Three members in name order: directory at 1536, data from (3 + 3) * 512 = 3072.
    std::string x(3106, '\0');
    put(x, 0, {0x00, 0x01, 0x00, 0x0C});  // format 1, release 12, both big-endian
    // The member count is stored little-endian, unlike the big-endian format and release fields.
    put(x, 1024, {0x03, 0x00, 0x00, 0x00});
    // The time record the bundle is expected to store for kMonday, with TZ pinned to UTC.
    const std::initializer_list<uint8_t> monday = {0xDA, 0x07, 0x07, 0x00, 0x02, 0x00, 0x1A, 0x00,
                                                   0x0E, 0x00, 0x05, 0x00, 0x09, 0x00, 0x00, 0x00};
    put(x, 1536, "LG7.imt");
    // Each entry stores its data offset at +256 and its size at +260, both little-endian. Here
    // that is offset 0x0C00 = 3072 and size 3.
    put(x, 1536 + 256, {0x00, 0x0C, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00});
    put(x, 1536 + 264, monday);
    put(x, 2048, "a.hex");
    // a.hex starts right after LG7.imt's three bytes: 0x0C03 = 3075, with size 0x0D = 13. LG7.imt
    // comes first because 'L' sorts before 'a' by byte value.
    put(x, 2048 + 256, {0x03, 0x0C, 0x00, 0x00, 0x0D, 0x00, 0x00, 0x00});
    put(x, 2048 + 264, monday);
    put(x, 2560, "old.txt");
    // old.txt follows at 3075 + 13 = 3088 = 0x0C10, with size 1.
    put(x, 2560 + 256, {0x10, 0x0C, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00});
    // For the unconvertible time, the fixture expects this record instead of a date.
    put(x, 2560 + 264, {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0});
    // The members' data is packed back to back in entry order, with no padding between members.
    put(x, 3072, "IMT:00000001FF\r\nx");
    // 13 zero bytes from 3089, then the CRC at 3102.

    const std::string bytes = tavtest::readBytes(r.path);
    ASSERT_EQ(bytes.size(), x.size());
    // The last four bytes, the CRC, are skipped here and checked against zlib below. ASSERT stops
    // at the first mismatch and prints its offset.
    for (size_t i = 0; i + 4 < bytes.size(); ++i) {
        ASSERT_EQ(static_cast<uint8_t>(bytes[i]), static_cast<uint8_t>(x[i])) << "offset " << i;
    }
    const std::string check = pythonCrcCheck(r.path);
    EXPECT_TRUE(check.ends_with(" True")) << check;

    // The reader agrees and confirms the CRC itself.
    tav::BundleDirectory d;
    std::string error;
    ASSERT_EQ(tav::ReadBundleDirectory(r.path, d, &error), tav::BundleStatus::Ok) << error;
    char crc[16];
    // d.crc is formatted the same way as the Python line's %08X, so the reader's CRC and zlib's
    // CRC can be compared as text.
    std::snprintf(crc, sizeof crc, "%08X", d.crc);
    EXPECT_EQ(check, std::string(crc) + " True");
    EXPECT_EQ(d.release, 12);
    ASSERT_EQ(d.members.size(), 3u);
    // Member 1 is a.hex. Its time is read back in the BundleTime field order used throughout.
    EXPECT_EQ(d.members[1].time, (tav::BundleTime{2010, 7, 2, 26, 14, 5, 9, 0}));
    // The row's date drops the seconds and shows day.month.year hours:minutes.
    EXPECT_EQ(tav::MakeBundleRow(d.members[1]).date, "26.07.2010 14:05");
}

TEST_F(BundleFormat, EmptyBundleHasNoDataOnlyZerosAndCrc) {
    TempDir dir;
    tav::ScriptedUi ui;
    const auto r = tav::CreateBundle(ui, dir.path(), 1);
    ASSERT_EQ(r.status, tav::BundleCreateResult::Status::Created);
    const std::string bytes = tavtest::readBytes(dir / "TAVview_0001.imz");
    // An empty bundle still has a full 512-byte directory block: (0 + 3) * 512 = 1536 = 1024 +
    // 512. It is followed by the same 13 zero bytes and the CRC.
    ASSERT_EQ(bytes.size(), 1024u + 512 + 13 + 4);
    std::string x(bytes.size() - 4, '\0');
    put(x, 0, {0x00, 0x01, 0x00, 0x01});
    EXPECT_EQ(bytes.substr(0, x.size()), x);
    EXPECT_TRUE(pythonCrcCheck(dir / "TAVview_0001.imz").ends_with(" True"));
}

TEST_F(BundleFormat, CreationRefusesBadReleasesAndReportsFilesLeftOut) {
    TempDir dir;
    writeFile(dir / "a.hex", "A", kMonday);

    // The file name is built from a four-digit release, and the test's messages use %04d. 0, -3
    // and 10000 are each refused.
    for (int release : {0, -3, 10000}) {
        tav::ScriptedUi ui;
        const auto r = tav::CreateBundle(ui, dir.path(), release);
        EXPECT_EQ(r.status, tav::BundleCreateResult::Status::InvalidRelease);
        char text[64];
        // %04d pads negative numbers after the sign, so -3 prints as "-003" in the expected text.
        std::snprintf(text, sizeof text, "Ungültige Release Nummer: %04d", release);
        EXPECT_EQ(ui.texts(), std::vector<std::string>{text});
    }
    // The folder still holds only a.hex, so no refused release left a bundle or a partial file
    // behind.
    EXPECT_EQ(tav::CollectBundleFiles(dir.path()).size(), 1u) << "nothing written";

    {  // A listed file that cannot be read is left out; the rest still forms a sound bundle.
        tav::ScriptedUi ui;
        const std::vector<fs::path> files = {dir / "a.hex", dir / "gone.hex"};
        // The explicit file list overrides what the folder holds, which lets a file that does not
        // exist be listed.
        const auto r = tav::CreateBundle(ui, dir.path(), 7, &files);
        EXPECT_EQ(r.status, tav::BundleCreateResult::Status::Incomplete);
        ASSERT_EQ(r.skipped.size(), 1u);
        EXPECT_EQ(r.skipped[0], "gone.hex: cannot be read");
        for (const auto& t : ui.texts()) EXPECT_NE(t, "IMZ-Datei erfogreich erstellt.");
        tav::BundleDirectory d;
        ASSERT_EQ(tav::ReadBundleDirectory(r.path, d), tav::BundleStatus::Ok);
        ASSERT_EQ(d.members.size(), 1u);
        // With one member, the data starts at (1 + 3) * 512 = 2048.
        EXPECT_EQ(d.members[0].offset, 4u * 512);
        std::vector<uint8_t> data;
        ASSERT_EQ(tav::ReadBundleMember(r.path, d.members[0], data), tav::BundleStatus::Ok);
        EXPECT_EQ(data, std::vector<uint8_t>{'A'});
    }

    {  // A folder that does not exist: the cannot-create message with the bundle's name.
        tav::ScriptedUi ui;
        const auto r = tav::CreateBundle(ui, dir / "missing", 5);
        EXPECT_EQ(r.status, tav::BundleCreateResult::Status::CannotCreate);
        ASSERT_EQ(ui.messages().size(), 1u);
        EXPECT_EQ(ui.messages()[0].text, "Kann IMZ-Datei nicht erstellen:\n" +
                                             (dir / "missing/TAVview_0005.imz").string());
        EXPECT_EQ(ui.messages()[0].icon, tav::Icon::Stop);
    }

    // Only the bundles and the one member remain: no temporary files were left behind.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    // TAVview_0007.imz is the only bundle, because the refused releases and the missing folder
    // wrote nothing.
    EXPECT_EQ(names, (std::vector<std::string>{"TAVview_0007.imz", "a.hex"}));
}

TEST_F(BundleFormat, DialogStateFollowsReleaseFolderAndBundle) {
    TempDir dir;
    // The extensions are matched regardless of case (.HEX, .Imt), and x.doc is left out. The sizes
    // are chosen to show how the KB column rounds.
    writeFile(dir / "B.HEX", std::string(2048, 'b'), kMonday);
    writeFile(dir / "c.Imt", std::string(1023, 'c'), kMonday);
    writeFile(dir / "x.doc", "x", kMonday);
    tav::ScriptedUi ui;

    auto create = tav::OpenMakeImt(ui);
    EXPECT_EQ(create.mode, tav::MakeImtState::Mode::Create);
    EXPECT_EQ(create.title, "  Erstelle IMZ-File ");
    EXPECT_EQ(create.releaseText, "0000");
    EXPECT_EQ(create.bundleName, "TAVview_0000.imz");
    // Changing the release text also changes the bundle name, padded to four digits.
    tav::SetMakeImtRelease(create, "42");
    EXPECT_EQ(create.bundleName, "TAVview_0042.imz");
    tav::SetMakeImtFolder(create, dir.path());
    ASSERT_EQ(create.files.size(), 2u);
    EXPECT_EQ(create.files[0].filename(), "B.HEX");
    EXPECT_EQ(create.files[1].filename(), "c.Imt");
    ASSERT_TRUE(tav::MakeImtCreate(ui, create));

    const fs::path bundle = dir / "TAVview_0042.imz";
    // Opening with a bundle path switches to unpack mode and reads the bundle's rows.
    auto unpack = tav::OpenMakeImt(ui, bundle);
    EXPECT_EQ(unpack.mode, tav::MakeImtState::Mode::Unpack);
    EXPECT_EQ(unpack.title, "  Zeige " + bundle.string() + " ");
    ASSERT_EQ(unpack.rows.size(), 2u);
    EXPECT_EQ(unpack.rows[0].fileName, "B.HEX");
    EXPECT_EQ(unpack.rows[0].size, "2 KB");
    // 1023 bytes show as "0 KB" and 2048 as "2 KB", so sizes are divided by 1024 and rounded down.
    EXPECT_EQ(unpack.rows[1].size, "0 KB");
    EXPECT_EQ(unpack.rows[1].date, "26.07.2010 14:05");

    TempDir target;
    // With onlyTxt off, the .HEX and .Imt members are unpacked as well.
    unpack.onlyTxt = false;
    // The UI is cleared so that only the unpack's message is checked.
    ui.clear();
    ASSERT_TRUE(tav::MakeImtUnpack(ui, unpack, target.path()));
    EXPECT_EQ(ui.texts(), std::vector<std::string>{"UnZip successful!"});
    EXPECT_EQ(tavtest::readBytes(target / "B.HEX"), std::string(2048, 'b'));
    EXPECT_EQ(tavtest::readBytes(target / "c.Imt"), std::string(1023, 'c'));
}

}  // namespace
