/*
 * Shared runtime for the device subcommands. It handles Ctrl+C through one process-wide cancel
 * flag and works out why a serial port cannot be used. It keeps a rewritable progress line on
 * stderr and provides a terminal Ui that turns dialogs into printed text, prompts or recorded
 * problems. It also holds the Session that finds the device and can restart it. openDevice builds
 * a ConnectionManager for one connection, runs search passes, then fills record, config and
 * unread. The interrupt flag is polled between passes and restart steps, and throwIfInterrupted
 * turns it into an exception.
 */
#include "cli/session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "common/clock.h"
#include "common/profile.h"
#include "link/port_enum.h"
#include "protocol/cmd_broadcast.h"

namespace tav::cli {

namespace {

// Set by the handler and read through interruptFlag and throwIfInterrupted; g_previous keeps the
// SIGINT action that the guard restores.
CancelFlag g_interrupt;
struct sigaction g_previous {};

extern "C" void onInterrupt(int) {
    g_interrupt.request();
    // Said at once, since the next consistent point may be seconds away; write(2) is safe
    // in a signal handler.
    static const char kText[] =
        "\ntavctl: stopping at the next point where device and files are consistent "
        "(Ctrl+C again ends at once)\n";
    // sizeof kText - 1 leaves out the terminating zero; the result is ignored, since a handler has
    // nothing to do about a failed write.
    const ssize_t n = ::write(STDERR_FILENO, kText, sizeof kText - 1);
    (void)n;
}

}  // namespace

CancelFlag& interruptFlag() {
    return g_interrupt;
}

InterruptGuard::InterruptGuard() {
    // Reset first, so a Ctrl+C from an earlier guard does not carry over.
    g_interrupt.reset();
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    // The second Ctrl+C finds the default action again and ends the program.
    sa.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &sa, &g_previous);
}

InterruptGuard::~InterruptGuard() {
    // Puts back whatever SIGINT action was in place before the guard.
    sigaction(SIGINT, &g_previous, nullptr);
}

void throwIfInterrupted(const std::string& what) {
    // `what` says what state things are left in, e.g. "nothing was done".
    if (g_interrupt.requested()) throw Interrupted("interrupted: " + what);
}

// --- serial ports ----------------------------------------------------------------------------

