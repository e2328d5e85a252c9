#include "cli/session.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "common/clock.h"
#include "common/profile.h"
#include "link/port_enum.h"

namespace tav::cli {

namespace {

CancelFlag g_interrupt;
struct sigaction g_previous {};

extern "C" void onInterrupt(int) {
    g_interrupt.request();
}

}  // namespace

CancelFlag& interruptFlag() {
    return g_interrupt;
}

InterruptGuard::InterruptGuard() {
    g_interrupt.reset();
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    // The second Ctrl+C finds the default action again and ends the program.
    sa.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &sa, &g_previous);
}

InterruptGuard::~InterruptGuard() {
    sigaction(SIGINT, &g_previous, nullptr);
}

void throwIfInterrupted(const std::string& what) {
    if (g_interrupt.requested()) throw Interrupted("interrupted: " + what);
}

void addDeviceOptions(CLI::App* sub, DeviceOptions& o, bool withJson) {
    sub->add_option("--port", o.port, "Serial port of the device");
    sub->add_option("--usb", o.usb, "USB connection: sim:SOCKET or auto");
    sub->add_flag("--yes", o.yes, "Answer every question with Yes");
    if (withJson) sub->add_flag("--json", o.json, "Print one JSON object");
}

std::function<std::unique_ptr<UsbPipes>()> usbPipesFactory(const std::string& usb) {
    if (usb.rfind("sim:", 0) == 0 && usb.size() > 4) {
        const std::string path = usb.substr(4);
        return [path] { return makeSocketPipes(path); };
    }
    if (usb == "auto") {
        const int vid = Profile::global().getInt("USB", "VendorId", 0x0547);
        const int pid = Profile::global().getInt("USB", "ProductId", 0x1002);
        return [vid, pid] {
            return makeLibusbPipes(static_cast<uint16_t>(vid), static_cast<uint16_t>(pid));
        };
    }
    throw UsageError("--usb: expected sim:SOCKET or auto, got '" + usb + "'");
}

// --- progress line ---------------------------------------------------------------------------

ProgressLine::ProgressLine(std::ostream& err) : m_err(err) {
    const char* force = std::getenv("TAVCTL_PROGRESS");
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
    if (!m_open) return;
    m_err << "\n" << std::flush;
    m_open = false;
    m_width = 0;
}

// --- terminal Ui -----------------------------------------------------------------------------

CliUi::CliUi(Context& ctx, bool yes, bool json)
    : m_ctx(ctx), m_yes(yes), m_json(json), m_line(ctx.err) {}

Answer CliUi::message(const std::string& text, const std::string& caption, Icon icon,
                      Buttons buttons) {
    m_line.finish();
    if (buttons == Buttons::Ok) {
        if (icon == Icon::Information && !m_json)
            m_ctx.out << text << "\n";
        else
            m_ctx.err << "tavctl: " << text << "\n";
        return Answer::Ok;
    }
    if (buttons == Buttons::OkCancel) {
        m_ctx.err << "tavctl: " << text << "\n";
        return Answer::Ok;
    }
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

void CliUi::progressBegin(const std::string& title, int64_t total) {
    m_title = title;
    m_meter = ProgressMeter(total, "steps");
    m_meter.start(defaultClock().nowMs(), total);
    if (m_quiet) return;
    if (m_line.enabled())
        m_line.show(title);
    else if (!m_json)
        m_ctx.err << title << "\n";
}

void CliUi::progress(int64_t position, const std::string& text) {
    if (m_quiet) return;
    m_meter.update(defaultClock().nowMs(), position);
    std::string line = m_title;
    if (!text.empty()) line += (line.empty() ? "" : ": ") + text;
    if (m_meter.total() > 0) line += " [" + std::to_string(m_meter.percent()) + " %]";
    m_line.show(line);
}

void CliUi::progressEnd() {
    m_line.finish();
}

void CliUi::failIfUnanswered() const {
    if (m_unanswered.empty()) return;
    throw Failure("a question needs an answer and there is no terminal (give --yes): \"" +
                  m_unanswered.front() + "\"");
}

// --- session ---------------------------------------------------------------------------------

void Session::closeAllLinks() {
    for (size_t i = 0; i < manager->connectionCount(); ++i) {
        auto& r = manager->connection(i);
        r.m_Found = 0;
        manager->RemoveDevicesOf(r);
    }
    manager->m_UsbReconnect = 1;
}

bool Session::search(int passes) {
    for (int i = 0; i < passes && !model.deviceOf(connectionPort()); ++i) {
        if (i > 0) defaultClock().sleepMs(kPassPauseMs);
        manager->RunPass();
    }
    return model.deviceOf(connectionPort()).has_value();
}

Link* Session::linkOf(uint8_t cid) const {
    for (const auto& c : record.controllers)
        if (c.address == cid) return c.link;
    return nullptr;
}

std::unique_ptr<Session> openDevice(const DeviceOptions& o, Ui& ui, OpenOptions what) {
    if (!o.port.empty() && !o.usb.empty())
        throw UsageError("give either --port or --usb, not both");
    if (!o.hasDevice()) throw UsageError("no device given (use --port P or --usb sim:SOCKET|auto)");
    auto s = std::make_unique<Session>();
    s->store.setContext(TransferContext{&ui, nullptr, DeviceKind::Logger});
    s->manager = std::make_unique<ConnectionManager>(s->model, s->sink, &ui);
    auto& m = *s->manager;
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
        r.m_BaudRates.push_back(r.m_BaudRates.front() == 460800 ? 115200 : 460800);
        r.m_ReReadSetting[0] = 0;
        r.m_SearchEnabled = 1;
    }
    if (!s->search(kSearchPasses)) {
        if (m.connection(0).m_LastResult == kDetectPortBusy)
            throw Failure((o.usb.empty() ? o.port : std::string("USB")) +
                          ": port is busy or not available");
        throw Failure("no device found");
    }
    s->record = *s->model.deviceOf(s->connectionPort());
    if (what.framedOnly && s->record.protocol != kProtocolFramed)
        throw Failure(
            "the device speaks the single-byte protocol; it has no controllers to work on here");
    if (what.readConfig) {
        auto config = s->store.device(s->record);
        if (!config) throw Failure("the device reported no configuration");
        s->config = std::move(*config);
    }
    return s;
}

void printJson(std::ostream& out, const nlohmann::json& j) {
    out << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

}  // namespace tav::cli
