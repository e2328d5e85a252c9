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
    enum class Kind { Blank, Comment, Section, Key, Other };
    struct Line {
        std::string text;
        std::string eol;  // "\r\n", "\n" or "" (last line without a line end)
        Kind kind = Kind::Other;
        std::string name;   // section or key name, trimmed
        std::string value;  // key value, trimmed
    };
    static Line classify(std::string text, std::string eol, bool first);
    // Index of the first matching section header, or npos.
    size_t findSection(std::string_view section) const;
    // One past the last line belonging to the section that starts at `header`.
    size_t sectionEnd(size_t header) const;
    size_t findKey(size_t header, std::string_view key) const;

    std::vector<Line> m_lines;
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
