/*
 * Reads, shows and exports the device's error table. ReadErrorTable asks the device how many
 * errors it recorded, then fetches each record with three commands. ErrorTableRows turns the
 * records into text rows and names each code through ErrorDescriptions. ErrorTableCsv and
 * ExportErrorTable write those rows out. ErrorDescriptions looks a code up first in the
 * errorcodes.ini member of the newest bundle, then in ErrorCodes.ini in the program folder.
 * fromBytes and toBytes convert a record to and from its fixed byte layout.
 */
#include "displays/error_table.h"

#include "bundle/bundle.h"
#include "common/ini.h"
#include "common/progress.h"
#include "common/strformat.h"
#include "common/ui.h"
#include "protocol/cmd_errors.h"
#include "protocol/link.h"
#include "protocol/online_csv.h"

namespace tav {

std::optional<ErrorRecord> ErrorRecord::fromBytes(std::span<const uint8_t> b) {
    // Shorter input gives no record; longer input is accepted and its extra bytes are ignored.
    // code and count are little-endian, so bytes 0x34 0x12 give 0x1234.
    if (b.size() < kErrorRecordSize) return std::nullopt;
    ErrorRecord r;
    r.code = static_cast<uint16_t>(b[0] | b[1] << 8);
    r.id = b[2];
    r.count = static_cast<uint16_t>(b[3] | b[4] << 8);
    for (size_t i = 0; i < 5; ++i) {
        r.first[i] = b[5 + i];
        r.last[i] = b[10 + i];
    }
    return r;
}

std::array<uint8_t, kErrorRecordSize> ErrorRecord::toBytes() const {
    std::array<uint8_t, kErrorRecordSize> b{};
    b[0] = static_cast<uint8_t>(code);
    b[1] = static_cast<uint8_t>(code >> 8);
    b[2] = id;
    b[3] = static_cast<uint8_t>(count);
    b[4] = static_cast<uint8_t>(count >> 8);
    for (size_t i = 0; i < 5; ++i) {
        b[5 + i] = first[i];
        b[10 + i] = last[i];
    }
    return b;
}

std::string ErrorStampText(const std::array<uint8_t, 5>& s) {
    // The stamp bytes are hour, minute, day, month and years after 2000. For example, {13, 5, 24,
    // 12, 19} gives "24.12.2019 [13:05]".
    return strformat("%2.2d.%2.2d.%4.4d [%2.2d:%2.2d]", s[2], s[3], 2000 + s[4], s[0], s[1]);
}

std::map<uint32_t, std::string> ErrorDescriptions::ParseMember(std::string_view text) {
    std::map<uint32_t, std::string> out;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const size_t eq = line.find('=');
        // A key of up to nine digits always fits a uint32_t. Empty keys, lines without '=' and
        // longer keys are skipped.
        if (eq == 0 || eq == std::string_view::npos || eq > 9) continue;
        uint32_t code = 0;
        bool digits = true;
        for (char ch : line.substr(0, eq)) {
            if (ch < '0' || ch > '9') {
                digits = false;
                break;
            }
            code = code * 10 + uint32_t(ch - '0');
        }
        // A key holding any non-digit, such as a sign or a space, is skipped.
        if (!digits) continue;
        out.emplace(code, std::string(line.substr(eq + 1)));  // the first line of a code wins
    }
    return out;
}

ErrorDescriptions ErrorDescriptions::FromSources(std::string_view memberText,
                                                 const std::filesystem::path& iniFile) {
    ErrorDescriptions d;
    d.m_member = ParseMember(memberText);
    d.m_iniFile = iniFile;
    return d;
}

ErrorDescriptions ErrorDescriptions::Load(const std::filesystem::path& programFolder) {
    std::string member;
    const std::filesystem::path bundle = FindNewestBundle(programFolder);
    BundleEntry entry;
    std::vector<uint8_t> bytes;
    // If there is no bundle, or the member cannot be found or read, the member text stays empty
    // and only the ini file is used.
    if (!bundle.empty() &&
        LookupBundleMember(bundle, "errorcodes.ini", entry) == BundleStatus::Ok &&
        ReadBundleMember(bundle, entry, bytes) == BundleStatus::Ok)
        member.assign(bytes.begin(), bytes.end());
    return FromSources(member, programFolder / "ErrorCodes.ini");
}

