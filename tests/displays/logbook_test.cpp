// Logbook entries: texts of every rule, time order, block and area handling, CSV.
#include <gtest/gtest.h>

#include <fstream>

#include "../common/test_dir.h"
#include "displays/logbook.h"

namespace {

using tav::LogEntry;

// One call of LogDataText: the entry code, its two data bytes and the text they must give.
struct DataCase {
    uint16_t code;
    uint8_t d1, d2;
    const char* text;
};

TEST(LogbookTexts, DataTextFollowsTheFirstRuleThatApplies) {
    // The bytes are read as one 16-bit value, high byte first. 0x0FA0 = 4000 gives "4000mV" for
    // code 226 and 4000 / 16 = 250 for code 224. For code 182 the high nibble of d1 plus d2 make a
    // 12-bit number (0x21 0x05 gives 0x205 = 517), and the low nibble picks HDD for 1 or CF1 for
    // 0.
    const DataCase cases[] = {
        {4, 0xFB, 25, "Akku=-5°C, Regler=25°C"},
        {22, 30, 0x80, "Akku=30°C, Regler=-128°C"},
        {31, 24, 33, "Akku=24°C, Innen=33°C"},
        {32, 0xFF, 0, "Akku=-1°C, Innen=0°C"},
        {226, 0x0F, 0xA0, "4000mV"},
        {224, 0x0F, 0xA0, "250mAh"},
        {15, 0x00, 0x20, "2mAh"},
        {15, 0xFF, 0xF0, "-1mAh"},  // -16 / 16
        {0, 0xFF, 0xFF, "0mAh"},    // -1 / 16 rounds toward zero
        {161, 0x01, 0x00, "16mAh"},
        {160, 7, 0x1E, "AUTO_START_TIMER 0x1E"},
        {160, 1, 0x00, "RESTART_LOW_BAT 0x00"},
        {160, 0, 0xAB, "default 0xAB"},
        {160, 8, 0x01, "default 0x01"},
        {182, 0x21, 0x05, "HDD [517]"},
        {182, 0x20, 0x05, "CF1 [517]"},
        {182, 0xF1, 0xFF, "HDD [4095]"},
        {166, 1, 3, "ON [3]"},
        {166, 4, 0, "STANDBY [0]"},
        {166, 9, 1, "09 01"},
        {166, 0, 1, "00 01"},
        {129, 0x0A, 0xFF, "0A FF"},
        {0xFFFE, 1, 2, "01 02"},
    };
    // Every case runs, and the code number goes with any failure.
    for (const auto& c : cases)
        EXPECT_EQ(tav::LogDataText(c.code, c.d1, c.d2), c.text) << "code " << c.code;
}

// Codes without a text give "Unbekannt: " and the code in decimal, up to 65535.
TEST(LogbookTexts, ActionTextsAndTheUnknownOnes) {
    const std::pair<uint16_t, const char*> cases[] = {
        {0, "Start Powerboard"},
        {15, "Unbekannt: 15"},
        {21, "Akkulade Temperatur außerhalb Bereich Init"},
        {32, "Sleep Modus wegen Temperatur zu niedrig"},
        {33, "Unbekannt: 33"},
        {182, "Record Nummer"},
        {226, "Speed Up Charge"},
        {65535, "Unbekannt: 65535"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(tav::LogActionText(code), text);
}

TEST(LogbookTexts, PowerDateAndTimeColumns) {
    // Millivolts and milliamps print as volts and amps with three decimals, keeping the current's
    // sign. 65535 and -32768 are the ends of the two 16-bit fields.
    EXPECT_EQ(tav::LogPowerText(12345, -200), "12.345V (-0.200A)");
    EXPECT_EQ(tav::LogPowerText(0, 0), "0.000V (0.000A)");
    EXPECT_EQ(tav::LogPowerText(65535, -32768), "65.535V (-32.768A)");
    LogEntry e;
    e.day = 3, e.month = 11, e.year = 9, e.hour = 7, e.minute = 5, e.second = 9;
    // The two-digit year is added to 2000, and every field is zero-padded to two digits.
    EXPECT_EQ(tav::LogDateText(e), "03.11.2009");
    EXPECT_EQ(tav::LogClockText(e), "07:05:09");
}

// An 18-byte entry is little-endian: B6 00 is code 182, 39 30 is 12345 mV, 38 FF is -200 mA, 20 03
// is 800 mA, and the last byte is the year. Writing it back gives the same bytes, and 17 bytes are
// refused.
TEST(LogbookEntry, BytesRoundTripLittleEndian) {
    const uint8_t raw[18] = {0xB6, 0x00, 0x21, 0x05, 0x39, 0x30, 0x00, 0x00, 0x38,
                             0xFF, 0x20, 0x03, 9,    5,    7,    3,    11,   9};
    const auto e = LogEntry::fromBytes(raw);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 182);
    EXPECT_EQ(e->batteryMv, 12345);
    EXPECT_EQ(e->batteryMa, -200);
    EXPECT_EQ(e->mainsMa, 800);
    EXPECT_EQ(e->year, 9);
    EXPECT_TRUE(std::equal(std::begin(raw), std::end(raw), e->toBytes().begin()));
    EXPECT_FALSE(LogEntry::fromBytes(std::span<const uint8_t>(raw, 17)));
}

// Builds an entry with only a code and a time. Each part is cast to a byte without a check, so
// impossible dates can be made on purpose.
LogEntry at(uint16_t code, int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    LogEntry e;
    e.code = code;
    e.year = uint8_t(y), e.month = uint8_t(mo), e.day = uint8_t(d);
    e.hour = uint8_t(h), e.minute = uint8_t(mi), e.second = uint8_t(s);
    return e;
}

std::vector<uint16_t> codes(const std::vector<LogEntry>& v) {
    std::vector<uint16_t> out;
    for (const auto& e : v) out.push_back(e.code);
    return out;
}

// Month 0, 30 February, hour 24 and 29 February 2011 count as undated and stay at the end in
// device order both ways. Entries 1 and 4 have the same time and keep their device order in both
// directions.
TEST(LogbookSort, ByTimeBothWaysWithUndatedEntriesLastInDeviceOrder) {
    const std::vector<LogEntry> device = {
        at(1, 10, 5, 1, 12),
        at(2, 10, 0, 5),  // month 0
        at(3, 9, 12, 31, 23, 59, 59),
        at(4, 10, 5, 1, 12),  // same time as 1
        at(5, 10, 2, 30),
        at(6, 11, 1, 1, 24),  // Feb 30, hour 24
        at(7, 12, 2, 29),
        at(8, 11, 2, 29),  // leap day / no leap day
    };
    auto v = device;
    tav::SortLogbook(v, false);
    EXPECT_EQ(codes(v), (std::vector<uint16_t>{3, 1, 4, 7, 2, 5, 6, 8}));
    v = device;
    tav::SortLogbook(v, true);
    EXPECT_EQ(codes(v), (std::vector<uint16_t>{7, 1, 4, 3, 2, 5, 6, 8}));
}

TEST(LogbookBlocks, AnErasedHeadEmptiesTheWholeBlock) {
    // Four 32-byte slots, all erased to 0xFF, until slot 2 gets an entry.
    std::vector<uint8_t> block(4 * 32, 0xFF);
    const LogEntry e = at(13, 10, 1, 1);
    const auto bytes = e.toBytes();
    std::copy(bytes.begin(), bytes.end(), block.begin() + 64);  // slot 2 holds data
    std::vector<LogEntry> out;
    // The first slot still reads erased, so the whole block counts as empty even though slot 2
    // holds data.
    tav::CollectLogBlock(block, 32, out);
    EXPECT_TRUE(out.empty());
    // The same bytes as a plain area keep the entry; unused slots (0 or 0xFFFF) drop out.
    block[0] = block[1] = 0;
    tav::CollectLogBlock(block, 32, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], e);
    // A slot cut short at the end is not read past.
    out.clear();
    // The span ends 17 bytes into slot 2, one short of an 18-byte entry, so that slot is not read.
    tav::CollectLogEntries(std::span<const uint8_t>(block.data(), 64 + 17), 32, out);
    EXPECT_TRUE(out.empty());
}

struct PlanCase {
    const char* what;
    tav::FlashArea area;
    bool ok;
    uint32_t blockSize, pages, blocks;
};

// In every case the pages per block are blockSize / 256 + 1, and blocks step 0x80 words per page
// across the word range. For example 320 bytes give 2 pages and a 0x100-word step, so 0x8000 to
// 0x8200 holds 2 blocks, and 0x00FF words hold only 1 whole 0x80-word block.
TEST(LogbookAreas, FlashPlanTakesTheDeviceStrideAndRefusesWhatDoesNotFit) {
    const PlanCase cases[] = {
        {"10 slots of 32 bytes: one page plus one", {1, 10, 0x8000, 0x8200, 32}, true, 320, 2, 2},
        {"exactly one page still steps two", {1, 8, 0x8000, 0x8400, 32}, true, 256, 2, 4},
        {"a small block: one page", {1, 4, 0x0000, 0x0100, 18}, true, 72, 1, 2},
        {"partial last block is not read", {1, 4, 0x0000, 0x00FF, 18}, true, 72, 1, 1},
        {"no entries per block: nothing to read", {1, 0, 0x0000, 0xFFFF, 32}, true, 0, 0, 0},
        {"empty area", {1, 10, 0x8000, 0x8000, 32}, true, 320, 2, 0},
        {"end before start", {1, 10, 0x8200, 0x8000, 32}, false, 0, 0, 0},
        {"slot below 18 bytes", {1, 10, 0x8000, 0x8200, 17}, false, 0, 0, 0},
        {"largest geometry", {1, 255, 0x0000, 0xFFFF, 255}, true, 65025, 255, 2},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto plan = tav::PlanFlashArea(c.area, error);
        // A refused plan must come with an error text; the error is printed when the case fails.
        ASSERT_EQ(plan.has_value(), c.ok) << c.what << ": " << error;
        if (!plan) {
            EXPECT_FALSE(error.empty()) << c.what;
            continue;
        }
        EXPECT_EQ(plan->blockSize, c.blockSize) << c.what;
        EXPECT_EQ(plan->pagesPerBlock, c.pages) << c.what;
        EXPECT_EQ(plan->blockCount, c.blocks) << c.what;
        // The end of the last block must stay within the flash address limit, which also covers
        // the 255 × 255 = 65025-byte geometry.
        if (plan->blockCount) {
            EXPECT_LE(uint64_t(plan->blockAddress(plan->blockCount - 1)) + plan->blockSize,
                      tav::kFlashAddressLimit);
        }
    }
}

TEST(LogbookAreas, AnswersTooShortForTheirStatusAreRefused) {
    // Command byte 0xEC, status, entries per block, first and end word high byte first, then slot
    // size.
    const uint8_t full[] = {0xEC, 1, 10, 0x80, 0x00, 0x82, 0x00, 32};
    const auto a = tav::ParseFlashArea(full);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->firstWord, 0x8000);
    EXPECT_EQ(a->endWord, 0x8200);
    // The same answer one byte short is refused. A two-byte answer is accepted because it carries
    // only a status, here 0xF0.
    EXPECT_FALSE(tav::ParseFlashArea(std::span<const uint8_t>(full, 7)));
    const uint8_t none[] = {0xEC, 0xF0};
    ASSERT_TRUE(tav::ParseFlashArea(none));
    EXPECT_EQ(tav::ParseFlashArea(none)->status, 0xF0);
    const uint8_t other[] = {0x90, 1, 10, 0x80, 0x00, 0x82, 0x00, 32};
    EXPECT_FALSE(tav::ParseFlashArea(other));
    // A 6-byte EEPROM answer with status 1 is too short and is refused.
    const uint8_t ee[] = {0xEC, 1, 4, 0x04, 0x00, 24};
    EXPECT_FALSE(tav::ParseEepromArea(ee));
}

