/*
 * Reads and writes the values of described parameters in a structure's data bytes. A parameter's
 * type code fixes its byte width and kind, and the kind selects how ReadValue turns little-endian
 * bytes into display text and how StoreValue parses entered text back into bytes. Number items go
 * through NumberFormat, which the first attribute record supplies, and through named value lists
 * collected from combo parameters of the same name. Stores write only the bytes that differ and
 * report in StoreResult whether anything changed, what to show, and whether the entry was clamped
 * or rejected. The grid helpers lay out table structures column by column.
 */
#include "config/items.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "common/trace.h"

namespace tav::config {

namespace {

// Byte width of each item type, indexed by type code; ItemWidth gives 0 past the table. Entries of
// width 0 hold no data bytes, and StoreValue treats them as having no value.
constexpr std::array<size_t, kItemTypeCount> kWidths = {4, 16, 32, 48, 64, 80, 96, 1, 2, 4, 1, 1,
                                                        1, 2,  2,  4,  4,  4,  3,  4, 4, 0, 0};

// Indexed by type code like kWidths; ItemTypeName returns an empty view for codes past the end.
constexpr std::array<std::string_view, kItemTypeCount> kTypeNames = {
    " Edit-Box (text)     (4Byte)  ",
    " Edit-Box (text)     (16Byte) ",
    " Edit-Box (text)     (32Byte) ",
    " Edit-Box (text)     (48Byte) ",
    " Edit-Box (text)     (64Byte) ",
    " Edit-Box (text)     (80Byte) ",
    " Edit-Box (text)     (96Byte) ",
    " Edit-Box (number)( 1Byte)    ",
    " Edit-Box (number)( 2Byte)    ",
    " Edit-Box (number)( 4Byte)    ",
    " Check-Box (1Byte)            ",
    " Combo-Box (1Byte)            ",
    " Radio-Box (1Byte)            ",
    " Combo-Box (2Byte)            ",
    " Radio-Box (2Byte)            ",
    " Combo-Box (4Byte)            ",
    " Radio-Box (4Byte)            ",
    " Datum (4Byte)",
    " Uhrzeit (3Byte)",
    " IP-Adresse (4Byte)",
    " Version (4Byte)",
    " /-----------\\",
    " \\-----------/",
};

// Highest day for each month, January first; February allows 29 in any year, because the check
// never looks at the year.
constexpr std::array<int, 12> kDaysPerMonth = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Fraction digits beyond this add nothing to a single-precision value and would only make
// the power of ten overflow.
constexpr unsigned kMaxFractionDigits = 9;
// 10^9 is the largest power of ten a 32-bit factor holds.
constexpr unsigned kMaxScaleDistance = 9;

// Compares width with what is left after offset, so offset + width is never formed and cannot
// overflow.
bool fits(std::span<const uint8_t> data, size_t offset, size_t width) {
    return offset <= data.size() && width <= data.size() - offset;
}

// Assembles up to four bytes little-endian; callers check the range with fits first.
uint32_t readLE(std::span<const uint8_t> data, size_t offset, size_t width) {
    uint32_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= uint32_t(data[offset + i]) << (8 * i);
    return v;
}

// Writes only the bytes that differ; true when one did.
bool writeBytes(std::span<uint8_t> data, size_t offset, std::span<const uint8_t> bytes) {
    bool changed = false;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (data[offset + i] != bytes[i]) {
            data[offset + i] = bytes[i];
            changed = true;
        }
    }
    return changed;
}

// Only the low width bytes of v are written, so 0x1234 with width 1 stores 0x34; width must not
// exceed 4.
bool writeLE(std::span<uint8_t> data, size_t offset, size_t width, uint32_t v) {
    std::array<uint8_t, 4> b{};
    for (size_t i = 0; i < width && i < 4; ++i) b[i] = uint8_t(v >> (8 * i));
    return writeBytes(data, offset, std::span<const uint8_t>(b.data(), width));
}

// Compares byte by byte through tolower, so multi-byte UTF-8 letters are compared exactly as they
// stand.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Formats one value into a 64-byte buffer; snprintf cuts longer output, a length no integer format
// reaches.
std::string printf1(const char* fmt, auto v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

std::string_view trimmed(std::string_view t) {
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    return t;
}

// Digits of `base` from the start of `t`; nullopt when there are none. Saturates at 2^32-1.
std::optional<uint32_t> leadingNumber(std::string_view t, unsigned base, size_t* used = nullptr) {
    uint64_t v = 0;
    size_t i = 0;
    for (; i < t.size(); ++i) {
        const int c = std::tolower(static_cast<unsigned char>(t[i]));
        unsigned d;
        if (c >= '0' && c <= '9')
            d = unsigned(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = unsigned(c - 'a' + 10);
        else
            break;
        // Clamping at each step keeps v within 64 bits: "99999999999" gives 4294967295 rather than
        // a wrapped value.
        v = std::min<uint64_t>(v * base + d, std::numeric_limits<uint32_t>::max());
    }
    if (used) *used = i;
    if (i == 0) return std::nullopt;
    return uint32_t(v);
}

// A plain decimal number that is the whole text.
std::optional<uint32_t> wholeDecimal(std::string_view t, uint32_t max) {
    size_t used = 0;
    auto v = leadingNumber(t, 10, &used);
    // Trailing characters, a sign or a value over max all fail: "12a" and "32" with max 31 both
    // give nullopt.
    if (!v || used != t.size() || *v > max) return std::nullopt;
    return v;
}

// Keeps empty parts, so "1..2" gives "1", "", "2", and an empty text gives one empty part; callers
// count the parts to check the shape.
std::vector<std::string_view> split(std::string_view t, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        const size_t at = t.find(sep);
        parts.push_back(t.substr(0, at));
        if (at == std::string_view::npos) return parts;
        t.remove_prefix(at + 1);
    }
}

// Accepts a comma as the decimal separator, so " 1,5 " gives 1.5; text left after the number,
// infinity and NaN give nullopt.
std::optional<double> parseDouble(std::string_view text) {
    std::string t(trimmed(text));
    std::replace(t.begin(), t.end(), ',', '.');
    if (t.empty()) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

float readFloat(std::span<const uint8_t> data, size_t offset) {
    const uint32_t bits = readLE(data, offset, 4);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

StoreResult rejected(std::string message) {
    StoreResult r;
    r.status = StoreResult::Rejected;
    r.message = std::move(message);
    return r;
}

StoreResult status(StoreResult::Status s) {
    StoreResult r;
    r.status = s;
    return r;
}

// Index of the choice that `text` names: its option text (ignoring case) or its value.
std::optional<size_t> findChoice(const ParameterDesc& p, std::string_view text) {
    // Option texts are stored as Latin-1, so the entry is converted before the case-blind compare.
    const std::string latin = Utf8ToLatin1(trimmed(text));
    for (size_t i = 0; i < p.attributes.size(); ++i)
        if (equalsIgnoringCase(p.attributes[i].optionText(), latin)) return i;
    const std::string_view t = trimmed(text);
    // Without a name list, the number is read as hex when it starts with "0x" or holds a capital
    // A-F, and as decimal otherwise; it must then equal an option value.
    const EntryMode mode = DecideEntryMode(t, nullptr);
    const ParsedEntry e = ParseEntry(t, mode, nullptr);
    if (e.invalid || (mode == EntryMode::Decimal && t.empty())) return std::nullopt;
    for (size_t i = 0; i < p.attributes.size(); ++i)
        if (p.attributes[i].optionValue() == e.value) return i;
    return std::nullopt;
}

// The value of a number row as the entry works with it (scaled for display).
uint32_t displayNumber(std::span<const uint8_t> data, size_t offset, size_t width,
                       const NumberFormat& f) {
    // FormatValue applies the scale and prints unsigned decimal; strtoul turns that text back into
    // the number that is compared with the named values.
    const std::string t = FormatValue(data, width, offset, false, false, f.divide, f.factor);
    return uint32_t(std::strtoul(t.c_str(), nullptr, 10));
}

// Only the first attribute record gives the format; a number parameter without attributes shows
// its name only.
RowValue readNumber(std::span<const uint8_t> data, const ParameterDesc& p, size_t offset,
                    size_t width, const NamedValueLists& lists) {
    RowValue r;
    if (p.attributes.empty()) return r;
    const NumberFormat f = NumberFormat::from(p.attributes.front());
    switch (f.format) {
        case 0:
        case 1: {
            // A list whose name matches this parameter's name, ignoring case, lets the row show a
            // name for its value; with no matching list or value, the number itself is shown.
            const NamedValueList* names = FindNamedValueList(lists, p.name());
            r.hasValue = true;
            r.editor = names ? Editor::NumberByName : Editor::Number;
            if (names) {
                const uint32_t v = displayNumber(data, offset, width, f);
                for (const auto& n : names->values)
                    if (n.value == v) {
                        r.text = n.name;
                        return r;
                    }
            }
            // Format 0 shows hex with "0x", format 1 unsigned decimal, both after scaling.
            r.text = f.format == 0
                         ? "0x" + FormatValue(data, width, offset, true, false, f.divide, f.factor)
                         : FormatValue(data, width, offset, false, false, f.divide, f.factor);
            return r;
        }
        // Format 2 is read as signed, also for one byte: 0xFF in a one-byte item shows -1, and
        // 0x18 0xFC in a two-byte item shows -1000.
        case 2:
            r.hasValue = true;
            r.editor = Editor::Float;
            r.text = FormatValue(data, width, offset, false, true, f.divide, f.factor);
            return r;
        case 3: {
            // A float needs all four bytes of its own item.
            if (width != 4) return r;
            float v = readFloat(data, offset);
            // The float is scaled like the integers: with scale exponent 3 (factor 100, divide), a
            // stored 1234.0 shows as 12.34 with two fraction digits.
            v = f.divide ? v / float(f.factor) : v * float(f.factor);
            r.hasValue = true;
            r.editor = Editor::Float;
            char buf[512];
            std::snprintf(buf, sizeof buf, "%.*f", int(f.fractionDigits), double(v));
            r.text = buf;
            return r;
        }
        default:
            return r;  // a format this program does not know: name only
    }
}

// Message for a value cut to fit the item's bytes; width 1 takes the singular "Byte".
std::string itemLimitText(size_t width, const std::string& shown) {
    return "Der Wert passt nicht in " + std::to_string(width) + (width == 1 ? " Byte" : " Bytes") +
           "; gespeichert wurde " + shown + ".";
}

// Parses the entry, clamps it to the attribute's limits, then to what the item's bytes hold,
// scales it and writes it; r.shown is what the row shows after the store.
StoreResult storeNumber(std::span<uint8_t> data, const ParameterDesc& p, size_t offset,
                        size_t width, std::string_view rawText, const NamedValueLists& lists) {
    if (p.attributes.empty()) return status(StoreResult::NoValue);
    const NumberFormat f = NumberFormat::from(p.attributes.front());
    const std::string_view text = trimmed(rawText);
    StoreResult r;
    if (f.format == 0 || f.format == 1) {
        const NamedValueList* names = FindNamedValueList(lists, p.name());
        EntryMode mode = DecideEntryMode(text, names);
        const ParsedEntry e = ParseEntry(text, mode, names);
        uint32_t value = e.value;
        // An entry that does not parse stores the minimum and is shown in hex, so the user sees
        // that it was replaced.
        if (e.invalid) {
            mode = EntryMode::Hexadecimal;
            value = f.minimum;
            r.invalidEntry = true;
        }
        // A value equal to the minimum is stored without being marked as clamped; only values
        // below or above the limits are marked.
        if (value <= f.minimum) {
            r.clamped = value < f.minimum;
            value = f.minimum;
        } else if (value > f.maximum) {
            r.clamped = true;
            value = f.maximum;
        }
        // Limits of a table may be wider than the item: the stored number is cut to what the
        // item's bytes hold, never wrapped. A scaled 2- or 4-byte value is read back as a
        // signed number (FormatValue), so its top bit is not available then.
        const uint64_t full = width >= 4 ? 0xFFFFFFFFull : (1ull << (8 * width)) - 1;
        const uint64_t rawMax = width == 1 || f.factor == 1 ? full : full >> 1;
        uint64_t raw = f.divide ? uint64_t(value) * f.factor : value / f.factor;
        bool cut = false;
        // Example: width 2 with factor 10 gives rawMax 32767, so 5000 with divide becomes raw
        // 50000, is cut to 32767 and is shown as 3276 with the limit message.
        if (raw > rawMax) {
            raw = rawMax;
            const uint64_t shownValue = f.divide ? raw / f.factor : raw * f.factor;
            value = uint32_t(std::min<uint64_t>(shownValue, 0xFFFFFFFFull));
            r.clamped = cut = true;
        }
        // An entry made by name keeps the entered text unless it was replaced; otherwise the
        // number is shown in the base it was entered in.
        if (r.invalidEntry || r.clamped || mode != EntryMode::ByName)
            r.shown =
                mode == EntryMode::Hexadecimal ? printf1("0x%x", value) : printf1("%u", value);
        else
            r.shown = std::string(text);
        if (cut) r.message = itemLimitText(width, r.shown);
        r.changed = writeLE(data, offset, width, uint32_t(raw));
        return r;
    }
    const auto entered = parseDouble(text);
    if (!entered) return rejected("\"" + std::string(text) + "\" is no number");
    if (f.format == 2) {
        const double t = std::trunc(*entered);
        // The entry is truncated toward zero and saturated to the 32-bit signed range before the
        // limits apply, so -3.7 becomes -3.
        int64_t v = t < -2147483648.0 ? INT32_MIN : t > 2147483647.0 ? INT32_MAX : int64_t(t);
        // The limits are read as signed here, so a stored maximum of 0xFFFFFFFF counts as -1.
        const auto minimum = int32_t(f.minimum), maximum = int32_t(f.maximum);
        if (v <= minimum) {
            r.clamped = v < minimum;
            v = minimum;
        } else if (v > maximum) {
            r.clamped = true;
            v = maximum;
        }
        // The signed range of the item's bytes, as the row reads them back.
        const int64_t rawMax = width >= 4 ? INT32_MAX : (int64_t(1) << (8 * width - 1)) - 1;
        const int64_t rawMin = -rawMax - 1;
        // Example: width 1 gives the range -128..127; entering 200 with factor 1 yields raw 200,
        // which is cut to 127 and shown as 127 with the limit message.
        int64_t raw = f.divide ? v * int64_t(f.factor) : v / int64_t(f.factor);
        if (raw > rawMax || raw < rawMin) {
            raw = std::clamp(raw, rawMin, rawMax);
            v = f.divide ? raw / int64_t(f.factor) : raw * int64_t(f.factor);
            r.clamped = true;
            r.shown = printf1("%lld", static_cast<long long>(v));
            r.message = itemLimitText(width, r.shown);
        } else {
            r.shown = printf1("%lld", static_cast<long long>(v));
        }
        r.changed = writeLE(data, offset, width, uint32_t(raw));
        return r;
    }
    if (f.format == 3 && width == 4) {
        // Limits are compared at the displayed precision: with two digits, 1.234 against a maximum
        // of 1.23 compares 123 with 123 and passes, so 1.234 is stored although 1.23 is shown.
        const double P = std::pow(10.0, f.fractionDigits);
        double v = *entered;
        if (std::trunc(P * v) < std::trunc(P * double(f.floatMinimum))) {
            v = f.floatMinimum;
            r.clamped = true;
        } else if (std::trunc(P * v) > std::trunc(P * double(f.floatMaximum))) {
            v = f.floatMaximum;
            r.clamped = true;
        }
        char buf[512];
        std::snprintf(buf, sizeof buf, "%.*f", int(f.fractionDigits), v);
        r.shown = buf;
        // Scaling reverses the display: with divide, the stored float is v times factor.
        const float stored = f.divide ? float(v * f.factor) : float(v / f.factor);
        uint32_t bits;
        std::memcpy(&bits, &stored, sizeof bits);
        r.changed = writeLE(data, offset, 4, bits);
        return r;
    }
    // Float format on an item that is not four bytes wide, and unknown formats, store nothing.
    return status(StoreResult::NoValue);
}

}  // namespace

size_t ItemWidth(unsigned typeCode) {
    return typeCode < kItemTypeCount ? kWidths[typeCode] : 0;
}

std::string_view ItemTypeName(unsigned typeCode) {
    return typeCode < kItemTypeCount ? kTypeNames[typeCode] : std::string_view{};
}

// Codes 0..6 are text items of the widths in kWidths; any code not listed gives None, which
// readers treat as having no value.
ItemKind KindOf(unsigned typeCode) {
    if (typeCode <= 6) return ItemKind::Text;
    switch (typeCode) {
        case 7:
        case 8:
        case 9:
            return ItemKind::Number;
        case 10:
            return ItemKind::Check;
        case 11:
        case 13:
        case 15:
            return ItemKind::Combo;
        case 12:
        case 14:
        case 16:
            return ItemKind::Radio;
        case 17:
            return ItemKind::Date;
        case 18:
            return ItemKind::Time;
        case 19:
            return ItemKind::IpAddress;
        case 20:
            return ItemKind::Version;
        case kGroupBegin:
            return ItemKind::GroupBegin;
        case kGroupEnd:
            return ItemKind::GroupEnd;
        default:
            return ItemKind::None;
    }
}

// Reads 1 byte as unsigned and 2 or 4 bytes as signed little-endian, scales by factor, then prints
// the result through the item's width mask. Example: 0xFF 0xFF with width 2 is -1, shown as 65535
// unsigned, -1 signed or FFFF in hex. Other widths, or data too short, give empty text.
std::string FormatValue(std::span<const uint8_t> data, size_t width, size_t offset,
                        bool hexadecimal, bool isSigned, bool divide, uint32_t factor) {
    if ((width != 1 && width != 2 && width != 4) || !fits(data, offset, width)) return {};
    // A factor of 0 is taken as 1, so the division below never divides by zero.
    if (factor == 0) factor = 1;
    int64_t v;
    if (width == 1)
        v = data[offset];
    else if (width == 2)
        v = int16_t(readLE(data, offset, 2));
    else
        v = int32_t(readLE(data, offset, 4));
    v = divide ? v / int64_t(factor) : v * int64_t(factor);
    // The result is kept in 32 bits, as the device's own arithmetic would.
    const auto u = uint32_t(uint64_t(v));
    const uint32_t mask = width == 1 ? 0xFF : width == 2 ? 0xFFFF : 0xFFFFFFFF;
    if (hexadecimal) return printf1("%X", u & mask);
    if (!isSigned) return printf1("%u", u & mask);
    if (width == 1) return printf1("%d", int(int8_t(uint8_t(u))));
    if (width == 2) return printf1("%d", int(int16_t(uint16_t(u))));
    return printf1("%d", int32_t(u));
}

// Only combo parameters give lists, taken from the ordinary parameters and the grid columns of
// every structure. The first parameter with a given name wins, and later ones with that name in
// any case are passed over. Option texts are converted from Latin-1 to UTF-8 here.
NamedValueLists CollectNamedValueLists(const DescriptionTable& table) {
    NamedValueLists lists;
    for (const auto& s : table.structures)
        for (const auto* group : {&s.parameters, &s.columns})
            for (const auto& p : *group) {
                if (KindOf(p.typeCode()) != ItemKind::Combo) continue;
                const std::string name = p.name();
                if (name.empty() || FindNamedValueList(lists, name)) continue;
                NamedValueList list{name, {}};
                for (const auto& a : p.attributes)
                    list.values.push_back({Latin1ToUtf8(a.optionText()), a.optionValue()});
                lists.push_back(std::move(list));
            }
    return lists;
}

const NamedValueList* FindNamedValueList(const NamedValueLists& lists,
                                         std::string_view parameterName) {
    for (const auto& l : lists)
        if (equalsIgnoringCase(l.name, parameterName)) return &l;
    return nullptr;
}

// A name in the list wins over number forms; otherwise "0x" (lower-case x) or any capital A-F
// means hex, so "1A" is hex while "1a" is decimal and reads as 1.
EntryMode DecideEntryMode(std::string_view text, const NamedValueList* names) {
    if (names)
        for (const auto& n : names->values)
            if (equalsIgnoringCase(n.name, text)) return EntryMode::ByName;
    if (text.starts_with("0x")) return EntryMode::Hexadecimal;
    if (text.find_first_of("ABCDEF") != std::string_view::npos) return EntryMode::Hexadecimal;
    return EntryMode::Decimal;
}

// In ByName mode, text that matches no name gives value 0 and is not marked invalid; the other
// modes mark text without leading digits invalid.
ParsedEntry ParseEntry(std::string_view text, EntryMode mode, const NamedValueList* names) {
    ParsedEntry e;
    switch (mode) {
        case EntryMode::Decimal: {
            std::string_view t = text;
            while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front())))
                t.remove_prefix(1);
            if (!t.empty() && t.front() == '+') t.remove_prefix(1);
            // "00", "", "abc" and negative numbers have no usable leading integer.
            const auto v = leadingNumber(t, 10);
            if (!v || (*v == 0 && text != "0")) {
                e.invalid = true;
                return e;
            }
            e.value = *v;
            return e;
        }
        case EntryMode::Hexadecimal: {
            std::string_view t = trimmed(text);
            if (t.starts_with("0x") || t.starts_with("0X")) t.remove_prefix(2);
            const auto v = leadingNumber(t, 16);
            if (!v) {
                e.invalid = true;
                return e;
            }
            e.value = *v;
            return e;
        }
        case EntryMode::ByName:
            if (names)
                for (const auto& n : names->values)
                    if (equalsIgnoringCase(n.name, text)) {
                        e.value = n.value;
                        return e;
                    }
            return e;
    }
    return e;
}

