// tavctl tv3 show: the controllers whose configuration a saved recording (".TV3") carries,
// with their structures and parameters where a description table is found.
#include <nlohmann/json.hpp>

#include "cli/command.h"
#include "cli/config_json.h"
#include "cli/session.h"
#include "common/strformat.h"
#include "disk/tv3_file.h"

namespace tav::cli {

namespace {

using nlohmann::json;

struct Tv3Options {
    std::string file;
    bool json = false;
};

int runShow(Context& ctx, const Tv3Options& o) {
    // The whole file is read first; when ok is false, the error is prefixed with the file name and
    // thrown as Failure.
    const Tv3Contents contents = ReadTv3File(o.file);
    if (!contents.ok) throw Failure(o.file + ": " + contents.error);
    // FindTableForDevice is passed in to look up each controller's description table. The
    // structures come from Tv3DeviceConfig.
    const DeviceConfig d = Tv3DeviceConfig(contents, o.file, FindTableForDevice);
    json controllers = json::array();
    for (const auto& c : d.controllers) {
        // "address" is taken from c.cid, while "cid" is taken from the ident.
        json cj{{"address", c.cid},
                {"bid", c.ident.boardId},
                {"brev", c.ident.boardRevision},
                {"cid", c.ident.controllerId},
                {"cnum", c.ident.controllerNumber},
                {"sw", c.ident.softwareVersionText()},
                {"config_length", c.configLength},
                {"structures", json::array()}};
        for (const auto& s : c.structures) cj["structures"].push_back(structureJson(d, s));
        controllers.push_back(std::move(cj));
    }
    // The JSON is always built. The text output reads its values back from it, so both forms show
    // the same numbers.
    if (o.json) {
        printJson(ctx.out, json{{"file", o.file}, {"controllers", controllers}});
        return kExitOk;
    }
    ctx.out << o.file << "\n";
    for (const auto& c : controllers) {
        // Reads the numbers back as unsigned and prints the address, BID and CID in hex, and BR#
        // and C# in decimal.
        ctx.out << strformat(
            "Controller 0x%2.2X  BID 0x%2.2X  BR# %u  CID 0x%2.2X  C# %u  SW %s  "
            "configuration %u bytes\n",
            c["address"].get<unsigned>(), c["bid"].get<unsigned>(), c["brev"].get<unsigned>(),
            c["cid"].get<unsigned>(), c["cnum"].get<unsigned>(), c["sw"].get<std::string>().c_str(),
            c["config_length"].get<unsigned>());
        for (const auto& s : c["structures"]) {
            ctx.out << "  " << s["display"].get<std::string>() << "\n";
            for (const auto& p : s["parameters"]) {
                ctx.out << "    " << p["name"].get<std::string>();
                // A parameter whose value is null is printed with its name only.
                if (!p["value"].is_null()) ctx.out << " = " << p["value"].get<std::string>();
                ctx.out << "\n";
            }
        }
    }
    return kExitOk;
}

}  // namespace

void addTv3Command(CLI::App& app, Context& ctx) {
    auto* tv3 = app.add_subcommand("tv3", "Saved recordings (.TV3)");
    // "tv3" alone is refused; a subcommand such as "show" must follow.
    tv3->require_subcommand(1);
    auto show = std::make_shared<Tv3Options>();
    auto* sub = tv3->add_subcommand("show", "The configuration stored in a recording");
    sub->add_option("FILE", show->file, "Recording file (.TV3)")->required();
    sub->add_flag("--json", show->json, "Print one JSON object");
    sub->callback([&ctx, show] { ctx.action = [&ctx, show] { return runShow(ctx, *show); }; });
}

}  // namespace tav::cli
