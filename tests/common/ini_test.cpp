/*
 * Tests the INI code at two levels: the tav::ini functions that read and rewrite a file by path,
 * and tav::IniDocument, the parsed text those edits act on. Reads are lenient and fall back to
 * defaults. Writes replace the file in one step and leave every untouched byte as it was. The
 * IniFile fixture gives each test a fresh temporary folder, with a file that exists only after a
 * write or useFixture. The random tests use fixed seeds so every run sees the same inputs, and a
 * glibc heap probe bounds what a parse may allocate.
 */
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "common/ini.h"
#include "common/test_dir.h"

using tavtest::readBytes;
using tavtest::writeBytes;
namespace ini = tav::ini;

namespace {
class IniFile : public ::testing::Test {
protected:
    tavtest::TempDir dir;
    std::filesystem::path file = dir / "test.ini";
    // copy_file refuses an existing target by default, so this must come before any write to the
    // file.
    void useFixture(const std::string& name) {
        std::filesystem::copy_file(tavtest::fixture(name), file);
    }
};
}  // namespace

// "head" reaches the existing [Head] because section names match without regard to case. New keys
// join the end of their section, and the result must equal the stored fixture byte for byte.
TEST_F(IniFile, WritesKeepTheRestOfTheFileByteForByte) {
    useFixture("private_profile_before.ini");
    ASSERT_TRUE(ini::writeString(file, "Head", "Device", "SGW"));
    ASSERT_TRUE(ini::writeString(file, "head", "NUMBEROFENTRIES", "2"));
    ASSERT_TRUE(ini::writeString(file, "Head", "NewKey", "1"));
    ASSERT_TRUE(ini::writeString(file, "Item0", "Extra", "x"));
    const std::vector<uint8_t> data{0xA0, 0x0B};
    ASSERT_TRUE(ini::writeStruct(file, "Item1", "Data", data));
    EXPECT_EQ(readBytes(file), readBytes(tavtest::fixture("private_profile_after.ini")));
}