// Scale exponent 5 means factor 1. Below 5 the shown value is the raw value divided by 10^(5-e),
// above 5 it is multiplied by 10^(e-5): e = 3 gives factor 100 with divide, e = 8 gives factor
// 1000 multiplying. The distance is capped at 9 so the factor fits 32 bits.
NumberFormat NumberFormat::from(const AttributeRecord& a) {
    NumberFormat f;
    f.format = a.numberFormat();
    f.minimum = a.minimum();
    f.maximum = a.maximum();
    f.floatMinimum = a.floatMinimum();
    f.floatMaximum = a.floatMaximum();
    f.fractionDigits = std::min(a.fractionDigits(), kMaxFractionDigits);
    f.scaleExponent = a.scaleExponent();
    const unsigned distance = std::min<unsigned>(
        f.scaleExponent < 5 ? 5u - f.scaleExponent : f.scaleExponent - 5u, kMaxScaleDistance);
    f.factor = 1;
    for (unsigned i = 0; i < distance; ++i) f.factor *= 10;
    f.divide = f.scaleExponent < 5;
    return f;
}

// Rows with no known type, group markers, and items whose bytes lie beyond the data give an empty
// RowValue (hasValue false), which the views show as name only.
RowValue ReadValue(std::span<const uint8_t> data, const ParameterDesc& p, size_t offset,
                   const NamedValueLists& lists) {
    RowValue r;
    const unsigned type = p.typeCode();
    const ItemKind kind = KindOf(type);
    const size_t width = ItemWidth(type);
    if (kind == ItemKind::GroupBegin || kind == ItemKind::GroupEnd || kind == ItemKind::None)
        return r;
    if (!fits(data, offset, width)) return r;
    switch (kind) {
        case ItemKind::Text: {
            r.hasValue = true;
            // A text item needs an attribute record to get an editor; without one the row shows
            // "?".
            if (p.attributes.empty()) {
                r.text = "?";
                return r;
            }
            r.editor = Editor::Text;
            const auto* b = reinterpret_cast<const char*>(data.data() + offset);
            const void* zero = std::memchr(b, 0, width);
            // Text ends at the first zero byte or fills the item: a 4-byte item holding "ABCD" has
            // no terminator and shows all four characters.
            const size_t n = zero ? size_t(static_cast<const char*>(zero) - b) : width;
            r.text = Latin1ToUtf8(std::string_view(b, n));
            return r;
        }
        case ItemKind::Number:
            return readNumber(data, p, offset, width, lists);
        case ItemKind::Check:
        case ItemKind::Combo:
        case ItemKind::Radio: {
            const uint32_t v = readLE(data, offset, width);
            r.hasValue = true;
            r.editor = kind == ItemKind::Check   ? Editor::CheckList
                       : kind == ItemKind::Combo ? Editor::Combo
                                                 : Editor::RadioList;
            // Every attribute whose value equals the stored number is marked for check and radio
            // lists. The text is the first such option, and a combo with no match shows
            // kNotDefined.
            std::optional<size_t> first;
            for (size_t i = 0; i < p.attributes.size(); ++i) {
                const bool on = p.attributes[i].optionValue() == v;
                r.selected.push_back(on);
                if (on && !first) first = i;
            }
            if (first)
                r.text = Latin1ToUtf8(p.attributes[*first].optionText());
            else if (kind == ItemKind::Combo)
                r.text = kNotDefined;
            if (kind == ItemKind::Combo) r.selected.clear();
            return r;
        }
        case ItemKind::Date: {
            // Date, time and version items show a value only when their parameter has no attribute
            // records.
            if (!p.attributes.empty()) return r;
            char buf[32];
            // Bytes 0-1 hold the year little-endian, byte 2 the month and byte 3 the day.
            std::snprintf(buf, sizeof buf, "%2.2d.%2.2d.%4.4d", int(data[offset + 3]),
                          int(data[offset + 2]), int(readLE(data, offset, 2)));
            r = {true, buf, Editor::Date, {}};
            return r;
        }
        case ItemKind::Time: {
            if (!p.attributes.empty()) return r;
            char buf[32];
            std::snprintf(buf, sizeof buf, "%2.2d:%2.2d:%2.2d", int(data[offset]),
                          int(data[offset + 1]), int(data[offset + 2]));
            r = {true, buf, Editor::Time, {}};
            return r;
        }
        case ItemKind::IpAddress: {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", unsigned(data[offset]),
                          unsigned(data[offset + 1]), unsigned(data[offset + 2]),
                          unsigned(data[offset + 3]));
            r = {true, buf, Editor::IpAddress, {}};
            return r;
        }
        case ItemKind::Version: {
            if (!p.attributes.empty()) return r;
            char buf[32];
            std::snprintf(buf, sizeof buf, "%u.%u.%u", unsigned(data[offset]),
                          unsigned(data[offset + 1]), unsigned(data[offset + 2]));
            // Version items show three bytes and have no editor; StoreValue treats them as
            // read-only.
            r = {true, buf, Editor::None, {}};
            return r;
        }
        default:
            return r;
    }
}

