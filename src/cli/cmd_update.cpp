// tavctl update: the update manager for one or several devices. Prints the table with the file
// chosen for each controller, asks, runs every device on a worker of its own (one line of
// progress per device), and prints the table again with the final states.
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "cli/command.h"
#include "cli/session.h"
#include "common/paths.h"
#include "common/profile.h"
#include "common/strformat.h"
#include "firmware/update_boot.h"
#include "firmware/update_manager.h"

namespace tav::cli {

namespace {

using nlohmann::json;

// The pause between two rounds of ticking the managers and redrawing the progress lines.
constexpr int kTickMs = 50;  // the dialog's timer

struct UpdateCliOptions {
    std::vector<std::string> ports;
    std::vector<std::string> usbs;
    std::string folder;
    // Each entry is parsed by parseHandChosenFiles, before any device is opened.
    std::vector<std::string> files;  // ADDR=FILE, chosen by hand
    bool onlyNewer = false;
    bool dryRun = false;
    bool yes = false;
    bool json = false;
};

// The terminal Ui for several devices' workers at once: one call at a time.
class LockedUi final : public Ui {
public:
    explicit LockedUi(CliUi& ui) : m_ui(ui) {}
    Answer message(const std::string& text, const std::string& caption, Icon icon,
                   Buttons buttons) override {
        std::lock_guard lock(m_mutex);
        return m_ui.message(text, caption, icon, buttons);
    }
    void progressBegin(const std::string& title, int64_t total) override {
        std::lock_guard lock(m_mutex);
        m_ui.progressBegin(title, total);
    }
    void progress(int64_t position, const std::string& text) override {
        std::lock_guard lock(m_mutex);
        m_ui.progress(position, text);
    }
    void progressEnd() override {
        std::lock_guard lock(m_mutex);
        m_ui.progressEnd();
    }
    bool cancelled() const override { return m_ui.cancelled(); }
    std::mutex& mutex() { return m_mutex; }

private:
    CliUi& m_ui;
    std::mutex m_mutex;
};

// State of one device for the run. meterRow and meterStep record which row and step the pages
// meter was last started for; -1 means none yet.
struct Device {
    std::string name;  // as given on the command line
    std::unique_ptr<Session> session;
    std::unique_ptr<CUpdateManager> manager;
    ProgressMeter pages{0, "pages"};
    int meterRow = -1;
    std::string meterStep;
};

// Drops the first and last character of RowStateWord's text, then any trailing spaces: a word
// "<Done  >" becomes "Done".
std::string stateName(int state) {
    std::string word = RowStateWord(state);
    word = word.substr(1, word.size() - 2);
    while (!word.empty() && word.back() == ' ') word.pop_back();
    return word;
}

// One entry per row. "current" and "new" are columns 1 and 2 of Columns(i); "file" is null when no
// file is chosen; "note" is added only when the row has one.
json rowsJson(const CUpdateManager& m) {
    json rows = json::array();
    for (size_t i = 0; i < m.rows().size(); ++i) {
        const auto& r = m.rows()[i];
        const auto c = m.Columns(i);
        rows.push_back({{"address", r.address},
                        {"current", c[1]},
                        {"new", c[2]},
                        {"file", r.fileName.empty() ? json(nullptr) : json(r.fileName)},
                        {"state", stateName(r.state)},
                        {"error", r.errorText}});
        if (!r.note.empty()) rows.back()["note"] = r.note;
    }
    return rows;
}

json devicesJson(const std::vector<Device>& devices) {
    json list = json::array();
    for (const auto& d : devices) {
        // release_after stays null until releaseSent returns a value.
        const auto after = d.manager->releaseSent();
        list.push_back({{"port", d.name},
                        {"release_before", d.manager->releaseBefore()},
                        {"release_after", after ? json(*after) : json(nullptr)},
                        {"rows", rowsJson(*d.manager)}});
    }
    return list;
}

void printTables(Context& ctx, const std::vector<Device>& devices) {
    for (const auto& d : devices) {
        const auto& m = *d.manager;
        ctx.out << strformat("Device %s (release %u", d.name.c_str(), m.releaseBefore());
        if (const auto after = m.releaseSent()) ctx.out << strformat(", now %u", *after);
        // The source shown is the --folder when one is in use, otherwise the bundle, or "(no
        // bundle)" when the bundle path is empty.
        ctx.out << "), files from "
                << (m.settings().useUpdateFolder ? m.settings().updateFolder.string()
                    : m.bundle().empty()         ? std::string("(no bundle)")
                                                 : m.bundle().string())
                << "\n";
        ctx.out << m.ExportText(std::string("tavctl ") + TAV_VERSION);
        for (const auto& r : m.rows())
            if (!r.note.empty()) ctx.out << strformat("  %2.2X: %s\n", r.address, r.note.c_str());
    }
}

// "COM3: 2/3 0x31 Flash 120/480 pages (25 %), 30.0 pages/s, 0:12 left".
std::string progressText(Device& d, double nowMs) {
    // A finished device shows only its counts and "done" or "stopped". Without a current row, only
    // the step text is added.
    const auto& m = *d.manager;
    const UpdateProgress p = m.progress();
    std::string line = strformat("%s: %d/%d", d.name.c_str(), p.itemsDone, p.itemsTotal);
    if (m.finished()) return line + (m.failed() ? " stopped" : " done");
    if (p.currentRow < 0) return line + (p.stepText.empty() ? "" : " " + p.stepText);
    line += strformat(" 0x%2.2X", m.rows()[size_t(p.currentRow)].address);
    // When the row or the step changes, the meter is started again. It counts "pages" when the
    // step text begins with "Flash", and "steps" otherwise. rfind(…, 0) == 0 is a prefix test.
    if (p.currentRow != d.meterRow || p.stepText != d.meterStep) {
        d.meterRow = p.currentRow;
        d.meterStep = p.stepText;
        d.pages =
            ProgressMeter(p.pagesTotal, p.stepText.rfind("Flash", 0) == 0 ? "pages" : "steps");
        d.pages.start(nowMs, p.pagesTotal);
    }
    if (!p.stepText.empty()) line += " " + p.stepText;
    // The pages part is shown only when the step has a total above 0.
    if (p.pagesTotal > 0) {
        d.pages.update(nowMs, p.pagesDone);
        line += " " + d.pages.text();
    }
    return line;
}

// Rewrites one line per device in place (the cursor goes back up over the earlier lines).
class DeviceLines {
public:
    // With 2 devices, the first call prints 2 lines. Each later call first writes ESC[2A to move
    // the cursor up 2 lines, then rewrites each line after a carriage return and ESC[2K (clear
    // line). When disabled, nothing is written at all.
    DeviceLines(std::ostream& err, bool enabled) : m_err(err), m_enabled(enabled) {}
    void show(const std::vector<std::string>& lines) {
        if (!m_enabled) return;
        std::string text;
        if (m_shown > 0) text += strformat("\x1b[%zuA", m_shown);
        for (const auto& l : lines) text += "\r\x1b[2K" + l + "\n";
        m_err << text << std::flush;
        m_shown = lines.size();
    }

private:
    std::ostream& m_err;
    bool m_enabled;
    size_t m_shown = 0;
};

// "ADDR=FILE" (ADDR in hex, as the table's "Nr"; FILE "-" skips that controller).
struct HandChosenFile {
    uint8_t address = 0;
    std::string file;
};

// "31=fw.hex" gives address 0x31. An entry without '=' has an empty address and is refused. "3g=x"
// is refused because stoul stops before 'g'. "100=x" is refused as above 0xFF. A file other than
// "-" must exist as a regular file.
std::vector<HandChosenFile> parseHandChosenFiles(const std::vector<std::string>& specs) {
    std::vector<HandChosenFile> out;
    for (const auto& spec : specs) {
        const size_t eq = spec.find('=');
        const std::string addr = eq == std::string::npos ? std::string() : spec.substr(0, eq);
        size_t used = 0;
        unsigned long value = 0;
        try {
            value = std::stoul(addr, &used, 16);
        } catch (const std::exception&) {
            used = 0;
        }
        if (addr.empty() || used != addr.size() || value > 0xFF)
            throw UsageError(
                "--file '" + spec +
                "': expected ADDR=FILE with the controller's address in hex (31=fw.hex)");
        HandChosenFile f{uint8_t(value), spec.substr(eq + 1)};
        if (f.file != "-" && !std::filesystem::is_regular_file(f.file))
            throw UsageError("--file: '" + f.file + "' is not a readable file");
        out.push_back(std::move(f));
    }
    return out;
}

// Each hand-chosen file goes to the row of its address on every device (a rack of the same
// devices takes the same file); an address that no device has is an error.
void applyHandChosenFiles(const std::vector<HandChosenFile>& files, std::vector<Device>& devices) {
    for (const auto& f : files) {
        bool used = false;
        for (auto& d : devices) {
            const auto& rows = d.manager->rows();
            for (size_t i = 0; i < rows.size(); ++i)
                if (rows[i].address == f.address) used = d.manager->SetRowFile(i, f.file) || used;
        }
        if (!used) throw UsageError(strformat("--file: no controller at address %2.2X", f.address));
    }
}

int runUpdate(Context& ctx, const UpdateCliOptions& o) {
    // All options are checked before any device is searched.
    if (o.ports.empty() && o.usbs.empty())
        throw UsageError("no device given (use --port P or --usb sim:SOCKET|auto, repeatable)");
    if (!o.folder.empty() && !std::filesystem::is_directory(o.folder))
        throw UsageError("--folder: '" + o.folder + "' is not a folder");
    const auto handChosen = parseHandChosenFiles(o.files);
    CliUi cli(ctx, o.yes, o.json);
    // Every manager and every openDevice call gets the locked wrapper, not the CliUi itself.
    LockedUi ui(cli);

    UpdateSettings settings;
    settings.useUpdateFolder = !o.folder.empty();
    settings.updateFolder = o.folder;
    settings.newerOnly = o.onlyNewer;
    UpdateOptions flash;
    flash.bootloaderKey = BootloaderKeyFromProfile(Profile::global());

    std::vector<Device> devices;
    // Opens one device at a time, in the order the options were given. framedOnly is false, so a
    // converter using the single-byte protocol is accepted. Each manager gets the settings, the
    // flash options and the bootloader update before Fill builds its rows from the record and
    // connection 0.
    auto open = [&](const std::string& name, bool usb) {
        DeviceOptions d;
        (usb ? d.usb : d.port) = name;
        d.yes = o.yes;
        d.json = o.json;
        cli.setStep("Searching " + (usb ? "USB " + name : name));
        Device dev;
        dev.name = usb ? "USB " + name : name;
        dev.session = openDevice(d, ui, OpenOptions{.readConfig = false, .framedOnly = false});
        cli.line().finish();
        auto& link = dev.session->manager->connection(0);
        dev.manager = std::make_unique<CUpdateManager>(ui);
        dev.manager->setSettings(settings);
        dev.manager->setPageFlashOptions(flash);
        dev.manager->setBootloaderUpdate(
            MakeBootloaderUpdate(defaultClock(), RecordUpdateInConverter(*dev.session->manager)));
        dev.manager->Fill(dev.session->record, link);
        devices.push_back(std::move(dev));
    };
    for (const auto& p : o.ports) open(p, false);
    for (const auto& u : o.usbs) open(u, true);
    // Applied only after every device is open, because one --file goes to the matching address on
    // all of them.
    applyHandChosenFiles(handChosen, devices);

    if (!o.json) printTables(ctx, devices);
    // A blocker on any device stops the command before the question, so no device is changed.
    for (const auto& d : devices) {
        const std::string blocker = d.manager->StartBlocker();
        if (!blocker.empty()) throw Failure(d.name + ": " + blocker);
    }
    if (o.dryRun) {
        if (o.json)
            printJson(ctx.out, {{"dry_run", true}, {"devices", devicesJson(devices)}});
        else
            ctx.out << "Nothing was changed on the device.\n";
        return kExitOk;
    }
    // Only stdin as a terminal, with output going to the real std::cerr, counts as someone who can
    // answer. Otherwise --yes is required.
    const bool terminal = ::isatty(STDIN_FILENO) == 1 && &ctx.err == &std::cerr;
    if (!o.yes && !terminal)
        throw Failure(
            "stdin is no terminal to confirm the update on: give --yes to run it, or --dry-run "
            "to see the plan");
    if (ui.message(kStartQuestion, kStartCaption, Icon::Question, Buttons::YesNo) != Answer::Yes) {
        ctx.err << "tavctl: the update was not started\n";
        return kExitFailed;
    }

    // Every manager is started before the loop, so all the devices run side by side.
    for (auto& d : devices) d.manager->BeginRun();
    DeviceLines lines(ctx.err, cli.line().enabled());
    bool cancelSent = false;
    for (;;) {
        bool any = false;
        // tick is called for every device in every round. The loop goes on while any tick still
        // returns true.
        for (auto& d : devices) any = d.manager->tick() || any;
        // Ctrl+C sends cancel to every manager once; the loop keeps ticking until they stop.
        if (interruptFlag().requested() && !cancelSent) {
            for (auto& d : devices) d.manager->cancel();
            cancelSent = true;
        }
        {
            std::vector<std::string> text;
            // One clock reading serves all the lines of a round, so their rates are computed from
            // the same moment.
            const double now = defaultClock().nowMs();
            for (auto& d : devices) text.push_back(progressText(d, now));
            std::lock_guard lock(ui.mutex());
            lines.show(text);
        }
        // The lines are drawn before this check, so the last drawing already shows the final
        // states.
        if (!any) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kTickMs));
    }

