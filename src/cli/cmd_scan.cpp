// tavctl scan: one search pass of the connection manager over the named (or all enabled)
// connections, printing every device found with its controllers.
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/command.h"
#include "cli/session.h"
#include "common/events.h"
#include "common/profile.h"
#include "common/ui.h"
#include "devices/connection_manager.h"
#include "link/port_enum.h"
#include "link/usb_link.h"
#include "protocol/device_model.h"

namespace tav::cli {

namespace {

// Formats the low 16 bits as hex with at least two digits: 5 gives "0x05" and 0x1234 gives
// "0x1234". The longest result, "0x" plus four digits plus the terminator, is 7 chars and fits the
// 8-byte buffer.
std::string hex2(unsigned v) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%2.2X", v & 0xFFFFu);
    return text;
}

// Any value other than kProtocolSingleByte is shown as "framed".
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
    // 460800 maps to 115200, and every other rate, 115200 included, maps to 460800.
    return rate == 460800 ? 115200 : 460800;
}

// Gives the same fields as printDevices, but as JSON numbers where the text output shows hex.
nlohmann::json devicesJson(const std::vector<DeviceRecord>& devices) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& d : devices) {
        nlohmann::json dj{
            {"port", d.portName}, {"baud", d.baud},       {"protocol", protocolName(d.protocol)},
            {"type", d.type},     {"release", d.release}, {"controllers", nlohmann::json::array()}};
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
        list.push_back(std::move(dj));
    }
    return list;
}

void printDevices(std::ostream& out, const std::vector<DeviceRecord>& devices) {
    for (const auto& d : devices) {
        out << d.portName << "  " << d.baud << " baud  " << protocolName(d.protocol) << "  type "
            << hex2(d.type) << "  release " << d.release << "\n";
        for (const auto& c : d.controllers) {
            out << "  address " << hex2(c.address) << "  role " << int(c.role) << "  bid "
                << hex2(c.ident.boardId) << "  brev " << hex2(c.ident.boardRevision) << "  cid "
                << hex2(c.ident.controllerId) << "  cnum " << hex2(c.ident.controllerNumber)
                << "  sw " << c.ident.softwareVersionText() << "  ident_status " << c.identStatus
                << "\n";
        }
    }
}