RowValue ReadRow(const ConfigStructure& s, const ParameterDesc& p, const NamedValueLists& lists) {
    return ReadValue(s.data, p, p.offset(), lists);
}

// The read check comes before the writable check, so a row that shows only its name reports
// NoValue even when it is read-only; writable rows are then handled by kind.
StoreResult StoreValue(std::span<uint8_t> data, const ParameterDesc& p, size_t offset,
                       std::string_view text, const NamedValueLists& lists) {
    const unsigned type = p.typeCode();
    const ItemKind kind = KindOf(type);
    const size_t width = ItemWidth(type);
    if (width == 0 || !fits(data, offset, width)) return status(StoreResult::NoValue);
    if (!ReadValue(data, p, offset, lists).hasValue) return status(StoreResult::NoValue);
    if (!p.writable() || kind == ItemKind::Version) return status(StoreResult::ReadOnly);
    StoreResult r;
    switch (kind) {
        case ItemKind::Text: {
            if (p.attributes.empty()) return status(StoreResult::NoValue);
            const std::string latin = Utf8ToLatin1(text);
            std::vector<uint8_t> bytes(width, 0);
            // Latin-1 text longer than the item is cut and shorter text is padded with zero bytes,
            // so the whole item is written.
            std::memcpy(bytes.data(), latin.data(), std::min(latin.size(), width));
            r.changed = writeBytes(data, offset, bytes);
            // shown is what the row reads back, so "Hello" in a 4-byte item shows "Hell".
            r.shown = Latin1ToUtf8(latin.substr(0, width));
            return r;
        }
        case ItemKind::Number:
            return storeNumber(data, p, offset, width, text, lists);
        case ItemKind::Check:
        case ItemKind::Combo:
        case ItemKind::Radio: {
            const auto choice = findChoice(p, text);
            if (!choice) return rejected("\"" + std::string(text) + "\" is none of the choices");
            // Writes the option's value, not its index; for a check item this replaces the whole
            // byte, so any other choice is no longer ticked.
            r.changed = writeLE(data, offset, width, p.attributes[*choice].optionValue());
            r.shown = Latin1ToUtf8(p.attributes[*choice].optionText());
            return r;
        }
        case ItemKind::Date: {
            const auto f = split(trimmed(text), '.');
            std::optional<uint32_t> d, m, y;
            if (f.size() == 3) {
                d = wholeDecimal(f[0], 31);
                m = wholeDecimal(f[1], 12);
                y = wholeDecimal(f[2], 0xFFFF);
            }
            // Day 1..31, month 1..12 and year up to 65535 are allowed, and the day must not exceed
            // the month's entry, so "31.4.1" is refused.
            if (!d || !m || !y || *m < 1 || *d < 1 || int(*d) > kDaysPerMonth[*m - 1])
                return rejected("\"" + std::string(text) + "\" is no date (DD.MM.YYYY)");
            // The same layout ReadValue reads: year low byte, year high byte, then month, then
            // day.
            const uint8_t b[4] = {uint8_t(*y), uint8_t(*y >> 8), uint8_t(*m), uint8_t(*d)};
            r.changed = writeBytes(data, offset, b);
            r.shown = ReadValue(data, p, offset, lists).text;
            return r;
        }
        case ItemKind::Time: {
            // "hh:mm" or "hh:mm:ss".
            const auto f = split(trimmed(text), ':');
            // A two-field entry leaves the seconds at 0, and the write covers all three bytes.
            uint8_t b[3] = {0, 0, 0};
            bool ok = f.size() == 2 || f.size() == 3;
            for (size_t i = 0; ok && i < f.size(); ++i) {
                const auto v = wholeDecimal(f[i], i == 0 ? 23 : 59);
                ok = v.has_value();
                if (ok) b[i] = uint8_t(*v);
            }
            if (!ok) return rejected("\"" + std::string(text) + "\" is no time (hh:mm:ss)");
            r.changed = writeBytes(data, offset, b);
            r.shown = ReadValue(data, p, offset, lists).text;
            return r;
        }
        case ItemKind::IpAddress: {
            const auto f = split(trimmed(text), '.');
            uint8_t b[4];
            bool ok = f.size() == 4;
            for (size_t i = 0; ok && i < 4; ++i) {
                const auto v = wholeDecimal(f[i], 255);
                ok = v.has_value();
                if (ok) b[i] = uint8_t(*v);
            }
            if (!ok) return rejected("\"" + std::string(text) + "\" is no IP address");
            r.changed = writeBytes(data, offset, b);
            r.shown = ReadValue(data, p, offset, lists).text;
            return r;
        }
        default:
            return status(StoreResult::NoValue);
    }
}

