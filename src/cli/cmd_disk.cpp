// tavctl disk: list the recordings on a logger's disk and copy them to the PC, over the USB
// link or from the disk itself attached by a card reader (--image, a raw image or a block
// device, opened read-only).
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "cli/command.h"
#include "cli/session.h"
#include "common/clock.h"
#include "common/progress.h"
#include "common/strformat.h"
#include "common/ui.h"
#include "disk/disk_directory.h"
#include "disk/download.h"
#include "disk/sector_source.h"
#include "link/usb_link.h"

namespace tav::cli {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Options shared by ls, get and rescue; openDisk requires exactly one of usb and image to be set.
struct DiskOptions {
    std::string usb;
    std::string image;
    bool json = false;
};

// Each subcommand binds its own DiskOptions object here (addDiskCommand makes one per subcommand),
// so parsed values are not shared between ls, get and rescue.
void addDiskOptions(CLI::App* sub, DiskOptions& o) {
    sub->add_option("--usb", o.usb, "USB connection: sim:SOCKET or auto");
    sub->add_option("--image", o.image, "Disk image or block device (read-only)");
    sub->add_flag("--json", o.json, "Print one JSON object");
}

// The disk named on the command line, and the link behind it when it is on USB.
struct OpenDisk {
    // Declared before source, so by C++ reverse destruction order source, which is built from
    // *link, is destroyed before link.
    std::unique_ptr<UsbLink> link;
    // For --image only source is set and link stays null.
    std::unique_ptr<SectorSource> source;
};

OpenDisk openDisk(const DiskOptions& o) {
    // Comparing the two emptiness tests rejects both "both given" and "neither given": only
    // --image gives false == true and passes, while both set gives false == false and throws.
    if (o.usb.empty() == o.image.empty())
        throw UsageError("give either --usb sim:SOCKET|auto or --image FILE");
    OpenDisk d;
    if (!o.image.empty()) {
        std::string error;
        // A null result means failure, and error then carries the reason used in the usage
        // message.
        d.source = openImageSectorSource(o.image, error);
        if (!d.source) throw UsageError("--image: " + error);
        return d;
    }
    // usbPipesFactory(o.usb) yields a callable; calling it supplies what the link is built on.
    d.link = std::make_unique<UsbLink>(usbPipesFactory(o.usb)());
    // Only a Connect result of exactly 1 counts as connected; any other value ends the command
    // before a sector source is made.
    if (d.link->Connect() != 1) throw Failure("no USB device answers at " + o.usb);
    d.source = makeUsbSectorSource(*d.link);
    return d;
}

// Up to ten readings, as the disk manager makes them; a disk that makes no sense is final.
DirectoryResult readDirectory(SectorSource& disk) {
    DirectoryResult r;
    // kDirectoryCalls bounds the attempts; each attempt checks for an interrupt first, so an
    // interrupt between readings stops before another read.
    for (int call = 0; call < kDirectoryCalls; ++call) {
        throwIfInterrupted("nothing was read");
        r = ReadDiskDirectory(disk);
        // Ok returns at once and BadVolume throws at once without retrying; any other status tries
        // again until the attempts run out.
        if (r.status == DiskStatus::Ok) return r;
        if (r.status == DiskStatus::BadVolume) throw Failure(r.error);
    }
    // Only the error of the last reading is kept in the final message.
    throw Failure(strformat(kDirectoryFailedText, kDirectoryCalls) + " (" + r.error + ")");
}

json itemJson(const DiskFileItem& item) {
    // When firstSector has no value, the JSON field is written as null rather than left out.
    const auto sector = item.firstSector();
    return {{"name", item.displayName()},
            {"size", item.size},
            {"first_sector", sector ? json(*sector) : json(nullptr)},
            {"cluster", item.firstCluster()},
            {"time", item.timeText()}};
}

// Items appear in the order the directory reading returned them; the JSON array is built even when
// text output is chosen.
int runLs(Context& ctx, const DiskOptions& o) {
    OpenDisk d = openDisk(o);
    const DirectoryResult r = readDirectory(*d.source);
    json files = json::array();
    for (const auto& item : r.items) files.push_back(itemJson(item));
    if (o.json) {
        printJson(ctx.out, json{{"files", files}});
        return kExitOk;
    }
    // Name left-aligned in 12 columns, size right-aligned in 14; the size is cast to unsigned long
    // long to match %llu.
    for (const auto& item : r.items)
        ctx.out << strformat("%-12s %14llu  %s  cluster %u\n", item.displayName().c_str(),
                             static_cast<unsigned long long>(item.size), item.timeText().c_str(),
                             item.firstCluster());
    return kExitOk;
}

// Folds byte by byte through unsigned char, because std::toupper on a negative char value is
// undefined.
std::string upper(std::string s) {
    for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// These names are the "status" values in the JSON results; a value not listed returns "failed".
const char* statusName(DownloadStatus s) {
    switch (s) {
        case DownloadStatus::Complete:
            return "complete";
        case DownloadStatus::Cancelled:
            return "cancelled";
        case DownloadStatus::ReadFailed:
            return "read_failed";
        case DownloadStatus::NoSpace:
            return "no_space";
        case DownloadStatus::OpenFailed:
            return "open_failed";
        case DownloadStatus::WriteFailed:
            return "write_failed";
        case DownloadStatus::OutsideDisk:
            return "outside_disk";
        case DownloadStatus::ResumeMismatch:
            return "resume_mismatch";
    }
    return "failed";
}

// names and all exclude each other, as do out and to; runGet enforces these rules before any
// device is opened.
struct GetArgs {
    std::vector<std::string> names;
    bool all = false;
    std::string out;
    std::string to;
    std::string prefix;
    bool resume = false;
};

// Runs the downloads one after the other; exit 0 only when every file arrived whole.
int runDownloads(Context& ctx, const DiskOptions& o, SectorSource& disk,
                 const std::vector<DownloadRequest>& requests, bool resume) {
    // The worker's messages go to the terminal; its progress is shown by the progress line.
    CliUi cli(ctx, false, o.json);
    json results = json::array();
    // Cleared by any file that does not end Complete; a cancelled file throws instead of reaching
    // this.
    bool allWhole = true;
    for (size_t i = 0; i < requests.size(); ++i) {
        const DownloadRequest& req = requests[i];
        // One meter per file, started with that file's size, so percent and time left describe the
        // current file, not the whole batch.
        ProgressMeter meter(int64_t(req.size));
        meter.start(defaultClock().nowMs(), int64_t(req.size));
        DownloadOptions opt;
        opt.ui = &cli;
        opt.progressToUi = false;
        // The shared interrupt flag is handed to the worker as its cancel flag.
        opt.cancel = &interruptFlag();
        opt.resume = resume;
        opt.fileNumber = int(i + 1);
        opt.fileCount = int(requests.size());
        // A negative secondsLeft is shown as "?" instead of a formatted duration.
        opt.onProgress = [&](const DownloadProgress& p) {
            meter.update(defaultClock().nowMs(), int64_t(p.done));
            const double left = meter.secondsLeft();
            cli.line().show(
                strformat("%s %d %%, %s left", p.text.c_str(), meter.percent(),
                          left < 0 ? "?" : ProgressMeter::formatDuration(left).c_str()));
        };
        const DownloadResult r = DownloadToFile(disk, req, opt);
        // Ends the progress line before the result line for this file is printed.
        cli.line().finish();
        results.push_back({{"name", req.name},
                           {"target", req.target.string()},
                           {"size", req.size},
                           {"status", statusName(r.status)},
                           {"written", r.written}});
        // The "message" key appears only when the worker returned a non-empty message.
        if (!r.message.empty()) results.back()["message"] = r.message;
        // Cancelled throws instead of being recorded: later files are not started, the collected
        // JSON results are not printed, and the .part path is named for --resume.
        if (r.status == DownloadStatus::Cancelled)
            throw Interrupted("interrupted: " + req.name + " stopped; " +
                              PartPath(req.target).string() + " is kept for --resume");
        // Other failures do not stop the loop; the remaining files are still tried and the exit
        // code becomes kExitFailed.
        if (r.status != DownloadStatus::Complete) allWhole = false;
        // In text mode only complete files get a "name -> target" line.
        if (!o.json && r.status == DownloadStatus::Complete)
            ctx.out << req.name << " -> " << req.target.string() << "\n";
    }
    if (o.json) printJson(ctx.out, json{{"files", results}});
    return allWhole ? kExitOk : kExitFailed;
}

int runGet(Context& ctx, const DiskOptions& o, const GetArgs& g) {
    // Throws both when --all comes with names and when neither is given.
    if (g.all == !g.names.empty()) throw UsageError("name the files, or give --all");
    if (g.out.empty() == g.to.empty()) throw UsageError("give either --out FILE or --to DIR");
    // --out names one target file, so it allows exactly one named file and never --all.
    if (!g.out.empty() && (g.all || g.names.size() != 1))
        throw UsageError("--out takes one file; use --to DIR for several");
    if (!g.prefix.empty() && g.to.empty()) throw UsageError("--prefix goes with --to DIR");
    // Checked before the disk is opened, so a bad folder fails without touching the device.
    if (!g.to.empty() && !fs::is_directory(g.to))
        throw UsageError("--to: " + g.to + " is not a folder");

    OpenDisk d = openDisk(o);
    const DirectoryResult r = readDirectory(*d.source);
    std::vector<const DiskFileItem*> chosen;
    if (g.all) {
        for (const auto& item : r.items) chosen.push_back(&item);
    } else {
        for (const auto& name : g.names) {
            // Case-insensitive match; if two items differ only in case, find_if takes the first in
            // directory order.
            const auto it = std::find_if(r.items.begin(), r.items.end(), [&](const auto& item) {
                return upper(item.displayName()) == upper(name);
            });
            // One unknown name ends the command before any download starts.
            if (it == r.items.end()) throw Failure("no file " + name + " on the disk");
            // Pointers into r.items; r is a local that outlives both chosen and requests.
            chosen.push_back(&*it);
        }
    }
    std::vector<DownloadRequest> requests;
    // With --out the single item goes to SingleFileTarget; otherwise each item gets its own
    // FolderTarget built from --to and --prefix.
    for (const auto* item : chosen)
        requests.push_back(RequestFor(
            *item, g.out.empty() ? FolderTarget(g.to, g.prefix, *item) : SingleFileTarget(g.out)));
    // A non-empty text from SharedTargets stops the command before anything is written.
    if (const std::string shared = SharedTargets(requests); !shared.empty()) throw Failure(shared);
    return runDownloads(ctx, o, *d.source, requests, g.resume);
}

struct RescueArgs {
    uint64_t start = 0;
    uint64_t count = 0;
    std::string out;
    bool resume = false;
};

int runRescue(Context& ctx, const DiskOptions& o, const RescueArgs& a) {
    // Zero sectors is rejected before the disk is opened.
    if (a.count == 0) throw UsageError("--count: at least one sector");
    OpenDisk d = openDisk(o);
    // sectorCount is read only after readCapacity has succeeded.
    if (!d.source->readCapacity()) throw Failure("the disk gives no size");
    const uint64_t sectors = d.source->sectorCount();
    // Tested as count > sectors - start, not start + count > sectors, so the sum cannot overflow,
    // and start < sectors keeps the subtraction from wrapping; with 1000 sectors and start 990,
    // count 10 passes (10 > 10 is false) and count 11 is rejected.
    if (a.start >= sectors || a.count > sectors - a.start)
        throw UsageError(strformat("sectors %llu to %llu lie outside the disk (%llu sectors)",
                                   static_cast<unsigned long long>(a.start),
                                   static_cast<unsigned long long>(a.start + a.count),
                                   static_cast<unsigned long long>(sectors)));
    DownloadRequest req;
    req.firstSector = a.start;
    // The request has no directory item, only a first sector and a byte size of count whole
    // sectors.
    req.size = a.count * kDiskSectorSize;
    req.target = a.out;
    // The name shown in the results is the file name part of --out.
    req.name = fs::path(a.out).filename().string();
    return runDownloads(ctx, o, *d.source, {req}, a.resume);
}

}  // namespace

// The callbacks only store the work in ctx.action; the option objects are held by shared_ptr
// copies in the lambdas so they outlive this function, while ctx is captured by reference and must
// outlive the action.
void addDiskCommand(CLI::App& app, Context& ctx) {
    auto* disk = app.add_subcommand("disk", "List and copy the recordings on a logger's disk");
    // A bare "disk" without ls, get or rescue is rejected by the parser.
    disk->require_subcommand(1);

    auto ls = std::make_shared<DiskOptions>();
    auto* sub = disk->add_subcommand("ls", "List the recordings");
    addDiskOptions(sub, *ls);
    sub->callback([&ctx, ls] { ctx.action = [&ctx, ls] { return runLs(ctx, *ls); }; });

    auto get = std::make_shared<DiskOptions>();
    auto gargs = std::make_shared<GetArgs>();
    sub = disk->add_subcommand("get", "Copy recordings to the PC");
    addDiskOptions(sub, *get);
    sub->add_option("NAME", gargs->names, "Files to copy (as listed, e.g. RC000000.TAV)");
    sub->add_flag("--all", gargs->all, "Copy every file (with --to DIR)");
    sub->add_option("--out", gargs->out, "Target file (\".TV3\" is added unless it is there)");
    sub->add_option("--to", gargs->to, "Target folder: [BASE_]NAME.TV3 per file");
    sub->add_option("--prefix", gargs->prefix, "BASE of the names in the target folder");
    sub->add_flag("--resume", gargs->resume, "Continue a \".part\" file of an earlier run");
    sub->callback([&ctx, get, gargs] {
        ctx.action = [&ctx, get, gargs] { return runGet(ctx, *get, *gargs); };
    });

    auto rescue = std::make_shared<DiskOptions>();
    auto rargs = std::make_shared<RescueArgs>();
    sub = disk->add_subcommand("rescue", "Copy a run of raw sectors to a file");
    addDiskOptions(sub, *rescue);
    sub->add_option("--start", rargs->start, "First sector")->required();
    sub->add_option("--count", rargs->count, "Number of sectors")->required();
    sub->add_option("--out", rargs->out, "Target file")->required();
    sub->add_flag("--resume", rargs->resume, "Continue a \".part\" file of an earlier run");
    sub->callback([&ctx, rescue, rargs] {
        ctx.action = [&ctx, rescue, rargs] { return runRescue(ctx, *rescue, *rargs); };
    });
}

}  // namespace tav::cli
