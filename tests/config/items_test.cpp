// Item codecs: what a row shows for given bytes and which bytes an entry stores.
#include <gtest/gtest.h>

#include <cstring>

#include "config/items.h"
#include "table_fixture.h"

using namespace tav::config;
using cfgtest::choice;
using cfgtest::number;
using cfgtest::param;
using Bytes = std::vector<uint8_t>;

namespace {

// A structure with one parameter over `data`.
struct One {
    // The fixture's single structure; s() and p() reach its one structure and one parameter.
    DescriptionTable table;
    ConfigStructure& s() { return table.structures.at(0); }
    const ParameterDesc& p() { return s().parameters.at(0); }
    // The structure is declared as long as the given data, and the data is then put in place, so
    // offsets past the end of that data are out of range.
    One(tavsim::ImtParameter parameter, Bytes data) {
        table = cfgtest::oneStructure({std::move(parameter)}, data.size());
        s().data = std::move(data);
    }
    // Row text as the view shows it, with optional named-value lists from the table's combos.
    std::string shown(const NamedValueLists& lists = {}) { return ReadRow(s(), p(), lists).text; }
    StoreResult store(std::string_view text, const NamedValueLists& lists = {}) {
        return StoreRow(s(), p(), text, lists);
    }
};

}  // namespace

// Codes 0 to 20 have fixed byte widths; 21 and up take no bytes. The names are fixed display
// strings, padding included.
TEST(ItemTypes, WidthsAndNames) {
    const size_t widths[] = {4, 16, 32, 48, 64, 80, 96, 1, 2, 4, 1, 1, 1, 2, 2, 4, 4, 4, 3, 4, 4};
    for (unsigned code = 0; code < 21; ++code) EXPECT_EQ(ItemWidth(code), widths[code]) << code;
    EXPECT_EQ(ItemWidth(21), 0u);
    EXPECT_EQ(ItemWidth(22), 0u);
    EXPECT_EQ(ItemWidth(23), 0u);
    EXPECT_EQ(ItemTypeName(1), " Edit-Box (text)     (16Byte) ");
    EXPECT_EQ(ItemTypeName(18), " Uhrzeit (3Byte)");
    EXPECT_EQ(ItemTypeName(21), " /-----------\\");
    EXPECT_EQ(KindOf(23), ItemKind::None);
}

// Arguments after the data are width, offset, hex, signed, divide and factor. divide false with
// factor 100 multiplies: {0x0C,0x00} is 12 and shows 1200. {0xD2,0x04} is 1234 and divides to 12,
// dropping the fraction. {0x30,0xF8} is 0xF830: 63536 unsigned, -2000 signed, -20 after signed
// division.
TEST(FormatValue, WidthsSignsAndScaling) {
    struct Case {
        Bytes data;
        size_t width;
        bool hex, isSigned, divide;
        uint32_t factor;
        const char* text;
    };
    const Case cases[] = {
        {{0xFF}, 1, false, false, false, 1, "255"},
        {{0xFF}, 1, false, true, false, 1, "-1"},
        {{0xFF}, 1, true, false, false, 1, "FF"},
        {{0xC8}, 1, false, false, true, 100, "2"},
        {{0x30, 0xF8}, 2, false, true, false, 1, "-2000"},
        {{0x30, 0xF8}, 2, false, false, false, 1, "63536"},
        {{0x30, 0xF8}, 2, false, true, true, 100, "-20"},  // signed division
        {{0xD2, 0x04}, 2, false, false, true, 100, "12"},
        {{0x0C, 0x00}, 2, false, false, false, 100, "1200"},
        {{0x78, 0x56, 0x34, 0x12}, 4, true, false, false, 1, "12345678"},
        {{0xFF, 0xFF, 0xFF, 0xFF}, 4, false, false, false, 1, "4294967295"},
        {{0xFF, 0xFF, 0xFF, 0xFF}, 4, false, true, false, 1, "-1"},
        {{0x00, 0x00, 0x00, 0x40}, 4, false, true, false, 10, "-2147483648"},  // kept in 32 bits
        {{1, 2, 3}, 3, false, false, false, 1, ""},                            // no such width
        {{1}, 2, false, false, false, 1, ""},                                  // beyond the data
    };
    // 0x40000000 times 10 is 0x280000000; kept in 32 bits that is 0x80000000, which shows as
    // -2147483648 signed. Width 3 is not supported, and a width running past the data gives an
    // empty text.
    for (const Case& c : cases)
        EXPECT_EQ(FormatValue(c.data, c.width, 0, c.hex, c.isSigned, c.divide, c.factor), c.text)
            << c.text;
    // The offset selects the byte: 2 reads the 7, and 3 lies past the three bytes and gives an
    // empty text.
    EXPECT_EQ(FormatValue(Bytes{0, 0, 7}, 1, 2, false, false, false, 1), "7");
    EXPECT_EQ(FormatValue(Bytes{0, 0, 7}, 1, 3, false, false, false, 1), "");
}