// Only codes with temperature texts and a valid date are kept, oldest first. Code 160 and the
// month-13 entry drop out.
TEST(LogbookTemperatures, OnlyDatedTemperatureEntriesOldestFirst) {
    LogEntry a = at(31, 1, 1, 2, 0, 0, 1);  // 2001-01-02 00:00:01
    a.d1 = 0xFE, a.d2 = 40;
    LogEntry b = at(22, 0, 1, 1);
    b.d1 = 25, b.d2 = 0x80;
    LogEntry undated = at(4, 1, 13, 1);
    const auto t = tav::LogbookTemperatures({a, at(160, 0, 1, 1), undated, b});
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].secondsSince2000, 0);
    EXPECT_EQ(t[0].battery, 25);
    EXPECT_EQ(t[0].regulator, -128);
    EXPECT_FALSE(t[0].inside);
    // a lies 366 days of 2000 plus one day and one second after 2000-01-01 00:00:00.
    EXPECT_EQ(t[1].secondsSince2000, (366 + 1) * 86400 + 1);  // 2000 was a leap year
    EXPECT_EQ(t[1].battery, -2);
    // For code 31 the second byte is the inside temperature. For code 22 it is the regulator, and
    // inside stays unset.
    EXPECT_EQ(t[1].inside, 40);
}

