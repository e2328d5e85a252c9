#pragma once
// What the configuration views, tavctl and a comparison show of a structure: rows of the
// option tree, cells of the grid, or the raw bytes. The rows point into the description and
// are rebuilt from the data whenever it changes; they hold no data of their own.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/description.h"
#include "config/items.h"

namespace tav::config {

enum class ViewKind {
    Empty,  // no structure or nothing to show (CTAVlinViewEmpty)
    Tree,   // described ordinary structure (CTAVlinViewTreeOption2)
    Grid,   // described table structure (CTAVlinViewTreeOption2Grid)
    Hex,    // a structure the table does not describe: its raw bytes (CTAVlinViewHexForm)
};

enum class RowStyle { Normal, ReadOnly, Frame };

struct ConfigRow {
    std::string name;
    unsigned typeCode = 0;
    ItemKind kind = ItemKind::None;
    RowStyle style = RowStyle::Normal;
    bool hasValue = false;  // false: the row shows its name only
    std::string value;      // the text the view shows
    Editor editor = Editor::None;
    bool writable = false;            // an edit of this row can change the data
    bool modified = false;            // the row's bytes differ from the reference data
    bool checked = false;             // choice rows: ticked or selected
    std::vector<ConfigRow> children;  // one per choice of check-box and radio rows
    const ParameterDesc* parameter = nullptr;
    size_t offset = 0;
};

struct GridCell {
    std::string text;
    bool editable = false;
    bool modified = false;
    size_t offset = 0;
    const ParameterDesc* column = nullptr;  // nullptr for the row-number column
};

struct ConfigGrid {
    GridGeometry geometry;
    std::vector<std::string> headings;        // column 0 first
    std::vector<std::vector<GridCell>> rows;  // data rows; cell 0 holds the row number
};

struct StructureView {
    ViewKind kind = ViewKind::Empty;
    std::string name, displayName, label;
    bool modified = false;
    std::vector<ConfigRow> rows;
    ConfigGrid grid;
    std::vector<std::string> hexLines;
};

// The view for a device-tree row labelled `label` ("*" at the end is ignored): the first
// structure of the table whose display name equals it, in exact case.
ViewKind ChooseView(const DescriptionTable* table, std::string_view label);

// `reference`, when not empty, is the data as read from the device: rows whose bytes differ
// from it are marked modified.
std::vector<ConfigRow> BuildRows(const ConfigStructure& s, const NamedValueLists& lists,
                                 std::span<const uint8_t> reference = {});
// Column 0 is headed "LIN-ID" when the device name contains "LGW", else "Nr.".
ConfigGrid BuildGrid(const ConfigStructure& s, const NamedValueLists& lists,
                     std::string_view deviceName, std::span<const uint8_t> reference = {});
StructureView BuildStructureView(const ConfigStructure& s, const NamedValueLists& lists,
                                 std::string_view deviceName,
                                 std::span<const uint8_t> reference = {});
// A structure without description: its bytes, 16 per line, "%04X: " and hex pairs.
std::vector<std::string> HexLines(std::span<const uint8_t> data);

// The parameter named `name` (exact case first, then ignoring case when that is unique);
// nullptr when none.
const ParameterDesc* FindParameter(const StructureDesc& s, std::string_view name);
// The text of a grid cell as its editor starts with it (record and column from 0).
std::string ReadCell(const ConfigStructure& s, size_t record, size_t column,
                     const NamedValueLists& lists);
// Edits a grid cell (record from 0, column from 0 = first column group).
StoreResult StoreCell(ConfigStructure& s, size_t record, size_t column, std::string_view text,
                      const NamedValueLists& lists);

// One difference between two versions of a structure's data, as the views show it.
struct ValueChange {
    std::string structure;  // display name
    std::string parameter;  // parameter name; "Name[n]" for cell n (from 1) of a grid column;
                            // "Bytes a-b" for bytes no parameter covers
    std::string before, after;
};
std::vector<ValueChange> DiffStructure(const ConfigStructure& s, std::span<const uint8_t> before,
                                       std::span<const uint8_t> after,
                                       const NamedValueLists& lists);

}  // namespace tav::config
