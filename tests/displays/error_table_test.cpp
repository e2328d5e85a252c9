// Error table: records, time stamps, descriptions from bundle and folder file, rows and CSV.
#include <gtest/gtest.h>

#include <fstream>

#include "../common/test_dir.h"
#include "bundle/bundle.h"
#include "displays/error_table.h"

namespace {

using tav::ErrorDescriptions;
using tav::ErrorRecord;

// Binary mode writes "\r\n" as it stands. The temporary stream is flushed and closed at the end of
// the statement.
void writeFile(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// Writes a bundle file for the given release whose only member, errorcodes.ini, holds the given
// text. The file gets the name BundleFileName gives for that release.
void writeBundle(const std::filesystem::path& folder, int release, const std::string& member) {
    tav::BundleMemberData m;
    m.name = "errorcodes.ini";
    m.data.assign(member.begin(), member.end());
    const auto bytes = tav::BuildBundle(uint16_t(release), {m});
    std::ofstream(folder / tav::BundleFileName(release), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// The stamp fields run hour, minute, day, month, year. The year is added to 2000 without a range
// check, so 255 prints as 2255.
TEST(ErrorTableTexts, StampAndRowTexts) {
    EXPECT_EQ(tav::ErrorStampText({7, 5, 3, 11, 9}), "03.11.2009 [07:05]");
    EXPECT_EQ(tav::ErrorStampText({0, 0, 0, 0, 255}), "00.00.2255 [00:00]");
    tavtest::TempDir dir;
    // An empty bundle text and a folder file that does not exist leave no descriptions at all.
    const auto none = ErrorDescriptions::FromSources("", dir / "ErrorCodes.ini");
    ErrorRecord r;
    r.code = 0x0103;
    r.id = 1;
    r.count = 3;
    r.first = {7, 5, 3, 11, 9};
    r.last = {8, 16, 4, 11, 9};
    // Row numbers count from 0 in list order. The code shows as four hex digits with the
    // description in brackets, and the ID as 0x and two hex digits.
    const auto rows = tav::ErrorTableRows({r, ErrorRecord{}}, none);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].nr, "0");
    EXPECT_EQ(rows[0].code, "0103 (Keine Beschreibung)");
    EXPECT_EQ(rows[0].id, "0x01");
    EXPECT_EQ(rows[0].count, "3");
    EXPECT_EQ(rows[0].first, "03.11.2009 [07:05]");
    EXPECT_EQ(rows[0].last, "04.11.2009 [08:16]");
    EXPECT_EQ(rows[1].nr, "1");
}

// The 15 bytes are the code, low byte first (0x0103), one byte between, the count low byte first
// (0x012C = 300), then two 5-byte stamps. Writing the record back gives the same bytes, and 14
// bytes are refused.
TEST(ErrorTableRecord, FifteenPackedBytesRoundTrip) {
    const uint8_t raw[15] = {0x03, 0x01, 0x07, 0x2C, 0x01, 7, 5, 3, 11, 9, 8, 16, 4, 11, 9};
    const auto r = ErrorRecord::fromBytes(raw);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 0x0103);
    EXPECT_EQ(r->count, 300);
    EXPECT_TRUE(std::equal(std::begin(raw), std::end(raw), r->toBytes().begin()));
    EXPECT_FALSE(ErrorRecord::fromBytes(std::span<const uint8_t>(raw, 14)));
}

// A line must start with a decimal code right before '='. Leading or inner blanks, a hex code, a
// missing '=' and a code too long to fit all drop the line. An empty text is kept, text after the
// first '=' stays whole, and a trailing CR is removed, which leaves 259, 263 and 264.
TEST(ErrorDescriptionsMember, OddLinesArePassedOverAndTheFirstLineOfACodeWins) {
    const auto m = ErrorDescriptions::ParseMember(
        "259=Festplatte voll\r\n"
        "259=zweite Zeile\n"
        " 260=mit Blank\n"
        "261 =Blank vor dem Gleichheitszeichen\n"
        "=ohne Code\n"
        "0x106=hex\n"
        "262\n"
        "263=\n"
        "99999999999=zu lang\n"
        "264=a=b;c\r");
    EXPECT_EQ(m.at(259), "Festplatte voll");
    EXPECT_EQ(m.count(260), 0u);
    EXPECT_EQ(m.count(261), 0u);
    EXPECT_EQ(m.count(262), 0u);
    EXPECT_EQ(m.at(263), "");
    EXPECT_EQ(m.at(264), "a=b;c");
    EXPECT_EQ(m.size(), 3u);
}

// The newer bundle (release 12) answers over release 1 and over the folder file. Codes only the
// file holds (0x1234 = 4660) still come from it, from the [DE] section and not [EN].
TEST(ErrorDescriptionsSources, TheBundleLineWinsOverTheFolderFile) {
    tavtest::TempDir dir;
    writeFile(dir / "ErrorCodes.ini",
              "[EN]\r\n259=English\r\n[DE]\r\n259=Aus der Datei\r\n4660=Nur in der Datei\r\n");
    writeBundle(dir.path(), 1, "259=Alt\n");
    writeBundle(dir.path(), 12, "259=Aus dem Bündel\n513=Zweiter\n");
    const auto d = ErrorDescriptions::Load(dir.path());
    EXPECT_EQ(d.describe(259), "Aus dem Bündel");
    EXPECT_EQ(d.describe(0x1234), "Nur in der Datei");
    EXPECT_EQ(d.describe(513), "Zweiter");
    // An unknown code gets the bare default text; the brackets belong only to the row's code
    // column.
    EXPECT_EQ(d.describe(7), "Keine Beschreibung");

    // Without a bundle the folder file answers; a description is cut like the 255-byte buffer.
    tavtest::TempDir plain;
    writeFile(plain / "ErrorCodes.ini", "[DE]\n259=" + std::string(300, 'x') + "\n");
    const auto p = ErrorDescriptions::Load(plain.path());
    // 300 characters come back as 254: a 255-byte buffer keeps one byte for its terminator.
    EXPECT_EQ(p.describe(259), std::string(254, 'x'));
}

// The CSV uses ';' between fields, so a description that holds ';' is quoted together with its
// code.
TEST(ErrorTableCsv, QuotesADescriptionThatHoldsTheSeparator) {
    tavtest::TempDir dir;
    const auto d = ErrorDescriptions::FromSources("259=Platte; voll\n", dir / "none.ini");
    ErrorRecord r;
    r.code = 259;
    r.first = {7, 5, 3, 11, 9};
    r.last = {7, 5, 3, 11, 9};
    const auto file = dir / "errors.csv";
    ASSERT_TRUE(tav::ExportErrorTable(file, tav::ErrorTableRows({r}, d)));
    EXPECT_EQ(tavtest::readBytes(file),
              "Nr;Fehlercode;ID;Anzahl;Erstes Mal;Letztes Mal\n"
              "0;\"0103 (Platte; voll)\";0x00;0;03.11.2009 [07:05];03.11.2009 [07:05]\n");
}

}  // namespace
