// tavctl flash: updates one controller over the command set, as command-line flashing does
// (the identity is compared only with what the device reports now).
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "cli/command.h"
#include "cli/session.h"
#include "common/strformat.h"
#include "devices/connection.h"
#include "firmware/boot_link.h"
#include "firmware/c16x_loader.h"
#include "firmware/page_flash.h"
#include "protocol/cmd_flash.h"
#include "protocol/cmd_identity.h"

namespace tav::cli {

namespace {

// Runs one firmware update from the command line along one of three paths, picked by the action
// addFlashCommand installs. --c16x goes to runC16x, which uses only an XC164's bootstrap loader.
// --bootloader makes runFlash hand over to runBootloaderFlash, which waits on a serial port for a
// converter's bootloader. Otherwise runFlash opens the device, finds the link for --cid, and
// either prints a plan through runDryRun or updates through CPageFlash. All paths read the same
// FlashOptions and end with one JSON object or text lines; a cancelled run returns
// kExitInterrupted before kExitOk or kExitFailed are considered.
struct FlashOptions {
    DeviceOptions device;
    std::string file;
    // Kept as text so parseByteValue can take forms such as 38 or 0x26; only runFlash requires it.
    std::string cid;
    bool dryRun = false;
    int bootloader = 0;  // 1 or 2: the serial bootloader of that generation
    uint32_t baud = 0;
    // Converted to milliseconds for the bootloader wait; 0 means no limit.
    double waitSeconds = 0;
    bool c16x = false;     // the XC164 in bootstrap mode, through its loader
    bool verbose = false;  // the C16x loader names every block
};

// Time a plan needs on the line: every page goes out as three request frames and comes back as
// three answers (10 bits a byte), plus the programming and the erase.
double expectedSeconds(int pages, uint32_t pageSize, uint32_t baud) {
    // The bytes per page add up to 55 plus the page size: for 256-byte pages, 11 + 263 + 8 + 27 +
    // 2 = 311 bytes.
    const double frameBytes = (7 + 3 + 1) + (7 + pageSize) + (7 + 1) + 3 * (7 + 2) + 2;
    // A baud of 0, which runFlash passes for a link without a serial port, leaves out the line
    // time. Example: 10 pages of 256 bytes at 115200 baud give 10 * 311 * 10 / 115200 ≈ 0.27 s.
    const double line = baud ? pages * frameBytes * 10.0 / baud : 0.0;
    // Programming costs 4.5 ms per 256 bytes, and 0.8 s is added once, so the example totals 0.27
    // + 0.045 + 0.8 ≈ 1.1 s.
    return line + pages * pageSize / 256.0 * 0.0045 + 0.8;
}

// Pages the upload loops will send for the loaded file.
int plannedPages(const CHexData& hex, int kind, uint32_t pageSize, uint32_t range) {
    // Raw files are counted by length, rounded up: 1000 bytes in 256-byte pages give 4 pages, and
    // a binary adds one more page, giving 5.
    if (kind == kKindBinary || kind == kKindBitstream)
        return int((hex.m_nLoadedLength + pageSize - 1) / pageSize) + (kind == kKindBinary);
    const bool boot = kind == kKindBootHex;
    // Hex files count only their used pages. For an application, pages are cut at the device's
    // range, and a range of 0 or one above kMaxApplicationPages falls back to
    // kMaxApplicationPages; a boot hex counts all its used pages.
    const uint32_t limit =
        range == 0 || range > kMaxApplicationPages ? kMaxApplicationPages : range;
    int pages = 0;
    for (int n : hex.usedPages(boot))
        if (boot || uint32_t(n) < limit) ++pages;
    return pages;
}

// Reads the identity, the processor id and the page geometry in that order, and any missing answer
// throws Failure. It then parses the file against the reported board byte and prints the page
// count, byte count and expected time. Nothing is written to the controller.
int runDryRun(Context& ctx, const FlashOptions& o, Link& link, uint8_t cid, CliUi& ui,
              uint32_t baud) {
    CLG7_API_GetCIDBIDSW ident(cid);
    if (!ident.Execute(link)) throw Failure(strformat("controller 0x%02X: no identity", cid));
    CLG7_API_GetProzessorID proc(cid);
    if (!proc.Execute(link)) throw Failure(strformat("controller 0x%02X: no processor id", cid));
    CLG7_API_GetPageSize geometry(cid);
    if (!geometry.Execute(link)) throw Failure(strformat("controller 0x%02X: no page size", cid));
    CHexData hex;
    std::string name = o.file;
    int kind = 0, replaced = 0;
    // The board byte from the identity answer goes to the parser; a parse failure throws Failure
    // with kStepParse as its text.
    if (!hex._ParseHexFile_(name, kind, replaced, ident.m_Bytes[0], ui))
        throw Failure(std::string(kStepParse));
    const uint32_t ps = geometry.m_nPageSize;
    // A page size of 0 would divide by zero in plannedPages, and one above kFlashPageBytes cannot
    // be written, so both stop here.
    if (ps == 0 || ps > kFlashPageBytes)
        throw Failure(strformat("controller 0x%02X: page size %u cannot be written", cid, ps));
    const int pages = plannedPages(hex, kind, ps, geometry.m_nApplicationPages);
    // The count is widened before the multiplication so that pages times the page size cannot wrap
    // in 32 bits.
    const int64_t bytes = int64_t(pages) * ps;
    const double seconds = expectedSeconds(pages, ps, baud);
    if (o.device.json) {
        printJson(ctx.out, {{"dry_run", true},
                            {"kind", kind},
                            {"pages", pages},
                            {"bytes", bytes},
                            {"page_size", ps},
                            {"application_pages", geometry.m_nApplicationPages},
                            {"processor_id", proc.m_ProzessorID[0]},
                            {"running_mode", proc.m_ProzessorID[1]},
                            {"expected_seconds", seconds}});
    } else {
        ctx.out << strformat("Plan for controller 0x%02X (board 0x%02X, software %02X.%02X)\n", cid,
                             ident.m_Bytes[0], ident.m_Bytes[4], ident.m_Bytes[5])
                << strformat("  file kind %d, %d pages of %u bytes (%lld bytes)\n", kind, pages, ps,
                             (long long)bytes)
                << strformat("  processor id 0x%02X, running mode %d, application range %u pages\n",
                             proc.m_ProzessorID[0], proc.m_ProzessorID[1],
                             geometry.m_nApplicationPages)
                << strformat("  expected upload time %.1f s (without the restart waits)\n", seconds)
                << "Nothing was changed on the device.\n";
    }
    return kExitOk;
}

// The command-line start of a converter's serial bootloader: the device is switched on after
// the command started; its first byte starts the dialogue.
int runBootloaderFlash(Context& ctx, const FlashOptions& o) {
    // All options are checked before the port is opened or the user is told to switch the device
    // on.
    if (o.device.port.empty()) throw UsageError("--bootloader needs --port");
    if (!o.device.usb.empty()) throw UsageError("--bootloader works on a serial port, not --usb");
    if (o.bootloader != 1 && o.bootloader != 2) throw UsageError("--bootloader: 1 or 2");
    if (o.baud && !isSerialLineRate(o.baud))
        throw UsageError(strformat("--baud: %u is not a line rate of a serial port", o.baud));
    if (o.waitSeconds < 0) throw UsageError("--wait: seconds from 0 (no limit)");
    CommandLineFlashRequest r;
    r.portName = o.device.port;
    // Generation 1 leaves the device type at 0; only generation 2 sets kBootGeneration2Type.
    r.deviceType = o.bootloader == 2 ? kBootGeneration2Type : 0;
    // Without --baud, each generation takes its own default rate, kBootBaudGen2 or kBootBaudGen1.
    r.baud = o.baud ? o.baud : (o.bootloader == 2 ? kBootBaudGen2 : kBootBaudGen1);
    r.fileName = o.file;
    // "Abbrechen?" answered by --yes would stop the update: the choice is made here instead.
    r.unidentified = o.device.yes ? UnidentifiedPolicy::Accept : UnidentifiedPolicy::Refuse;
    // Fractions of a second are kept to the millisecond: --wait 2.5 gives 2500, and 0 stays 0, the
    // no-limit case.
    r.waitLimitMs = int64_t(o.waitSeconds * 1000.0);
    // A pacing override, when present, replaces the pacing taken from the global profile.
    r.pacing = pacingOverride().value_or(PacingSetting(Profile::global()));
    checkSerialPort(r.portName, r.baud);
    CliUi ui(ctx, o.device.yes, o.device.json);
    ui.setStep("Waiting for the device (switch it on)");
    BootLinkResult res;
    const CommandLineFlashStatus st = RunCommandLineFlash(r, ui, defaultClock(), res);
    ui.progressEnd();
    // A port failure, cancellation, silence and a wrong generation each become their own
    // exception; any other status is reported from res below.
    if (st == CommandLineFlashStatus::PortFailed) throw PortError(res.failure);
    if (st == CommandLineFlashStatus::Cancelled)
        throw Interrupted("no byte was sent to the device");
    if (st == CommandLineFlashStatus::NoDevice)
        throw Failure(
            strformat("nothing was heard on %s within %.1f s", r.portName.c_str(), o.waitSeconds));
    if (st == CommandLineFlashStatus::WrongDevice)
        throw Failure(strformat("no bootloader of generation %d answered; nothing was flashed",
                                o.bootloader));
    ui.failIfUnanswered();
    // Without --yes the unidentified-firmware question is refused, and that refusal is reported
    // here with the hint to give --yes.
    if (res.failure == kBootAskUnidentified)
        throw Failure(
            "the firmware cannot be identified (no marker on page 445); give --yes to "
            "flash it anyway");
    const char* status = res.ok ? "ready" : (res.cancelled ? "cancelled" : "error");
    if (o.device.json) {
        printJson(ctx.out, {{"status", status},
                            {"generation", o.bootloader},
                            {"pages", res.pagesWritten},
                            {"pages_planned", res.pagesPlanned},
                            {"retries", res.checkRetries},
                            {"error_code", res.errorCode},
                            {"failure", res.failure},
                            {"seconds", res.seconds}});
    } else {
        ctx.out << (res.ok ? kBootFinishedOk : kBootFinishedError) << "\n"
                << strformat(
                       "bootloader %d: %d of %d pages written and verified, %d checks "
                       "repeated, %.1f s\n",
                       o.bootloader, res.pagesWritten, res.pagesPlanned, res.checkRetries,
                       res.seconds);
        // In JSON mode the failure text travels in the failure field instead.
        if (!res.ok && !res.failure.empty()) ctx.err << "tavctl: " << res.failure << "\n";
    }
    // Cancellation gives kExitInterrupted before success is looked at.
    if (res.cancelled) return kExitInterrupted;
    return res.ok ? kExitOk : kExitFailed;
}

int runFlash(Context& ctx, const FlashOptions& o) {
    if (o.bootloader) return runBootloaderFlash(ctx, o);
    if (o.cid.empty()) throw UsageError("--cid is required (or --bootloader 1|2)");
    const uint8_t cid = parseByteValue(o.cid, "--cid");
    CliUi ui(ctx, o.device.yes, o.device.json);
    auto session = openDevice(o.device, ui, OpenOptions{.readConfig = false});
    Link* link = session->linkOf(cid);
    // A controller left in its bootloader by an interrupted update may not show up in the
    // enumeration; it is still reached over the device's connection.
    if (!link && !session->record.controllers.empty())
        link = session->record.controllers.front().link;
    if (!link) throw Failure("the device has no controllers to talk to");
    // The serial rate only feeds the dry run's time estimate; it is 0 for a link without a serial
    // port.
    const uint32_t baud = link->m_pSerial ? link->m_pSerial->GetBaudRate() : 0;
    // A dry run returns before any update option or loader is set up.
    if (o.dryRun) return runDryRun(ctx, o, *link, cid, ui, baud);

    UpdateItem item;
    item.m_nAddress = cid;
    UpdateOptions options;
    options.commandLine = true;
    options.bootloaderKey = BootloaderKeyFromProfile(Profile::global());
    // An XC164 (kind 7) goes through its bootstrap loader on the same serial port, which the
    // connection gives up first.
    std::unique_ptr<C16xLoader> c16x;
    // The XC164 loader is built only with --port; over --usb, options.c16x is not assigned here.
    if (!o.device.port.empty()) {
        C16xOptions co;
        co.verbose = o.verbose;
        // In JSON mode the loader's texts go to the error stream, so the output stream carries
        // only the JSON object.
        std::ostream& texts = o.device.json ? ctx.err : ctx.out;
        c16x = makeConnectionC16xLoader(
            *link, o.device.port,
            [&texts, &ui](const std::string& t) {
                texts << t << std::flush;
                ui.notePrinted(t);
            },
            co);
        // The flasher gets a raw pointer, while c16x owns the loader and outlives the flasher,
        // which is declared after it.
        options.c16x = c16x.get();
    }
    CPageFlash flasher(*link, ui, options);
    // Only UpdateController is timed, on the link's clock, so opening the device is not counted.
    const double start = link->clock().nowMs();
    const int ok = flasher.UpdateController(item, o.file);
    const double seconds = (link->clock().nowMs() - start) / 1000.0;
    ui.progressEnd();
    const auto& st = flasher.stats();
    // An XC164 stays in bootstrap mode until its switches are set back by hand, so it cannot
    // identify itself after its flash; the loader's verification is what counts for it.
    const bool xc164 = st.kind == kKindXc164;
    // A return of 1 counts as ready only if the controller identified itself again or is an XC164.
    // Example: ok 1 with status kUpdateNoIdent on another kind gives no-ident and kExitFailed.
    const bool ready = ok == 1 && (item.m_nStatus != kUpdateNoIdent || xc164);
    const char* status = ready ? "ready" : (ok == 1 ? "no-ident" : "error");
    if (o.device.json) {
        printJson(ctx.out, {{"status", status},
                            {"step", item.m_StatusText},
                            {"kind", st.kind},
                            {"pages", st.pagesWritten},
                            {"retries", st.retries},
                            {"seconds", seconds}});
    } else {
        if (ready)
            ctx.out << kUpdateSuccessText << "\n";
        else if (ok == 1)
            ctx.out << "Update done, but the controller did not identify itself again\n";
        else
            ctx.out << kUpdateErrorText << ": " << item.m_StatusText << "\n";
        ctx.out << strformat(
            "controller 0x%02X: file kind %d, %d pages written and verified, "
            "%d repeated, %.1f s\n",
            cid, st.kind, st.pagesWritten, st.retries, seconds);
        // The version is printed only when an identity was read back, which leaves out an XC164
        // that reported none.
        if (ready && item.m_nStatus != kUpdateNoIdent)
            ctx.out << strformat("software version now %02X.%02X\n", item.m_Ident[4],
                                 item.m_Ident[5]);
    }
    // A cancelled flash returns kExitInterrupted whatever ready says.
    if (flasher.cancelled()) return kExitInterrupted;
    return ready ? kExitOk : kExitFailed;
}

void addBootloaderOptions(CLI::App* sub, FlashOptions& o) {
    sub->add_option("--bootloader", o.bootloader,
                    "Flash a converter through its serial bootloader of generation 1 or 2 "
                    "(switch the device on after the start); needs --port")
        ->check(CLI::IsMember({1, 2}));
    sub->add_option("--baud", o.baud,
                    "Line rate of the bootloader (default 57600 for 1, 115200 for 2)");
    sub->add_option("--wait", o.waitSeconds,
                    "Seconds to wait for the device to be switched on (default 0: no limit)");
}

// The XC164 whose switches hold it in bootstrap mode: no command set, the loader alone.
int runC16x(Context& ctx, const FlashOptions& o) {
    // A serial port is required and --dry-run is refused, all before the port is checked at the
    // loader's fixed rate c16x::kLineBaud.
    if (!o.device.usb.empty())
        throw UsageError("--c16x: the bootstrap loader needs a serial port, not --usb");
    if (o.device.port.empty()) throw UsageError("--c16x needs --port");
    if (o.dryRun) throw UsageError("--c16x cannot be combined with --dry-run");
    checkSerialPort(o.device.port, c16x::kLineBaud);
    CliUi ui(ctx, o.device.yes, o.device.json);
    std::ostream& texts = o.device.json ? ctx.err : ctx.out;
    Clock& clock = defaultClock();
    // The user is told to set the update switches before the loader opens the port.
    ui.message(kSwitchesToUpdate, {}, Icon::Information, Buttons::Ok);
    C16xOptions co;
    co.verbose = o.verbose;
    FlashC16x loader(
        o.device.port, clock,
        [&texts, &ui](const std::string& t) {
            texts << t << std::flush;
            ui.notePrinted(t);
        },
        ui, co);
    const double start = clock.nowMs();
    // Flash returns 0 on success; any other value counts as failure.
    const bool ok = loader.Flash(o.file) == 0;
    const double seconds = (clock.nowMs() - start) / 1000.0;
    ui.progressEnd();
    const C16xStats& st = loader.stats();
    ui.message(ok ? kC16xSuccess : kC16xFailure, {}, ok ? Icon::Information : Icon::Stop,
               Buttons::Ok);
    if (o.device.json) {
        printJson(ctx.out, {{"status", ok ? "ready" : "error"},
                            {"code", st.code},
                            {"blocks", st.blocks},
                            {"runs", st.runs},
                            {"erase_mask", st.eraseMask},
                            {"verified", st.verified},
                            {"differences", st.differences},
                            {"echo", st.echo},
                            {"seconds", seconds}});
    } else {
        ctx.out << strformat(
            "C16x: %d blocks of %u bytes in %d runs, sector mask 0x%X, %s, %.1f s\n", st.blocks,
            unsigned(c16x::kBlockLength), st.runs, st.eraseMask,
            st.verified ? "verified" : "not verified", seconds);
    }
    if (st.cancelled) return kExitInterrupted;
    return ok ? kExitOk : kExitFailed;
}

}  // namespace

void addFlashCommand(CLI::App& app, Context& ctx) {
    // The options live in a shared pointer captured by both lambdas, so they outlive this function
    // and are read when the action runs after parsing.
    auto options = std::make_shared<FlashOptions>();
    auto* sub = app.add_subcommand("flash", "Update the firmware of one controller");
    sub->add_option("--file", options->file, "Firmware file (.hex, .bin, .rbf, .bst, .imt)")
        ->required();
    sub->add_option("--cid", options->cid,
                    "Bus address of the controller (38 or 0x26); not with --c16x or --bootloader");
    sub->add_flag("--c16x", options->c16x,
                  "Flash an XC164 held in bootstrap mode by its update switches, through its "
                  "bootstrap loader on --port");
    sub->add_flag("--verbose", options->verbose,
                  "C16x loader: print every block as it is downloaded");
    sub->add_flag("--dry-run", options->dryRun,
                  "Load the file, read identity and page geometry, print the plan; change "
                  "nothing");
    addBootloaderOptions(sub, *options);
    addDeviceOptions(sub, options->device);
    // The callback only stores the action in ctx; the command runs later, when ctx.action is
    // invoked.
    sub->callback([&ctx, options] {
        ctx.action = [&ctx, options] {
            // The exclusion is checked when the action runs, not by the parser.
            if (options->c16x && options->bootloader)
                throw UsageError("--c16x and --bootloader exclude each other");
            if (options->c16x) return runC16x(ctx, *options);
            return runFlash(ctx, *options);
        };
    });
}

}  // namespace tav::cli