// The file is created with CRLF line ends, and NumberOfEntries joins the end of [Head] rather than
// the file's end. The struct text is the hex bytes plus one checksum byte, the low byte of their
// sum: 0x01 + 0x02 + 0xFF = 0x102, so the checksum is 02.
TEST_F(IniFile, NewFileHasWindowsLayout) {
    const std::vector<uint8_t> data{0x01, 0x02, 0xFF};
    ASSERT_TRUE(ini::writeString(file, "Head", "Version", "10"));
    ASSERT_TRUE(ini::writeString(file, "Item0", "Name", "CONTROL"));
    ASSERT_TRUE(ini::writeStruct(file, "Item0", "Data", data));
    ASSERT_TRUE(ini::writeString(file, "Head", "NumberOfEntries", "1"));
    EXPECT_EQ(readBytes(file),
              "[Head]\r\nVersion=10\r\nNumberOfEntries=1\r\n"
              "[Item0]\r\nName=CONTROL\r\nData=0102FF02\r\n");
    // Nothing is left behind from the atomic replacement.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(IniFile, ReadsTolerantlyFromFixture) {
    useFixture("private_profile_before.ini");
    struct Case {
        const char* section;
        const char* key;
        const char* expected;
    };
    const Case cases[] = {
        {"Head", "Version", "10"},
        {"HEAD", "device", "LG7"},           // case and blanks around key and value
        {"  Head ", " Device ", "LG7"},      // blanks around the names asked for
        {"Head", "NumberOfEntries", "1"},    // LF-only line
        {"Item0", "Quoted", "  spaced  "},   // quotes dropped, inner blanks kept
        {"Item0", "not a key line", "def"},  // line without '='
        {"Broken", "Quoted", "def"},         // unclosed header is no section
        {"Missing", "Version", "def"},
        {"Head", "Missing", "def"},
        {"; Private-profile file layout", "x", "def"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ini::readString(file, c.section, c.key, "def"), c.expected)
            << c.section << "/" << c.key;
    // The same fixture section holds NumberOfBytes, read as the size that readStruct needs.
    EXPECT_EQ(ini::readInt(file, "Item0", "NumberOfBytes", -1), 3);
    EXPECT_EQ(ini::readStruct(file, "Item0", "Data", 3), (std::vector<uint8_t>{0x01, 0x02, 0xFF}));
    // Sections come in file order, and the unclosed "[Broken" header is not listed.
    EXPECT_EQ(ini::sectionNames(file), (std::vector<std::string>{"Head", "Item0"}));
    EXPECT_EQ(ini::keyNames(file, "item0"),
              (std::vector<std::string>{"Name", "NumberOfBytes", "Data", "Quoted"}));
}

// The default comes back with its trailing blanks trimmed, and reads never create the file.
TEST_F(IniFile, MissingFileReadsDefaultsAndTrimsDefault) {
    EXPECT_EQ(ini::readString(file, "A", "B", "Keine Beschreibung  "), "Keine Beschreibung");
    EXPECT_EQ(ini::readInt(file, "A", "B", 7), 7);
    EXPECT_FALSE(ini::readStruct(file, "A", "B", 1));
    EXPECT_TRUE(ini::sectionNames(file).empty());
    EXPECT_FALSE(std::filesystem::exists(file));
}

// A size acts like a C buffer that keeps room for the terminator: 255 gives at most 254
// characters, and the default is cut the same way ("abc" with size 3 gives "ab"). With no size
// there is no cut.
TEST_F(IniFile, ReadStringCutsToBufferSize) {
    ASSERT_TRUE(ini::writeString(file, "DE", "17", std::string(300, 'a')));
    EXPECT_EQ(ini::readString(file, "DE", "17", "", 255).size(), 254u);
    EXPECT_EQ(ini::readString(file, "DE", "17", "").size(), 300u);
    EXPECT_EQ(ini::readString(file, "DE", "18", "abc", 3), "ab");
}

// Each case overwrites the same key. Leading digits are read and the rest ignored, a 0x prefix
// means hex, and "4294967295" wraps to -1. An empty value gives the default 99, while "abc" gives
// 0.
TEST_F(IniFile, ReadIntFollowsWindowsRules) {
    struct Case {
        const char* value;
        int expected;
    };
    const Case
        cases[] =
            {
                {"42", 42},         {"  42  ", 42}, {"12abc", 12}, {"abc", 0},
                {"-5", -5},         {"+9", 9},      {"0x1F", 31},  {"0x", 0},
                {"4294967295", -1}, {"\"8\"", 8},   {"", 99},  // empty value gives the default
            };
    for (const auto& c : cases) {
        ASSERT_TRUE(ini::writeString(file, "S", "K", c.value));
        EXPECT_EQ(ini::readInt(file, "S", "K", 99), c.expected) << "'" << c.value << "'";
    }
}

// decodeStruct needs exactly 2 × size + 2 hex digits, no blanks, and a matching checksum byte.
// "00" with size 0 decodes to no bytes, but empty text is refused.
TEST(IniStruct, DecodeRefusesWrongLengthChecksumOrDigits) {
    struct Case {
        const char* text;
        size_t size;
        bool ok;
    };
    const Case cases[] = {
        {"0102FF02", 3, true},  {"0102ff02", 3, true},  // lower-case digits are read
        {"00", 0, true},        {"0102FF02", 2, false},  {"0102FF02", 4, false},
        {"0102FF03", 3, false}, {"0102FG02", 3, false},  {"0102FF0", 3, false},
        {"", 0, false},         {"0102 FF02", 3, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ini::decodeStruct(c.text, c.size).has_value(), c.ok) << c.text << "/" << c.size;
    const std::vector<uint8_t> big(5120, 0xFF);
    const auto text = ini::encodeStruct(big);
    EXPECT_EQ(text.size(), 2 * 5120u + 2);
    // The checksum keeps only the low byte, so 5120 × 0xFF = 0x4FB00 gives "00".
    EXPECT_EQ(text.substr(text.size() - 2), "00");  // 5120 * 0xFF = 0x4FB00
    EXPECT_EQ(ini::decodeStruct(text, 5120), big);
}

// Each refused write would change how the file parses: a line break in a value, "=" in a key, a
// key starting with "[" or ";", "]" in a section, an empty section or a blank key. The file must
// stay as written.
TEST_F(IniFile, RefusesNamesAndValuesThatWouldCorruptTheFile) {
    writeBytes(file, "[A]\r\nk=v\r\n");
    EXPECT_FALSE(ini::writeString(file, "A", "k", "two\r\nlines"));
    EXPECT_FALSE(ini::writeString(file, "A", "x=y", "v"));
    EXPECT_FALSE(ini::writeString(file, "A", "[B]", "v"));
    EXPECT_FALSE(ini::writeString(file, "A", ";c", "v"));
    EXPECT_FALSE(ini::writeString(file, "A]", "k", "v"));
    EXPECT_FALSE(ini::writeString(file, "", "k", "v"));
    EXPECT_FALSE(ini::writeString(file, "A", " ", "v"));
    EXPECT_EQ(readBytes(file), "[A]\r\nk=v\r\n");
}

// A missing folder, an unreadable file and a folder path all fail. The unreadable case is skipped
// when running as root.
TEST_F(IniFile, FailedWritesLeaveFilesAlone) {
    EXPECT_FALSE(ini::writeString(dir / "no/such/dir/x.ini", "A", "k", "v"));
    if (::geteuid() != 0) {  // root reads everything
        writeBytes(file, "[A]\r\nk=v\r\n");
        ::chmod(file.c_str(), 0);
        EXPECT_FALSE(ini::writeString(file, "A", "k", "w"));
        ::chmod(file.c_str(), 0600);
        EXPECT_EQ(readBytes(file), "[A]\r\nk=v\r\n");
    }
    EXPECT_FALSE(ini::writeString(dir.path(), "A", "k", "v"));  // a folder is no INI file
}

// Writing through a symlink changes the target, keeps the link a link, and keeps the target's 0640
// mode.
TEST_F(IniFile, ReplacingKeepsPermissionsAndWritesThroughLinks) {
    writeBytes(file, "[A]\r\nk=v\r\n");
    ::chmod(file.c_str(), 0640);
    const auto link = dir / "link.ini";
    std::filesystem::create_symlink(file, link);
    ASSERT_TRUE(ini::writeString(link, "A", "k", "w"));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(readBytes(file), "[A]\r\nk=w\r\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Removal matches names without regard to case, and removing a key from a missing section still
// reports success.
TEST_F(IniFile, RemoveKeyAndSection) {
    writeBytes(file, "[A]\r\nk=v\r\nm=n\r\n[B]\r\nx=y\r\n[C]\r\nz=1\r\n");
    ASSERT_TRUE(ini::removeKey(file, "a", "K"));
    ASSERT_TRUE(ini::removeSection(file, "b"));
    ASSERT_TRUE(ini::removeKey(file, "Nope", "k"));
    EXPECT_EQ(readBytes(file), "[A]\r\nm=n\r\n[C]\r\nz=1\r\n");
}

// The byte-order mark before the first header survives. Only the first [A] counts, so its first k
// is read and rewritten, and j, which sits only in the later [a], is not found.
TEST_F(IniFile, FirstOfDuplicateSectionsAndKeysWins) {
    writeBytes(file, "\xEF\xBB\xBF[A]\nk=1\nk=2\n[a]\nk=3\nj=4\n");
    EXPECT_EQ(ini::readString(file, "A", "k", ""), "1");
    EXPECT_EQ(ini::readString(file, "A", "j", "none"), "none");
    ASSERT_TRUE(ini::writeString(file, "A", "k", "9"));
    EXPECT_EQ(readBytes(file), "\xEF\xBB\xBF[A]\nk=9\nk=2\n[a]\nk=3\nj=4\n");
}

TEST(IniDocument, ArbitraryBytesNeverCrashAndSurviveUntouched) {
    std::mt19937 rng(1234);
    const char alphabet[] = "[]=;\r\n \t\"'aZ0\xEF\xBB\xBF";
    // 300 inputs of up to 199 bytes, built mostly from characters that matter to INI syntax, with
    // one byte in eight random. sizeof - 1 leaves out the string's terminating NUL.
    for (int round = 0; round < 300; ++round) {
        std::string bytes;
        const size_t n = rng() % 200;
        for (size_t i = 0; i < n; ++i)
            bytes += (rng() % 8 == 0) ? static_cast<char>(rng() % 256)
                                      : alphabet[rng() % (sizeof alphabet - 1)];
        auto doc = tav::IniDocument::parse(bytes);
        // Parsing keeps the exact bytes. set must succeed on any input, and its value must be
        // readable in any case, both right away and after a fresh parse.
        ASSERT_EQ(doc.serialize(), bytes);
        (void)doc.get("a", "a");
        (void)doc.keys("a");
        ASSERT_TRUE(doc.set("Sec", "Key", "Val"));
        EXPECT_EQ(doc.get("SEC", "KEY"), "Val");
        auto again = tav::IniDocument::parse(doc.serialize());
        EXPECT_EQ(again.get("sec", "key"), "Val");
    }
}

// Four threads each write ten keys to their own section of one file; all 40 keys must remain, so
// no writer may overwrite another's result. Return values are not checked.
TEST_F(IniFile, ConcurrentWritersLoseNoKeys) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i)
                ini::writeString(file, "S" + std::to_string(t), "K" + std::to_string(i), "v");
        });
    for (auto& t : threads) t.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(ini::keyNames(file, "S" + std::to_string(t)).size(), 10u);
}

