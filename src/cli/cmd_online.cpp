// tavctl online: the online stream of a single-byte-protocol converter for a given time,
// printed as the online trace list shows it, optionally saved as CSV.
#include <cstdio>
#include <filesystem>
#include <memory>

#include "cli/command.h"
#include "common/clock.h"
#include "common/ui.h"
#include "link/serial.h"
#include "protocol/online.h"
#include "protocol/online_csv.h"

namespace tav::cli {

namespace {

constexpr int kTickMs = 50;                  // the online timer of the device view
constexpr double kMaxSeconds = 24 * 3600.0;  // a day; longer runs are a typing error

struct OnlineOptions {
    std::string port;
    double seconds = 0;
    uint32_t baud = 115200;
    std::string csv;
};

// Shows messages of the stream logic on stderr (no questions are asked here).
class StderrUi final : public Ui {
public:
    explicit StderrUi(std::ostream& err) : m_err(err) {}
    Answer message(const std::string& text, const std::string&, Icon, Buttons) override {
        m_err << "tavctl: " << text << "\n";
        return Answer::Ok;
    }

private:
    std::ostream& m_err;
};

void printRow(std::ostream& out, size_t nr, const CTAVlistMessage& m) {
    out << nr << '\t' << m.TimeText() << '\t' << m.ChannelText() << '\t' << m.LengthText() << '\t'
        << m.DataText() << '\n';
}

int runOnline(Context& ctx, const OnlineOptions& o) {
    if (!(o.seconds > 0) || o.seconds > kMaxSeconds) {
        throw UsageError("--seconds: must be above 0 and at most 86400");
    }
    if (o.baud == 0) throw UsageError("--baud: must be above 0");
    // Check the CSV target before the device is switched on, not after the run.
    if (!o.csv.empty()) {
        const std::filesystem::path p(o.csv);
        const auto dir = p.has_parent_path() ? p.parent_path() : std::filesystem::path(".");
        if (!std::filesystem::is_directory(dir) || std::filesystem::is_directory(p)) {
            throw UsageError("--csv: " + o.csv + " cannot be written");
        }
    }

    CSerial serial(o.port, 1, o.baud);
    if (!serial.Open(50)) throw UsageError(o.port + ": port is busy or not available");
    StderrUi ui(ctx.err);
    Clock& clock = defaultClock();
    auto state = std::make_unique<OnlineState>();
    COnlineTraceList list;

    if (!SetOnline(serial, *state, true, o.baud, clock, &ui)) {
        serial.Close();
        throw Failure(o.port + ": the port could not be set to " + std::to_string(o.baud));
    }
    ctx.out << "Nr\tZeitstempel\tKanal\tLänge\tDaten\n";
    const double end = clock.nowMs() + o.seconds * 1000.0;
    double next = clock.nowMs();
    while (clock.nowMs() < end) {
        next += kTickMs;
        const double wait = next - clock.nowMs();
        if (wait > 0) clock.sleepMs(static_cast<int64_t>(wait));
        const size_t before = list.RowCount();
        ReadOnline(serial, *state, list, clock);
        for (size_t r = before; r < list.RowCount(); ++r) printRow(ctx.out, r, list.Records()[r]);
        ctx.out.flush();
    }
    SetOnline(serial, *state, false, o.baud, clock, &ui);
    serial.Close();

    if (!o.csv.empty()) {
        std::string error;
        if (!WriteOnlineTraceCsv(o.csv, list.Records(), &error)) throw Failure(error);
    }
    if (list.RowCount() == 0) {
        ctx.err << "tavctl: no online messages from " << o.port << "\n";
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace

void addOnlineCommand(CLI::App& app, Context& ctx) {
    auto options = std::make_shared<OnlineOptions>();
    auto* sub = app.add_subcommand("online", "Show the online stream of a converter");
    sub->add_option("--port", options->port, "Serial port")->required();
    sub->add_option("--seconds", options->seconds, "How long to listen")->required();
    sub->add_option("--baud", options->baud, "Line rate (default 115200)");
    sub->add_option("--csv", options->csv, "Also save the messages as a CSV file");
    sub->callback(
        [&ctx, options] { ctx.action = [&ctx, options] { return runOnline(ctx, *options); }; });
}

}  // namespace tav::cli
