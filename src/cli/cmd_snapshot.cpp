// tavctl snapshot: one folder with what a repair ticket needs from a logger: the scan, every
// controller's configuration, logbook, error table, a battery series, the clock and a short
// summary. A part that cannot be read is listed and the others are still gathered.
#include <fstream>
#include <memory>

#include "cli/command.h"
#include "cli/display_cli.h"
#include "common/paths.h"
#include "common/strformat.h"
#include "config/config_files.h"
#include "displays/power.h"
#include "protocol/cmd_clock.h"
#include "protocol/online_csv.h"

namespace tav::cli {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Five samples at 1000 ms apart give a series of about four seconds.
constexpr int kBatterySamples = 5;
constexpr int64_t kBatteryIntervalMs = 1000;

struct SnapshotOptions : DeviceOptions {
    std::string out;
};

// Collects, in order, the names of the files written and the parts not read, each stored as "part:
// why". The summary, the JSON output and the exit code are all taken from it.
class Parts {
public:
    void written(const std::string& name) { m_written.push_back(name); }
    void missing(const std::string& part, const std::string& why) {
        m_missing.push_back(part + ": " + why);
    }
    const std::vector<std::string>& writtenFiles() const { return m_written; }
    const std::vector<std::string>& missingParts() const { return m_missing; }

private:
    std::vector<std::string> m_written, m_missing;
};

// Writes one file. On success only the file name, without the folder, is recorded; on failure the
// error goes to the missing list under part. The caller may ignore the result.
bool writeText(const fs::path& file, const std::string& text, Parts& parts,
               const std::string& part) {
    std::string error;
    if (!WriteCsvText(file, text, &error)) {
        parts.missing(part, error);
        return false;
    }
    parts.written(file.filename().string());
    return true;
}

json scanJson(const DeviceRecord& d) {
    json j{{"port", d.portName},
           {"baud", d.baud},
           {"release", d.release},
           {"controllers", json::array()}};
    for (const auto& c : d.controllers)
        j["controllers"].push_back({{"address", c.address},
                                    {"bid", c.ident.boardId},
                                    {"brev", c.ident.boardRevision},
                                    {"cid", c.ident.controllerId},
                                    {"cnum", c.ident.controllerNumber},
                                    {"sw", c.ident.softwareVersionText()}});
    return j;
}

int runSnapshot(Context& ctx, const SnapshotOptions& o) {
    if (o.out.empty()) throw UsageError("--out: a folder is required");
    const fs::path dir(o.out);
    std::error_code ec;
    // The folder may already exist only if it is an empty folder; anything else is refused before
    // a device is opened.
    if (fs::exists(dir, ec) && !fs::is_directory(dir, ec))
        throw UsageError("--out: " + o.out + " is not a folder");
    if (fs::exists(dir, ec) && !fs::is_empty(dir, ec))
        throw UsageError("--out: " + o.out + " is not empty");
    // create_directories returns false without an error for a folder that already exists. Only a
    // set error code means the folder could not be created.
    if (!fs::create_directories(dir, ec) && ec)
        throw UsageError("--out: " + o.out + " cannot be created");

    CliUi ui(ctx, o.yes, o.json);
    Parts parts;
    std::unique_ptr<Session> s;
    try {
        // The first open reads the configurations. If that fails with a Failure, the cause is
        // recorded and the device is opened again without them; other exceptions end the snapshot.
        s = openDevice(o, ui);
    } catch (const Failure& e) {
        // Without configurations the rest can still be read.
        parts.missing("configuration", e.what());
        s = openDevice(o, ui, OpenOptions{.readConfig = false});
    }
    Link& link = deviceLink(*s);

    writeText(dir / "scan.json", scanJson(s->record).dump(2) + "\n", parts, "scan");

    // The "no controller" note is added only when nothing is missing yet, so a failed first open
    // does not list "configuration" twice.
    if (s->config.controllers.empty() && parts.missingParts().empty())
        parts.missing("configuration", "no controller reported a configuration");
    if (!s->config.controllers.empty()) {
        // SaveConfiguration may write several files; each one is listed, and an empty result
        // counts as missing.
        const auto files = SaveConfiguration(s->config, dir / "configuration.idc", &ui);
        if (files.empty()) parts.missing("configuration", "nothing could be saved");
        for (const auto& f : files) parts.written(f.filename().string());
    }
    // Each interrupt check ends the snapshot with an exception. Files already in the folder stay
    // there, and no summary is written.
    throwIfInterrupted("the snapshot is incomplete");

    size_t logEntries = 0;
    if (!link.isUsb()) {
        // Over a serial link the logbook is only listed as missing, and logEntries stays 0.
        parts.missing("logbook", "read over USB only");
    } else {
        auto r = ReadLogbook(link, &ui, &interruptFlag());
        if (r.ok()) {
            SortLogbook(r.entries, false);
            logEntries = r.entries.size();
            writeText(dir / "logbook.csv", LogbookCsv(r.entries), parts, "logbook");
        } else {
            parts.missing("logbook", r.error);
        }
    }
    throwIfInterrupted("the snapshot is incomplete");

    size_t errorCount = 0;
    const auto errors = ReadErrorTable(link, &ui, false, &interruptFlag());
    // Even when errors.csv is written, a note or unread entries add a missing entry, so the
    // snapshot exits with kExitFailed.
    if (errors.ok()) {
        const auto descriptions = ErrorDescriptions::Load(paths::programFolder());
        errorCount = errors.records.size();
        writeText(dir / "errors.csv", ErrorTableCsv(ErrorTableRows(errors.records, descriptions)),
                  parts, "error table");
        if (!errors.note.empty()) parts.missing("error table", errors.note);
        if (!errors.unreadIndexes.empty())
            parts.missing("error table",
                          strformat("%zu entries could not be read", errors.unreadIndexes.size()));
    } else {
        parts.missing("error table", "the device did not report its error count");
    }
    throwIfInterrupted("the snapshot is incomplete");

    // The series is measured before the interrupt check, and written only if no interrupt came
    // during it.
    const auto samples = measureBattery(link, kBatterySamples, kBatteryIntervalMs);
    throwIfInterrupted("the snapshot is incomplete");
    writeText(dir / "battery.csv", batteryCsv(samples), parts, "battery");

    std::string clockLine = "not read";
    // The same reading as "clock get", but a device that gives no time is only listed as missing.
    CLG7_API_GetDateTime read;
    if (read.Execute(link)) {
        const auto& d = read.m_Time;
        const SystemTime device{d.year, d.month, d.dayOfWeek, d.day, d.hour, d.minute, d.second, 0};
        const SystemTime pc = pcTimeNow();
        const int64_t drift = ClockDriftSeconds(device, pc);
        clockLine =
            isoText(device) + " (PC " + isoText(pc) + ", drift " + std::to_string(drift) + " s)";
        writeText(
            dir / "clock.json",
            json{{"device", isoText(device)}, {"pc", isoText(pc)}, {"drift_seconds", drift}}.dump(
                2) +
                "\n",
            parts, "clock");
    } else {
        parts.missing("clock", "the device did not tell its time");
    }

    // The summary is built after every other part. Its file list therefore has everything except
    // summary.txt itself.
    std::string summary = "TAVview service snapshot\n";
    summary += "Device: " + s->record.portName + ", release " + std::to_string(s->record.release) +
               ", " + std::to_string(s->record.controllers.size()) + " controller(s)\n";
    summary += "Clock: " + clockLine + "\n";
    summary += "Logbook: " + std::to_string(logEntries) + " entries\n";
    summary += "Errors: " + std::to_string(errorCount) + "\n";
    // Shows only the last sample's akku column; the index 0 given to MakeBatteryRow does not
    // change that.
    if (!samples.empty()) summary += "Battery: " + MakeBatteryRow(0, samples.back()).akku + "\n";
    summary += "Files:";
    for (const auto& f : parts.writtenFiles()) summary += " " + f;
    summary += "\n";
    if (parts.missingParts().empty()) {
        summary += "Everything was read.\n";
    } else {
        summary += "Could not be read:\n";
        for (const auto& m : parts.missingParts()) summary += "  " + m + "\n";
    }
    // If summary.txt cannot be written, that entry is added after the summary text was built. It
    // shows in the JSON output and on stderr, but not in the summary.
    writeText(dir / "summary.txt", summary, parts, "summary");

    if (o.json) {
        printJson(ctx.out, {{"folder", dir.string()},
                            {"files", parts.writtenFiles()},
                            {"missing", parts.missingParts()}});
    } else {
        ctx.out << summary;
    }
    for (const auto& m : parts.missingParts()) ctx.err << "tavctl: not read: " << m << "\n";
    // Any missing part gives kExitFailed, even though the files that were read stay in the folder.
    return parts.missingParts().empty() ? kExitOk : kExitFailed;
}

}  // namespace

void addSnapshotCommand(CLI::App& app, Context& ctx) {
    auto o = std::make_shared<SnapshotOptions>();
    auto* sub = app.add_subcommand("snapshot",
                                   "Gather scan, configuration, logbook, errors, battery and "
                                   "clock of a logger into one folder");
    addDeviceOptions(sub, *o);
    // Required option, so an empty path reaches runSnapshot only when given as an empty string,
    // which the first check catches.
    sub->add_option("--out", o->out, "Folder to fill (new or empty)")->required();
    sub->callback([&ctx, o] { ctx.action = [&ctx, o] { return runSnapshot(ctx, *o); }; });
}

}  // namespace tav::cli