// The mode is chosen from the text: a 0x prefix or a capital hex letter selects hexadecimal, and a
// name from the list selects ByName, compared without regard to letter case. A lone 0 is valid but
// 00 is not, a minus sign is refused, and a decimal beyond 32 bits saturates to 0xFFFFFFFF.
TEST(ParseEntry, ModesAndValues) {
    const NamedValueList baud{"Baudrate", {{"Fast", 500}, {"Slow", 125}}};
    struct Case {
        const char* text;
        EntryMode mode;
        uint32_t value;
        bool invalid;
    };
    const Case cases[] = {
        {"0", EntryMode::Decimal, 0, false},
        {"00", EntryMode::Decimal, 0, true},  // leading integer 0, but not "0"
        {"0x10", EntryMode::Hexadecimal, 16, false},
        {"1a", EntryMode::Decimal, 1, false},  // small letters do not select hexadecimal
        {"1A", EntryMode::Hexadecimal, 26, false},
        {"42", EntryMode::Decimal, 42, false},
        {"", EntryMode::Decimal, 0, true},
        {"abc", EntryMode::Decimal, 0, true},
        {"-5", EntryMode::Decimal, 0, true},  // would wrap to a huge unsigned value
        {"99999999999", EntryMode::Decimal, 0xFFFFFFFF, false},  // saturates
        {"0xZZ", EntryMode::Hexadecimal, 0, true},
        {"fast", EntryMode::ByName, 500, false},
        {"SLOW", EntryMode::ByName, 125, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecideEntryMode(c.text, &baud), c.mode) << c.text;
        const ParsedEntry e = ParseEntry(c.text, c.mode, &baud);
        EXPECT_EQ(e.invalid, c.invalid) << c.text;
        if (!c.invalid) {
            EXPECT_EQ(e.value, c.value) << c.text;
        }
    }
    // A name not in the list, parsed as ByName, gives the value 0.
    EXPECT_EQ(ParseEntry("Medium", EntryMode::ByName, &baud).value, 0u);
}

// Entries into number rows: parse, limits, scale back, bytes.
TEST(NumberRow, EntriesStoreWithLimitsAndScaling) {
    // number(format, minimum, maximum, scale): format 0 is hex, 1 unsigned, 2 signed. A scale of 3
    // multiplies by 100 on store (12 becomes 1200, {0xB0,0x04}), 7 divides by 100, and 5 leaves
    // the value unscaled.
    struct Case {
        const char* what;
        uint16_t type;
        tavsim::ImtAttribute attr;
        const char* entry;
        Bytes stored;
        const char* shownAfter;  // what the field shows
        bool invalid, clamped;
    };
    // An invalid entry such as 00 stores the minimum, shown back as 0xa; values beyond the limits
    // are clamped and flagged. -5 with scale 3 stores -500, {0x0C,0xFE}, and -7.9 stores -7.
    const Case cases[] = {
        {"in range", 7, number(1, 10, 20), "15", {15}, "15", false, false},
        {"above maximum", 7, number(1, 10, 20), "25", {20}, "20", false, true},
        {"minimum itself", 7, number(1, 10, 20), "10", {10}, "10", false, false},
        {"below minimum", 7, number(1, 10, 20), "3", {10}, "10", false, true},
        {"00 is invalid", 7, number(1, 10, 20), "00", {10}, "0xa", true, false},
        {"hex entry", 8, number(0, 0, 0xFFFF), "0x1A2B", {0x2B, 0x1A}, "0x1a2b", false, false},
        {"capital hex digits", 8, number(1, 0, 1000), "1A", {26, 0}, "0x1a", false, false},
        {"small letters are decimal", 8, number(1, 0, 1000), "1a", {1, 0}, "1", false, false},
        {"scale 3 multiplies on store",
         8,
         number(1, 0, 100, 3),
         "12",
         {0xB0, 0x04},
         "12",
         false,
         false},
        {"scale 7 divides on store",
         8,
         number(1, 0, 100000, 7),
         "1200",
         {12, 0},
         "1200",
         false,
         false},
        {"scale 5 is unscaled",
         9,
         number(1, 0, 100000, 5),
         "70000",
         {0x70, 0x11, 1, 0},
         "70000",
         false,
         false},
        {"signed below minimum",
         8,
         number(2, -100, 100),
         "-250",
         {0x9C, 0xFF},
         "-100",
         false,
         true},
        {"signed in range, truncated",
         8,
         number(2, -100, 100),
         "-7.9",
         {0xF9, 0xFF},
         "-7",
         false,
         false},
        {"signed, scale 3", 8, number(2, -100, 100, 3), "-5", {0x0C, 0xFE}, "-5", false, false},
    };
    for (const Case& c : cases) {
        // The item sits at offset 1 behind a guard byte at 0, which must stay zero to show nothing
        // was written outside the item.
        One one(param("N", 1, c.type, {c.attr}), Bytes(1 + ItemWidth(c.type), 0));
        const StoreResult r = one.store(c.entry);
        EXPECT_EQ(r.status, StoreResult::Stored) << c.what;
        EXPECT_EQ(Bytes(one.s().data.begin() + 1, one.s().data.end()), c.stored) << c.what;
        EXPECT_EQ(one.s().data[0], 0) << c.what;  // nothing outside the item
        EXPECT_EQ(r.shown, c.shownAfter) << c.what;
        EXPECT_EQ(r.invalidEntry, c.invalid) << c.what;
        EXPECT_EQ(r.clamped, c.clamped) << c.what;
    }
}

