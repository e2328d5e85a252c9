// tavctl bundle: create, list and unpack settings bundles, and find a member in the newest
// bundle of the program folder.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "bundle/bundle.h"
#include "cli/command.h"
#include "cli/session.h"
#include "common/paths.h"
#include "common/ui.h"

namespace tav::cli {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Messages of the bundle logic: errors and warnings on stderr, confirmations on stdout. A
// question is never asked here.
class TerminalUi final : public Ui {
public:
    // Both streams are held by reference and must outlive the object. runCreate and runUnpack pass
    // the context's streams; with --json they pass the error stream as m_out too, so that stdout
    // carries nothing but the JSON line.
    TerminalUi(std::ostream& out, std::ostream& err) : m_out(out), m_err(err) {}
    // Caption and buttons are ignored and every call ends with Ok. A message is printed as a line
    // and never waits for input.
    Answer message(const std::string& text, const std::string&, Icon icon, Buttons) override {
        // Only Information counts as a confirmation. Every other icon, warnings and errors alike,
        // goes to the error stream with the "tavctl: " prefix.
        if (icon == Icon::Information) {
            m_out << text << "\n";
        } else {
            m_err << "tavctl: " << text << "\n";
        }
        return Answer::Ok;
    }

private:
    std::ostream& m_out;
    std::ostream& m_err;
};

// One compact object on one line; member names come from outside and need not be UTF-8.
std::string dump(const json& j) {
    // Indent -1 puts the whole object on one line. The replace handler substitutes bytes that are
    // not valid UTF-8 instead of throwing, so a member name in a single-byte encoding still
    // prints.
    return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// Used by list, one object per member, and by find, one object with the bundle path added.
json entryJson(const BundleEntry& e) {
    const BundleTime& t = e.time;
    // A time field the bundle left unset (all bits) is shown as 0.
    auto field = [](uint16_t v) { return v == 0xFFFF ? 0 : int(v); };
    // Only hour, minute and second go through the unset mapping; year, month and day pass
    // unchanged. For example, hour 0xFFFF with minute 30 and second 5 gives 0, 30 and 5.
    return json{{"name", e.name},
                {"offset", e.offset},
                {"size", e.size},
                {"date", jsonDateTime(t.year, t.month, t.day, field(t.hour), field(t.minute),
                                      field(t.second))}};
}

struct CreateOptions {
    std::string folder;
    int release = 0;
    bool json = false;
};

// CreateBundle decides everything. Created and Incomplete both report r.path, and only Created
// exits with kExitOk.
int runCreate(Context& ctx, const CreateOptions& o) {
    // With --json, confirmations from CreateBundle go to stderr, so stdout holds the single JSON
    // line.
    TerminalUi ui(o.json ? ctx.err : ctx.out, ctx.err);
    const auto r = CreateBundle(ui, o.folder, o.release);
    switch (r.status) {
        case BundleCreateResult::Status::Created:
        case BundleCreateResult::Status::Incomplete: {
            const bool complete = r.status == BundleCreateResult::Status::Created;
            if (o.json) {
                json j{{"file", r.path.string()}, {"complete", complete}};
                if (!complete) j["error"] = "the bundle is incomplete";
                ctx.out << dump(j);
            } else {
                ctx.out << r.path.string() << "\n";
            }
            // The warning also goes to stderr in JSON mode, where the object already carries an
            // "error" field.
            if (!complete) ctx.err << "tavctl: the bundle is incomplete\n";
            return complete ? kExitOk : kExitFailed;
        }
        // The option parser does not check the range of --release; CreateBundle does, and its
        // answer is turned into a usage error here.
        case BundleCreateResult::Status::InvalidRelease:
            throw UsageError("--release: " + std::to_string(o.release) +
                             " is not a release 1..9999");
        case BundleCreateResult::Status::CannotCreate:
            throw Failure("the bundle could not be created in " + o.folder);
    }
    // Reached only for a status outside the four handled in the switch.
    throw Failure("the bundle could not be created");
}

struct ListOptions {
    std::string file;
    bool json = false;
};

// ReadBundleDirectory fills dir and the error text. Any status but Ok becomes a Failure carrying
// that text.
int runList(Context& ctx, const ListOptions& o) {
    BundleDirectory dir;
    std::string error;
    const BundleStatus s = ReadBundleDirectory(o.file, dir, &error);
    if (s != BundleStatus::Ok) throw Failure(error);
    if (o.json) {
        char crc[16];
        // The CRC prints as eight upper-case hex digits, zero-padded: 0x1A2B prints as 00001A2B.
        std::snprintf(crc, sizeof crc, "%08X", dir.crc);
        json j{{"file", dir.path.string()}, {"format", dir.format},
               {"release", dir.release},    {"crc32", crc},
               {"size", dir.fileSize},      {"members", json::array()}};
        for (const auto& m : dir.members) j["members"].push_back(entryJson(m));
        ctx.out << dump(j);
        return kExitOk;
    }
    // snprintf truncates rather than overruns. The release is padded to four digits, e.g. release
    // 12 with 3 members gives "Release 0012, 3 members".
    char line[64];
    std::snprintf(line, sizeof line, "Release %04d, %zu members\n", dir.release,
                  dir.members.size());
    ctx.out << line << "Filename\tSize\tDate\n";
    for (const auto& m : dir.members) {
        // Text output formats each row through MakeBundleRow, while JSON output formats it through
        // entryJson.
        const BundleRow row = MakeBundleRow(m);
        ctx.out << row.fileName << '\t' << row.size << '\t' << row.date << '\n';
    }
    return kExitOk;
}

struct UnpackOptions {
    std::string file;
    std::string to;
    bool onlyTxt = false;
    bool json = false;
};

// The printed paths are built by joining --to with each written name. Files written before a
// failure are still listed, and the exit status comes from r.ok.
int runUnpack(Context& ctx, const UnpackOptions& o) {
    TerminalUi ui(o.json ? ctx.err : ctx.out, ctx.err);
    const auto r = UnpackBundle(ui, o.file, o.to, o.onlyTxt);
    if (o.json) {
        json j{{"files", json::array()}};
        for (const auto& name : r.written) j["files"].push_back((fs::path(o.to) / name).string());
        if (!r.ok) j["error"] = "not every member was unpacked";
        ctx.out << dump(j);
    } else {
        for (const auto& name : r.written) ctx.out << (fs::path(o.to) / name).string() << "\n";
    }
    return r.ok ? kExitOk : kExitFailed;
}

struct FindOptions {
    std::string name;
    bool json = false;
};

// Always searches the program folder, never the current directory.
int runFind(Context& ctx, const FindOptions& o) {
    const fs::path folder = paths::programFolder();
    const fs::path bundle = FindNewestBundle(folder);
    // An empty path from FindNewestBundle means that no bundle was found there.
    if (bundle.empty()) throw Failure("no settings bundle (TAVview_*.imz) in " + folder.string());
    BundleEntry entry;
    std::string error;
    const BundleStatus s = LookupBundleMember(bundle, o.name, entry, &error);
    if (s != BundleStatus::Ok) throw Failure(error);
    if (o.json) {
        json j = entryJson(entry);
        j["bundle"] = bundle.string();
        ctx.out << dump(j);
    } else {
        // The date text is the same as in list's rows, taken from MakeBundleRow.
        ctx.out << entry.name << " in " << bundle.string() << ": offset " << entry.offset << ", "
                << entry.size << " bytes, " << MakeBundleRow(entry).date << "\n";
    }
    return kExitOk;
}

}  // namespace

// Each subcommand keeps its options in a shared_ptr. The option bindings and the lambdas stay
// valid after this function returns. Parsing only stores the run function in ctx.action; it runs
// later.
void addBundleCommand(CLI::App& app, Context& ctx) {
    auto* bundle = app.add_subcommand("bundle", "Settings bundles (TAVview_NNNN.imz)");
    // Exactly one of create, list, unpack or find has to be given.
    bundle->require_subcommand(1);

    auto create = std::make_shared<CreateOptions>();
    auto* c = bundle->add_subcommand("create",
                                     "Bundle the firmware and description files of a "
                                     "folder into DIR/TAVview_NNNN.imz");
    // The ExistingDirectory check rejects a missing folder at parse time, before CreateBundle
    // runs.
    c->add_option("--folder", create->folder, "Folder with the files")
        ->required()
        ->check(CLI::ExistingDirectory);
    c->add_option("--release", create->release, "Release number 1..9999")->required();
    c->add_flag("--json", create->json, "Print one JSON object");
    c->callback(
        [&ctx, create] { ctx.action = [&ctx, create] { return runCreate(ctx, *create); }; });

    auto list = std::make_shared<ListOptions>();
    auto* l = bundle->add_subcommand("list", "List the members of a bundle");
    l->add_option("file", list->file, "Bundle file")->required();
    l->add_flag("--json", list->json, "Print one JSON object");
    l->callback([&ctx, list] { ctx.action = [&ctx, list] { return runList(ctx, *list); }; });

    auto unpack = std::make_shared<UnpackOptions>();
    auto* u = bundle->add_subcommand("unpack", "Write the members of a bundle into a folder");
    u->add_option("file", unpack->file, "Bundle file")->required();
    // The target folder must already exist; it is checked at parse time.
    u->add_option("--to", unpack->to, "Target folder")->required()->check(CLI::ExistingDirectory);
    u->add_flag("--only-txt", unpack->onlyTxt, "Only members with the extension .txt");
    u->add_flag("--json", unpack->json, "Print one JSON object");
    u->callback(
        [&ctx, unpack] { ctx.action = [&ctx, unpack] { return runUnpack(ctx, *unpack); }; });

    auto find = std::make_shared<FindOptions>();
    auto* f = bundle->add_subcommand("find",
                                     "Find a member in the newest bundle of the program "
                                     "folder (letter case ignored)");
    f->add_option("name", find->name, "Member file name")->required();
    f->add_flag("--json", find->json, "Print one JSON object");
    f->callback([&ctx, find] { ctx.action = [&ctx, find] { return runFind(ctx, *find); }; });
}

}  // namespace tav::cli