namespace {
// Bytes the heap holds now (small blocks and mapped ones).
size_t heapInUse() {
    // uordblks counts bytes in small allocated blocks, and hblkhd counts bytes in separately
    // mapped blocks.
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}
}  // namespace

// A file from outside costs memory in proportion to its size, whatever its lines look like.
TEST(IniDocument, MemoryIsBoundedByTheFileSize) {
    struct Case {
        const char* what;
        std::string line;  // repeated up to about 1 MB; "%" is replaced by a running number
    };
    const Case cases[] = {
        {"line feeds", "\n"},
        {"blank lines with CR", "\r\n"},
        {"comments", ";\n"},
        {"other lines", "x\n"},
        {"distinct keys", "k%=\n"},
        {"distinct sections", "[s%]\n"},
        {"one section, same key", "k=1\n"},
    };
    for (const Case& c : cases) {
        std::string bytes;
        // Lines are appended until the text reaches 1 MiB, so the last line may go slightly past
        // it.
        for (size_t i = 0; bytes.size() < (1u << 20); ++i) {
            std::string line = c.line;
            if (const size_t at = line.find('%'); at != std::string::npos)
                line.replace(at, 1, std::to_string(i));
            bytes += line;
        }
        const size_t before = heapInUse();
        auto doc = tav::IniDocument::parse(bytes);
        const size_t after = heapInUse();
        // Under a sanitizer the heap is not glibc's and cannot be measured this way.
        if (after <= before) GTEST_SKIP() << "the heap cannot be measured here";
        const size_t used = after - before;
        // The bound is 24 bytes per input byte plus 64 KiB: for 1 MiB of input, at most 24 MiB +
        // 64 KiB.
        EXPECT_LE(used, 24 * bytes.size() + 65536) << c.what;
        EXPECT_EQ(doc.serialize().size(), bytes.size()) << c.what;
    }
}