bool isSerialLineRate(uint32_t baud) {
    // Exact match only, so 115201 is rejected; the list is searched linearly.
    static constexpr uint32_t kRates[] = {
        50,     75,     110,     134,     150,     200,     300,     600,     1200,    1800,
        2400,   4800,   9600,    19200,   38400,   57600,   115200,  230400,  460800,  500000,
        576000, 921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
    return std::find(std::begin(kRates), std::end(kRates), baud) != std::end(kRates);
}

namespace {

// The processes other than this one that hold `path` open, as "1234 (name)", read from
// /proc; empty where the system does not tell (other users' processes, no /proc).
std::vector<std::string> holdersOf(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Resolving symlinks lets a link name and the device it points at compare equal; an
    // unresolvable path yields no holders.
    const fs::path target = fs::canonical(path, ec);
    if (ec) return {};
    std::vector<std::string> holders;
    const std::string self = std::to_string(::getpid());
    // An error while listing /proc ends the loop quietly with what was found so far.
    for (fs::directory_iterator p("/proc", ec), end; !ec && p != end; p.increment(ec)) {
        const std::string pid = p->path().filename().string();
        // Non-numeric entries of /proc are not processes and are skipped, as is this process.
        if (pid.empty() || pid == self ||
            !std::all_of(pid.begin(), pid.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
            continue;
        std::error_code fdError;
        for (fs::directory_iterator fd(p->path() / "fd", fdError), fdEnd; !fdError && fd != fdEnd;
             fd.increment(fdError)) {
            std::error_code linkError;
            // read_symlink gives an empty path on error, so other users' unreadable descriptors
            // are skipped either way.
            if (fs::read_symlink(fd->path(), linkError) != target || linkError) continue;
            std::string name;
            // comm holds the process name on its first line.
            std::ifstream comm(p->path() / "comm");
            std::getline(comm, name);
            holders.push_back(pid + (name.empty() ? "" : " (" + name + ")"));
            // One entry per process, even when it holds the port through several descriptors.
            break;
        }
    }
    return holders;
}

std::string busyText(const std::string& path) {
    const auto holders = holdersOf(path);
    if (holders.empty()) return "'" + path + "' is busy: another program holds the port";
    std::string list;
    for (const auto& h : holders) list += (list.empty() ? "" : ", ") + h;
    // E.g. two holders give "held by process 12 (a), 34 (b)".
    return "'" + path + "' is busy: held by process " + list;
}

}  // namespace

// Returns an empty string when the port looks usable. Checks run in order: existence, file type,
// open, terminal, lock, then the rate. A baud of 0 skips the rate check.
std::string diagnoseSerialPort(const std::string& path, uint32_t baud) {
    if (path.empty()) return "no serial port given";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return "'" + path + "' does not exist (is the device plugged in, is the name right?)";
        return "'" + path + "': " + std::strerror(errno);
    }
    if (S_ISDIR(st.st_mode)) return "'" + path + "' is a folder, not a serial port";
    if (!S_ISCHR(st.st_mode)) return "'" + path + "' is a plain file, not a serial port";
    // O_NONBLOCK keeps the open from waiting on modem lines, and O_NOCTTY keeps the port from
    // becoming this process's controlling terminal.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        if (e == EBUSY) return busyText(path);
        if (e == EACCES)
            return "'" + path +
                   "': permission denied (is the user in the port's group, e.g. dialout?)";
        return "'" + path + "' cannot be opened: " + std::strerror(e);
    }
    std::string problem;
    if (::isatty(fd) != 1)
        problem = "'" + path + "' is no terminal device, so not a serial port";
    else if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        problem = busyText(path);
    ::close(fd);
    // The rate is judged only after the port itself passed.
    if (problem.empty() && baud != 0 && !isSerialLineRate(baud))
        problem = std::to_string(baud) +
                  " baud is not a rate a serial port can be set to (e.g. 115200 or 460800)";
    return problem;
}

void checkSerialPort(const std::string& path, uint32_t baud) {
    const std::string problem = diagnoseSerialPort(path, baud);
    // The diagnosis text becomes the PortError message as it stands.
    if (!problem.empty()) throw PortError(problem);
}

std::string jsonDateTime(int year, int month, int day, int hour, int minute, int second) {
    char text[40];
    // Zero-padded like isoText, e.g. "2-digit month and day".
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour,
                  minute, second);
    return text;
}

void addDeviceOptions(CLI::App* sub, DeviceOptions& o, bool withJson) {
    sub->add_option("--port", o.port, "Serial port of the device");
    sub->add_option("--usb", o.usb, "USB connection: sim:SOCKET or auto");
    sub->add_flag("--yes", o.yes, "Answer every question with Yes");
    // --json is added only for subcommands that can print JSON.
    if (withJson) sub->add_flag("--json", o.json, "Print one JSON object");
}

std::function<std::unique_ptr<UsbPipes>()> usbPipesFactory(const std::string& usb) {
    // "sim:" must be followed by a path; "sim:" alone falls through to the usage error.
    if (usb.rfind("sim:", 0) == 0 && usb.size() > 4) {
        const std::string path = usb.substr(4);
        // A factory is returned rather than pipes, so opening is left to the connection manager.
        return [path] { return makeSocketPipes(path); };
    }
    if (usb == "auto") {
        // The ids come from the USB section of the profile, with these defaults, and are read once
        // when the factory is made.
        const int vid = Profile::global().getInt("USB", "VendorId", 0x0547);
        const int pid = Profile::global().getInt("USB", "ProductId", 0x1002);
        return [vid, pid] {
            // The profile ints are narrowed to 16 bits.
            return makeLibusbPipes(static_cast<uint16_t>(vid), static_cast<uint16_t>(pid));
        };
    }
    throw UsageError("--usb: expected sim:SOCKET or auto, got '" + usb + "'");
}

// --- progress line ---------------------------------------------------------------------------

