#include "cli/tavctl.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <filesystem>
#include <iostream>

#include "cli/command.h"
#include "cli/session.h"
#include "common/paths.h"
#include "common/trace.h"
#include "protocol/frame.h"
#include "protocol/link.h"

namespace tav::cli {

namespace {

// Subcommands in the order of the help text; a new subcommand adds one line here.
// clang-format off
constexpr Registration kSubcommands[] = {
    addFrameCommand,
    addPortsCommand,
    addScanCommand,
    addPingCommand,
    addOnlineCommand,
    addBundleCommand,
    addConfigCommand,
    addDiskCommand,
    addTv3Command,
    addFirmwareCommand,
    addFlashCommand,
    addUpdateCommand,
    addLogbookCommand,
    addErrorsCommand,
    addClockCommand,
    addBatteryCommand,
    addRecordCommand,
    addSnapshotCommand,
};
// clang-format on

constexpr const char* kFooter =
    "Exit status: 0 success, 1 nothing found or the operation failed (config diff: the two\n"
    "differ), 2 usage, input or port error, 130 stopped by Ctrl+C (at a point where device\n"
    "and files are consistent).";

// True when the subcommand given (at any depth) was asked for --json output.
bool jsonRequested(const CLI::App& app) {
    for (const CLI::App* sub : app.get_subcommands()) {
        const CLI::Option* opt = nullptr;
        try {
            opt = sub->get_option_no_throw("--json");
        } catch (...) {
        }
        if (opt && opt->count() > 0) return true;
        if (jsonRequested(*sub)) return true;
    }
    return false;
}

// Switches made for one run are undone when it ends, so that runs inside one process
// (tests, scripts embedding the library) do not leak settings into each other.
class GlobalSettings {
public:
    ~GlobalSettings() {
        if (m_pacingSet) setPacingOverride(std::nullopt);
        if (m_homeSet) paths::setHomeOverride({});
        if (m_traceSet) trace::setEnabled(m_traceBefore);
    }
    void setHome(const std::string& dir) {
        paths::setHomeOverride(dir);
        m_homeSet = true;
    }
    void setPacing(Pacing pacing) {
        setPacingOverride(pacing);
        m_pacingSet = true;
    }
    void enableTrace() {
        m_traceBefore = trace::enabled();
        trace::setEnabled(true);
        m_traceSet = true;
    }

private:
    bool m_homeSet = false;
    bool m_pacingSet = false;
    bool m_traceSet = false;
    bool m_traceBefore = false;
};

}  // namespace

uint8_t parseByteValue(const std::string& text, const std::string& what) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* first = text.data() + (hex ? 2 : 0);
    const char* last = text.data() + text.size();
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(first, last, value, hex ? 16 : 10);
    if (text.empty() || first == last || end != last || ec == std::errc::invalid_argument) {
        throw UsageError(what + ": '" + text + "' is not a number (use 38 or 0x26)");
    }
    if (ec == std::errc::result_out_of_range || value > 255) {
        throw UsageError(what + ": " + text + " is out of range 0..255");
    }
    return static_cast<uint8_t>(value);
}

std::vector<uint8_t> parseHexBytes(const std::string& text, const std::string& what) {
    std::vector<uint8_t> bytes;
    std::string error;
    if (!parseHex(text, bytes, &error)) throw UsageError(what + ": " + error);
    return bytes;
}

int run(int argc, char** argv) {
    return run(argc, argv, std::cout, std::cerr);
}

int run(int argc, char** argv, std::ostream& out, std::ostream& err) {
    CLI::App app{"tavctl: service tool for TAVview devices"};
    app.set_version_flag("--version", std::string("tavctl ") + TAV_VERSION);
    app.footer(kFooter);
    // At most one; a missing one is reported below, so that an unknown word is named as such.
    // Global options may also follow the subcommand ("tavctl flash ... --pacing responsive").
    app.fallthrough();
    app.require_subcommand(0, 1);

    std::string home;
    bool traceOn = false;
    app.add_option("--home", home, "Program folder (description tables, firmware, bundles)")
        ->check(CLI::ExistingDirectory);
    app.add_flag("--trace", traceOn, "Write the trace log for this run");
    std::string pacing;
    app.add_option("--pacing", pacing, "Read pacing for this run (default: the setting)")
        ->check(CLI::IsMember({"classic", "responsive"}));

    Context ctx{out, err, {}};
    for (Registration add : kSubcommands) add(app, ctx);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int status = app.exit(e, out, err);
        if (status == 0) return kExitOk;
        // A script that asked for JSON gets its one object even for a bad command line.
        for (int i = 1; i < argc; ++i)
            if (std::string(argv[i]) == "--json") {
                printJson(out, nlohmann::json{{"error", e.what()}});
                break;
            }
        return kExitUsage;
    }

    GlobalSettings settings;
    if (!home.empty()) settings.setHome(home);
    if (traceOn) settings.enableTrace();
    if (!pacing.empty())
        settings.setPacing(pacing == "responsive" ? Pacing::Responsive : Pacing::Classic);

    if (!ctx.action) {
        err << "tavctl: a subcommand is required\nRun with --help for more information.\n";
        return kExitUsage;
    }
    const bool json = jsonRequested(app);
    // A failure with --json still leaves exactly one JSON object on stdout.
    auto fail = [&](const char* what, int status) {
        err << "tavctl: " << what << "\n";
        if (json) printJson(out, nlohmann::json{{"error", what}});
        return status;
    };
    InterruptGuard interrupts;
    try {
        return ctx.action();
    } catch (const UsageError& e) {
        return fail(e.what(), kExitUsage);
    } catch (const Interrupted& e) {
        return fail(e.what(), kExitInterrupted);
    } catch (const Failure& e) {
        return fail(e.what(), kExitFailed);
    } catch (const std::exception& e) {
        return fail(e.what(), kExitFailed);
    }
}

}  // namespace tav::cli
