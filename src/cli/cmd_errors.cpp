// tavctl errors: the logger's error table with the descriptions of the codes; CSV export and
// deleting.
#include <memory>

#include "cli/command.h"
#include "cli/display_cli.h"
#include "common/paths.h"

namespace tav::cli {

namespace {

// Adds --delete and --csv to the shared device options.
struct ErrorsOptions : DeviceOptions {
    bool remove = false;
    std::string csv;
};

int runErrors(Context& ctx, const ErrorsOptions& o) {
    // The CSV path is checked before the device is opened.
    if (!o.csv.empty()) checkOutputFile(o.csv, "--csv");
    if (o.remove && !o.csv.empty()) throw UsageError("--delete and --csv do not go together");
    CliUi ui(ctx, o.yes, o.json);
    // Opened with readConfig off.
    auto s = openDevice(o, ui, OpenOptions{.readConfig = false});
    Link& link = deviceLink(*s);

    if (o.remove) {
        // Any answer but Yes aborts; failIfUnanswered runs first, so a prompt that got no answer
        // is handled by the UI before the generic failure.
        if (ui.message("Fehlerspeicher löschen?", "Achtung", Icon::Question,
                       Buttons::YesNoCancel) != Answer::Yes) {
            ui.failIfUnanswered();
            throw Failure("the error table was not deleted");
        }
        if (!DeleteErrorTableInDevice(link))
            throw Failure("the device did not confirm the deletion");
        if (o.json)
            printJson(ctx.out, {{"deleted", true}});
        else
            ctx.out << "error table deleted\n";
        return kExitOk;
    }

    // The interrupt flag lets the read stop; a Cancelled result becomes Interrupted, so nothing is
    // exported or printed.
    const auto r = ReadErrorTable(link, &ui, false, &interruptFlag());
    if (r.status == ErrorTableReadResult::Status::Cancelled)
        throw Interrupted("nothing was written");
    if (!r.ok()) throw Failure("the device did not report its error count");
    if (!r.note.empty()) ctx.err << "tavctl: " << r.note << "\n";
    // Each unread record still yields an empty row and turns the exit code into kExitFailed at the
    // end.
    for (unsigned i : r.unreadIndexes)
        ctx.err << "tavctl: error " << i << " could not be read; its row is empty\n";
    const auto descriptions = ErrorDescriptions::Load(paths::programFolder());
    const auto rows = ErrorTableRows(r.records, descriptions);
    if (!o.csv.empty()) {
        std::string error;
        // The CSV is written before the table is printed, and an export failure ends the command
        // without printing.
        if (!ExportErrorTable(o.csv, rows, &error)) throw Failure(error);
    }
    if (o.json) {
        auto j = errorsJson(rows, r.records, descriptions);
        j["reported"] = r.reportedCount;
        printJson(ctx.out, j);
    } else {
        ctx.out << "Nr\tFehlercode\tID\tAnzahl\tErstes Mal\tLetztes Mal\n";
        for (const auto& row : rows)
            ctx.out << row.nr << '\t' << row.code << '\t' << row.id << '\t' << row.count << '\t'
                    << row.first << '\t' << row.last << '\n';
    }
    // Fails when any row was unread, even though the table was exported and printed.
    return r.unreadIndexes.empty() ? kExitOk : kExitFailed;
}

}  // namespace

void addErrorsCommand(CLI::App& app, Context& ctx) {
    auto o = std::make_shared<ErrorsOptions>();
    auto* sub = app.add_subcommand("errors", "Read (or delete) the logger's error table");
    addDeviceOptions(sub, *o);
    sub->add_option("--csv", o->csv, "Also write the table as a CSV file");
    sub->add_flag("--delete", o->remove, "Delete all errors in the device (asks; --yes answers)");
    sub->callback([&ctx, o] { ctx.action = [&ctx, o] { return runErrors(ctx, *o); }; });
}

}  // namespace tav::cli