TEST(LogbookCsv, HeaderAndOneLinePerEntryInListOrder) {
    LogEntry a = at(226, 9, 11, 3, 7, 5, 0);
    a.d1 = 0x0F, a.d2 = 0xA0, a.batteryMv = 12345, a.batteryMa = -200, a.mainsMv = 14000;
    const LogEntry b = at(15, 10, 1, 2, 3, 4, 5);
    tavtest::TempDir dir;
    const auto file = dir / "log.csv";
    ASSERT_TRUE(tav::ExportLogbook(file, {a, b}));
    // Rows are numbered in list order. Entry b has zero data bytes, so code 15 shows "0mAh", and
    // its unset power values show as 0.000.
    EXPECT_EQ(tavtest::readBytes(file),
              "Nr;Aktion;Data;Akku;Netz;Datum;Zeit\n"
              "0;Speed Up Charge;4000mV;12.345V (-0.200A);14.000V (0.000A);03.11.2009;07:05:00\n"
              "1;Unbekannt: 15;0mAh;0.000V (0.000A);0.000V (0.000A);02.01.2010;03:04:05\n");
    std::string error;
    // A folder that does not exist makes the export fail with an error text, and the export does
    // not create that folder.
    EXPECT_FALSE(tav::ExportLogbook(dir / "missing" / "log.csv", {a}, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
