/*
 * Turns a configuration structure's bytes into view models and reads, stores and compares its
 * values. A structure with a description becomes a tree of rows, or a grid of records if it is a
 * table; a label with no matching structure gets a hex dump. Rows and cells are marked modified by
 * comparing them byte for byte against a reference image, and an empty reference marks nothing.
 * Grid access takes its geometry from ComputeGrid, so a cell lies at record * rowWidth +
 * columnOffsets[column]. DiffStructure reports changed parameters first, then changed bytes that
 * no parameter covers.
 */
#include "config/config_model.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "common/trace.h"

namespace tav::config {

namespace {

// True if any byte in [offset, offset + width) differs, or is present in one span but not the
// other. For example, with data of 4 bytes, a reference of 6, offset 3 and width 2, byte 3 is
// compared and byte 4 then counts as a difference because only the reference holds it.
bool differs(std::span<const uint8_t> data, std::span<const uint8_t> reference, size_t offset,
             size_t width) {
    if (reference.empty() || width == 0) return false;
    for (size_t i = offset; i < offset + width; ++i) {
        const bool inData = i < data.size(), inRef = i < reference.size();
        if (inData != inRef || (inData && data[i] != reference[i])) return true;
    }
    return false;
}

// Group begin and end items become frame rows with no value, and an end row has no name. A row is
// writable only if the parameter is writable, a value was read and there is an editor. Check and
// radio items get one child per attribute, and a child with no entry in the selection stays
// unchecked.
ConfigRow buildRow(const ConfigStructure& s, const ParameterDesc& p, const NamedValueLists& lists,
                   std::span<const uint8_t> reference) {
    ConfigRow row;
    row.parameter = &p;
    row.typeCode = p.typeCode();
    row.kind = KindOf(row.typeCode);
    row.offset = p.offset();
    row.name = Latin1ToUtf8(p.name());
    if (row.kind == ItemKind::GroupBegin || row.kind == ItemKind::GroupEnd) {
        row.style = RowStyle::Frame;
        if (row.kind == ItemKind::GroupEnd) row.name.clear();
        return row;
    }
    row.style = p.writable() ? RowStyle::Normal : RowStyle::ReadOnly;
    const RowValue v = ReadValue(s.data, p, row.offset, lists);
    row.hasValue = v.hasValue;
    row.value = v.text;
    row.editor = v.editor;
    row.writable = p.writable() && v.hasValue && v.editor != Editor::None;
    row.modified = v.hasValue && differs(s.data, reference, row.offset, ItemWidth(row.typeCode));
    if (v.hasValue && (row.kind == ItemKind::Check || row.kind == ItemKind::Radio)) {
        for (size_t i = 0; i < p.attributes.size(); ++i) {
            ConfigRow choice;
            choice.name = Latin1ToUtf8(p.attributes[i].optionText());
            choice.typeCode = row.typeCode;
            choice.kind = row.kind;
            choice.style = row.style;
            choice.writable = row.writable;
            choice.checked = i < v.selected.size() && v.selected[i];
            choice.parameter = &p;
            choice.offset = row.offset;
            row.children.push_back(std::move(choice));
        }
    }
    return row;
}

}  // namespace

// Without a label nothing is shown. Without a table, or with a label it does not know, the raw
// bytes are shown as hex.
ViewKind ChooseView(const DescriptionTable* table, std::string_view label) {
    if (label.empty()) return ViewKind::Empty;
    const ConfigStructure* s = table ? table->findByLabel(label) : nullptr;
    if (!s) return ViewKind::Hex;
    return s->isTable() ? ViewKind::Grid : ViewKind::Tree;
}

std::vector<ConfigRow> BuildRows(const ConfigStructure& s, const NamedValueLists& lists,
                                 std::span<const uint8_t> reference) {
    std::vector<ConfigRow> rows;
    for (const auto& p : s.parameters) {
        if (p.typeCode() >= kItemTypeCount) continue;  // no row at all
        rows.push_back(buildRow(s, p, lists, reference));
    }
    return rows;
}

ConfigGrid BuildGrid(const ConfigStructure& s, const NamedValueLists& lists,
                     std::string_view deviceName, std::span<const uint8_t> reference) {
    ConfigGrid g;
    g.geometry = ComputeGrid(s, s.data.size());
    // The first heading is "LIN-ID" if the device name contains "LGW", and "Nr." otherwise. The
    // column names follow it.
    g.headings.push_back(deviceName.find("LGW") != std::string_view::npos ? "LIN-ID" : "Nr.");
    for (const auto& c : s.columns) g.headings.push_back(Latin1ToUtf8(c.name()));
    // With a row width of zero there are no records to lay out, so only the headings are returned.
    if (g.geometry.rowWidth == 0) return g;
    for (size_t r = 0; r < g.geometry.records; ++r) {
        std::vector<GridCell> cells;
        // The leading cell of each record is its 1-based number. It has no column and cannot be
        // edited.
        cells.push_back({std::to_string(r + 1), false, false, 0, nullptr});
        for (size_t c = 0; c < s.columns.size(); ++c) {
            const ParameterDesc& col = s.columns[c];
            const size_t width = ItemWidth(col.typeCode());
            // For example, with rowWidth 6 and column offsets {0, 2}, record 2, column 1 starts at
            // 2 * 6 + 2 = 14.
            const size_t offset = r * g.geometry.rowWidth + g.geometry.columnOffsets[c];
            GridCell cell;
            cell.column = &col;
            cell.offset = offset;
            cell.text = FormatCell(s.data, col, offset, lists);
            // A grid column of 0xFF marks a column that cannot be edited, the same case that
            // StoreCell refuses.
            cell.editable = width != 0 && col.writable() && col.gridColumn() != 0xFF;
            cell.modified = differs(s.data, reference, offset, width);
            cells.push_back(std::move(cell));
        }
        g.rows.push_back(std::move(cells));
    }
    return g;
}

StructureView BuildStructureView(const ConfigStructure& s, const NamedValueLists& lists,
                                 std::string_view deviceName, std::span<const uint8_t> reference) {
    StructureView v;
    v.name = Latin1ToUtf8(s.name());
    v.displayName = Latin1ToUtf8(s.displayName());
    v.label = Latin1ToUtf8(s.label());
    v.modified = s.modified;
    if (s.isTable()) {
        v.kind = ViewKind::Grid;
        v.grid = BuildGrid(s, lists, deviceName, reference);
    } else {
        v.kind = ViewKind::Tree;
        v.rows = BuildRows(s, lists, reference);
    }
    return v;
}

// Prints 16 bytes per line after a four-digit hex offset, cut to 16 bits. Twenty bytes give
// "0000:" with 16 bytes and then "0010:" with 4 bytes. Each piece fits the 8-byte buffer.
std::vector<std::string> HexLines(std::span<const uint8_t> data) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < data.size(); at += 16) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%04X:", unsigned(at & 0xFFFF));
        std::string line = buf;
        for (size_t i = at; i < std::min(at + 16, data.size()); ++i) {
            std::snprintf(buf, sizeof buf, " %02X", data[i]);
            line += buf;
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

// An exact match wins, with parameters searched before columns. Failing that, the case-insensitive
// match is used only if exactly one parameter or column has it, and more than one gives null.
const ParameterDesc* FindParameter(const StructureDesc& s, std::string_view name) {
    for (const auto* list : {&s.parameters, &s.columns})
        for (const auto& p : *list)
            if (Latin1ToUtf8(p.name()) == name) return &p;
    const ParameterDesc* found = nullptr;
    auto lower = [](std::string t) {
        for (char& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
        return t;
    };
    const std::string wanted = lower(std::string(name));
    for (const auto* list : {&s.parameters, &s.columns})
        for (const auto& p : *list)
            if (lower(Latin1ToUtf8(p.name())) == wanted) {
                if (found) return nullptr;  // ambiguous
                found = &p;
            }
    return found;
}

std::string ReadCell(const ConfigStructure& s, size_t record, size_t column,
                     const NamedValueLists& lists) {
    const GridGeometry g = ComputeGrid(s, s.data.size());
    // A position outside the grid yields an empty string. The trace shows positions 1-based.
    if (column >= s.columns.size() || record >= g.records) return {};
    std::string text =
        FormatCell(s.data, s.columns[column], record * g.rowWidth + g.columnOffsets[column], lists);
    trace::writef("Lese aus %zu.%zu [%s]\n", record + 1, column + 1, text.c_str());
    return text;
}

StoreResult StoreCell(ConfigStructure& s, size_t record, size_t column, std::string_view text,
                      const NamedValueLists& lists) {
    const GridGeometry g = ComputeGrid(s, s.data.size());
    // A position outside the grid stores nothing. A column with grid column 0xFF is refused before
    // StoreValue is reached.
    if (column >= s.columns.size() || record >= g.records) {
        StoreResult r;
        r.status = StoreResult::NoValue;
        return r;
    }
    const ParameterDesc& col = s.columns[column];
    const size_t offset = record * g.rowWidth + g.columnOffsets[column];
    trace::writef("Speichere in %zu.%zu [%s]\n", record + 1, column + 1, std::string(text).c_str());
    if (col.gridColumn() == 0xFF) {
        StoreResult r;
        r.status = StoreResult::ReadOnly;
        return r;
    }
    StoreResult r = StoreValue(s.data, col, offset, text, lists);
    // The structure's modified flag is only ever set here, never cleared.
    if (r.changed) s.modified = true;
    return r;
}

std::vector<ValueChange> DiffStructure(const ConfigStructure& s, std::span<const uint8_t> before,
                                       std::span<const uint8_t> after,
                                       const NamedValueLists& lists) {
    std::vector<ValueChange> changes;
    const std::string display = Latin1ToUtf8(s.displayName());
    // Compares over the longer of the two images, so bytes present on only one side count as
    // changed.
    const size_t size = std::max(before.size(), after.size());
    std::vector<bool> covered(size, false);
    auto cover = [&](size_t offset, size_t width) {
        for (size_t i = offset; i < std::min(offset + width, size); ++i) covered[i] = true;
    };
    auto compare = [&](const ParameterDesc& p, size_t offset, std::string name, bool cell) {
        const size_t width = ItemWidth(p.typeCode());
        // Zero-width items neither compare nor cover bytes, so their bytes fall to the
        // uncovered-byte pass below.
        if (width == 0) return;
        cover(offset, width);
        // Checks both directions because differs reports nothing if its reference is empty. If
        // before is empty and after is not, only the second call finds the change.
        if (!differs(after, before, offset, width) && !differs(before, after, offset, width))
            return;
        const std::string a =
            cell ? FormatCell(before, p, offset, lists) : ReadValue(before, p, offset, lists).text;
        const std::string b =
            cell ? FormatCell(after, p, offset, lists) : ReadValue(after, p, offset, lists).text;
        changes.push_back({display, std::move(name), a, b});
    };
    if (s.isTable()) {
        const GridGeometry g = ComputeGrid(s, size);
        for (size_t r = 0; r < g.records; ++r)
            for (size_t c = 0; c < s.columns.size(); ++c)
                compare(s.columns[c], r * g.rowWidth + g.columnOffsets[c],
                        Latin1ToUtf8(s.columns[c].name()) + "[" + std::to_string(r + 1) + "]",
                        true);
    } else {
        for (const auto& p : s.parameters)
            if (p.typeCode() < kItemTypeCount)
                compare(p, p.offset(), Latin1ToUtf8(p.name()), false);
    }
    // Bytes that no parameter shows still count: a write would change them.
    for (size_t i = 0; i < size;) {
        // A byte counts as different if either image ends before it.
        const bool diff = i >= before.size() || i >= after.size() || before[i] != after[i];
        if (covered[i] || !diff) {
            ++i;
            continue;
        }
        // Extends the run over consecutive uncovered differing bytes. If bytes 10 to 12 qualify,
        // this reports one change named "Bytes 10-12".
        size_t end = i;
        while (end < size && !covered[end] &&
               (end >= before.size() || end >= after.size() || before[end] != after[end]))
            ++end;
        // Bytes past a span's end are left out, so the shorter side may show fewer bytes or an
        // empty string. Each " XX" piece fits the 4-byte buffer.
        auto hex = [](std::span<const uint8_t> d, size_t from, size_t to) {
            std::string t;
            char buf[4];
            for (size_t k = from; k < std::min(to, d.size()); ++k) {
                std::snprintf(buf, sizeof buf, "%s%02X", t.empty() ? "" : " ", d[k]);
                t += buf;
            }
            return t;
        };
        changes.push_back({display, "Bytes " + std::to_string(i) + "-" + std::to_string(end - 1),
                           hex(before, i, end), hex(after, i, end)});
        i = end;
    }
    return changes;
}

}  // namespace tav::config
