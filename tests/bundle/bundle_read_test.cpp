// Settings bundles as they are read: a bundle comes from outside, so truncated, lying, damaged
// and hostile files must fail cleanly and unpacking must never write outside its folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "bundle/bundle.h"
#include "common/crc.h"
#include "common/scripted_ui.h"
#include "common/test_dir.h"

namespace {

namespace fs = std::filesystem;
using tavtest::TempDir;

// Every test member carries the same fixed time, so only names and data differ between bundles.
tav::BundleMemberData member(const std::string& name, const std::string& data) {
    return {name, tav::BundleTime{2010, 7, 2, 26, 14, 5, 9, 0}, {data.begin(), data.end()}};
}

// BuildBundle keeps the members in the order given; the offset check in the case-lookup test shows
// this.
std::string bundleBytes(const std::vector<tav::BundleMemberData>& members, uint16_t release = 3) {
    const auto b = tav::BuildBundle(release, members);
    return {b.begin(), b.end()};
}

// Writes v little-endian into four bytes already present at at, without growing the string.
void putLe32(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// A lying field with a matching CRC: only the structure checks can catch it.
void fixCrc(std::string& b) {
    // The CRC is computed over everything but the last four bytes and stored in them, the same
    // span zlib checks in the format test.
    const auto* p = reinterpret_cast<const uint8_t*>(b.data());
    putLe32(b, b.size() - 4, tav::crc32(p, b.size() - 4));
}

// Every file below `root`, relative, sorted.
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        out.push_back(fs::relative(e.path(), root).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

const std::vector<tav::BundleMemberData> kTwo = {member("LG7.imt", "IMT"),
                                                 member("read.txt", "hello")};

TEST(BundleRead, DamagedTruncatedAndLyingBundlesFailCleanly) {
    struct Case {
        const char* what;
        std::function<void(std::string&)> spoil;
        tav::BundleStatus status;
        std::string says;
    };
    const std::string good = bundleBytes(kTwo);
    // The directory starts at 1536 with 512 bytes per entry. Inside an entry, +256 holds the data
    // offset and +260 the size.
    const size_t firstEntry = 1536, secondEntry = 2048;
    const Case cases[] = {
        {"empty file", [](std::string& b) { b.clear(); }, tav::BundleStatus::Damaged, "truncated"},
        {"header only", [](std::string& b) { b.resize(1000); }, tav::BundleStatus::Damaged,
         "truncated"},
        {"cut inside the data", [](std::string& b) { b.resize(b.size() - 5); },
         tav::BundleStatus::Damaged, "outside the data"},
        {"cut tail", [](std::string& b) { b.resize(b.size() - 3); }, tav::BundleStatus::Damaged,
         "outside the data"},
        {"huge member count",
         [](std::string& b) {
             // 0xFFFFFFFF entries of 512 bytes could never fit, and a count of 3 against two
             // written entries is the smallest such lie. The CRC is fixed in both cases, so only
             // the structure checks can catch them.
             putLe32(b, 1024, 0xFFFFFFFF);
             fixCrc(b);
         },
         tav::BundleStatus::Damaged, "members do not fit"},
        {"count one too many",
         [](std::string& b) {
             putLe32(b, 1024, 3);
             fixCrc(b);
         },
         tav::BundleStatus::Damaged, "members do not fit"},
        {"lying size",
         [&](std::string& b) {
             // read.txt holds "hello", five bytes, so a size of 6 reaches one byte past its data,
             // and a size of one billion goes far beyond the file.
             putLe32(b, secondEntry + 260, 1000000000);
             fixCrc(b);
         },
         tav::BundleStatus::Damaged, "read.txt"},
        {"size one byte too large",
         [&](std::string& b) {
             putLe32(b, secondEntry + 260, 6);
             fixCrc(b);
         },
         tav::BundleStatus::Damaged, "outside the data"},
        {"offset into the directory",
         [&](std::string& b) {
             // Offset 0 puts LG7.imt's data in the header, before the data area.
             putLe32(b, firstEntry + 256, 0);
             fixCrc(b);
         },
         tav::BundleStatus::Damaged, "LG7.imt"},
        {"offset wraps around",
         [&](std::string& b) {
             // 0xFFFFFFF0 + 0x20 = 0x100000010. In 32 bits this wraps to 0x10, so an end check
             // done in 32 bits would pass.
             putLe32(b, firstEntry + 256, 0xFFFFFFF0);
             putLe32(b, firstEntry + 260, 0x20);
             fixCrc(b);
         },
         tav::BundleStatus::Damaged, "LG7.imt"},
        {"unterminated name",
         [&](std::string& b) {
             // All 256 bytes of the name field are 'A', leaving no terminating zero.
             std::fill(b.begin() + firstEntry, b.begin() + firstEntry + 256, 'A');
             fixCrc(b);
         },
         tav::BundleStatus::Damaged, "no terminated name"},
        {"unknown format",
         [](std::string& b) {
             // Byte 1 is the low byte of the big-endian format number, so this makes the format 2.
             b[1] = 2;
             fixCrc(b);
         },
         tav::BundleStatus::Damaged, "format number 2"},
        {"one data byte changed",
         [](std::string& b) { b[b.size() - 20] = static_cast<char>(b[b.size() - 20] ^ 0x01); },
         tav::BundleStatus::BadCrc, "CRC-32"},
        {"CRC changed",
         [](std::string& b) { b[b.size() - 1] = static_cast<char>(b[b.size() - 1] ^ 0x40); },
         tav::BundleStatus::BadCrc, "CRC-32"},
        {"old bundle",
         [](std::string& b) {
             // Zeroing the low bytes of the format and the release gives the layout reported as an
             // old bundle.
             b[1] = 0;
             b[3] = 0;
             fixCrc(b);
         },
         tav::BundleStatus::OldFormat, std::string(tav::kOldBundleText)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string bytes = good;
        c.spoil(bytes);
        const fs::path bundle = dir / "TAVview_0003.imz";
        tavtest::writeBytes(bundle, bytes);

        tav::BundleDirectory d;
        std::string error;
        EXPECT_EQ(tav::ReadBundleDirectory(bundle, d, &error), c.status);
        EXPECT_NE(error.find(c.says), std::string::npos) << error;

        // A lookup treats the member as missing and says why; the old bundle gets its message.
        tav::ScriptedUi ui;
        tav::BundleEntry entry;
        // A failed lookup returns 0. It shows exactly one Stop message, whose text is the same as
        // ReadBundleDirectory's error.
        EXPECT_EQ(tav::FindBundleMember(bundle, "read.txt", entry, ui), 0);
        ASSERT_EQ(ui.messages().size(), 1u);
        EXPECT_EQ(ui.messages()[0].text, error);
        EXPECT_EQ(ui.messages()[0].icon, tav::Icon::Stop);

        // Unpacking writes nothing.
        fs::create_directory(dir / "out");
        // The failing unpack reports the same status and leaves the output folder empty.
        const auto r = tav::UnpackBundle(ui, bundle, dir / "out", false);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(fs::is_empty(dir / "out"));
    }
}

TEST(BundleRead, HostileMemberNamesWriteNothingAnywhere) {
    TempDir root;
    const fs::path target = root / "target";
    fs::create_directories(target / "a");
    const fs::path absoluteInside = root / "abs.txt";
    const std::string names[] = {"../x", "/etc/x", "C:\\x",       "a/b",
                                 "C:x",  "..",     "evil\\..\\x", ".",
                                 "",     "a\nb",   "a\x7f",       absoluteInside.string()};
    const bool etcBefore = fs::exists("/etc/x");
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        // A non-empty result is the reason the name is refused.
        EXPECT_FALSE(tav::CheckMemberName(name).empty());
        const fs::path bundle = root / "hostile.imz";
        // A valid member comes before the hostile one, so the bundle must be refused as a whole
        // before anything is written.
        tavtest::writeBytes(bundle, bundleBytes({member("good.txt", "fine"), member(name, "bad")}));
        const auto before = tree(root.path());

        tav::ScriptedUi ui;
        const auto r = tav::UnpackBundle(ui, bundle, target, false);
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.written.empty());
        ASSERT_EQ(ui.messages().size(), 1u);
        EXPECT_NE(ui.messages()[0].text.find("nothing was unpacked"), std::string::npos);
        for (const auto& t : ui.texts()) EXPECT_NE(t, "UnZip successful!");
        EXPECT_EQ(tree(root.path()), before);
        // Only-text unpacking refuses the bundle just the same.
        EXPECT_FALSE(tav::UnpackBundle(ui, bundle, target, true).ok);
        EXPECT_EQ(tree(root.path()), before);
    }
    // /etc/x is compared with its state before the test instead of being assumed absent.
    EXPECT_EQ(fs::exists("/etc/x"), etcBefore);
    EXPECT_FALSE(fs::exists(absoluteInside));
    EXPECT_FALSE(fs::exists(root / "x"));
    EXPECT_FALSE(fs::exists(target / "a/b"));
}

// Every name a bundle can hold (up to 255 characters) unpacks; a folder too deep for a member's
// path is refused before the first member is written.
TEST(BundleRead, LongNamesUnpackOrNothingIsWritten) {
    TempDir root;
    // The lengths run up to the 255 characters a name can hold. Each gets its own target folder,
    // so earlier files do not get in the way.
    for (const size_t length : {233u, 234u, 250u, 255u}) {
        SCOPED_TRACE(length);
        const std::string name = std::string(length - 4, 'n') + ".txt";
        const fs::path bundle = root / "long.imz";
        tavtest::writeBytes(bundle, bundleBytes({member("a.txt", "A"), member(name, "long")}));
        const fs::path target = root / ("t" + std::to_string(length));
        fs::create_directory(target);
        tav::ScriptedUi ui;
        const auto r = tav::UnpackBundle(ui, bundle, target, false);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(tavtest::readBytes(target / name), "long");
    }

    // A folder whose path leaves room for "a.txt" but not for a 200-character name.
    fs::path deep = root.path();
    while (deep.string().size() + 1 + 255 < 3990) deep /= std::string(250, 'd');
    // Appending "/" plus 3990 - size - 1 characters makes the path exactly 3990 characters long.
    // The loop stops with the path between 3734 and 3984 characters, so this last component has 5
    // to 255 characters.
    deep /= std::string(3990 - deep.string().size() - 1, 'e');
    fs::create_directories(deep);
    const fs::path bundle = root / "deep.imz";
    // In this folder, a.txt makes a path of 3996 characters, while the 200-character name makes
    // one of 4191.
    tavtest::writeBytes(bundle, bundleBytes({member("a.txt", "A"),
                                             member(std::string(196, 'n') + ".txt", "long")}));
    tav::ScriptedUi ui;
    const auto r = tav::UnpackBundle(ui, bundle, deep, false);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.written.empty());
    // The folder is empty, so even a.txt, which would have fit, was not written; the whole bundle
    // is checked first.
    EXPECT_EQ(std::distance(fs::directory_iterator(deep), {}), 0);
    ASSERT_EQ(ui.messages().size(), 1u);
    EXPECT_NE(ui.messages()[0].text.find("nothing was unpacked"), std::string::npos);
}

TEST(BundleRead, UnpackWritesWholeFilesInsideTheFolderOnly) {
    TempDir root;
    const fs::path bundle = root / "b.imz";
    // The members cover mixed case (Read.TXT) and an empty file.
    tavtest::writeBytes(bundle, bundleBytes({member("LG7.imt", "IMT"), member("Read.TXT", "hello"),
                                             member("empty.txt", "")}));
    const fs::path target = root / "t";
    fs::create_directory(target);
    // A link planted in the target must be replaced, not followed to the file it names.
    tavtest::writeBytes(root / "outside.txt", "keep");
    fs::create_symlink(root / "outside.txt", target / "Read.TXT");

    tav::ScriptedUi ui;
    // With text-only unpacking, LG7.imt is skipped and Read.TXT counts as text despite its
    // upper-case extension.
    auto r = tav::UnpackBundle(ui, bundle, target, true);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.written, (std::vector<std::string>{"Read.TXT", "empty.txt"}));
    EXPECT_EQ(ui.texts(), std::vector<std::string>{"UnZip successful!"});
    EXPECT_FALSE(fs::is_symlink(target / "Read.TXT"));
    EXPECT_EQ(tavtest::readBytes(target / "Read.TXT"), "hello");
    EXPECT_EQ(tavtest::readBytes(root / "outside.txt"), "keep");
    EXPECT_TRUE(fs::exists(target / "empty.txt"));
    EXPECT_FALSE(fs::exists(target / "LG7.imt"));

