#pragma once
// Configuration items: how the bytes of a parameter are shown as text and how an edited text
// goes back into the bytes. Every read and store is bounded by the structure's data: a value
// whose bytes lie beyond the data has no value text and is never written.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/description.h"

namespace tav::config {

inline constexpr unsigned kItemTypeCount = 23;
inline constexpr unsigned kGroupBegin = 21;
inline constexpr unsigned kGroupEnd = 22;

// Number of data bytes of an item type; 0 for group rows and unknown codes.
size_t ItemWidth(unsigned typeCode);
// The type name as the tables store it; empty for unknown codes.
std::string_view ItemTypeName(unsigned typeCode);

enum class ItemKind {
    Text,
    Number,
    Check,
    Combo,
    Radio,
    Date,
    Time,
    IpAddress,
    Version,
    GroupBegin,
    GroupEnd,
    None
};
ItemKind KindOf(unsigned typeCode);

// The edit element a row offers.
enum class Editor {
    None,          // name only, group rows, shown-only rows
    Text,          // COptionEdit
    Number,        // COptionZahl
    NumberByName,  // COptionComboID: a number that also accepts the names of a value list
    Float,         // CFloatEdit (signed and floating-point formats)
    Combo,
    CheckList,
    RadioList,
    Date,
    Time,
    IpAddress,
};

inline constexpr std::string_view kNotDefined = "[Not defined]";
inline constexpr std::string_view kModifiedMark = "*";

// Value formatter of every numeric display. `factor` scales: divided when `divide`, else
// multiplied. Widths other than 1, 2 and 4, or bytes beyond `data`, give an empty text.
std::string FormatValue(std::span<const uint8_t> data, size_t width, size_t offset,
                        bool hexadecimal, bool isSigned, bool divide, uint32_t factor);

// Entry modes of a number row.
enum class EntryMode { Decimal = 0, Hexadecimal = 1, ByName = 2 };

struct NamedValue {
    std::string name;
    uint32_t value = 0;
};
struct NamedValueList {
    std::string name;  // matched against parameter names, ignoring case
    std::vector<NamedValue> values;
};
using NamedValueLists = std::vector<NamedValueList>;

// The document's named value lists: one per combo-box parameter (types 11, 13, 15) of the
// table, named after the parameter, holding its choices (option text, option value). A
// number parameter of the same name then accepts and shows those names. The first list of a
// name wins.
NamedValueLists CollectNamedValueLists(const DescriptionTable& table);
// The list whose name equals `parameterName` ignoring case; nullptr when none.
const NamedValueList* FindNamedValueList(const NamedValueLists& lists,
                                         std::string_view parameterName);

// Mode of a text: a name of the list (ignoring case) gives ByName; a text that begins with
// "0x" or holds one of the capitals A-F gives Hexadecimal; anything else Decimal.
EntryMode DecideEntryMode(std::string_view text, const NamedValueList* names);

struct ParsedEntry {
    uint32_t value = 0;
    bool invalid = false;
};
// Decimal: a leading integer 0 in a text other than "0" (and a text without digits, or with a
// minus sign) is invalid. Hexadecimal: an optional "0x", then hex digits. By name: the value
// of the first equal name, 0 when none. Numbers beyond 32 bits saturate.
ParsedEntry ParseEntry(std::string_view text, EntryMode mode, const NamedValueList* names);

// The number attributes from the first attribute record of a number parameter.
struct NumberFormat {
    uint8_t format = 1;  // 0 hexadecimal, 1 unsigned, 2 signed, 3 float
    uint32_t minimum = 0, maximum = 0;
    float floatMinimum = 0, floatMaximum = 0;
    unsigned fractionDigits = 1;
    uint8_t scaleExponent = 5;
    uint32_t factor = 1;  // 10 to the distance between the exponent and 5
    bool divide = false;  // exponent below 5: divided on display, multiplied on store

    static NumberFormat from(const AttributeRecord& a);
};

// What a row shows.
struct RowValue {
    bool hasValue = false;  // false: the row shows its name only
    std::string text;       // the value as the view shows it
    Editor editor = Editor::None;
    // Check and radio rows: per choice whether it is ticked/selected.
    std::vector<bool> selected;
};

// Text of the parameter's value at `offset` of `data` (the parameter's own offset for a tree
// row, the cell offset for a grid cell).
RowValue ReadValue(std::span<const uint8_t> data, const ParameterDesc& p, size_t offset,
                   const NamedValueLists& lists);
RowValue ReadRow(const ConfigStructure& s, const ParameterDesc& p, const NamedValueLists& lists);

struct StoreResult {
    enum Status {
        Stored,    // the bytes were written (or already held the value)
        ReadOnly,  // write-protected parameter or a shown-only row: nothing written
        NoValue,   // the value lies beyond the data or the row holds no value
        Rejected,  // the text is no valid value for this row; nothing written
    };
    Status status = Stored;
    bool changed = false;       // at least one byte differs now
    bool invalidEntry = false;  // a number entry was invalid and replaced by the minimum
    bool clamped = false;       // the value was moved to a limit
    std::string shown;          // what the edit field shows after the store
    // Why it was rejected; for a number cut to what the item's bytes hold (limits of the
    // table wider than the item), that it was cut.
    std::string message;
};

// Stores an edited text (for combo, radio and check rows the choice's option text, or its
// option value as a number) with the codecs and limits of the row. Only bytes that differ are
// written.
StoreResult StoreValue(std::span<uint8_t> data, const ParameterDesc& p, size_t offset,
                       std::string_view text, const NamedValueLists& lists);
// The same on a structure; a change marks the structure modified.
StoreResult StoreRow(ConfigStructure& s, const ParameterDesc& p, std::string_view text,
                     const NamedValueLists& lists);
// Ticks or unticks choice `choice` of a check-box row: ticking stores the choice's value,
// unticking a ticked choice stores 0.
StoreResult StoreCheck(ConfigStructure& s, const ParameterDesc& p, size_t choice, bool ticked);

// Device texts are single-byte (Latin-1); the program's texts are UTF-8.
std::string Latin1ToUtf8(std::string_view bytes);
std::string Utf8ToLatin1(std::string_view text);

// Table grid of a table structure.
struct GridGeometry {
    size_t rowWidth = 0;                // W: the sum of the column widths; 0 means no grid
    size_t records = 0;                 // data rows (the grid has one header row more)
    std::vector<size_t> columnOffsets;  // offset of each column within a record
};
GridGeometry ComputeGrid(const StructureDesc& s, size_t dataLength);
// Text of a cell value (1, 2 or 4 bytes: "%u" or "0x%X", with the column mask); other item
// kinds show as their rows do. Empty when the bytes lie beyond the data.
std::string FormatCell(std::span<const uint8_t> data, const ParameterDesc& column, size_t offset,
                       const NamedValueLists& lists);

}  // namespace tav::config