ProgressLine::ProgressLine(std::ostream& err) : m_err(err) {
    const char* force = std::getenv("TAVCTL_PROGRESS");
    // TAVCTL_PROGRESS=1 forces the line on. Otherwise it shows only when err is std::cerr on a
    // terminal, so redirected output and test streams get no carriage returns.
    m_enabled = (force && std::string(force) == "1") ||
                (&err == &std::cerr && ::isatty(STDERR_FILENO) == 1);
}

ProgressLine::~ProgressLine() {
    finish();
}

void ProgressLine::show(const std::string& text) {
    if (!m_enabled) return;
    std::string line = "\r" + text;
    // Blank out what a longer earlier line left behind.
    if (text.size() < m_width) line += std::string(m_width - text.size(), ' ');
    m_width = text.size();
    m_err << line << std::flush;
    m_open = true;
}

void ProgressLine::finish() {
    // Nothing was shown, so no newline is written.
    if (!m_open) return;
    m_err << "\n" << std::flush;
    m_open = false;
    // Width is reset so the next line starts without padding.
    m_width = 0;
}

// --- terminal Ui -----------------------------------------------------------------------------

CliUi::CliUi(Context& ctx, bool yes, bool json)
    : m_ctx(ctx), m_yes(yes), m_json(json), m_line(ctx.err) {}

