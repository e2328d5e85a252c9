// The view model: which view a tree row gets, the rows of the option tree, the grid of a table
// structure and the comparison of two data versions.
#include <gtest/gtest.h>

#include <random>

#include "config/config_model.h"
#include "table_fixture.h"

using namespace tav::config;
using cfgtest::choice;
using cfgtest::number;
using cfgtest::param;
using Bytes = std::vector<uint8_t>;

namespace {

// Three structures: 'temp' is shown as a parameter tree, 'Tabelle' is a table with the grid
// columns ID, Rate, Flags and Alle, and 'Leer' is a table with no columns. Within 'temp', 'begin'
// and 'end' frame a group, 'unknown' has a type that yields no row, and Serie's false flag makes
// it read-only.
DescriptionTable sampleTable() {
    tavsim::ImtDescription d;
    auto begin = param("Gruppe", 0, 21);
    auto end = param("Ende", 0, 22);
    auto unknown = param("Neu", 0, 40);
    d.structures.push_back({"TEMP_S",
                            "temp",
                            8,
                            false,
                            {begin, param("Limit", 0, 8, {number(1, 0, 5000)}),
                             param("Modus", 2, 12, {choice(0, "Aus"), choice(1, "Ein")}),
                             param("Serie", 3, 8, {number(0, 0, 0xFFFF)}, false), end, unknown,
                             param("Fern", 7, 9, {number(1, 0, 9)})},
                            {}});
    auto id = param("ID", 0, 7, {number(0, 0, 255)});
    auto rate = param("Rate", 0, 13, {choice(125, "125k"), choice(500, "500k")});
    auto flags = param("Flags", 0, 7, {number(1, 0, 255)});
    // Mask 0x0F keeps the low four bits of a Flags cell, while 0xFF on Alle shows the whole byte.
    flags.gridMask = 0x0F;
    auto all = param("Alle", 0, 7, {number(1, 0, 255)});
    all.gridMask = 0xFF;
    all.gridColumn = 0xFF;  // non-edit cells
    d.structures.push_back({"TAB", "Tabelle", 10, true, {}, {id, rate, flags, all}});
    d.structures.push_back({"EMPTY", "Leer", 8, true, {}, {}});
    return cfgtest::loadTable(d);
}

}  // namespace

TEST(ConfigModel, ViewForATreeRow) {
    const auto table = sampleTable();
    struct Case {
        const char* label;
        ViewKind kind;
    };
    // Labels, not structure names, pick the view, and a trailing '*' is ignored; a table gets a
    // grid even with no columns, an unknown name falls back to hex, and an empty one shows
    // nothing.
    for (const Case& c :
         {Case{"temp", ViewKind::Tree}, Case{"temp*", ViewKind::Tree},
          Case{"Tabelle*", ViewKind::Grid}, Case{"Leer", ViewKind::Grid},
          Case{"TEMP", ViewKind::Hex}, Case{"HW_INFO", ViewKind::Hex}, Case{"", ViewKind::Empty}})
        EXPECT_EQ(ChooseView(&table, c.label), c.kind) << c.label;
    // Without a table even a known label is shown as hex; hex lines begin with a four-digit offset
    // and use upper-case bytes.
    EXPECT_EQ(ChooseView(nullptr, "temp"), ViewKind::Hex);
    EXPECT_EQ(HexLines(Bytes{0x01, 0xAB}), std::vector<std::string>{"0000: 01 AB"});
}

