#pragma once
// Export of the online trace as a semicolon-separated CSV file.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/online.h"

namespace tav {

class Ui;

// One field: as it is, or in double quotes (quotes doubled) when it holds the separator, a
// quote or a line break, so that every record stays one row of five fields.
std::string CsvField(std::string_view text);

// The whole file: header "Nr;Zeitstempel;Kanal;Länge;Daten" and one line per record.
std::string OnlineTraceCsv(const OnlineRecords& records);

// Writes `text` to `path` completely or not at all: a temporary file beside it is renamed
// over it at the end. False with a reason in `error` when it could not be written.
bool WriteCsvText(const std::filesystem::path& path, std::string_view text,
                  std::string* error = nullptr);

// Writes the file completely or not at all (a temporary file beside it replaces it at the
// end). False with a reason in `error` when it could not be written.
bool WriteOnlineTraceCsv(const std::filesystem::path& path, const OnlineRecords& records,
                         std::string* error = nullptr);

// The end of an online trace: asks whether to save it, lets `chooseFile` pick the file (the
// save dialog; nullopt = cancelled) and writes it. A file error ends the export without a
// message. True when a file was written.
bool SaveOnlineTrace(Ui& ui, const COnlineTraceList& list,
                     const std::function<std::optional<std::filesystem::path>()>& chooseFile);

}  // namespace tav
