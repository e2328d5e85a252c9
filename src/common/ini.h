#pragma once
// INI files as the Windows private-profile functions read and write them.
//
// Reading: section and key names are compared without regard to ASCII letter case and
// without surrounding blanks; values lose surrounding blanks and one pair of enclosing
// quotes ('...' or "..."); CRLF or LF line ends; lines starting with ';' are comments;
// the first matching section and, in it, the first matching key count; malformed lines
// (no '=', an unclosed '[') are kept but never match. A missing or unreadable file reads
// as empty.
//
// Writing keeps every other line byte for byte. A changed key is rewritten as "name=value"
// in place (with the key's own spelling and line end); a new key goes after the last
// non-blank line of its section; a new section goes at the end of the file. New lines end
// with CRLF. The file is replaced atomically (temporary file + rename).
//
// Structures are stored as two upper-case hex digits per byte followed by a checksum byte
// (the low byte of the sum of the data bytes): {0x01, 0xAB} -> "01ABAC".
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tav {

// An INI file in memory that remembers every line, so that edits leave the rest untouched.
// Files come from outside: the memory it takes is bounded by the file's size times a small
// constant (the bytes once, a 12-byte record per line, runs of blank lines as one record), and
// sections and keys are found through an index, so that reading every entry of a large file
// costs linear time.
class IniDocument {
public:
    static IniDocument parse(std::string_view bytes);
    std::string serialize() const;

    // Value with surrounding blanks removed (quotes kept); nullopt when section or key is missing.
    std::optional<std::string> get(std::string_view section, std::string_view key) const;
    // False when the names or the value cannot be stored (empty names, line breaks, a key
    // with '=' or one that would read as a section or comment, a section name with ']').
    bool set(std::string_view section, std::string_view key, std::string_view value);
    bool removeKey(std::string_view section, std::string_view key);
    bool removeSection(std::string_view section);

    std::vector<std::string> sections() const;
    std::vector<std::string> keys(std::string_view section) const;

private:
    enum class Kind : uint8_t { Blank, Comment, Section, Key, Other };
    // One line (or a run of blank lines) as a span of m_text, line ends included.
    struct Line {
        uint32_t start = 0;
        uint32_t length = 0;
        Kind kind = Kind::Other;
    };
    static constexpr uint32_t kNone = 0xFFFFFFFF;

    std::string_view raw(const Line& l) const {
        return std::string_view(m_text).substr(l.start, l.length);
    }
    // The line's text without its line end and, for the file's first bytes, without a BOM.
    std::string_view body(const Line& l) const;
    std::string_view nameOf(const Line& l) const;
    std::string_view valueOf(const Line& l) const;
    // Appends `text` to the text store; false when the store would pass 4 GiB.
    bool store(std::string_view text, Line& line);
    bool makeLine(std::string_view text, Kind kind, Line& out);

    uint32_t segmentEnd(uint32_t segment) const;
    // First segment (section) of that name, or kNone.
    uint32_t findSection(std::string_view section) const;
    // Line index of the first key of that name in the segment, or kNone.
    uint32_t findKey(uint32_t segment, std::string_view key) const;
    void rebuildIndex();
    void indexSection(uint32_t segment);
    void indexKey(uint32_t segment, uint32_t line);

    std::string m_text;
    std::vector<Line> m_lines;
    // Line index of every section header in file order; lines before the first belong to no
    // section.
    std::vector<uint32_t> m_segments;
    // Open-addressing hash tables: segment + 1 per section slot; (segment + 1) << 32 | offset
    // of the key line within its segment per key slot; 0 = empty. Only the first of equal
    // names is indexed, as only the first counts.
    std::vector<uint32_t> m_sectionSlots;
    std::vector<uint64_t> m_keySlots;
    size_t m_sectionCount = 0;
    size_t m_keyCount = 0;
};

namespace ini {

// Text of the structure format: hex digits of every byte and the checksum byte.
std::string encodeStruct(std::span<const uint8_t> data);
// Bytes of a structure text; nullopt unless it holds exactly `size` bytes plus a matching
// checksum and only hex digits.
std::optional<std::vector<uint8_t>> decodeStruct(std::string_view text, size_t size);
// As above for a text of any length (at least the checksum byte).
std::optional<std::vector<uint8_t>> decodeStruct(std::string_view text);

// Reading a file: missing or unreadable (or absurdly large) files read as empty documents.
IniDocument load(const std::filesystem::path& file);
// Reads, edits and writes back atomically under a process-wide lock. False when the file
// exists but cannot be read (it is then left alone), when `edit` returns false, or when
// writing fails. An edit that changes nothing writes nothing.
bool modify(const std::filesystem::path& file, const std::function<bool(IniDocument&)>& edit);

// GetPrivateProfileString: the value, else `defaultValue` without its trailing blanks.
// With bufferSize > 0 the result is cut to bufferSize - 1 characters as the Windows buffer.
std::string readString(const std::filesystem::path& file, std::string_view section,
                       std::string_view key, std::string_view defaultValue, size_t bufferSize = 0);
// GetPrivateProfileInt: `defaultValue` for a missing or empty value; otherwise the number
// at the start of the value (optional sign, decimal or "0x" hex, stopping at the first other
// character, 0 when there is no digit), taken modulo 2^32.
int readInt(const std::filesystem::path& file, std::string_view section, std::string_view key,
            int defaultValue);
// GetPrivateProfileStruct: nullopt when missing or when length or checksum does not match.
std::optional<std::vector<uint8_t>> readStruct(const std::filesystem::path& file,
                                               std::string_view section, std::string_view key,
                                               size_t size);
// WritePrivateProfileString / WritePrivateProfileStruct.
bool writeString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                 std::string_view value);
bool writeStruct(const std::filesystem::path& file, std::string_view section, std::string_view key,
                 std::span<const uint8_t> data);
// WritePrivateProfileString with a null value (key) or a null key (section).
bool removeKey(const std::filesystem::path& file, std::string_view section, std::string_view key);
bool removeSection(const std::filesystem::path& file, std::string_view section);
// GetPrivateProfileString with a null section (section names) or a null key (key names).
std::vector<std::string> sectionNames(const std::filesystem::path& file);
std::vector<std::string> keyNames(const std::filesystem::path& file, std::string_view section);

}  // namespace ini
}  // namespace tav