int runScan(Context& ctx, const ScanOptions& o) {
    std::function<std::unique_ptr<UsbPipes>()> usbFactory;
    // usbFactory stays empty without --usb; the selection below uses that to leave out the USB
    // entry.
    if (!o.usb.empty()) usbFactory = usbPipesFactory(o.usb);
    // A named port that cannot be used is named with its cause before anything is searched.
    for (const auto& p : o.ports) checkSerialPort(p);

    std::vector<ExtraPort> extras;
    // Named ports go to BuildList as extra entries with an empty second field. The check further
    // down depends on them appearing in the list.
    for (const auto& p : o.ports) extras.push_back({p, {}});
    const auto list = CSerialEnum().BuildList(extras);
    std::vector<const SerialPortEntry*> chosen;
    for (const auto& entry : list) {
        const bool named = std::find(o.ports.begin(), o.ports.end(), entry.device) != o.ports.end();
        // The USB entry is kept only when --usb gave a factory. A serial entry is kept when no
        // --port was given, or when it is one of the named ports. With just --port /dev/ttyS1,
        // every other serial entry is skipped.
        if (entry.number == kUsbPortNumber ? !usbFactory : !o.ports.empty() && !named) continue;
        chosen.push_back(&entry);
    }
    // A named port that did not make it into the built list is a PortError, even when other ports
    // are still chosen.
    for (const auto& p : o.ports)
        if (std::none_of(list.begin(), list.end(),
                         [&](const SerialPortEntry& e) { return e.device == p; }))
            throw PortError("--port: '" + p + "' cannot be used as a serial port");
    // Nothing to search ends the command with kExitFailed; JSON mode also prints an error object.
    if (chosen.empty()) {
        ctx.err << "tavctl: no connection to search (give --port or --usb)\n";
        if (o.json) printJson(ctx.out, {{"error", "no connection to search"}});
        return kExitFailed;
    }

    // One manager per connection, searched one after the other: Ctrl+C is heard between
    // connections, and the progress line counts them.
    DeviceModel model;
    NullSink sink;
    // Passes true where the other commands pass --yes.
    CliUi ui(ctx, true, o.json);
    std::vector<std::unique_ptr<ConnectionManager>> managers;
    std::vector<std::string> busy;
    size_t searched = 0;
    for (const SerialPortEntry* entry : chosen) {
        // The interrupt is checked before each connection, so at most the current search runs to
        // its end.
        if (interruptFlag().requested()) break;
        const bool isUsb = entry->number == kUsbPortNumber;
        const std::string name = isUsb ? "USB" : entry->device;
        ui.setStep("Searching " + name + " (connection " + std::to_string(searched + 1) + " of " +
                   std::to_string(chosen.size()) + ")");
        // Every manager writes into the same DeviceModel, so the single snapshot after the loop
        // holds the devices from all connections. The managers are kept in managers until runScan
        // returns.
        auto manager = std::make_unique<ConnectionManager>(model, sink, &ui);
        // Unnamed ports are searched when the settings enable them; a scan never writes them.
        manager->setSettings({ProfileSettings(Profile::global()).getInt, nullptr});
        if (isUsb) manager->setUsbPipesFactory(usbFactory);
        auto& r = manager->addConnection(name, entry->description, entry->number);
        if (!isUsb) {
            // Adds the other rate of the pair after the connection's first rate. A port added at
            // 115200 is also tried at 460800.
            r.m_BaudRates.push_back(otherRate(r.m_BaudRates.front()));
            // Named ports are searched whatever the settings say.
            if (std::find(o.ports.begin(), o.ports.end(), entry->device) != o.ports.end()) {
                // For a named port, these override the profile so the port is searched whatever
                // the profile says.
                r.m_ReReadSetting[0] = 0;
                r.m_SearchEnabled = 1;
            }
        }
        manager->RunPass();
        // Only a serial port that was busy gets a diagnosis; when diagnoseSerialPort returns
        // nothing, a generic message is used.
        if (r.m_LastResult == kDetectPortBusy && !isUsb) {
            const std::string why = diagnoseSerialPort(entry->device);
            busy.push_back(why.empty() ? "'" + entry->device + "' cannot be opened" : why);
        }
        managers.push_back(std::move(manager));
        ++searched;
    }
    // The progress line is finished first, so the port messages start on a line of their own.
    ui.line().finish();
    for (const auto& b : busy) ctx.err << "tavctl: " << b << "\n";

    const auto devices = model.snapshot();
    // Ctrl+C during the last connection's search still counts: the user asked to stop.
    const bool interrupted = interruptFlag().requested();
    if (o.json) {
        nlohmann::json j{{"devices", devicesJson(devices)}};
        if (interrupted) j["interrupted"] = true;
        if (!busy.empty()) j["port_errors"] = busy;
        printJson(ctx.out, j);
    } else {
        printDevices(ctx.out, devices);
        if (devices.empty()) ctx.out << "no device found\n";
    }
    // Exit codes, checked in this order: interrupted (kExitInterrupted), any busy port
    // (kExitUsage), no device (kExitFailed), otherwise kExitOk. The device list is printed in
    // every case.
    if (interrupted) {
        ctx.err << "tavctl: interrupted: " << searched << " of " << chosen.size()
                << " connection(s) searched; the others were not\n";
        return kExitInterrupted;
    }
    if (!busy.empty()) return kExitUsage;
    return devices.empty() ? kExitFailed : kExitOk;
}

}  // namespace

void addScanCommand(CLI::App& app, Context& ctx) {
    auto options = std::make_shared<ScanOptions>();
    auto* sub = app.add_subcommand("scan", "Search the ports once and list the devices found");
    // Repeatable option: each --port adds to ports.
    sub->add_option("--port", options->ports, "Serial port to search (repeatable)");
    sub->add_option("--usb", options->usb, "Also search USB: sim:SOCKET or auto");
    sub->add_flag("--json", options->json, "Print one JSON object");
    sub->callback(
        [&ctx, options] { ctx.action = [&ctx, options] { return runScan(ctx, *options); }; });
}

}  // namespace tav::cli