// Limits wider than the item: the value is cut to what the item's bytes hold and reads back
// as stored; the row says why.
TEST(NumberRow, LimitsWiderThanTheItemClampToItsBytes) {
    // Each entry fits the attribute limits but not the item's bytes, so the stored value is cut to
    // the item's range: 300 in one unsigned byte reads back 255, and -200 in one signed byte reads
    // back -128.
    struct Case {
        const char* what;
        uint16_t type;
        tavsim::ImtAttribute attr;
        const char* entry;
        const char* readBack;
    };
    // With scale 3 the entry is multiplied by 100 before it is cut: 3 becomes 300, beyond one
    // byte, and reads back 2. The read-backs 327 and 21474836 equal 32767 and 2147483647 divided
    // by 100, with the fraction dropped.
    const Case cases[] = {
        {"1 byte unsigned", 7, number(1, 0, 1000), "300", "255"},
        {"2 bytes unsigned", 8, number(1, 0, 100000), "70000", "65535"},
        {"1 byte signed, low", 7, number(2, -1000, 1000), "-200", "-128"},
        {"1 byte signed, high", 7, number(2, -1000, 1000), "200", "127"},
        {"2 bytes signed", 8, number(2, -100000, 100000), "40000", "32767"},
        {"1 byte hexadecimal", 7, number(0, 0, 0xFFFF), "0x1FF", "0xFF"},
        {"scale 3 multiplies beyond the byte", 7, number(1, 0, 1000, 3), "3", "2"},
        {"2 bytes, scale 3", 8, number(1, 0, 100000, 3), "400", "327"},
        {"4 bytes, scale 3 beyond 32 bits", 9, number(1, 0, -1, 3), "50000000", "21474836"},
    };
    for (const Case& c : cases) {
        One one(param("N", 1, c.type, {c.attr}), Bytes(1 + ItemWidth(c.type), 0));
        const StoreResult r = one.store(c.entry);
        EXPECT_EQ(r.status, StoreResult::Stored) << c.what;
        EXPECT_TRUE(r.clamped) << c.what;
        // The row's message must say why the value changed.
        EXPECT_NE(r.message.find("passt nicht"), std::string::npos) << c.what << ": " << r.message;
        EXPECT_EQ(one.shown(), c.readBack) << c.what;
        EXPECT_EQ(one.s().data[0], 0) << c.what;  // nothing outside the item
    }
}

