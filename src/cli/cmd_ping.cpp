// tavctl ping: one Ping of a controller on a serial port.
#include <cstdio>

#include <memory>
#include <nlohmann/json.hpp>

#include "cli/command.h"
#include "cli/session.h"
#include "link/serial.h"
#include "protocol/engine.h"
#include "protocol/link.h"

namespace tav::cli {

namespace {

// Sends one Ping command to the controller named by --cid and reports whether it answered. Over
// --usb the device is opened as a search would, for the framed protocol only, and its first
// connection is used. Over --port a bare Link is wired to a freshly opened CSerial at --baud. The
// answer sets the exit code, and the result goes out as JSON, as a text line, or as an error line
// on failure.
struct PingOptions {
    DeviceOptions device;
    std::string cid;
    // Used only on the serial path; over USB the device's own connection is used.
    uint32_t baud = 115200;
};

int runPing(Context& ctx, const PingOptions& o) {
    const uint8_t cid = parseByteValue(o.cid, "--cid");
    const DeviceOptions& d = o.device;
    if (!d.port.empty() && !d.usb.empty())
        throw UsageError("give either --port or --usb, not both");
    if (!d.hasDevice()) throw UsageError("no device given (use --port P or --usb sim:SOCKET|auto)");
    if (o.baud == 0) throw UsageError("--baud: must be above 0");
    // serialLink is the target for --port; the USB path repoints link at the session's connection,
    // which session keeps alive to the end.
    Link serialLink;
    Link* link = &serialLink;
    std::unique_ptr<CSerial> serial;
    std::unique_ptr<Session> session;
    CliUi ui(ctx, true, d.json);
    if (!d.usb.empty()) {
        // Over USB a logger is woken and its controllers found first, as the search does.
        OpenOptions what;
        what.readConfig = false;
        what.framedOnly = true;
        what.step = "Connecting";
        session = openDevice(d, ui, what);
        link = &session->manager->connection(0);
    } else {
        checkSerialPort(d.port, o.baud);
        serial = std::make_unique<CSerial>(d.port, 1, o.baud);
        if (!serial->Open(50)) {
            checkSerialPort(d.port, o.baud);
            throw PortError("'" + d.port + "' cannot be opened");
        }
        serialLink.m_pSerial = serial.get();
    }
    CommandFrame ping;
    ping.Opt = 0x80;
    ping.Dst = cid;
    // The source address comes from whichever link was chosen, so the same frame serves both
    // paths.
    ping.Src = link->sourceAddress();
    ping.Cmd = kCmdPing;
    ping.name = "Ping";
    AnswerFrame answer;
    const int ok = ExecuteCommand(*link, ping, answer, 10, "CLG7_API_Ping", 10, 0);
    if (serial) serial->Close();
    char text[64];
    std::snprintf(text, sizeof text, "controller 0x%2.2X %s", cid,
                  ok ? "answered" : "did not answer");
    if (d.json) {
        nlohmann::json j{{"cid", cid}, {"answered", ok != 0}};
        if (!ok) j["error"] = text;
        printJson(ctx.out, j);
    }
    // A failure is written to the error stream even in JSON mode, after the JSON object.
    if (!ok)
        ctx.err << "tavctl: " << text << "\n";
    else if (!d.json)
        ctx.out << text << "\n";
    return ok ? kExitOk : kExitFailed;
}

}  // namespace

void addPingCommand(CLI::App& app, Context& ctx) {
    auto options = std::make_shared<PingOptions>();
    auto* sub = app.add_subcommand("ping", "Ask one controller whether it answers");
    sub->add_option("--port", options->device.port, "Serial port");
    sub->add_option("--usb", options->device.usb, "USB connection: sim:SOCKET or auto");
    sub->add_flag("--json", options->device.json, "Print one JSON object");
    sub->add_option("--cid", options->cid, "Controller id (38 or 0x26)")->required();
    sub->add_option("--baud", options->baud, "Line rate (default 115200)");
    sub->callback(
        [&ctx, options] { ctx.action = [&ctx, options] { return runPing(ctx, *options); }; });
}

}  // namespace tav::cli