    // A member that cannot be put in place (a folder has its name) stops the unpacking with a
    // message, and no temporary file is left behind.
    fs::create_directory(target / "LG7.imt");
    ui.clear();
    r = tav::UnpackBundle(ui, bundle, target, false);
    EXPECT_FALSE(r.ok);
    ASSERT_EQ(ui.messages().size(), 1u);
    EXPECT_NE(ui.messages()[0].text.find("LG7.imt"), std::string::npos);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(target)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    // Only these three names remain, so no temporary file from the failed member was left.
    EXPECT_EQ(names, (std::vector<std::string>{"LG7.imt", "Read.TXT", "empty.txt"}));

    ui.clear();
    EXPECT_FALSE(tav::UnpackBundle(ui, bundle, root / "missing", false).ok);
    EXPECT_EQ(ui.messages().size(), 1u);
}

TEST(BundleRead, MembersAreFoundRegardlessOfCaseAndReadAtTheirOffset) {
    TempDir dir;
    const fs::path bundle = dir / "b.imz";
    tavtest::writeBytes(bundle,
                        bundleBytes({member("LG7.imt", "IMT"), member("ErrorCodes.ini", "1=a"),
                                     member("errorcodes.INI", "2=b")}));
    tav::ScriptedUi ui;
    tav::BundleEntry e;
    // A return of 1 means the member was found. Both names match regardless of case, and the first
    // entry wins.
    ASSERT_EQ(tav::FindBundleMember(bundle, "errorcodes.ini", e, ui), 1);
    EXPECT_EQ(e.name, "ErrorCodes.ini");  // the first match wins
    // 6 * 512 = 3072 is where the data of three members starts; the +3 skips LG7.imt's three
    // bytes, which BuildBundle kept first.
    EXPECT_EQ(e.offset, 6u * 512 + 3);
    EXPECT_EQ(std::string(e.raw.begin(), e.raw.begin() + 14), "ErrorCodes.ini");
    std::vector<uint8_t> data;
    ASSERT_EQ(tav::ReadBundleMember(bundle, e, data), tav::BundleStatus::Ok);
    EXPECT_EQ(std::string(data.begin(), data.end()), "1=a");

    EXPECT_EQ(tav::FindBundleMember(bundle, "lg7.IMT", e, ui), 1);
    // Names are compared whole, so "LG7" without its extension does not match.
    EXPECT_EQ(tav::FindBundleMember(bundle, "LG7", e, ui), 0);
    EXPECT_EQ(tav::FindBundleMember(dir / "none.imz", "LG7.imt", e, ui), 0);
    EXPECT_TRUE(ui.messages().empty()) << "a missing member or bundle is no error";

    // An entry that no longer fits the file (it was replaced meanwhile) is not read.
    ASSERT_EQ(tav::LookupBundleMember(bundle, "LG7.imt", e), tav::BundleStatus::Ok);
    tavtest::writeBytes(bundle, bundleBytes({}));
    // The read checks the old entry against the file as it is now, and it leaves data empty.
    EXPECT_EQ(tav::ReadBundleMember(bundle, e, data), tav::BundleStatus::Damaged);
    EXPECT_TRUE(data.empty());
}