// Marks the structure modified only when a byte changed; storing the same value again leaves the
// flag as it was.
StoreResult StoreRow(ConfigStructure& s, const ParameterDesc& p, std::string_view text,
                     const NamedValueLists& lists) {
    StoreResult r = StoreValue(s.data, p, p.offset(), text, lists);
    if (r.changed) s.modified = true;
    return r;
}

// Handles one check choice at a time. Ticking writes its value into the byte; unticking clears the
// byte to 0 only while it still holds this choice's value, so unticking a choice that is not set
// changes nothing.
StoreResult StoreCheck(ConfigStructure& s, const ParameterDesc& p, size_t choice, bool ticked) {
    const size_t offset = p.offset();
    if (KindOf(p.typeCode()) != ItemKind::Check || choice >= p.attributes.size() ||
        !fits(s.data, offset, 1))
        return status(StoreResult::NoValue);
    if (!p.writable()) return status(StoreResult::ReadOnly);
    const uint32_t value = p.attributes[choice].optionValue();
    StoreResult r;
    if (ticked)
        r.changed = writeLE(s.data, offset, 1, value);
    else if (s.data[offset] == uint8_t(value))
        r.changed = writeLE(s.data, offset, 1, 0);
    if (r.changed) s.modified = true;
    return r;
}