TEST(NumberRow, DisplayByFormat) {
    // Format 3 is a float; the record's fractionDigitsMinus1 holds one less than the number of
    // digits shown.
    auto floatAttr = [](uint8_t scale, uint8_t digitsMinus1) {
        auto a = number(3, 0, 0, scale);
        a.fractionDigitsMinus1 = digitsMinus1;
        return a;
    };
    // The float's bytes are copied in host byte order into the four item bytes.
    float f = 12.345f;
    Bytes fb(4);
    std::memcpy(fb.data(), &f, 4);
    struct Case {
        const char* what;
        uint16_t type;
        tavsim::ImtAttribute attr;
        Bytes data;
        const char* text;
        Editor editor;
    };
    // Hex shows with capital digits and a 0x prefix. 12.345 with two digits shows 12.35. With
    // scale 3 it is first divided by 100, to 0.12345, and with three digits shows 0.123. Signed
    // values use the float editor.
    const Case cases[] = {
        {"hex", 8, number(0, 0, 0), {0xAB, 0x00}, "0xAB", Editor::Number},
        {"unsigned", 8, number(1, 0, 0), {0x30, 0xF8}, "63536", Editor::Number},
        {"scale 3", 8, number(1, 0, 0, 3), {0xD2, 0x04}, "12", Editor::Number},
        {"signed", 8, number(2, 0, 0), {0x30, 0xF8}, "-2000", Editor::Float},
        {"float, 2 digits", 9, floatAttr(5, 1), fb, "12.35", Editor::Float},
        {"float, scale 3", 9, floatAttr(3, 2), fb, "0.123", Editor::Float},
    };
    for (const Case& c : cases) {
        One one(param("N", 0, c.type, {c.attr}), c.data);
        const RowValue v = ReadRow(one.s(), one.p(), {});
        EXPECT_TRUE(v.hasValue) << c.what;
        EXPECT_EQ(v.text, c.text) << c.what;
        EXPECT_EQ(v.editor, c.editor) << c.what;
    }
}

// The same structure is reused, so each case stores over the previous value. A comma works as the
// decimal point, 3 is clamped to 2.25 and -9 to -1.5.
TEST(NumberRow, FloatEntriesAreClampedToTheFloatLimits) {
    auto a = number(3, 0, 0, 5);
    a.floatMinimum = -1.5f;
    a.floatMaximum = 2.25f;
    a.fractionDigitsMinus1 = 1;
    One one(param("F", 0, 9, {a}), Bytes(4, 0));
    struct Case {
        const char* entry;
        float stored;
        bool clamped;
    };
    for (const Case& c : {Case{"1.5", 1.5f, false}, Case{"2,25", 2.25f, false},
                          Case{"3", 2.25f, true}, Case{"-9", -1.5f, true}}) {
        const StoreResult r = one.store(c.entry);
        float f;
        std::memcpy(&f, one.s().data.data(), 4);
        EXPECT_EQ(f, c.stored) << c.entry;
        EXPECT_EQ(r.clamped, c.clamped) << c.entry;
    }
    // Non-numeric text and nan are rejected and leave the last stored bytes as they were.
    const Bytes before = one.s().data;
    EXPECT_EQ(one.store("abc").status, StoreResult::Rejected);
    EXPECT_EQ(one.store("nan").status, StoreResult::Rejected);
    EXPECT_EQ(one.s().data, before);
}

// A number whose name equals a combo's name takes and shows the combo's choice names.
TEST(NumberRow, NamedValuesComeFromTheTablesCombos) {
    // The number "baudrate" and the combo "Baudrate" differ only in letter case, yet
    // CollectNamedValueLists yields one list, and the number row then takes the combo's choice
    // names.
    tavsim::ImtDescription d;
    d.structures = {{"S",
                     "S",
                     4,
                     false,
                     {param("baudrate", 0, 8, {number(1, 0, 1000)}),
                      param("Baudrate", 2, 13, {choice(500, "Fast"), choice(125, "Slow")})},
                     {}}};
    auto table = cfgtest::loadTable(d);
    const NamedValueLists lists = CollectNamedValueLists(table);
    ASSERT_EQ(lists.size(), 1u);
    ConfigStructure& s = table.structures[0];
    // {0xF4,0x01} is 500, the value named Fast.
    s.data = {0xF4, 0x01, 0, 0};
    const ParameterDesc& n = s.parameters[0];
    EXPECT_EQ(ReadRow(s, n, lists).editor, Editor::NumberByName);
    EXPECT_EQ(ReadRow(s, n, lists).text, "Fast");
    EXPECT_EQ(StoreRow(s, n, "slow", lists).status, StoreResult::Stored);
    EXPECT_EQ(s.data[0], 125);
    EXPECT_EQ(StoreRow(s, n, "77", lists).status, StoreResult::Stored);
    EXPECT_EQ(ReadRow(s, n, lists).text, "77");  // no name for it: the number
}

