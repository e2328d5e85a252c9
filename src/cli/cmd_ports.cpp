// tavctl ports: the connection list with descriptions.
#include <nlohmann/json.hpp>

#include "cli/command.h"
#include "link/port_enum.h"

namespace tav::cli {

namespace {

// Lists the connections that CSerialEnum builds, with any --port names passed in as extra entries.
// The list is printed either as one JSON object or as one line per entry.
struct PortsOptions {
    std::vector<std::string> ports;
    bool json = false;
};

int runPorts(Context& ctx, const PortsOptions& o) {
    std::vector<ExtraPort> extras;
    for (const auto& p : o.ports) extras.push_back({p, {}});
    const auto list = CSerialEnum().BuildList(extras);
    if (o.json) {
        nlohmann::json j;
        j["ports"] = nlohmann::json::array();
        for (const auto& e : list)
            j["ports"].push_back(
                {{"number", e.number}, {"device", e.device}, {"description", e.description}});
        // The JSON is a single line holding a ports array, which is empty when nothing is found.
        ctx.out << j.dump() << "\n";
    } else {
        for (const auto& e : list) {
            // A missing device name is printed as '-' so every line keeps three columns.
            ctx.out << e.number << "  " << (e.device.empty() ? "-" : e.device) << "  "
                    << e.description << "\n";
        }
    }
    return kExitOk;
}

}  // namespace

void addPortsCommand(CLI::App& app, Context& ctx) {
    auto options = std::make_shared<PortsOptions>();
    auto* sub = app.add_subcommand("ports", "List the connections (serial ports and USB)");
    sub->add_option("--port", options->ports, "Extra serial port to list (repeatable)");
    sub->add_flag("--json", options->json, "Print one JSON object");
    sub->callback(
        [&ctx, options] { ctx.action = [&ctx, options] { return runPorts(ctx, *options); }; });
}

}  // namespace tav::cli
