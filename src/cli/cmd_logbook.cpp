// tavctl logbook: the logger's logbook over USB, as the logbook dialog shows it; CSV export
// and clearing.
#include <memory>

#include "cli/command.h"
#include "cli/display_cli.h"

namespace tav::cli {

namespace {

// Reads, exports or clears the logger's logbook. addLogbookCommand stores an action that calls
// runLogbook with the parsed options; runLogbook opens the device without its configuration and
// insists on a USB link. Clearing asks first and returns before any read. Otherwise the entries
// are read, sorted, optionally written to a CSV file, and printed as JSON or as tab-separated
// rows.
struct LogbookOptions : DeviceOptions {
    bool newestFirst = false;
    bool clear = false;
    std::string csv;
};

int runLogbook(Context& ctx, const LogbookOptions& o) {
    // The CSV target is checked, and --clear with --csv refused, before the device is opened.
    if (!o.csv.empty()) checkOutputFile(o.csv, "--csv");
    if (o.clear && !o.csv.empty()) throw UsageError("--clear and --csv do not go together");
    CliUi ui(ctx, o.yes, o.json);
    auto s = openDevice(o, ui, OpenOptions{.readConfig = false});
    Link& link = deviceLink(*s);
    if (!link.isUsb()) throw UsageError("the logbook is read over USB only (use --usb)");

    if (o.clear) {
        // Any answer but Yes ends in Failure, after ui.failIfUnanswered has had its turn.
        if (ui.message("Fehlerspeicher löschen?", "Achtung", Icon::Question,
                       Buttons::YesNoCancel) != Answer::Yes) {
            ui.failIfUnanswered();
            throw Failure("the logbook was not cleared");
        }
        if (!ClearLogbookInDevice(link)) throw Failure("the clear request could not be sent");
        if (o.json)
            printJson(ctx.out, {{"cleared", true}});
        else
            ctx.out << "logbook cleared\n";
        return kExitOk;
    }

    auto r = ReadLogbook(link, &ui, &interruptFlag());
    // A cancelled read throws Interrupted before any CSV is written.
    if (r.status == LogbookReadResult::Status::Cancelled) throw Interrupted("nothing was written");
    if (!r.ok()) throw Failure("the logbook could not be read: " + r.error);
    SortLogbook(r.entries, o.newestFirst);
    if (!o.csv.empty()) {
        std::string error;
        // The CSV is written before printing, so an export error stops the command with no output.
        if (!ExportLogbook(o.csv, r.entries, &error)) throw Failure(error);
    }
    if (o.json) {
        printJson(ctx.out, logbookJson(r.entries));
    } else {
        ctx.out << "Nr\tAktion\tData\tAkku\tNetz\tZeit\n";
        for (const auto& row : LogbookRows(r.entries))
            ctx.out << row.nr << '\t' << row.action << '\t' << row.data << '\t' << row.akku << '\t'
                    << row.netz << '\t' << row.zeit() << '\n';
    }
    return kExitOk;
}

}  // namespace

void addLogbookCommand(CLI::App& app, Context& ctx) {
    auto o = std::make_shared<LogbookOptions>();
    auto* sub = app.add_subcommand("logbook", "Read (or clear) the logger's logbook over USB");
    addDeviceOptions(sub, *o);
    sub->add_flag("--newest-first", o->newestFirst, "Newest entries first");
    sub->add_option("--csv", o->csv, "Also write the entries as a CSV file");
    sub->add_flag("--clear", o->clear, "Clear the logbook in the device (asks; --yes answers)");
    sub->callback([&ctx, o] { ctx.action = [&ctx, o] { return runLogbook(ctx, *o); }; });
}

}  // namespace tav::cli