std::string ErrorDescriptions::describe(uint16_t code) const {
    const auto it = m_member.find(code);
    if (it != m_member.end()) return it->second;
    // A code missing from the bundle member is looked up in section DE of the ini file under its
    // decimal form. If it is not there either, the result is kNoDescription.
    return ini::readString(m_iniFile, "DE", strformat("%i", code), kNoDescription, 255);
}

std::vector<ErrorRow> ErrorTableRows(const std::vector<ErrorRecord>& records,
                                     const ErrorDescriptions& descriptions) {
    std::vector<ErrorRow> rows;
    rows.reserve(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        const ErrorRecord& r = records[i];
        // Nr is the zero-based position in the list. The code is shown as four hex digits followed
        // by its description.
        rows.push_back({std::to_string(i),
                        strformat("%4.4X (%s)", r.code, descriptions.describe(r.code).c_str()),
                        strformat("0x%2.2X", r.id), std::to_string(r.count),
                        ErrorStampText(r.first), ErrorStampText(r.last)});
    }
    return rows;
}

std::string ErrorTableCsv(const std::vector<ErrorRow>& rows) {
    std::string out = "Nr;Fehlercode;ID;Anzahl;Erstes Mal;Letztes Mal\n";
    for (const auto& r : rows) {
        // A description may hold the separator; quoting keeps it one field.
        out += CsvField(r.nr) + ';' + CsvField(r.code) + ';' + CsvField(r.id) + ';' +
               CsvField(r.count) + ';' + CsvField(r.first) + ';' + CsvField(r.last) + '\n';
    }
    return out;
}

bool ExportErrorTable(const std::filesystem::path& file, const std::vector<ErrorRow>& rows,
                      std::string* error) {
    return WriteCsvText(file, ErrorTableCsv(rows), error);
}

ErrorTableReadResult ReadErrorTable(Link& link, Ui* ui, bool requireUsb, const CancelFlag* cancel) {
    using Status = ErrorTableReadResult::Status;
    ErrorTableReadResult res;
    if (requireUsb && !link.isUsb()) {
        if (ui) ui->message("No USB", {}, Icon::Stop);
        res.status = Status::NoUsb;
        return res;
    }
    CLG7_API_GetErrors count;
    if (!count.Execute(link)) {
        res.status = Status::CountFailed;
        return res;
    }
    res.reportedCount = count.m_nErrorCnt;
    res.status = Status::Ok;
    // A device with no errors gives Ok and an empty list without opening the progress window.
    if (res.reportedCount == 0) return res;
    // At most kMaxErrorRecords are read, and the note tells how many the device reported.
    const unsigned n = std::min<unsigned>(res.reportedCount, kMaxErrorRecords);
    if (res.reportedCount > kMaxErrorRecords)
        res.note = strformat("the device reports %u errors; only the first %u are read",
                             res.reportedCount, n);
    res.records.assign(n, ErrorRecord{});
    // The range is n + 1, so the bar reaches its end only at the final progress call after the
    // loop.
    if (ui) ui->progressBegin("Fehlertabelle", int64_t(n) + 1);
    for (unsigned i = 0; i < n; ++i) {
        if (ui) ui->progress(i);
        // Both the caller's flag and the Ui are checked before each record. On cancel, the records
        // kept are exactly those fetched so far, and any failures among them stay listed in
        // unreadIndexes.
        if ((cancel && cancel->requested()) || (ui && ui->cancelled())) {
            if (ui) ui->progressEnd();
            res.status = Status::Cancelled;
            res.records.resize(i);
            return res;
        }
        const auto index = static_cast<uint8_t>(i);
        CLG7_API_GetErrorsID id(index);
        CLG7_API_GetErrorsFirstCall first(index);
        CLG7_API_GetErrorsLastCall last(index);
        // A record is filled only when all three commands succeed. Otherwise it keeps its default
        // values, its index goes to unreadIndexes, and the overall status remains Ok.
        if (id.Execute(link) && first.Execute(link) && last.Execute(link)) {
            ErrorRecord& r = res.records[i];
            r.code = id.m_nID;
            r.count = id.m_nValue2;
            r.id = id.m_nValue3;
            r.first = first.m_Bytes;
            r.last = last.m_Bytes;
        } else {
            res.unreadIndexes.push_back(i);
        }
    }
    if (ui) {
        ui->progress(int64_t(n) + 1);
        ui->progressEnd();
    }
    return res;
}

bool DeleteErrorTableInDevice(Link& link) {
    CLG7_API_DeleteAllError del;
    return del.Execute(link) == 1;
}

}  // namespace tav
