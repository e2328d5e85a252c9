/*
 * Decodes the logger's 18-byte logbook entries, turns them into the texts, rows and CSV of the
 * logbook view, sorts them by time and pulls temperature samples from them. It also reads both
 * storage areas over USB. ReadLogbook asks the device to describe its flash area and checks it
 * through ParseFlashArea and PlanFlashArea. It then reads each block in chunks of up to 256 bytes
 * and asks for the EEPROM area, which it reads the same way. CollectLogBlock and CollectLogEntries
 * append the used entries to one vector in device order, flash blocks first. Sorting is left to
 * the caller through SortLogbook.
 */
#include "displays/logbook.h"

#include <algorithm>
#include <map>

#include "common/progress.h"
#include "common/strformat.h"
#include "common/ui.h"
#include "protocol/cmd_flash.h"
#include "protocol/cmd_record.h"
#include "protocol/link.h"
#include "protocol/online_csv.h"

namespace tav {

namespace {

// Low byte first: bytes 0x34, 0x12 at `at` give 0x1234; the caller must supply at least at + 2
// bytes.
uint16_t le16(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

bool leapYear(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// `m` must be 1 … 12 because it indexes the table directly; hasValidTime checks the month before
// calling, and secondsSince2000 only sees valid entries.
int daysInMonth(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leapYear(y) ? 29 : kDays[m - 1];
}

// A mixed-radix key rather than a real second count: the bases 13 and 32 exceed every valid month
// and day, so a larger unit always outweighs all smaller ones and the keys order valid entries
// chronologically.
uint64_t timeKey(const LogEntry& e) {
    return ((((uint64_t(e.year) * 13 + e.month) * 32 + e.day) * 24 + e.hour) * 60 + e.minute) * 60 +
           e.second;
}

// Built once on first call; codes without an entry (for example 15 or 130) fall through to
// "Unbekannt" in LogActionText.
const std::map<uint16_t, const char*>& actionTexts() {
    static const std::map<uint16_t, const char*> texts{
        {0, "Start Powerboard"},
        {1, "Check Akku"},
        {2, "Check Power"},
        {3, "Check Temperatur Start"},
        {4, "Check Temperatur"},
        {5, "Check Akkuladen"},
        {6, "Laden State 1"},
        {7, "Laden State 2"},
        {8, "Laden State 3"},
        {9, "Laden State 4"},
        {10, "Discharge Akku"},
        {11, "Reg Init"},
        {12, "Spannungregler aktiv"},
        {13, "No Power"},
        {14, "Low Batt"},
        {16, "Sleep Mode"},
        {17, "Power Down"},
        {18, "USB Laden Akitv"},
        {19, "USB Trikel Laden Akitv"},
        {20, "USB Laden Beendet Akku Voll"},
        {21, "Akkulade Temperatur außerhalb Bereich Init"},
        {22, "Akkulade Temperatur außerhalb Bereich"},
        {23, "Akkuentlade Temperatur außerhalb Bereich Init"},
        {24, "Akkuentlade Temperatur außerhalb Bereich"},
        {25, "Power Init"},
        {26, "USB Charge Init"},
        {27, "Test Discharge"},
        {28, "Komplettes Entladen"},
        {29, "Sleep Modus wegen Low Bat"},
        {30, "Sleep Modus wegen Temperatur zu hoch"},
        {31, "Innentemperaturmessung"},
        {32, "Sleep Modus wegen Temperatur zu niedrig"},
        {129, "Error Message"},
        {160, "Start Record"},
        {161, "Record Stop"},
        {162, "Set Trigger"},
        {163, "Create Filesystem"},
        {164, "Delete Filesystem"},
        {165, "Select Media"},
        {166, "Power Mode"},
        {167, "Filesystem Invalid"},
        {168, "CF Change"},
        {176, "Record Started"},
        {177, "Record Stopped"},
        {178, "Trigger was Set"},
        {179, "Filesystem was created"},
        {180, "Filesystem was deleted"},
        {181, "FPSLIC Status"},
        {182, "Record Nummer"},
        {198, "Power Down im Record Mode"},
        {202, "Update Bootloader"},
        {208, "Copy HD to CF"},
        {210, "Copy HD to CF done"},
        {224, "System Start"},
        {225, "VCC ein"},
        {226, "Speed Up Charge"},
    };
    return texts;
}

}  // namespace

// Fixed offsets matching toBytes; bytes past the 18th are ignored, so a whole slot can be passed.
// Currents are two's complement: bytes 0x38, 0xFF give -200 mA.
std::optional<LogEntry> LogEntry::fromBytes(std::span<const uint8_t> b) {
    if (b.size() < kLogEntrySize) return std::nullopt;
    LogEntry e;
    e.code = le16(b, 0);
    e.d1 = b[2];
    e.d2 = b[3];
    e.batteryMv = le16(b, 4);
    e.mainsMv = le16(b, 6);
    e.batteryMa = static_cast<int16_t>(le16(b, 8));
    e.mainsMa = static_cast<int16_t>(le16(b, 10));
    e.second = b[12];
    e.minute = b[13];
    e.hour = b[14];
    e.day = b[15];
    e.month = b[16];
    e.year = b[17];
    return e;
}

std::array<uint8_t, kLogEntrySize> LogEntry::toBytes() const {
    auto lo = [](unsigned v) { return static_cast<uint8_t>(v); };
    auto hi = [](unsigned v) { return static_cast<uint8_t>(v >> 8); };
    // Casting the signed currents to uint16_t keeps their bit pattern, so lo/hi split them exactly
    // as fromBytes joins them and a round trip is lossless.
    const auto bc = static_cast<uint16_t>(batteryMa), mc = static_cast<uint16_t>(mainsMa);
    return {lo(code),    hi(code),    d1,     d2,     lo(batteryMv), hi(batteryMv),
            lo(mainsMv), hi(mainsMv), lo(bc), hi(bc), lo(mc),        hi(mc),
            second,      minute,      hour,   day,    month,         year};
}

bool LogEntry::hasValidTime() const {
    if (month < 1 || month > 12 || day < 1) return false;
    // `year` is 0 … 255, so leap years are judged for 2000 … 2255; for example day 29 of month 2
    // with year 1 (2001) is rejected.
    if (day > daysInMonth(2000 + year, month)) return false;
    return hour < 24 && minute < 60 && second < 60;
}

std::string LogActionText(uint16_t code) {
    const auto& texts = actionTexts();
    const auto it = texts.find(code);
    return it != texts.end() ? it->second : strformat("Unbekannt: %d", code);
}

std::string LogDataText(uint16_t c, uint8_t d1, uint8_t d2) {
    const auto s1 = static_cast<int8_t>(d1), s2 = static_cast<int8_t>(d2);
    // The rules are tried in order and the first match wins; codes 4 and 21 … 24 would also match
    // the `c <= 30` rule below, so these temperature rules must stay first. The data bytes are
    // read as signed, so 0xFB shows as -5°C.
    if (c == 4 || (c >= 21 && c <= 24)) return strformat("Akku=%d°C, Regler=%d°C", s1, s2);
    if (c == 31 || c == 32) return strformat("Akku=%d°C, Innen=%d°C", s1, s2);
    if (c <= 30 || c == 161 || c == 164 || c == 176 || c == 208 || c == 224 || c == 225 ||
        c == 226) {
        // Big-endian signed value, d1 high: d1 = 0x01, d2 = 0x40 gives 320, shown as 20mAh; the
        // integer division truncates toward zero before formatting.
        const int v = static_cast<int16_t>(d1 << 8 | d2);
        if (c == 226) return strformat("%.0fmV", double(v));
        return strformat("%.0fmAh", double(v / 16));
    }
    if (c == 160) {
        static const char* const kReasons[] = {nullptr,
                                               "RESTART_LOW_BAT",
                                               "START_KEY_POWER_BOARD",
                                               "START_EVENT_CAN",
                                               "START_EVENT_REMOTE",
                                               "RESTART_TIMEOUT",
                                               "AUTO_START_WAKE_UP",
                                               "AUTO_START_TIMER"};
        // Only 1 … 7 name a reason, so the unused slot 0 is never read; any other d1 shows
        // "default", followed by d2 in hex.
        const char* reason = d1 >= 1 && d1 <= 7 ? kReasons[d1] : "default";
        return strformat("%s 0x%02X", reason, d2);
    }
    if (c == 182) {
        // The high nibble of d1 becomes bits 8 … 11 of the number: d1 = 0x21, d2 = 0x05 gives 0x20
        // * 16 + 5 = 517, and the low nibble 1 selects "HDD [517]"; any other low nibble gives
        // "CF1".
        const int n = (d1 & 0xF0) * 16 + d2;
        return strformat((d1 & 0x0F) == 1 ? "HDD [%d]" : "CF1 [%d]", n);
    }
    // Power mode 166 with d1 outside 1 … 4 falls through to the hex form below.
    if (c == 166 && d1 >= 1 && d1 <= 4) {
        static const char* const kStates[] = {nullptr, "ON", "SLEEP", "OFF", "STANDBY"};
        return strformat("%s [%d]", kStates[d1], d2);
    }
    // Fallback for every other code: the two data bytes in hex, for example "0A FF".
    return strformat("%2.2X %2.2X", d1, d2);
}

std::string LogPowerText(uint16_t mv, int16_t ma) {
    // Millivolts and milliamperes as volts and amperes with three decimals: 12345 and -200 give
    // "12.345V (-0.200A)".
    return strformat("%.3fV (%.3fA)", mv / 1000.0, ma / 1000.0);
}

std::string LogDateText(const LogEntry& e) {
    return strformat("%2.2d.%2.2d.%4.4d", e.day, e.month, 2000 + e.year);
}

std::string LogClockText(const LogEntry& e) {
    return strformat("%2.2d:%2.2d:%2.2d", e.hour, e.minute, e.second);
}

void SortLogbook(std::vector<LogEntry>& entries, bool newestFirst) {
    // Stable, like the adjacent swaps of a bubble sort: equal times keep their order.
    std::stable_sort(entries.begin(), entries.end(),
                     [newestFirst](const LogEntry& a, const LogEntry& b) {
                         // Valid entries sort before invalid ones; two invalid entries compare
                         // equal, so the stable sort leaves them in device order at the end.
                         const bool va = a.hasValidTime(), vb = b.hasValidTime();
                         if (va != vb) return va;
                         if (!va) return false;
                         return newestFirst ? timeKey(a) > timeKey(b) : timeKey(a) < timeKey(b);
                     });
}

namespace {

// Counts whole days from 2000-01-01, so it expects a valid time: year 1, month 3, day 1 at
// 00:00:00 gives 366 + 31 + 28 = 425 days, which is 36 720 000 seconds.
int64_t secondsSince2000(const LogEntry& e) {
    int64_t days = 0;
    for (int y = 2000; y < 2000 + e.year; ++y) days += leapYear(y) ? 366 : 365;
    for (int m = 1; m < e.month; ++m) days += daysInMonth(2000 + e.year, m);
    days += e.day - 1;
    return ((days * 24 + e.hour) * 60 + e.minute) * 60 + e.second;
}

}  // namespace

// Takes the entries by value, so the sort does not reorder the caller's vector.
std::vector<TemperatureSample> LogbookTemperatures(std::vector<LogEntry> entries) {
    SortLogbook(entries, false);
    std::vector<TemperatureSample> out;
    for (const auto& e : entries) {
        if (!e.hasValidTime()) continue;
        const bool regulator = e.code == 4 || (e.code >= 21 && e.code <= 24);
        const bool inside = e.code == 31 || e.code == 32;
        if (!regulator && !inside) continue;
        TemperatureSample t;
        t.secondsSince2000 = secondsSince2000(e);
        t.battery = static_cast<int8_t>(e.d1);
        (regulator ? t.regulator : t.inside) = static_cast<int8_t>(e.d2);
        out.push_back(t);
    }
    return out;
}

// `nr` is the position in the given vector, counting from 0; sort before calling when numbering
// should follow time.
std::vector<LogbookRow> LogbookRows(const std::vector<LogEntry>& entries) {
    std::vector<LogbookRow> rows;
    rows.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const LogEntry& e = entries[i];
        rows.push_back({std::to_string(i), LogActionText(e.code), LogDataText(e.code, e.d1, e.d2),
                        LogPowerText(e.batteryMv, e.batteryMa), LogPowerText(e.mainsMv, e.mainsMa),
                        LogDateText(e), LogClockText(e)});
    }
    return rows;
}

std::string LogbookCsv(const std::vector<LogEntry>& entries) {
    std::string out = "Nr;Aktion;Data;Akku;Netz;Datum;Zeit\n";
    for (const auto& r : LogbookRows(entries)) {
        // Every field goes through CsvField with a ';' after it except the last, so each line has
        // exactly six separators, matching the header.
        for (const std::string* f : {&r.nr, &r.action, &r.data, &r.akku, &r.netz, &r.date}) {
            out += CsvField(*f);
            out += ';';
        }
        out += CsvField(r.time);
        out += '\n';
    }
    return out;
}

bool ExportLogbook(const std::filesystem::path& file, const std::vector<LogEntry>& entries,
                   std::string* error) {
    return WriteCsvText(file, LogbookCsv(entries), error);
}

// ---- areas ------------------------------------------------------------------------------------

std::optional<FlashArea> ParseFlashArea(std::span<const uint8_t> d) {
    // Data byte 0 must echo the log-status command and byte 1 holds the status; an area that is
    // not present is returned with only its status, even when the answer is that short.
    if (d.size() < 2 || d[0] != kCmdLogStatus) return std::nullopt;
    FlashArea a;
    a.status = d[1];
    if (a.status != kAreaPresent) return a;  // the rest only matters for a present area
    if (d.size() < 8) return std::nullopt;
    a.entriesPerBlock = d[2];
    // The word addresses are big-endian, unlike the little-endian fields inside an entry.
    a.firstWord = static_cast<uint16_t>(d[3] << 8 | d[4]);
    a.endWord = static_cast<uint16_t>(d[5] << 8 | d[6]);
    a.slot = d[7];
    return a;
}

std::optional<EepromArea> ParseEepromArea(std::span<const uint8_t> d) {
    if (d.size() < 2 || d[0] != kCmdLogStatus) return std::nullopt;
    EepromArea a;
    a.status = d[1];
    if (a.status != kAreaPresent) return a;
    // Layout of a present area: count, big-endian address, slot size, second count.
    if (d.size() < 7) return std::nullopt;
    a.count = d[2];
    a.address = static_cast<uint16_t>(d[3] << 8 | d[4]);
    a.slot = d[5];
    a.secondCount = d[6];
    return a;
}

std::optional<FlashPlan> PlanFlashArea(const FlashArea& a, std::string& error) {
    error.clear();
    // A slot shorter than an entry cannot hold one, and CollectLogEntries would read overlapping
    // entries.
    if (a.slot < kLogEntrySize) {
        error = strformat("flash slot size %d is below the %d bytes of an entry", a.slot,
                          int(kLogEntrySize));
        return std::nullopt;
    }
    if (a.endWord < a.firstWord) {
        error =
            strformat("flash area ends (0x%04X) before it starts (0x%04X)", a.endWord, a.firstWord);
        return std::nullopt;
    }
    FlashPlan p;
    p.blockSize = uint32_t(a.entriesPerBlock) * a.slot;
    p.firstByte = uint32_t(a.firstWord) * 2;
    if (p.blockSize == 0) return p;  // no entries per block: nothing to read
    // Block starts are rounded up to whole 256-byte pages and one page more is always added: 10
    // entries of 32 bytes give 320 bytes and 2 pages, so blocks start 512 bytes apart.
    p.pagesPerBlock = p.blockSize / 256 + 1;
    // The span is in words and a page holds 128 words: first word 0x0100 and end word 0x1100 span
    // 4096 words, which gives 4096 / 256 = 16 blocks of 2 pages; a partial block at the end is not
    // counted.
    p.blockCount = (uint32_t(a.endWord) - a.firstWord) / (p.pagesPerBlock * 128);
    // The 64-bit sum keeps the end of the last block from wrapping before it is compared with the
    // 24-bit limit.
    if (p.blockCount > 0 &&
        uint64_t(p.blockAddress(p.blockCount - 1)) + p.blockSize > kFlashAddressLimit) {
        error = "flash area reaches past the 16 MB address range";
        return std::nullopt;
    }
    return p;
}

void CollectLogEntries(std::span<const uint8_t> bytes, size_t slot, std::vector<LogEntry>& out) {
    if (slot < kLogEntrySize) return;
    // Reads the first 18 bytes of each slot; a trailing piece shorter than an entry is skipped.
    // With 64 bytes and slot 32, entries are read at offsets 0 and 32.
    for (size_t at = 0; at + kLogEntrySize <= bytes.size(); at += slot) {
        const auto e = LogEntry::fromBytes(bytes.subspan(at, kLogEntrySize));
        if (e && !e->isEmpty()) out.push_back(*e);
    }
}

void CollectLogBlock(std::span<const uint8_t> block, size_t slot, std::vector<LogEntry>& out) {
    if (block.size() >= 2 && block[0] == 0xFF && block[1] == 0xFF) return;
    CollectLogEntries(block, slot, out);
}

// ---- reading ----------------------------------------------------------------------------------

namespace {

using Status = LogbookReadResult::Status;

// None means the send failed or no frames came back; Other means frames came back but none
// answered the log-status request.
enum class AreaAnswer { None, Other, Found };

// Sends the log-status request straight over the USB link and looks for its answer among
// the frames the device holds.
AreaAnswer askArea(Link& link, uint8_t mode, bool withSecondByte, std::vector<uint8_t>& data) {
    // Reaches into the USB link directly, so callers must have checked that the link is USB, as
    // ReadLogbook does.
    UsbLink& usb = *link.m_pUsb;
    CommandFrame f;
    f.Opt = 0x80;
    f.Dst = usb.m_DefaultDestination;
    f.Src = usb.m_OwnAddress;
    f.Cmd = kCmdLogStatus;
    f.name = "GetLogStatus";
    const uint8_t flash[] = {mode, 0};
    // The flash request sends the mode and a zero byte, the EEPROM request only the mode.
    f.setData(std::span<const uint8_t>(flash, withSecondByte ? 2 : 1));
    const std::vector<uint8_t> bytes = f.serialize();
    // The request and its answer belong together: no other thread's exchange in between.
    const auto exchange = link.lockExchange();
    if (!usb.SendFrame(bytes.data(), bytes.size())) return AreaAnswer::None;
    // A fixed pause gives the device time to queue its answer before the frame list is fetched.
    link.clock().sleepMs(100);
    std::vector<UsbAnswerRecord> list;
    usb.ReadFrameList(list);
    if (list.empty()) return AreaAnswer::None;
    for (const auto& r : list) {
        if (r.data[0] != kCmdLogStatus) continue;
        // The first log-status frame wins; the copy is the command byte plus `Len` data bytes, so
        // ParseFlashArea and ParseEepromArea see byte 0 as the command.
        data.assign(r.data.begin(), r.data.begin() + (size_t(r.Len) + 1));
        return AreaAnswer::Found;
    }
    return AreaAnswer::Other;
}

template <typename Command, typename Address>
bool readBytes(Link& link, Address start, size_t total, std::vector<uint8_t>& out,
               const CancelFlag* cancel) {
    // `out` is zero-filled to `total` first; on cancel or a failed or short chunk, false is
    // returned and `out` keeps only what was read so far. A total of 320 bytes is read as 256 and
    // then 64.
    out.assign(total, 0);
    for (size_t done = 0; done < total;) {
        if (cancel && cancel->requested()) return false;
        const size_t n = std::min<size_t>(256, total - done);
        Command cmd(link.defaultDestination(), static_cast<Address>(start + done), n,
                    std::span<uint8_t>(out.data() + done, n));
        if (!cmd.Execute(link) || cmd.m_nReceived < n) return false;
        done += n;
    }
    return true;
}

}  // namespace

LogbookReadResult ReadLogbook(Link& link, Ui* ui, const CancelFlag* cancel) {
    LogbookReadResult res;
    // Both area requests go over the USB link itself, so any other link is refused before anything
    // is sent.
    if (!link.isUsb()) {
        if (ui) ui->message("No USB", {}, Icon::Stop);
        res.status = Status::NoUsb;
        return res;
    }
    // Every failure ends the progress display and drops the entries already collected, so a failed
    // read never returns a partial logbook.
    auto fail = [&](Status s, std::string why) {
        if (ui) ui->progressEnd();
        res.status = s;
        res.error = std::move(why);
        res.entries.clear();
        return res;
    };
    auto cancelled = [&] { return cancel && cancel->requested(); };

    std::vector<uint8_t> data;
    const AreaAnswer flashAnswer = askArea(link, 4, true, data);
    // Only None stops the read; an Other answer skips both areas and ends with Ok and no entries,
    // since the EEPROM request is made only after a Found flash answer.
    if (flashAnswer == AreaAnswer::None)
        return fail(Status::NoAnswer, "no answer to the flash area request");
    uint8_t flashStatus = 0;
    if (flashAnswer == AreaAnswer::Found) {
        const auto area = ParseFlashArea(data);
        if (!area) return fail(Status::BadArea, "flash area answer too short");
        flashStatus = area->status;
        if (flashStatus != kAreaPresent && flashStatus != kAreaNone)
            return fail(Status::AreaRefused, strformat("flash area status 0x%02X", flashStatus));
        if (flashStatus == kAreaPresent) {
            std::string why;
            const auto plan = PlanFlashArea(*area, why);
            if (!plan) return fail(Status::BadArea, why);
            // One more step than there are blocks is announced, and progress reports the block
            // index before each read.
            if (ui) ui->progressBegin("Logdatei", int64_t(plan->blockCount) + 1);
            std::vector<uint8_t> block;
            for (uint32_t b = 0; b < plan->blockCount; ++b) {
                if (ui) ui->progress(b);
                // Checked before each block, both through the caller's flag and through the UI.
                if (cancelled() || (ui && ui->cancelled()))
                    return fail(Status::Cancelled, "cancelled");
                if (!readBytes<CLG7_API_ReadFlashPage, uint32_t>(link, plan->blockAddress(b),
                                                                 plan->blockSize, block, cancel)) {
                    // readBytes also returns false when cancelled, so the flag is checked again to
                    // tell a cancel from a read failure.
                    if (cancelled()) return fail(Status::Cancelled, "cancelled");
                    if (ui) ui->message("Error Read Flash 2", {}, Icon::Stop);
                    return fail(Status::FlashReadFailed, "a flash read failed");
                }
                // The same buffer serves every block; readBytes reassigns its size and content on
                // each pass.
                CollectLogBlock(block, area->slot, res.entries);
            }
        }
        data.clear();
        const AreaAnswer eepromAnswer = askArea(link, 0, false, data);
        if (eepromAnswer == AreaAnswer::None)
            return fail(Status::NoAnswer, "no answer to the EEPROM area request");
        if (eepromAnswer == AreaAnswer::Found) {
            const auto ee = ParseEepromArea(data);
            if (!ee) return fail(Status::BadArea, "EEPROM area answer too short");
            if (ee->status != kAreaPresent)
                return fail(Status::AreaRefused,
                            strformat("EEPROM area status 0x%02X", ee->status));
            if (ee->slot < kLogEntrySize)
                return fail(Status::BadArea,
                            strformat("EEPROM slot size %d is below the %d bytes of an entry",
                                      ee->slot, int(kLogEntrySize)));
            // With a present flash area the EEPROM holds `count` entries, otherwise `secondCount`;
            // 10 entries with slot 32 make 320 bytes.
            const size_t count = flashStatus == kAreaPresent ? ee->count : ee->secondCount;
            const size_t total = count * ee->slot;
            // Keeps the whole range inside the 16-bit EEPROM addresses, so the uint16_t cast of
            // start + done in readBytes never wraps.
            if (ee->address + total > 0x10000)
                return fail(Status::BadArea, "EEPROM area reaches past address 0xFFFF");
            std::vector<uint8_t> bytes;
            if (!readBytes<CLG7_API_ReadEEPROM, uint16_t>(link, ee->address, total, bytes,
                                                          cancel)) {
                if (cancelled()) return fail(Status::Cancelled, "cancelled");
                return fail(Status::EepromReadFailed, "an EEPROM read failed");
            }
            CollectLogEntries(bytes, ee->slot, res.entries);
        }
    }
    // Entries stay in device order, flash blocks first and then the EEPROM.
    if (ui) ui->progressEnd();
    res.status = Status::Ok;
    return res;
}

bool ClearLogbookInDevice(Link& link) {
    // Both requests are sent even when the first fails, and the result is true only when both
    // Execute calls return nonzero.
    CLG7_API_GetLogStatus clear(2);
    const int a = clear.Execute(link);
    CLG7_API_GetLogStatus restart(1);
    const int b = restart.Execute(link);
    return a && b;
}

}  // namespace tav