// Each byte 0x80..0xFF becomes two bytes, e.g. 0xE9 gives 0xC3 0xA9; ASCII passes unchanged.
std::string Latin1ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += char(c);
        } else {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string Utf8ToLatin1(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += char(c);
            ++i;
            continue;
        }
        // The lead byte gives the sequence length; a stray continuation byte (0x80..0xBF) gives n
        // = 1, which fails below and becomes '?'.
        size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        uint32_t cp = n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
        bool ok = n > 1 && i + n <= text.size();
        for (size_t k = 1; ok && k < n; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            ok = (cc & 0xC0) == 0x80;
            cp = cp << 6 | (cc & 0x3F);
        }
        // Code points above 0xFF and broken sequences become '?'; 0xC3 0xA9 gives 0xE9.
        out += ok && cp <= 0xFF ? char(cp) : '?';
        i += ok ? n : 1;
    }
    return out;
}

// Columns are packed one after another in column order: widths 1, 2 and 4 give offsets 0, 1 and 3
// and a row width of 7, so 30 data bytes with a declared length of 28 hold 4 records. No columns,
// or only zero-width ones, give 0 records.
GridGeometry ComputeGrid(const StructureDesc& s, size_t dataLength) {
    GridGeometry g;
    for (const auto& c : s.columns) {
        g.columnOffsets.push_back(g.rowWidth);
        g.rowWidth += ItemWidth(c.typeCode());
    }
    if (g.rowWidth != 0) g.records = std::min<size_t>(dataLength, s.declaredLength()) / g.rowWidth;
    return g;
}

// Number, check, combo and radio cells show the raw stored integer with no scaling and no names,
// masked by the column's mask; other kinds use ReadValue's text.
std::string FormatCell(std::span<const uint8_t> data, const ParameterDesc& column, size_t offset,
                       const NamedValueLists& lists) {
    const unsigned type = column.typeCode();
    const ItemKind kind = KindOf(type);
    const size_t width = ItemWidth(type);
    if (width == 0 || !fits(data, offset, width)) return {};
    const bool numeric = kind == ItemKind::Number || kind == ItemKind::Check ||
                         kind == ItemKind::Combo || kind == ItemKind::Radio;
    if (!numeric) return ReadValue(data, column, offset, lists).text;
    uint32_t v = readLE(data, offset, width);
    // 255 means "no mask": it would otherwise hide the whole value.
    const uint8_t mask = column.gridMask();
    if (mask != 0 && mask != 0xFF) v &= mask;
    // Any non-zero format in the first attribute prints decimal; format 0, or no attribute at all,
    // prints hex with "0x".
    const bool decimal = !column.attributes.empty() && column.attributes.front().numberFormat();
    return decimal ? printf1("%u", v) : printf1("0x%X", v);
}

}  // namespace tav::config
