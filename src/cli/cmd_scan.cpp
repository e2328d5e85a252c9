// tavctl scan: one search pass of the connection manager over the named (or all enabled)
// connections, printing every device found with its controllers.
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/command.h"
#include "common/events.h"
#include "common/profile.h"
#include "common/ui.h"
#include "devices/connection_manager.h"
#include "link/port_enum.h"
#include "link/usb_link.h"
#include "protocol/device_model.h"

namespace tav::cli {

namespace {

class NullSink final : public EventSink {
public:
    void post(const Event&) override {}
};

std::string hex2(unsigned v) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%2.2X", v & 0xFFFFu);
    return text;
}

const char* protocolName(uint32_t protocol) {
    return protocol == kProtocolSingleByte ? "single-byte" : "framed";
}

struct ScanOptions {
    std::vector<std::string> ports;
    std::string usb;
    bool json = false;
};

// The other rate of the pair that devices use: a scan from the command line does not know
// a port's description, so it tries both.
uint32_t otherRate(uint32_t rate) {
    return rate == 460800 ? 115200 : 460800;
}

int runScan(Context& ctx, const ScanOptions& o) {
    std::unique_ptr<UsbPipes> usbPipes;
    std::function<std::unique_ptr<UsbPipes>()> usbFactory;
    if (!o.usb.empty()) {
        if (o.usb.rfind("sim:", 0) == 0 && o.usb.size() > 4) {
            const std::string path = o.usb.substr(4);
            usbFactory = [path] { return makeSocketPipes(path); };
        } else if (o.usb == "auto") {
            const int vid = Profile::global().getInt("USB", "VendorId", 0x0547);
            const int pid = Profile::global().getInt("USB", "ProductId", 0x1002);
            usbFactory = [vid, pid] {
                return makeLibusbPipes(static_cast<uint16_t>(vid), static_cast<uint16_t>(pid));
            };
        } else {
            throw UsageError("--usb: expected sim:SOCKET or auto, got '" + o.usb + "'");
        }
    }

    DeviceModel model;
    NullSink sink;
    SilentUi ui;
    ConnectionManager manager(model, sink, &ui);
    // Unnamed ports are searched when the settings enable them; a scan never writes them.
    manager.setSettings({ProfileSettings(Profile::global()).getInt, nullptr});
    manager.setUsbPipesFactory(usbFactory);

    std::vector<ExtraPort> extras;
    for (const auto& p : o.ports) extras.push_back({p, {}});
    CSerialEnum enumerator;
    const auto list = enumerator.BuildList(extras);
    bool any = false;
    for (const auto& entry : list) {
        const bool named = std::find(o.ports.begin(), o.ports.end(), entry.device) != o.ports.end();
        if (entry.number == kUsbPortNumber) {
            if (!usbFactory) continue;
        } else if (!o.ports.empty() && !named) {
            continue;
        }
        auto& r = manager.addConnection(entry.number == kUsbPortNumber ? "USB" : entry.device,
                                        entry.description, entry.number);
        if (!r.isUsbConnection()) {
            r.m_BaudRates.push_back(otherRate(r.m_BaudRates.front()));
            // Named ports are searched whatever the settings say.
            if (named) {
                r.m_ReReadSetting[0] = 0;
                r.m_SearchEnabled = 1;
            }
        }
        any = true;
    }
    for (const auto& p : o.ports) {
        const bool listed = std::any_of(list.begin(), list.end(),
                                        [&](const SerialPortEntry& e) { return e.device == p; });
        if (!listed) throw UsageError("--port: '" + p + "' cannot be used as a serial port");
    }
    if (!any) {
        ctx.err << "tavctl: no connection to search (give --port or --usb)\n";
        return kExitFailed;
    }
    manager.RunPass();

    int portError = 0;
    for (size_t i = 0; i < manager.connectionCount(); ++i) {
        auto& r = manager.connection(i);
        if (r.m_LastResult == kDetectPortBusy) {
            ctx.err << "tavctl: " << r.m_Device << ": port is busy or not available\n";
            portError = 1;
        }
    }

    const auto devices = model.snapshot();
    if (o.json) {
        nlohmann::json j;
        j["devices"] = nlohmann::json::array();
        for (const auto& d : devices) {
            nlohmann::json dj{{"port", d.portName},
                              {"baud", d.baud},
                              {"protocol", protocolName(d.protocol)},
                              {"type", d.type},
                              {"release", d.release},
                              {"controllers", nlohmann::json::array()}};
            for (const auto& c : d.controllers) {
                dj["controllers"].push_back({{"address", c.address},
                                             {"role", c.role},
                                             {"bid", c.ident.boardId},
                                             {"brev", c.ident.boardRevision},
                                             {"cid", c.ident.controllerId},
                                             {"cnum", c.ident.controllerNumber},
                                             {"sw", c.ident.softwareVersionText()},
                                             {"ident_status", c.identStatus}});
            }
            j["devices"].push_back(std::move(dj));
        }
        ctx.out << j.dump() << "\n";
    } else {
        for (const auto& d : devices) {
            ctx.out << d.portName << "  " << d.baud << " baud  " << protocolName(d.protocol)
                    << "  type " << hex2(d.type) << "  release " << d.release << "\n";
            for (const auto& c : d.controllers) {
                ctx.out << "  address " << hex2(c.address) << "  role " << int(c.role) << "  bid "
                        << hex2(c.ident.boardId) << "  brev " << hex2(c.ident.boardRevision)
                        << "  cid " << hex2(c.ident.controllerId) << "  cnum "
                        << hex2(c.ident.controllerNumber) << "  sw "
                        << c.ident.softwareVersionText() << "  ident_status " << c.identStatus
                        << "\n";
            }
        }
        if (devices.empty()) ctx.out << "no device found\n";
    }
    if (portError) return kExitUsage;
    return devices.empty() ? kExitFailed : kExitOk;
}

}  // namespace

void addScanCommand(CLI::App& app, Context& ctx) {
    auto options = std::make_shared<ScanOptions>();
    auto* sub = app.add_subcommand("scan", "Search the ports once and list the devices found");
    sub->add_option("--port", options->ports, "Serial port to search (repeatable)");
    sub->add_option("--usb", options->usb, "Also search USB: sim:SOCKET or auto");
    sub->add_flag("--json", options->json, "Print one JSON object");
    sub->callback(
        [&ctx, options] { ctx.action = [&ctx, options] { return runScan(ctx, *options); }; });
}

}  // namespace tav::cli
