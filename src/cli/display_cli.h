#pragma once
// What the display subcommands (logbook, errors, clock, battery, record, snapshot) share.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/session.h"
#include "devices/display_requests.h"
#include "displays/error_table.h"
#include "displays/logbook.h"

namespace tav::cli {

// The connection the device was found on; commands go to its default destination.
Link& deviceLink(Session& s);

// Throws UsageError when `file` cannot be created (missing folder, a folder of that name),
// so that nothing is asked of the device for a file that cannot be written.
void checkOutputFile(const std::string& file, const std::string& option);

// "YYYY-MM-DD hh:mm:ss"
std::string isoText(const SystemTime& t);
// The PC's local time now.
SystemTime pcTimeNow();

nlohmann::json logbookJson(const std::vector<LogEntry>& entries);
nlohmann::json errorsJson(const std::vector<ErrorRow>& rows,
                          const std::vector<ErrorRecord>& records,
                          const ErrorDescriptions& descriptions);

// A battery series: `count` measurements `intervalMs` apart, taken as the battery page takes
// them (a request served by the poll step). Stops early on Ctrl+C.
std::vector<BatteryRecord> measureBattery(Link& link, int count, int64_t intervalMs);
std::string batteryCsv(const std::vector<BatteryRecord>& samples);
nlohmann::json batteryJson(const std::vector<BatteryRecord>& samples);

}  // namespace tav::cli
