/*
 * Builds a semicolon-separated text from the online trace records and writes it to disk through a
 * temporary file that is renamed over the target. OnlineTraceCsv quotes every field through
 * CsvField. WriteOnlineTraceCsv hands that text to WriteCsvText. SaveOnlineTrace asks the user
 * first, takes a path from the caller's chooser, writes the file and confirms success.
 */
#include "protocol/online_csv.h"

#include <cstdio>
#include <fstream>
#include <system_error>

#include "common/paths.h"
#include "common/ui.h"

namespace tav {

namespace fs = std::filesystem;

std::string CsvField(std::string_view text) {
    // Fields without a semicolon, quote, CR or LF pass unchanged. Any other field is wrapped in
    // quotes with inner quotes doubled, e.g. a"b becomes "a""b".
    if (text.find_first_of(";\"\r\n") == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string OnlineTraceCsv(const OnlineRecords& records) {
    std::string out = "Nr;Zeitstempel;Kanal;Länge;Daten\n";
    // Record numbers start at 0 and follow the order of the records.
    size_t nr = 0;
    for (const CTAVlistMessage& m : records) {
        out += std::to_string(nr++);
        out += ';';
        out += CsvField(m.TimeText());
        out += ';';
        out += CsvField(m.ChannelText());
        out += ';';
        out += CsvField(m.LengthText());
        out += ';';
        out += CsvField(m.DataText());
        out += '\n';
    }
    return out;
}

bool WriteOnlineTraceCsv(const fs::path& path, const OnlineRecords& records, std::string* error) {
    return WriteCsvText(path, OnlineTraceCsv(records), error);
}

bool WriteCsvText(const fs::path& path, std::string_view text, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = path.string() + ": " + why;
        return false;
    };
    // A bare file name has no parent path, so the temporary file goes in the current directory.
    // Keeping it beside the target lets the final rename stay within one directory.
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const auto temp = paths::createTempFile("." + path.filename().string() + ".", ".tmp", dir);
    if (!temp) return fail("cannot create a file in " + dir.string());
    {
        std::ofstream f(*temp, std::ios::binary | std::ios::trunc);
        f.write(text.data(), static_cast<std::streamsize>(text.size()));
        f.flush();
        // Checked after the flush, so a failed write or flush removes the temporary file and
        // leaves any existing target untouched.
        if (!f) {
            f.close();
            std::error_code ec;
            fs::remove(*temp, ec);
            return fail("cannot write the file");
        }
    }
    std::error_code ec;
    // The temporary file is private; the export is an ordinary document.
    fs::permissions(*temp,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::others_read,
                    ec);
    // rename overwrites ec, so a failed permissions call does not end the export; only a failed
    // rename does.
    fs::rename(*temp, path, ec);
    if (ec) {
        fs::remove(*temp, ec);
        return fail("cannot replace the file");
    }
    return true;
}

bool SaveOnlineTrace(Ui& ui, const COnlineTraceList& list,
                     const std::function<std::optional<fs::path>()>& chooseFile) {
    if (ui.message("Wollen Sie den Online-Trace in eine CSV-Datei abspeichern?",
                   "Online-Trace abspeichern?", Icon::Question, Buttons::YesNo) != Answer::Yes) {
        return false;
    }
    // An empty chooser counts as a cancelled dialog.
    const auto path = chooseFile ? chooseFile() : std::nullopt;
    if (!path) return false;
    // No error text is requested, so a failed write returns false without a message.
    if (!WriteOnlineTraceCsv(*path, list.Records())) return false;
    ui.message("Datei erfolgreich gespeichert.", "Status", Icon::Information);
    return true;
}

}  // namespace tav
