// tavctl ping: one Ping of a controller on a serial port.
#include <cstdio>

#include "cli/command.h"
#include "link/serial.h"
#include "protocol/engine.h"
#include "protocol/link.h"

namespace tav::cli {

namespace {

struct PingOptions {
    std::string port;
    std::string cid;
    uint32_t baud = 115200;
};

int runPing(Context& ctx, const PingOptions& o) {
    const uint8_t cid = parseByteValue(o.cid, "--cid");
    if (o.baud == 0) throw UsageError("--baud: must be above 0");
    CSerial serial(o.port, 1, o.baud);
    if (!serial.Open(50)) throw UsageError(o.port + ": port is busy or not available");
    Link link;
    link.m_pSerial = &serial;
    CommandFrame ping;
    ping.Opt = 0x80;
    ping.Dst = cid;
    ping.Src = link.sourceAddress();
    ping.Cmd = kCmdPing;
    ping.name = "Ping";
    AnswerFrame answer;
    const int ok = ExecuteCommand(link, ping, answer, 10, "CLG7_API_Ping", 10, 0);
    serial.Close();
    char text[64];
    std::snprintf(text, sizeof text, "controller 0x%2.2X %s\n", cid,
                  ok ? "answered" : "did not answer");
    (ok ? ctx.out : ctx.err) << text;
    return ok ? kExitOk : kExitFailed;
}

}  // namespace

void addPingCommand(CLI::App& app, Context& ctx) {
    auto options = std::make_shared<PingOptions>();
    auto* sub = app.add_subcommand("ping", "Ask one controller whether it answers");
    sub->add_option("--port", options->port, "Serial port")->required();
    sub->add_option("--cid", options->cid, "Controller id (38 or 0x26)")->required();
    sub->add_option("--baud", options->baud, "Line rate (default 115200)");
    sub->callback(
        [&ctx, options] { ctx.action = [&ctx, options] { return runPing(ctx, *options); }; });
}

}  // namespace tav::cli