// The index follows every edit: after any sequence of changes, the document answers as the
// same text read afresh does.
TEST(IniDocument, EditedDocumentAnswersAsItsTextReadAgain) {
    // The start text has both [A] and [a], so edits to either name reach the first of them, while
    // "D" starts out absent.
    std::mt19937 rng(99);
    auto doc = tav::IniDocument::parse("[A]\nk=1\n\n[B]\nx=2\n[a]\nk=3\n; c\n[C]\n");
    const char* sections[] = {"A", "b", "C", "D", "a"};
    const char* keys[] = {"k", "X", "y", "z"};
    for (int step = 0; step < 2000; ++step) {
        const char* sec = sections[rng() % 5];
        const char* key = keys[rng() % 4];
        // Out of eight choices, one removes a key, one removes a section one time in four, and the
        // other six set a value.
        switch (rng() % 8) {
            case 0:
                doc.removeKey(sec, key);
                break;
            case 1:
                if (rng() % 4 == 0) doc.removeSection(sec);
                break;
            default:
                ASSERT_TRUE(doc.set(sec, key, std::to_string(step)));
        }
        const auto fresh = tav::IniDocument::parse(doc.serialize());
        for (const char* s2 : sections)
            for (const char* k2 : keys) ASSERT_EQ(doc.get(s2, k2), fresh.get(s2, k2)) << step;
        ASSERT_EQ(doc.sections(), fresh.sections()) << step;
        ASSERT_EQ(doc.keys(sec), fresh.keys(sec)) << step;
    }
}
