#pragma once
// What the device subcommands of tavctl share: the --port/--usb/--yes/--json options, the
// terminal as the Ui seam (messages, questions, progress line, Ctrl+C), and a session that
// searches one connection and holds the device found there.
#include <CLI/CLI.hpp>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/command.h"
#include "common/events.h"
#include "common/progress.h"
#include "common/ui.h"
#include "config/transfer.h"
#include "devices/connection_manager.h"
#include "link/usb_link.h"
#include "protocol/device_model.h"

namespace tav::cli {

inline constexpr int kExitInterrupted = 130;  // 128 + SIGINT, as shells report it

// Ctrl+C stopped the work at a consistent point: message on stderr, exit status 130.
struct Interrupted : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The Ctrl+C request of this run. The first Ctrl+C sets it; work stops at its next
// consistent point. A second Ctrl+C ends the program at once.
CancelFlag& interruptFlag();
// Installs the handler for the lifetime of the guard (tavctl's run does this).
class InterruptGuard {
public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;
};
// Throws Interrupted with `what` ("nothing was written", ...) when Ctrl+C was pressed.
void throwIfInterrupted(const std::string& what);

// A serial port that cannot be used, named by its cause (missing, no terminal, busy, rate):
// exit status 2, like a usage error, in every subcommand.
struct PortError : UsageError {
    using UsageError::UsageError;
};

// True for the line rates a serial port can be set to.
bool isSerialLineRate(uint32_t baud);
// Why `path` cannot serve as a serial port at `baud` (0: any rate), or "" when it can: the
// path is missing, is no terminal, cannot be opened, or is held (with the holder's process
// where the system tells it).
std::string diagnoseSerialPort(const std::string& path, uint32_t baud = 0);
// Throws PortError with the cause found by diagnoseSerialPort.
void checkSerialPort(const std::string& path, uint32_t baud = 0);

// Dates in JSON output: "YYYY-MM-DD hh:mm:ss".
std::string jsonDateTime(int year, int month, int day, int hour, int minute, int second);

struct DeviceOptions {
    std::string port;
    std::string usb;
    bool yes = false;
    bool json = false;
    bool hasDevice() const { return !port.empty() || !usb.empty(); }
};
// --port, --usb, --yes and (when `withJson`) --json.
void addDeviceOptions(CLI::App* sub, DeviceOptions& o, bool withJson = true);

// The pipes for a --usb value ("sim:SOCKET" or "auto"); throws UsageError for anything else.
std::function<std::unique_ptr<UsbPipes>()> usbPipesFactory(const std::string& usb);

// One line of progress on stderr, rewritten in place; shown only when stderr is a terminal
// (or TAVCTL_PROGRESS=1, for scripts that log it).
class ProgressLine {
public:
    explicit ProgressLine(std::ostream& err);
    ~ProgressLine();
    bool enabled() const { return m_enabled; }
    void show(const std::string& text);
    void finish();  // ends the line, if one is shown

private:
    std::ostream& m_err;
    bool m_enabled;
    bool m_open = false;
    size_t m_width = 0;
};

// Messages go to stderr (information to stdout unless --json). A question is answered Yes by
// --yes, asked on the terminal when stdin is one, and otherwise answered No and remembered,
// so that the command can say which question stopped it. Progress of the logic is shown as
// a progress line; cancelled() is Ctrl+C.
class CliUi final : public Ui {
public:
    CliUi(Context& ctx, bool yes, bool json = false);
    Answer message(const std::string& text, const std::string& caption, Icon icon,
                   Buttons buttons) override;
    void progressBegin(const std::string& title, int64_t total) override;
    void progress(int64_t position, const std::string& text) override;
    void progressEnd() override;
    bool cancelled() const override { return interruptFlag().requested(); }

    const std::vector<std::string>& unanswered() const { return m_unanswered; }
    // Throws when a question was answered No for want of a terminal.
    void failIfUnanswered() const;
    void setQuiet(bool q) { m_quiet = q; }
    ProgressLine& line() { return m_line; }
    // What the work is doing now; heads the progress line when the logic gives no title.
    void setStep(const std::string& step);
    // Failure messages the logic showed (stop or warning boxes), so that a command that
    // seems to have succeeded can still report what went wrong.
    const std::vector<std::string>& problems() const { return m_problems; }
    // A text the work has just printed itself (a loader's log line); a message box with the
    // same text is counted as a problem but not printed a second time.
    void notePrinted(const std::string& text);

private:
    Context& m_ctx;
    bool m_yes;
    bool m_json;
    bool m_quiet = false;
    std::vector<std::string> m_unanswered;
    std::vector<std::string> m_problems;
    std::string m_printed;
    std::string m_step;
    ProgressLine m_line;
    ProgressMeter m_meter;
    std::string m_title;
};

class NullSink final : public EventSink {
public:
    void post(const Event&) override {}
};

inline constexpr int kSearchPasses = 5;
// After a restart the device is silent for a while; the search keeps trying this often.
inline constexpr int kRefindPasses = 40;
inline constexpr int kPassPauseMs = 250;

// One device: the manager that owns its link, the document it fills and (when asked for)
// the configurations read during the enumeration.
struct Session {
    DeviceModel model;
    NullSink sink;
    ConfigStore store;
    std::unique_ptr<ConnectionManager> manager;
    DeviceRecord record;
    DeviceConfig config;
    // Controllers of the device whose configuration could not be read (they are missing from
    // `config` or hold no structures from their image).
    std::vector<uint8_t> unread;

    void closeAllLinks();
    // Paced like the worker's passes, so that a restarting device has time to come back.
    // Ends early with false on Ctrl+C (between passes); the caller says what was done.
    bool search(int passes);
    // Restarts the device as a permanent write does (the timer event, the 5-second bar,
    // every link closed at step 3) and searches it again. Throws Failure when the device does
    // not take the restart command, Interrupted on Ctrl+C (the device restarts by itself
    // then). Returns whether the device was found again.
    bool restart(Link& link, CliUi& ui);
    uint32_t connectionPort() { return manager->connection(0).m_nPort; }
    Link* linkOf(uint8_t cid) const;
};

struct OpenOptions {
    // Read every controller's configuration during the enumeration (config commands).
    bool readConfig = true;
    // Refuse devices of the single-byte protocol (they have no controllers to talk to).
    bool framedOnly = true;
    // What the progress line says while the device is searched.
    std::string step = "Searching";
};

// Searches the connection named by --port or --usb and returns the device found there.
// Throws UsageError for a bad option, PortError for a port that cannot be used, Failure when
// nothing answers, Interrupted on Ctrl+C between search passes.
std::unique_ptr<Session> openDevice(const DeviceOptions& o, Ui& ui, OpenOptions what = {});

// One JSON object on one line, texts that are not UTF-8 replaced rather than thrown on.
void printJson(std::ostream& out, const nlohmann::json& j);

}  // namespace tav::cli