TEST(TextRow, StoresUpToTheWidthWithoutTerminator) {
    // Type 1 is a 16-byte text at offset 2 in 20 bytes of 0xEE; a longer entry is cut to 16 bytes,
    // and bytes 18 and 19 stay untouched.
    One one(param("T", 2, 1, {tavsim::ImtAttribute{}}), Bytes(20, 0xEE));
    EXPECT_EQ(one.store("ABCDEFGHIJKLMNOPQRST").status, StoreResult::Stored);
    EXPECT_EQ(std::string(one.s().data.begin() + 2, one.s().data.begin() + 18), "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(one.s().data[18], 0xEE);  // no terminating zero past the item
    EXPECT_EQ(one.shown(), "ABCDEFGHIJKLMNOP");

    // A shorter entry fills the rest of the item with zeros, so no earlier letters remain.
    one.store("abc");
    EXPECT_EQ(Bytes(one.s().data.begin() + 2, one.s().data.begin() + 18),
              (Bytes{'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(one.shown(), "abc");

    // Device texts are single bytes; the program's are UTF-8.
    one.store("Größe");
    // ö is stored as the single byte 0xF6 at the text's third position, data index 4, and read
    // back as UTF-8.
    EXPECT_EQ(one.s().data[2 + 2], 0xF6);
    EXPECT_EQ(one.shown(), "Größe");

    // Without attribute records a text shows "?" and is never written.
    One bare(param("T", 0, 0), Bytes(4, 'x'));
    EXPECT_EQ(bare.shown(), "?");
    EXPECT_EQ(bare.store("abcd").status, StoreResult::NoValue);
    EXPECT_EQ(bare.s().data, Bytes(4, 'x'));
}

TEST(ChoiceRows, ComboRadioAndCheck) {
    // Type 13 is two bytes, so the option value 0x100 is {0x00,0x01}. Choice names match
    // regardless of letter case, and a plain number is taken as an option value.
    const std::vector<tavsim::ImtAttribute> choices = {choice(1, "Aus"), choice(0x100, "Ein")};
    One combo(param("C", 0, 13, choices), Bytes{0x00, 0x01});
    EXPECT_EQ(combo.shown(), "Ein");
    combo.s().data = {7, 0};
    EXPECT_EQ(combo.shown(), kNotDefined);
    EXPECT_EQ(combo.store("aus").status, StoreResult::Stored);
    EXPECT_EQ(combo.s().data, (Bytes{1, 0}));
    EXPECT_EQ(combo.store("256").status, StoreResult::Stored);  // by option value
    EXPECT_EQ(combo.s().data, (Bytes{0, 1}));
    EXPECT_EQ(combo.store("Halb").status, StoreResult::Rejected);

    // A radio row over four bytes marks exactly one choice as selected, the one whose value the
    // bytes hold.
    One radio(param("R", 0, 16, choices), Bytes{0, 1, 0, 0});
    RowValue v = ReadRow(radio.s(), radio.p(), {});
    EXPECT_EQ(v.text, "Ein");
    EXPECT_EQ(v.selected, (std::vector<bool>{false, true}));
    radio.store("AUS");
    EXPECT_EQ(radio.s().data, (Bytes{1, 0, 0, 0}));

    // The last argument of param makes the row read-only; storing reports ReadOnly and leaves the
    // byte alone.
    One locked(param("R", 0, 12, choices, false), Bytes{1});
    EXPECT_EQ(locked.store("Ein").status, StoreResult::ReadOnly);
    EXPECT_EQ(locked.s().data, Bytes{1});

    // StoreCheck sets or clears check box 0: true gives the byte 1, the choice's value, and false
    // gives 0.
    One check(param("K", 0, 10, {choice(1, "Aktiv")}), Bytes{0});
    EXPECT_EQ(ReadRow(check.s(), check.p(), {}).selected, std::vector<bool>{false});
    StoreCheck(check.s(), check.p(), 0, true);
    EXPECT_EQ(check.s().data, Bytes{1});
    StoreCheck(check.s(), check.p(), 0, false);
    EXPECT_EQ(check.s().data, Bytes{0});
}

TEST(DateTimeRows, ShowAndStore) {
    struct Case {
        uint16_t type;
        Bytes data;
        const char* text;
        const char* entry;  // stored and shown back
        Bytes stored;
    };
    // Dates are year little-endian, month, day; times are hour, minute, second; addresses are four
    // bytes in written order. 29.02.2024 is accepted because 2024 is a leap year.
    const Case cases[] = {
        {17, {0xE9, 0x07, 0x03, 0x0A}, "10.03.2025", "29.02.2024", {0xE8, 0x07, 0x02, 0x1D}},
        {18, {0x07, 0x1E, 0x00}, "07:30:00", "23:59:58", {23, 59, 58}},
        {19, {192, 168, 1, 20}, "192.168.1.20", "10.0.0.255", {10, 0, 0, 255}},
    };
    for (const Case& c : cases) {
        One one(param("D", 0, c.type), c.data);
        EXPECT_EQ(one.shown(), c.text);
        const StoreResult r = one.store(c.entry);
        EXPECT_EQ(r.status, StoreResult::Stored) << c.entry;
        EXPECT_EQ(one.s().data, c.stored) << c.entry;
        EXPECT_EQ(one.shown(), c.entry);
    }
    struct Bad {
        uint16_t type;
        const char* entry;
    };
    // Impossible days and months, a missing year, hour 24, minute 60, and wrong field counts are
    // all rejected, and the bytes keep their 0x11 fill.
    for (const Bad& b :
         {Bad{17, "31.04.2025"}, Bad{17, "00.01.2025"}, Bad{17, "1.13.2025"}, Bad{17, "10.03"},
          Bad{18, "24:00:00"}, Bad{18, "12:60"}, Bad{18, "1:2:3:4"}, Bad{19, "1.2.3"},
          Bad{19, "1.2.3.256"}, Bad{19, "1.2.3.4.5"}}) {
        One one(param("D", 0, b.type), Bytes(4, 0x11));
        EXPECT_EQ(one.store(b.entry).status, StoreResult::Rejected) << b.entry;
        EXPECT_EQ(one.s().data, Bytes(4, 0x11)) << b.entry;
    }
    // Date and time rows with attribute records show their name only.
    One described(param("D", 0, 17, {tavsim::ImtAttribute{}}), Bytes(4, 1));
    EXPECT_FALSE(ReadRow(described.s(), described.p(), {}).hasValue);
}

TEST(VersionRow, ShownButNeverWritten) {
    // The bytes {0x01,0x02,0x0A,0x00} read as 1.2.10; storing is refused even though the parameter
    // is writable.
    One one(param("V", 0, 20), Bytes{0x01, 0x02, 0x0A, 0x00});
    EXPECT_EQ(one.shown(), "1.2.10");
    EXPECT_EQ(one.store("2.0.0").status, StoreResult::ReadOnly);
    EXPECT_EQ(one.s().data, (Bytes{0x01, 0x02, 0x0A, 0x00}));
}

// Values whose bytes lie beyond the data have no value and are never written; group rows
// take no bytes.
TEST(Rows, BeyondTheDataAndGroups) {
    struct Case {
        uint16_t type;
        std::vector<tavsim::ImtAttribute> attrs;
    };
    // At offset 3 of four bytes, every value type listed here runs past the data, and codes 21 and
    // 22 are groups of no bytes; none shows a value, and any status but Stored is accepted.
    const Case cases[] = {{1, {tavsim::ImtAttribute{}}},
                          {9, {number(1, 0, 10)}},
                          {15, {choice(0, "x")}},
                          {17, {}},
                          {18, {}},
                          {19, {}},
                          {21, {}},
                          {22, {}}};
    for (const Case& c : cases) {
        One one(param("P", 3, c.type, c.attrs), Bytes(4, 0));
        EXPECT_FALSE(ReadRow(one.s(), one.p(), {}).hasValue) << c.type;
        EXPECT_NE(one.store("1").status, StoreResult::Stored) << c.type;
        EXPECT_EQ(one.s().data, Bytes(4, 0)) << c.type;
    }
}

// Only changed bytes count: storing the same value leaves the structure unmarked.
TEST(Rows, ModifiedMarkFollowsRealChanges) {
    // The label gains a * only after a store that changes bytes; storing the 5 already there
    // changes nothing.
    One one(param("N", 0, 7, {number(1, 0, 100)}), Bytes{5});
    EXPECT_EQ(one.s().label(), "Test");
    EXPECT_FALSE(one.store("5").changed);
    EXPECT_FALSE(one.s().modified);
    EXPECT_TRUE(one.store("6").changed);
    EXPECT_TRUE(one.s().modified);
    EXPECT_EQ(one.s().label(), "Test*");

    // A refused store on a read-only row does not mark the structure.
    One locked(param("N", 0, 7, {number(1, 0, 100)}, false), Bytes{5});
    EXPECT_EQ(locked.store("6").status, StoreResult::ReadOnly);
    EXPECT_FALSE(locked.s().modified);
}