TEST(BundleRead, NewestBundleIsChosenByItsNumber) {
    struct Case {
        std::vector<std::string> files;
        std::vector<std::string> folders;
        std::string newest;
    };
    // Only files named TAVview_ with digits and an .imz extension count, matched regardless of
    // case. Among those, the highest number wins. Folders, other extensions and names without
    // digits are ignored, and no match gives an empty path.
    const Case cases[] = {
        {{"TAVview_0009.imz", "TAVview_0012.imz"}, {}, "TAVview_0012.imz"},
        {{"TAVview_0012.imz", "TAVview_9.imz"}, {}, "TAVview_0012.imz"},
        {{"TAVview_0012.imz", "TAVview_abcd.imz", "TAVview_0099.imz.bak", "TAVview_0099.zip"},
         {"TAVview_0050.imz"},
         "TAVview_0012.imz"},
        {{"tavview_0013.IMZ", "TAVview_0012.imz"}, {}, "tavview_0013.IMZ"},
        {{"TAVview_.imz", "TAVview_0001.imz"}, {}, "TAVview_0001.imz"},
        {{"TAVview_x.imz", "other.imz"}, {}, ""},
        {{}, {}, ""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // Empty files are enough, because only the names are looked at.
        for (const auto& f : c.files) tavtest::writeBytes(dir / f, "");
        for (const auto& f : c.folders) fs::create_directory(dir / f);
        const fs::path got = tav::FindNewestBundle(dir.path());
        // An empty result is compared as "", so the no-match cases expect an empty string.
        EXPECT_EQ(got.empty() ? "" : got.filename().string(), c.newest)
            << ::testing::PrintToString(c.files);
    }
}

}  // namespace