TEST(ConfigModel, TreeRowsWithStylesChoicesAndModifiedMarks) {
    auto table = sampleTable();
    ConfigStructure& s = table.structures[0];
    // E8 03 is 1000 little-endian for Limit at offset 0, Modus reads 1 as read and 0 after the
    // edit, and 34 12 at offset 3 is Serie's 0x1234.
    s.data = {0xE8, 0x03, 0x01, 0x34, 0x12};  // "Fern" at 7 lies beyond the data
    const Bytes asRead = s.data;
    s.data[2] = 0;  // "Modus" edited
    // Comparing against asRead is what marks Modus modified while Limit stays unmodified.
    const auto rows = BuildRows(s, {}, asRead);

    ASSERT_EQ(rows.size(), 6u);  // the unknown type makes no row
    EXPECT_EQ(rows[0].name, "Gruppe");
    EXPECT_EQ(rows[0].style, RowStyle::Frame);
    EXPECT_FALSE(rows[0].hasValue);

    EXPECT_EQ(rows[1].name, "Limit");
    EXPECT_EQ(rows[1].value, "1000");
    EXPECT_TRUE(rows[1].writable);
    EXPECT_FALSE(rows[1].modified);

    EXPECT_EQ(rows[2].value, "Aus");
    EXPECT_TRUE(rows[2].modified);
    ASSERT_EQ(rows[2].children.size(), 2u);
    EXPECT_EQ(rows[2].children[0].name, "Aus");
    EXPECT_TRUE(rows[2].children[0].checked);
    EXPECT_FALSE(rows[2].children[1].checked);

    EXPECT_EQ(rows[3].value, "0x1234");
    EXPECT_EQ(rows[3].style, RowStyle::ReadOnly);
    EXPECT_FALSE(rows[3].writable);

    EXPECT_EQ(rows[4].name, "");  // group end
    EXPECT_EQ(rows[4].style, RowStyle::Frame);

    EXPECT_EQ(rows[5].name, "Fern");
    // With only 5 data bytes, Fern at offset 7 has no value and cannot be written.
    EXPECT_FALSE(rows[5].hasValue);
    EXPECT_FALSE(rows[5].writable);
}

TEST(ConfigModel, GridGeometryCellsAndEdits) {
    auto table = sampleTable();
    ConfigStructure& s = table.structures[1];
    // Row width 1 + 2 + 1 + 1 = 5; 12 data bytes but 10 declared: two records.
    s.data = {0x1A, 0xF4, 0x01, 0xF3, 0xF3, 0x2B, 0x07, 0x00, 0x05, 0x80, 0xEE, 0xEE};
    ConfigGrid g = BuildGrid(s, {}, "LG7");
    EXPECT_EQ(g.geometry.rowWidth, 5u);
    EXPECT_EQ(g.geometry.columnOffsets, (std::vector<size_t>{0, 1, 3, 4}));
    EXPECT_EQ(g.headings, (std::vector<std::string>{"Nr.", "ID", "Rate", "Flags", "Alle"}));
    ASSERT_EQ(g.rows.size(), 2u);
    auto texts = [](const std::vector<GridCell>& row) {
        std::vector<std::string> t;
        for (const auto& c : row) t.push_back(c.text);
        return t;
    };
    // Hex for format 0, decimal otherwise; mask 0x0F applies, 255 shows the whole value.
    EXPECT_EQ(texts(g.rows[0]), (std::vector<std::string>{"1", "0x1A", "500", "3", "243"}));
    EXPECT_EQ(texts(g.rows[1]), (std::vector<std::string>{"2", "0x2B", "7", "5", "128"}));
    EXPECT_TRUE(g.rows[0][1].editable);
    EXPECT_FALSE(g.rows[0][4].editable);
    // Flags of record 2 sits at 5 + 3 = 8; the two EE bytes after the declared 10 are never shown.
    EXPECT_EQ(g.rows[1][3].offset, 8u);

    // ReadCell and StoreCell count rows from 0 and columns from ID, leaving out the 'Nr.' column;
    // a row past the last record reads as empty.
    EXPECT_EQ(ReadCell(s, 1, 0, {}), "0x2B");
    EXPECT_EQ(ReadCell(s, 2, 0, {}), "");
    // '500k' is stored as the value 500, F4 01 at offsets 5 + 1 = 6 and 7, and marks the structure
    // modified.
    EXPECT_EQ(StoreCell(s, 1, 1, "500k", {}).status, StoreResult::Stored);
    EXPECT_EQ(s.data[6], 0xF4);
    EXPECT_EQ(s.data[7], 0x01);
    EXPECT_TRUE(s.modified);
    EXPECT_EQ(StoreCell(s, 0, 3, "1", {}).status, StoreResult::ReadOnly);
    EXPECT_EQ(StoreCell(s, 2, 0, "1", {}).status, StoreResult::NoValue);  // no third record
    EXPECT_EQ(s.data[10], 0xEE);

    // The first heading depends on the device name passed in: 'Nr.' for LG7 and 'LIN-ID' for
    // LGW-2.
    EXPECT_EQ(BuildGrid(s, {}, "LGW-2").headings.front(), "LIN-ID");
    ConfigStructure& empty = table.structures[2];
    empty.data.assign(8, 0);
    g = BuildGrid(empty, {}, "LG7");
    // Without columns, the row width is 0 and no rows are made, whatever the data holds.
    EXPECT_EQ(g.geometry.rowWidth, 0u);
    EXPECT_TRUE(g.rows.empty());
}

