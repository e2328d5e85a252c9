#pragma once
// The logger's logbook: 18-byte entries kept in flash blocks and in the EEPROM, their texts,
// the order by time, the reading of both areas over USB and the CSV export.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tav {

struct Link;
class Ui;
class CancelFlag;

inline constexpr size_t kLogEntrySize = 18;

struct LogEntry {
    uint16_t code = 0;
    uint8_t d1 = 0, d2 = 0;
    uint16_t batteryMv = 0, mainsMv = 0;
    int16_t batteryMa = 0, mainsMa = 0;
    uint8_t second = 0, minute = 0, hour = 0, day = 0, month = 0, year = 0;  // year - 2000

    // The first 18 bytes of a slot (little-endian); nullopt when fewer are given.
    static std::optional<LogEntry> fromBytes(std::span<const uint8_t> bytes);
    std::array<uint8_t, kLogEntrySize> toBytes() const;
    // Slots holding 0x0000 or 0xFFFF are unused.
    bool isEmpty() const { return code == 0 || code == 0xFFFF; }
    // True when the time fields form a real calendar time (2000 … 2255).
    bool hasValidTime() const;
    bool operator==(const LogEntry&) const = default;
};

// Column "Aktion": the fixed text of the code, else "Unbekannt: <code>".
std::string LogActionText(uint16_t code);
// Column "Data": the text for the code's data bytes, by the first rule that applies.
std::string LogDataText(uint16_t code, uint8_t d1, uint8_t d2);
// "12.345V (-0.200A)"
std::string LogPowerText(uint16_t mv, int16_t ma);
std::string LogDateText(const LogEntry& e);   // "DD.MM.YYYY"
std::string LogClockText(const LogEntry& e);  // "hh:mm:ss"

// Oldest first (or newest first). Entries whose time fields form no valid date cannot be
// placed in time: they go after all others, in the order the device gave them.
void SortLogbook(std::vector<LogEntry>& entries, bool newestFirst);

struct LogbookRow {
    std::string nr, action, data, akku, netz, date, time;
    std::string zeit() const { return date + " " + time; }  // column "Zeit"
};
std::vector<LogbookRow> LogbookRows(const std::vector<LogEntry>& entries);

// The export file: header "Nr;Aktion;Data;Akku;Netz;Datum;Zeit" and one line per entry.
std::string LogbookCsv(const std::vector<LogEntry>& entries);
bool ExportLogbook(const std::filesystem::path& file, const std::vector<LogEntry>& entries,
                   std::string* error = nullptr);

// Temperatures the logbook holds (actions 4 and 21 … 24: battery and regulator; 31 and 32:
// battery and inside), oldest first; entries without a valid date are left out.
struct TemperatureSample {
    int64_t secondsSince2000 = 0;
    int battery = 0;
    std::optional<int> regulator, inside;
};
std::vector<TemperatureSample> LogbookTemperatures(std::vector<LogEntry> entries);

// ---- the areas as the device describes them --------------------------------------------------

inline constexpr uint8_t kCmdLogStatus = 0xEC;
inline constexpr uint8_t kAreaPresent = 1;
inline constexpr uint8_t kAreaNone = 0xF0;
// Flash byte addresses are 24 bits wide.
inline constexpr uint64_t kFlashAddressLimit = 0x1000000;

struct FlashArea {
    uint8_t status = 0;
    uint8_t entriesPerBlock = 0;
    uint16_t firstWord = 0, endWord = 0;
    uint8_t slot = 0;
};
struct EepromArea {
    uint8_t status = 0;
    uint8_t count = 0;
    uint16_t address = 0;
    uint8_t slot = 0;
    uint8_t secondCount = 0;
};
// From the data bytes of the answer (data byte 0 is 0xEC); nullopt when too short.
std::optional<FlashArea> ParseFlashArea(std::span<const uint8_t> data);
std::optional<EepromArea> ParseEepromArea(std::span<const uint8_t> data);

// Where the flash blocks lie: B bytes per block, P pages of 256 bytes between block starts
// (B div 256 plus one), N blocks between the first and the end word.
struct FlashPlan {
    uint32_t blockSize = 0;
    uint32_t pagesPerBlock = 0;
    uint32_t blockCount = 0;
    uint32_t firstByte = 0;
    uint32_t blockAddress(uint32_t b) const { return firstByte + b * pagesPerBlock * 256; }
};
// Empty `error` and a plan, or why the area cannot be read (an end before the start, a slot
// below 18 bytes, blocks that would reach past the 24-bit address range).
std::optional<FlashPlan> PlanFlashArea(const FlashArea& area, std::string& error);

// Cuts `bytes` into slots `slot` bytes apart and keeps the used entries.
void CollectLogEntries(std::span<const uint8_t> bytes, size_t slot, std::vector<LogEntry>& out);
// A flash block whose first two bytes are 0xFFFF is empty, whatever its later slots hold.
void CollectLogBlock(std::span<const uint8_t> block, size_t slot, std::vector<LogEntry>& out);

// ---- reading ----------------------------------------------------------------------------------

struct LogbookReadResult {
    enum class Status {
        Ok,               // read; entries as found (device order, not yet sorted)
        NoUsb,            // "No USB"
        NoAnswer,         // no frame came back to an area request
        AreaRefused,      // an area answer with a status that allows no reading
        BadArea,          // an area the program cannot read safely (see `error`)
        FlashReadFailed,  // "Error Read Flash 2"
        EepromReadFailed,
        Cancelled,
    };
    Status status = Status::NoAnswer;
    std::vector<LogEntry> entries;
    std::string error;  // for BadArea and the others, a short English reason
    bool ok() const { return status == Status::Ok; }
};

// The reading thread's work: asks for the flash area, reads its blocks, asks for the EEPROM
// area and reads it. Messages ("No USB", "Error Read Flash 2") and progress go to `ui`.
LogbookReadResult ReadLogbook(Link& link, Ui* ui, const CancelFlag* cancel = nullptr);

// Clears the logbook in the device: GetLogStatus with mode 2, then with mode 1. False when a
// request could not be sent.
bool ClearLogbookInDevice(Link& link);

}  // namespace tav
