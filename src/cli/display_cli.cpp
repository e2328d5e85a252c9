/*
 * Helpers shared by the display subcommands. They find the link the device was found on, check an
 * output path before the device is asked for anything, and format clock values. They turn logbook,
 * error and battery data into JSON or CSV rows numbered from 0 by position. They also sample the
 * battery repeatedly through the same request-and-serve step the battery page uses.
 */
#include "cli/display_cli.h"

#include <algorithm>
#include <ctime>

#include "common/clock.h"
#include "common/strformat.h"
#include "displays/power.h"

namespace tav::cli {

namespace fs = std::filesystem;
using nlohmann::json;

// openDevice adds exactly one connection, either USB or serial, so index 0 is the one the device
// was found on.
Link& deviceLink(Session& s) {
    return s.manager->connection(0);
}

void checkOutputFile(const std::string& file, const std::string& option) {
    const fs::path p(file);
    // A bare name such as "log.csv" has no parent path, so its folder is taken to be the current
    // one.
    const fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
    std::error_code ec;
    // Errors land in ec and make is_directory return false, so an unreadable or missing parent
    // folder counts as unwritable.
    if (file.empty() || !fs::is_directory(dir, ec) || fs::is_directory(p, ec))
        throw UsageError(option + ": " + file + " cannot be written");
}

std::string isoText(const SystemTime& t) {
    // Each field is zero-padded, e.g. month 3, day 7, hour 9 give "-03-07 09:".
    return strformat("%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                     t.second);
}

SystemTime pcTimeNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's struct instead of a shared static one.
    localtime_r(&now, &local);
    return SystemTimeFromTm(local);
}

json logbookJson(const std::vector<LogEntry>& entries) {
    json list = json::array();
    // entries[i] is read at each row index, so the rows are taken to follow the entries one to
    // one.
    const auto rows = LogbookRows(entries);
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        list.push_back({{"nr", i},
                        {"code", entries[i].code},
                        {"action", r.action},
                        {"data", r.data},
                        {"akku", r.akku},
                        {"netz", r.netz},
                        {"date", r.date},
                        {"time", r.time}});
    }
    return json{{"entries", list}};
}

json errorsJson(const std::vector<ErrorRow>& rows, const std::vector<ErrorRecord>& records,
                const ErrorDescriptions& descriptions) {
    json list = json::array();
    // The loop stops at the shorter of the two lists, so surplus rows or records are dropped.
    for (size_t i = 0; i < rows.size() && i < records.size(); ++i) {
        list.push_back({{"nr", i},
                        {"code", strformat("%4.4X", records[i].code)},
                        {"description", descriptions.describe(records[i].code)},
                        {"id", rows[i].id},
                        {"count", records[i].count},
                        {"first", rows[i].first},
                        {"last", rows[i].last}});
    }
    return json{{"errors", list}};
}

// The first measurement is taken at once; the rest wait intervalMs first. A Ctrl+C during a wait
// ends the series and returns the samples taken so far.
std::vector<BatteryRecord> measureBattery(Link& link, int count, int64_t intervalMs) {
    DisplayRequests requests;
    std::vector<BatteryRecord> out;
    // The same page value is passed by pointer to every tick.
    const int page = 0;
    for (int i = 0; i < count; ++i) {
        // Slept in slices, so that Ctrl+C does not wait out a long interval.
        for (int64_t left = i > 0 ? intervalMs : 0; left > 0 && !interruptFlag().requested();
             left -= 100)
            defaultClock().sleepMs(std::min<int64_t>(left, 100));
        if (interruptFlag().requested()) break;
        // This tick's result is ignored. The request it leaves in `requests` is served on the
        // link, and the second tick yields the records.
        BatteryTick(requests, &page);
        ServeBatteryRequest(link, requests);
        for (const auto& r : BatteryTick(requests, &page)) out.push_back(r);
    }
    return out;
}

std::string batteryCsv(const std::vector<BatteryRecord>& samples) {
    std::string out = "Nr;PowerBoard [V];PowerBoard [mA];USB [V];USB [mA];Akku [V];Akku [mA]\n";
    for (size_t i = 0; i < samples.size(); ++i) {
        const auto& r = samples[i];
        // Voltages go from mV to V with three decimals (12345 mV gives 12.345), currents stay
        // whole mA; fields are separated by ';'.
        out +=
            strformat("%d;%.3f;%d;%.3f;%d;%.3f;%d\n", int(i), r.powerBoardMv / 1000.0,
                      r.powerBoardMa, r.usbMv / 1000.0, r.usbMa, r.batteryMv / 1000.0, r.batteryMa);
    }
    return out;
}

json batteryJson(const std::vector<BatteryRecord>& samples) {
    json list = json::array();
    for (size_t i = 0; i < samples.size(); ++i) {
        const auto& r = samples[i];
        // The same mV-to-V conversion as the CSV, so both outputs agree.
        list.push_back({{"nr", i},
                        {"powerboard_v", r.powerBoardMv / 1000.0},
                        {"powerboard_ma", r.powerBoardMa},
                        {"usb_v", r.usbMv / 1000.0},
                        {"usb_ma", r.usbMa},
                        {"akku_v", r.batteryMv / 1000.0},
                        {"akku_ma", r.batteryMa}});
    }
    return json{{"samples", list}};
}

}  // namespace tav::cli
