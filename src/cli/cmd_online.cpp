// tavctl online: the online stream of a single-byte-protocol converter, for a given time or
// until Ctrl+C, printed as the online trace list shows it, optionally saved as CSV.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "cli/command.h"
#include "cli/session.h"
#include "common/clock.h"
#include "common/ui.h"
#include "config/items.h"
#include "link/serial.h"
#include "protocol/online.h"
#include "protocol/online_csv.h"

namespace tav::cli {

namespace {

constexpr int kTickMs = 50;                  // the online timer of the device view
constexpr double kMaxSeconds = 24 * 3600.0;  // a day; longer runs are a typing error
// A converter streams within a few ticks of 'o'; nothing for this long means nothing comes.
constexpr double kSilentMs = 2000;
constexpr uint32_t kProbeRates[] = {115200, 460800};

struct OnlineOptions {
    std::string port;
    double seconds = -1;  // not given: until Ctrl+C
    uint32_t baud = 115200;
    std::string csv;
    bool json = false;
};

// The data column on a terminal: control bytes would move the cursor or ring the bell, so
// they are shown as \xNN; the device's single-byte text is turned into UTF-8.
std::string printable(const std::string& text) {
    std::string out;
    for (unsigned char ch : text) {
        if (ch < 0x20 || ch == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", ch);
            out += esc;
        } else {
            out += config::Latin1ToUtf8(std::string(1, static_cast<char>(ch)));
        }
    }
    return out;
}

void printRow(std::ostream& out, size_t nr, const CTAVlistMessage& m) {
    out << nr << '\t' << m.TimeText() << '\t' << m.ChannelText() << '\t' << m.LengthText() << '\t'
        << printable(m.DataText()) << '\n';
}

// What answers the probe byte 'V' on the port at `baud`: 'V' a converter, 'W' or 'C' a
// logger of the framed protocol; 0 for silence.
uint8_t probe(const std::string& port, uint32_t baud, Clock& clock) {
    CSerial serial(port, 1, baud);
    if (!serial.Open(50)) return 0;
    serial.Purge();
    serial.SendByte('V');
    uint8_t answer = 0;
    for (int i = 0; i < 10 && answer == 0; ++i) {
        clock.sleepMs(20);
        uint8_t buffer[64];
        const size_t n = serial.Receive(buffer, sizeof buffer);
        for (size_t k = 0; k < n && answer == 0; ++k)
            if (buffer[k] == 'V' || buffer[k] == 'W' || buffer[k] == 'C') answer = buffer[k];
    }
    serial.Close();
    return answer;
}

// After a silent stream: why. A logger has no stream; a converter at another rate needs
// --baud.
std::string explainSilence(const OnlineOptions& o, Clock& clock) {
    std::string text =
        "no online messages from " + o.port + " at " + std::to_string(o.baud) + " baud";
    const uint8_t here = probe(o.port, o.baud, clock);
    if (here == 'V') return text + ": the converter answers but sends nothing";
    for (uint32_t rate : kProbeRates) {
        if (rate == o.baud) continue;
        const uint8_t there = probe(o.port, rate, clock);
        if (there == 'V')
            return text + ": a converter answers at " + std::to_string(rate) +
                   " baud (as tavctl scan finds it); try --baud " + std::to_string(rate);
        if (there == 'W' || there == 'C')
            return text + ": the device there is a logger of the framed protocol (at " +
                   std::to_string(rate) + " baud), not a converter";
    }
    return text + ": nothing answers on the port (tavctl scan --port " + o.port + " searches it)";
}

int runOnline(Context& ctx, const OnlineOptions& o) {
    const bool untilInterrupted = o.seconds == -1;
    if (!untilInterrupted && !(o.seconds > 0 && o.seconds <= kMaxSeconds))
        throw UsageError(
            "--seconds: must be above 0 and at most 86400 (leave it out to run "
            "until Ctrl+C)");
    if (o.baud == 0) throw UsageError("--baud: must be above 0");
    // Check the CSV target before the device is switched on, not after the run.
    if (!o.csv.empty()) {
        const std::filesystem::path p(o.csv);
        const auto dir = p.has_parent_path() ? p.parent_path() : std::filesystem::path(".");
        if (!std::filesystem::is_directory(dir) || std::filesystem::is_directory(p)) {
            throw UsageError("--csv: " + o.csv + " cannot be written");
        }
    }
    checkSerialPort(o.port, o.baud);
    // A logger answers the probe too, and its own frames would pass for a stream.
    const uint8_t kind = probe(o.port, o.baud, defaultClock());
    if (kind == 'W' || kind == 'C')
        throw Failure(o.port +
                      ": the device is a logger of the framed protocol, not a converter; "
                      "only converters send an online stream");

    CSerial serial(o.port, 1, o.baud);
    if (!serial.Open(50)) {
        checkSerialPort(o.port, o.baud);
        throw PortError("'" + o.port + "' cannot be opened");
    }
    CliUi ui(ctx, true, o.json);
    Clock& clock = defaultClock();
    auto state = std::make_unique<OnlineState>();
    COnlineTraceList list;

    if (!SetOnline(serial, *state, true, o.baud, clock, &ui)) {
        serial.Close();
        throw PortError("'" + o.port + "' could not be set to " + std::to_string(o.baud) + " baud");
    }
    if (!o.json) ctx.out << "Nr\tZeitstempel\tKanal\tLänge\tDaten\n";
    if (untilInterrupted && !o.json) ctx.err << "tavctl: listening until Ctrl+C\n";
    const double start = clock.nowMs();
    const double end = start + o.seconds * 1000.0;
    double next = start;
    bool silent = false;
    while ((untilInterrupted || clock.nowMs() < end) && !interruptFlag().requested()) {
        next += kTickMs;
        const double wait = next - clock.nowMs();
        if (wait > 0) clock.sleepMs(static_cast<int64_t>(wait));
        const size_t before = list.RowCount();
        ReadOnline(serial, *state, list, clock);
        if (!o.json) {
            for (size_t r = before; r < list.RowCount(); ++r)
                printRow(ctx.out, r, list.Records()[r]);
            ctx.out.flush();
        }
        if (state->m_FirstData != 0 && clock.nowMs() - start >= kSilentMs) {
            silent = true;
            break;
        }
    }
    const bool interrupted = interruptFlag().requested();
    SetOnline(serial, *state, false, o.baud, clock, &ui);
    serial.Close();

    if (!o.csv.empty()) {
        std::string error;
        if (!WriteOnlineTraceCsv(o.csv, list.Records(), &error)) throw Failure(error);
    }
    if (o.json) {
        nlohmann::json rows = nlohmann::json::array();
        for (size_t r = 0; r < list.RowCount(); ++r) {
            const auto& m = list.Records()[r];
            rows.push_back({{"nr", r},
                            {"time", m.TimeText()},
                            {"channel", m.ChannelText()},
                            {"length", m.LengthText()},
                            {"data", printable(m.DataText())}});
        }
        nlohmann::json j{{"port", o.port}, {"baud", o.baud}, {"messages", std::move(rows)}};
        if (interrupted) j["interrupted"] = true;
        if (list.RowCount() == 0 && !interrupted) j["error"] = explainSilence(o, clock);
        printJson(ctx.out, j);
        if (j.contains("error")) {
            ctx.err << "tavctl: " << j["error"].get<std::string>() << "\n";
            return kExitFailed;
        }
    } else if (list.RowCount() == 0 && (!interrupted || silent)) {
        ctx.err << "tavctl: " << explainSilence(o, clock) << "\n";
        return kExitFailed;
    }
    if (interrupted) {
        ctx.err << "tavctl: interrupted: the stream was switched off after " << list.RowCount()
                << " message(s)" << (o.csv.empty() ? "" : ", saved to " + o.csv) << "\n";
        return kExitInterrupted;
    }
    return kExitOk;
}

}  // namespace

void addOnlineCommand(CLI::App& app, Context& ctx) {
    auto options = std::make_shared<OnlineOptions>();
    auto* sub = app.add_subcommand("online", "Show the online stream of a converter");
    sub->add_option("--port", options->port, "Serial port")->required();
    sub->add_option("--seconds", options->seconds, "How long to listen (default: until Ctrl+C)");
    sub->add_option("--baud", options->baud, "Line rate (default 115200; a CGW uses 460800)");
    sub->add_option("--csv", options->csv, "Also save the messages as a CSV file");
    sub->add_flag("--json", options->json, "Print one JSON object at the end");
    sub->callback(
        [&ctx, options] { ctx.action = [&ctx, options] { return runOnline(ctx, *options); }; });
}

}  // namespace tav::cli