namespace {

// Texts of the logic may span lines ("...in 5 Sekunden. ...\r\nund ..."); a progress line
// cannot.
std::string oneLine(std::string text) {
    // CR and LF become spaces, then runs of spaces collapse to one, e.g. "a.\r\nb" becomes "a. b".
    for (auto& ch : text)
        if (ch == '\r' || ch == '\n') ch = ' ';
    std::string out;
    for (char ch : text)
        if (!(ch == ' ' && !out.empty() && out.back() == ' ')) out += ch;
    return out;
}

// Only leading and trailing CR and LF are stripped; spaces and inner line breaks stay, so the
// comparison in message is exact.
std::string trimmedLines(std::string text) {
    while (!text.empty() && (text.front() == '\n' || text.front() == '\r')) text.erase(0, 1);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace

// The progress line is closed first so the text does not land after it.
Answer CliUi::message(const std::string& text, const std::string& caption, Icon icon,
                      Buttons buttons) {
    m_line.finish();
    // An Ok notice, other than an information, whose text equals the last one passed to
    // notePrinted is counted as a problem but not printed twice.
    if (buttons == Buttons::Ok && icon != Icon::Information && !m_printed.empty() &&
        trimmedLines(text) == m_printed) {
        m_problems.push_back(text);
        return Answer::Ok;
    }
    if (buttons == Buttons::Ok) {
        // With --json, information goes to stderr so stdout carries only the JSON object.
        if (icon == Icon::Information && !m_json) {
            m_ctx.out << text << "\n";
        } else {
            m_ctx.err << "tavctl: " << text << "\n";
            if (icon != Icon::Information) m_problems.push_back(text);
        }
        return Answer::Ok;
    }
    // OkCancel is printed and answered with Ok, so the logic goes on without stopping.
    if (buttons == Buttons::OkCancel) {
        m_ctx.err << "tavctl: " << text << "\n";
        return Answer::Ok;
    }
    // Questions: --yes answers Yes. A terminal prompt is used only when stdin is a terminal and
    // err is std::cerr, and it accepts y, Y, j or J. Anything else gives No and records the
    // question for failIfUnanswered.
    if (m_yes) return Answer::Yes;
    if (::isatty(STDIN_FILENO) == 1 && &m_ctx.err == &std::cerr) {
        std::cerr << (caption.empty() ? "" : caption + ": ") << text << " [y/N] " << std::flush;
        std::string line;
        if (std::getline(std::cin, line) && !line.empty() &&
            (line[0] == 'y' || line[0] == 'Y' || line[0] == 'j' || line[0] == 'J'))
            return Answer::Yes;
        return Answer::No;
    }
    m_unanswered.push_back(text);
    return Answer::No;
}

void CliUi::notePrinted(const std::string& text) {
    const std::string t = trimmedLines(text);
    // Only a non-empty text replaces the remembered one.
    if (!t.empty()) m_printed = t;
}

void CliUi::setStep(const std::string& step) {
    // The step is kept even when quiet, since progress lines fall back to it.
    m_step = step;
    if (!m_quiet) m_line.show(oneLine(step));
}

void CliUi::progressBegin(const std::string& title, int64_t total) {
    m_title = oneLine(title);
    // The meter is restarted at each begin; a missing title falls back to the current step.
    m_meter = ProgressMeter(total, "steps");
    m_meter.start(defaultClock().nowMs(), total);
    if (m_quiet) return;
    m_line.show(m_title.empty() ? oneLine(m_step) : m_title);
}

// The line is the title or step, then the detail when it differs, then the meter text or "step N".
// E.g. with a total of 5, position 3 shows the meter and position 7 shows "step 7".
void CliUi::progress(int64_t position, const std::string& text) {
    if (m_quiet) return;
    m_meter.update(defaultClock().nowMs(), position);
    std::string line = m_title.empty() ? oneLine(m_step) : m_title;
    const std::string detail = oneLine(text);
    if (!detail.empty() && detail != line) line += (line.empty() ? "" : ": ") + detail;
    // Some logic counts past its announced total; then only the count means something.
    if (m_meter.total() > 0 && position <= m_meter.total())
        line += (line.empty() ? "" : " - ") + m_meter.text();
    else if (position > 0)
        line += std::string(line.empty() ? "" : " - ") + "step " + std::to_string(position);
    m_line.show(line);
}

void CliUi::progressEnd() {
    m_line.finish();
}

// Only the first unanswered question is quoted; meant to be called once the operation is done.
void CliUi::failIfUnanswered() const {
    if (m_unanswered.empty()) return;
    throw Failure("a question needs an answer and there is no terminal (give --yes): \"" +
                  m_unanswered.front() + "\"");
}

// --- session ---------------------------------------------------------------------------------

void Session::closeAllLinks() {
    // Each connection's found mark is cleared and its devices are removed from the manager.
    for (size_t i = 0; i < manager->connectionCount(); ++i) {
        auto& r = manager->connection(i);
        r.m_Found = 0;
        manager->RemoveDevicesOf(r);
    }
    // m_UsbReconnect is set to 1 after all connections are cleared.
    manager->m_UsbReconnect = 1;
}

bool Session::search(int passes) {
    // The loop stops as soon as the model has a device on the connection's port; the pause comes
    // only between passes.
    for (int i = 0; i < passes && !model.deviceOf(connectionPort()); ++i) {
        if (i > 0) defaultClock().sleepMs(kPassPauseMs);
        // On Ctrl+C it returns false without a last check.
        if (interruptFlag().requested()) return false;
        manager->RunPass();
    }
    return model.deviceOf(connectionPort()).has_value();
}

// Sends the timer-event command with 5000, then counts five one-second steps and drops all links
// at step 3. Afterwards it searches again for up to kRefindPasses passes. Ctrl+C during the wait
// throws, and the result tells whether the device came back.
bool Session::restart(Link& link, CliUi& ui) {
    ui.progressBegin(kRestartText, 5);
    // If the command fails, the progress line is closed before throwing so the message starts on
    // its own line.
    if (!CLG7_API_BC_TimerEvent(5000).Execute(link)) {
        ui.progressEnd();
        throw Failure(
            "the device did not take the restart command (CLG7_API_BC_TimerEvent); the new "
            "configuration takes effect only at its next restart");
    }
    for (int step = 1; step <= 5; ++step) {
        ui.progress(step, kRestartText);
        if (step == 3) closeAllLinks();
        defaultClock().sleepMs(1000);
        throwIfInterrupted("the device restarts by itself; it was not searched again");
    }
    ui.progressEnd();
    ui.setStep("Waiting for the device to come back");
    const bool again = search(kRefindPasses);
    ui.line().finish();
    throwIfInterrupted("the device restarts by itself; it was not searched again");
    return again;
}

Link* Session::linkOf(uint8_t cid) const {
    // The first controller with that address wins; nullptr when none has it.
    for (const auto& c : record.controllers)
        if (c.address == cid) return c.link;
    return nullptr;
}

// Order matters: the options are checked, then the manager and its one connection are built, the
// port is checked, and the search runs. Only then are failures classified, the record copied and
// the configuration read. Usage mistakes surface before any port is touched.
std::unique_ptr<Session> openDevice(const DeviceOptions& o, Ui& ui, OpenOptions what) {
    if (!o.port.empty() && !o.usb.empty())
        throw UsageError("give either --port or --usb, not both");
    if (!o.hasDevice()) throw UsageError("no device given (use --port P or --usb sim:SOCKET|auto)");
    auto s = std::make_unique<Session>();
    s->store.setContext(TransferContext{&ui, nullptr, DeviceKind::Logger});
    s->manager = std::make_unique<ConnectionManager>(s->model, s->sink, &ui);
    auto& m = *s->manager;
    // Every setting lookup is answered with 1.
    m.setSettings({[](const std::string&, const std::string&, int) { return 1; }, nullptr});
    if (what.readConfig) m.setConfigReader(&s->store);
    if (!o.usb.empty()) {
        m.setUsbPipesFactory(usbPipesFactory(o.usb));
        m.addConnection("USB", "USB", kUsbPortNumber);
    } else {
        CSerialEnum enumerator;
        const auto list = enumerator.BuildList({{o.port, {}}});
        const auto it = std::find_if(list.begin(), list.end(),
                                     [&](const SerialPortEntry& e) { return e.device == o.port; });
        if (it == list.end())
            throw UsageError("--port: '" + o.port + "' cannot be used as a serial port");
        auto& r = m.addConnection(it->device, it->description, it->number);
        // A second rate is always added: 115200 when the first is 460800, else 460800, so the
        // search tries two rates.
        r.m_BaudRates.push_back(r.m_BaudRates.front() == 460800 ? 115200 : 460800);
        r.m_ReReadSetting[0] = 0;
        r.m_SearchEnabled = 1;
    }
    // Checked before the search, so a missing or busy port reports its cause instead of "no device
    // found".
    if (o.usb.empty()) checkSerialPort(o.port);
    // The simulator's socket is the USB connection's port: name it like a serial one.
    if (o.usb.rfind("sim:", 0) == 0 && !std::filesystem::exists(o.usb.substr(4)))
        throw PortError("the USB socket '" + o.usb.substr(4) +
                        "' does not exist (is tavsim running with --usb-socket?)");
    auto* cli = dynamic_cast<CliUi*>(&ui);
    if (cli) cli->setStep(what.step + " " + (o.usb.empty() ? o.port : "USB " + o.usb));
    const bool found = s->search(kSearchPasses);
    if (cli) cli->line().finish();
    throwIfInterrupted("nothing was done");
    if (!found) {
        // A busy result after the search is diagnosed again for a precise message; the generic
        // text follows only if the diagnosis finds nothing.
        if (m.connection(0).m_LastResult == kDetectPortBusy) {
            if (o.usb.empty()) checkSerialPort(o.port);
            throw PortError(o.usb.empty() ? "'" + o.port + "' cannot be opened"
                                          : "the USB connection " + o.usb + " cannot be opened");
        }
        throw Failure("no device found on " + (o.usb.empty() ? o.port : "USB " + o.usb));
    }
    // The record is copied, so later model changes do not alter it.
    s->record = *s->model.deviceOf(s->connectionPort());
    if (what.framedOnly && s->record.protocol != kProtocolFramed)
        throw Failure(
            "the device speaks the single-byte protocol; it has no controllers to work on here");
    // A converter of the single-byte protocol has no configuration to read.
    if (what.readConfig && s->record.protocol == kProtocolFramed) {
        auto config = s->store.device(s->record);
        if (!config) throw Failure("the device reported no configuration");
        s->config = std::move(*config);
        // Controllers whose configuration was not read are listed in unread; entries of other
        // roles are skipped.
        for (const auto& c : s->record.controllers) {
            if (c.role != kRoleController) continue;
            const ControllerConfig* read = s->config.controller(c.address);
            if (!read || !read->configRead) s->unread.push_back(c.address);
        }
    }
    return s;
}

void printJson(std::ostream& out, const nlohmann::json& j) {
    // A compact single line; invalid UTF-8 is replaced instead of making dump throw.
    out << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

}  // namespace tav::cli
