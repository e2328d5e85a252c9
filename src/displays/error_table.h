#pragma once
// The logger's error table: up to 99 records of code, identifier, count and the first and
// last occurrence, the descriptions of the codes, the rows, the CSV export and the reading.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tav {

struct Link;
class Ui;
class CancelFlag;

inline constexpr size_t kErrorRecordSize = 15;
inline constexpr size_t kMaxErrorRecords = 99;
inline constexpr const char* kNoDescription = "Keine Beschreibung";

struct ErrorRecord {
    uint16_t code = 0;
    uint8_t id = 0;
    uint16_t count = 0;
    std::array<uint8_t, 5> first{};  // hour, minute, day, month, year - 2000
    std::array<uint8_t, 5> last{};

    // The packed 15-byte form (little-endian code and count); nullopt when fewer bytes.
    static std::optional<ErrorRecord> fromBytes(std::span<const uint8_t> bytes);
    std::array<uint8_t, kErrorRecordSize> toBytes() const;
    bool operator==(const ErrorRecord&) const = default;
};

// "03.11.2009 [07:05]"
std::string ErrorStampText(const std::array<uint8_t, 5>& stamp);

// Descriptions of the error codes: the lines "code=text" of the newest bundle's
// "errorcodes.ini" first, then section "DE" of "ErrorCodes.ini" in the program folder.
class ErrorDescriptions {
public:
    // Reads both sources from `programFolder` once.
    static ErrorDescriptions Load(const std::filesystem::path& programFolder);
    // From the member's text and the folder file (which may be missing).
    static ErrorDescriptions FromSources(std::string_view memberText,
                                         const std::filesystem::path& iniFile);
    // The "code=text" lines of a member; the first line of a code wins. Lines that are not a
    // decimal code, '=' and a text are passed over.
    static std::map<uint32_t, std::string> ParseMember(std::string_view text);

    std::string describe(uint16_t code) const;

private:
    std::map<uint32_t, std::string> m_member;
    std::filesystem::path m_iniFile;
};

struct ErrorRow {
    std::string nr, code, id, count, first, last;
};
std::vector<ErrorRow> ErrorTableRows(const std::vector<ErrorRecord>& records,
                                     const ErrorDescriptions& descriptions);
// Header "Nr;Fehlercode;ID;Anzahl;Erstes Mal;Letztes Mal" and one line per row.
std::string ErrorTableCsv(const std::vector<ErrorRow>& rows);
bool ExportErrorTable(const std::filesystem::path& file, const std::vector<ErrorRow>& rows,
                      std::string* error = nullptr);

struct ErrorTableReadResult {
    enum class Status { Ok, NoUsb, CountFailed, Cancelled };
    Status status = Status::CountFailed;
    std::vector<ErrorRecord> records;
    unsigned reportedCount = 0;           // what the device said, also when above 99
    std::vector<unsigned> unreadIndexes;  // entries whose commands failed (shown empty)
    std::string note;                     // e.g. that only the first 99 of more errors were read
    bool ok() const { return status == Status::Ok; }
};

// The reading thread's work. With `requireUsb` a device that is not on USB gets "No USB".
// A count of 0 or a failed count gives an empty table.
ErrorTableReadResult ReadErrorTable(Link& link, Ui* ui, bool requireUsb,
                                    const CancelFlag* cancel = nullptr);

// DeleteAllErrors; false when the device did not confirm it.
bool DeleteErrorTableInDevice(Link& link);

}  // namespace tav