TEST(ConfigModel, ComparisonShowsValuesAsTheViewsDo) {
    auto table = sampleTable();
    const ConfigStructure& s = table.structures[0];
    const Bytes before = {0xE8, 0x03, 0x01, 0x34, 0x12, 0x00, 0x00, 0x00};
    Bytes after = before;
    after[0] = 0xD0;  // Limit 1000 -> 2000
    after[1] = 0x07;
    after[2] = 0x00;  // Modus Ein -> Aus
    after[5] = 0x09;  // a byte no parameter shows
    // D0 07 is 2000, and Modus is reported by its choice labels; byte 5 lies under no parameter,
    // so it is reported as a byte range with its new value in hex.
    const auto changes = DiffStructure(s, before, after, {});
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0].structure, "temp");
    EXPECT_EQ(changes[0].parameter, "Limit");
    EXPECT_EQ(changes[0].before, "1000");
    EXPECT_EQ(changes[0].after, "2000");
    EXPECT_EQ(changes[1].parameter, "Modus");
    EXPECT_EQ(changes[1].before, "Ein");
    EXPECT_EQ(changes[1].after, "Aus");
    EXPECT_EQ(changes[2].parameter, "Bytes 5-5");
    EXPECT_EQ(changes[2].after, "09");
    EXPECT_TRUE(DiffStructure(s, before, before, {}).empty());

    const ConfigStructure& grid = table.structures[1];
    Bytes g1(10, 0), g2(10, 0);
    g2[6] = 0x7D;  // Rate of the second record
    const auto cells = DiffStructure(grid, g1, g2, {});
    ASSERT_EQ(cells.size(), 1u);
    // 0x7D = 125 at offset 6 is Rate of record 2; it is named with a 1-based index and shown as
    // the number, not as '125k', just as the grid shows it.
    EXPECT_EQ(cells[0].parameter, "Rate[2]");
    EXPECT_EQ(cells[0].after, "125");
}

TEST(ConfigModel, ParametersByName) {
    const auto table = sampleTable();
    const auto& s = table.structures[0];
    EXPECT_EQ(FindParameter(s, "Limit"), &s.parameters[1]);
    // Lookup ignores case and returns a pointer into the structure's parameters.
    EXPECT_EQ(FindParameter(s, "limit"), &s.parameters[1]);
    EXPECT_EQ(FindParameter(s, "Nichts"), nullptr);
}

// Tables and data from outside: whatever the bytes say, loading and showing never reads or
// writes outside the buffers (run under the sanitizers in CI).
TEST(ConfigModel, MutatedTablesAndDataAreShownWithinBounds) {
    tavsim::Bytes good;
    std::string error;
    {
        tavsim::ImtDescription d;
        d.structures.push_back({"A",
                                "A",
                                64,
                                false,
                                {param("N", 0, 9, {number(3, 0, 0, 2)}), param("T", 4, 6, {{}}),
                                 param("C", 8, 15, {choice(1, "x")}), param("D", 12, 17)},
                                {}});
        d.structures.push_back({"B", "B", 64, true, {}, {param("I", 0, 8, {number(1, 0, 9)})}});
        ASSERT_TRUE(tavsim::buildImt(d, good, error)) << error;
    }
    // A fixed seed makes every run mutate in the same way, so a failure can be replayed.
    std::mt19937 random(7);
    for (int round = 0; round < 3000; ++round) {
        auto bytes = good;
        // Each round overwrites 1 to 8 random bytes of a valid table; tables that no longer parse
        // are skipped.
        const int flips = 1 + int(random() % 8);
        for (int i = 0; i < flips; ++i) bytes[random() % bytes.size()] = uint8_t(random());
        DescriptionTable table;
        if (!ParseDescriptionTable(table, bytes, error)) continue;
        const NamedValueLists lists = CollectNamedValueLists(table);
        for (auto& s : table.structures) {
            // Data of 0 to 79 random bytes is both shorter and longer than the declared 64.
            s.data.resize(random() % 80);
            for (auto& b : s.data) b = uint8_t(random());
            const auto view = BuildStructureView(s, lists, "LG7");
            for (const auto& row : view.rows)
                if (row.parameter) StoreRow(s, *row.parameter, "12", lists);
            if (!view.grid.rows.empty()) StoreCell(s, 0, 0, "1", lists);
        }
    }
}