    // Success needs every row of every device in kRowReady.
    bool allReady = true;
    for (const auto& d : devices)
        for (const auto& r : d.manager->rows()) allReady = allReady && r.state == kRowReady;
    if (o.json)
        printJson(ctx.out, {{"devices", devicesJson(devices)}});
    else
        printTables(ctx, devices);
    // An interrupt decides the exit code, whatever the row states are.
    if (interruptFlag().requested()) {
        ctx.err << "tavctl: interrupted: the update stopped after the current page; run it again "
                   "to complete it\n";
        return kExitInterrupted;
    }
    return allReady ? kExitOk : kExitFailed;
}

}  // namespace

// The options live in a shared_ptr captured by the callback. Running is deferred through
// ctx.action until parsing is done.
void addUpdateCommand(CLI::App& app, Context& ctx) {
    auto o = std::make_shared<UpdateCliOptions>();
    auto* sub = app.add_subcommand(
        "update", "Update every controller of one or several devices (the update manager)");
    sub->add_option("--port", o->ports, "Serial port of a device (repeatable)");
    sub->add_option("--usb", o->usbs, "USB connection: sim:SOCKET or auto (repeatable)");
    sub->add_option("--folder", o->folder,
                    "Take the firmware files from this folder instead of the newest bundle");
    sub->add_option("--file", o->files,
                    "ADDR=FILE: flash this file into the controller at ADDR (hex, as the table's "
                    "Nr; 00 for a converter of the single-byte protocol); FILE '-' skips it "
                    "(repeatable)");
    sub->add_flag("--only-newer", o->onlyNewer,
                  "Update a controller only when the file's version is higher");
    sub->add_flag("--dry-run", o->dryRun, "Print the plan; send nothing that writes");
    sub->add_flag("--yes", o->yes, "Answer every question with Yes");
    sub->add_flag("--json", o->json, "Print one JSON object");
    sub->callback([&ctx, o] { ctx.action = [&ctx, o] { return runUpdate(ctx, *o); }; });
}

}  // namespace tav::cli
