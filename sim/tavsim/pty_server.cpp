#include "tavsim/pty_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace tavsim {

namespace {

struct SpeedEntry {
    speed_t code;
    uint32_t baud;
};

constexpr SpeedEntry kSpeeds[] = {
    {B0, 0},
    {B50, 50},
    {B75, 75},
    {B110, 110},
    {B134, 134},
    {B150, 150},
    {B200, 200},
    {B300, 300},
    {B600, 600},
    {B1200, 1200},
    {B1800, 1800},
    {B2400, 2400},
    {B4800, 4800},
    {B9600, 9600},
    {B19200, 19200},
    {B38400, 38400},
    {B57600, 57600},
    {B115200, 115200},
    {B230400, 230400},
    {B460800, 460800},
    {B500000, 500000},
    {B576000, 576000},
    {B921600, 921600},
    {B1000000, 1000000},
    {B1152000, 1152000},
    {B1500000, 1500000},
    {B2000000, 2000000},
    {B3000000, 3000000},
    {B4000000, 4000000},
};

uint32_t baudOf(speed_t code) {
    for (const auto& e : kSpeeds)
        if (e.code == code) return e.baud;
    return 0;
}

bool codeOf(uint32_t baud, speed_t& code) {
    for (const auto& e : kSpeeds)
        if (e.baud == baud) {
            code = e.code;
            return true;
        }
    return false;
}

// Output kept while the program does not read; beyond this the oldest bytes are lost, as on a
// line whose receiver has stopped listening.
constexpr size_t kMaxPending = 64 * 1024;

}  // namespace

bool isLineRate(uint32_t baud) {
    speed_t code;
    return baud > 0 && codeOf(baud, code);
}

PtyEndpoint::PtyEndpoint(SerialDevice& device, Transcript* transcript)
    : m_device(device), m_transcript(transcript) {}

PtyEndpoint::~PtyEndpoint() {
    close();
}

bool PtyEndpoint::open(const PtyOptions& options, std::string& error) {
    close();
    m_options = options;
    speed_t initial;
    if (!codeOf(options.initialBaud, initial)) {
        error = "unsupported line rate " + std::to_string(options.initialBaud);
        return false;
    }
    const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || ::grantpt(fd) != 0 || ::unlockpt(fd) != 0) {
        error = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    char name[128];
    if (::ptsname_r(fd, name, sizeof name) != 0) {
        error = std::string("cannot name the pseudo-terminal: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    // Raw line from the start: a terminal program or the serial port sees plain bytes.
    termios tio{};
    if (::tcgetattr(fd, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::cfsetispeed(&tio, initial);
        ::cfsetospeed(&tio, initial);
        ::tcsetattr(fd, TCSANOW, &tio);
    }
    m_master = fd;
    m_slavePath = name;
    m_hostPresent = true;

    if (!options.linkPath.empty()) {
        struct stat st {};
        if (::lstat(options.linkPath.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                error = "link path exists and is not a symbolic link: " + options.linkPath;
                close();
                return false;
            }
            ::unlink(options.linkPath.c_str());
        }
        if (::symlink(m_slavePath.c_str(), options.linkPath.c_str()) != 0) {
            error = "cannot create link " + options.linkPath + ": " + std::strerror(errno);
            close();
            return false;
        }
        m_linkMade = true;
    }
    return true;
}

void PtyEndpoint::close() {
    if (m_linkMade) {
        // Only our own link goes: another simulator may have taken the name meanwhile.
        char target[256];
        const ssize_t n = ::readlink(m_options.linkPath.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, size_t(n)) == m_slavePath)
            ::unlink(m_options.linkPath.c_str());
        m_linkMade = false;
    }
    if (m_master >= 0) ::close(m_master);
    m_master = -1;
    m_pending.clear();
    m_inbound.clear();
    m_queue.clear();
}

uint32_t PtyEndpoint::lineBaud() const {
    termios tio{};
    // On the master the settings are those of the slave, i.e. what the program set.
    if (m_master < 0 || ::tcgetattr(m_master, &tio) != 0) return 0;
    return baudOf(::cfgetospeed(&tio));
}

void PtyEndpoint::addPollFds(std::vector<pollfd>& fds) const {
    // While nobody holds the slave the master reports a hang-up at once; polling it then
    // would spin, so the runner's tick looks for the program's return instead.
    if (m_master >= 0 && m_hostPresent) fds.push_back({m_master, POLLIN, 0});
}

void PtyEndpoint::pump(double nowMs) {
    if (m_master < 0) return;
    if (cutOff()) {
        // The program's port then reads end of file or an error, like a pulled cable.
        close();
        return;
    }
    const auto now = static_cast<uint64_t>(nowMs < 0 ? 0 : nowMs);
    readHost(nowMs);
    m_lastPumpMs = nowMs;
    deliverDue(nowMs);
    m_device.onTick(now, m_queue);
    const bool idle = m_pending.empty();
    m_queue.takeDue(now, m_pending);
    // A line that was idle starts sending now; a busy one goes on at its own pace.
    if (idle && !m_pending.empty()) m_burstStart = true;
    sendDue(nowMs);
}

void PtyEndpoint::readHost(double nowMs) {
    uint8_t buffer[4096];
    uint32_t baud = 0;
    bool baudKnown = false;
    for (;;) {
        const ssize_t n = ::read(m_master, buffer, sizeof buffer);
        if (n > 0 || (n < 0 && errno == EAGAIN)) {
            if (!m_hostPresent) m_device.onHostReturned(uint64_t(nowMs < 0 ? 0 : nowMs));
        }
        if (n > 0) {
            m_hostPresent = true;
            if (!baudKnown) {
                baud = lineBaud();
                baudKnown = true;
            }
            const std::span<const uint8_t> in(buffer, size_t(n));
            if (m_transcript) m_transcript->record(nowMs, "serial", Direction::HostToDevice, in);
            if (m_options.pace && baud > 0) {
                // The bytes left the program since the last look; the device has each one
                // after its 10 bits on the line, behind whatever is still on its way.
                const double byteMs = 10.0 * 1000.0 / baud;
                double at = std::max(m_inboundFreeAt, std::min(m_lastPumpMs, nowMs));
                for (uint8_t b : in) m_inbound.emplace_back(at += byteMs, b);
                m_inboundFreeAt = at;
                m_inboundBaud = baud;
                continue;
            }
            m_device.onSerialBytes(in, baud, static_cast<uint64_t>(nowMs < 0 ? 0 : nowMs), m_queue);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            m_hostPresent = true;  // the slave is open and has nothing for us
        } else if (n < 0 && errno == EIO) {
            // Nobody holds the slave: the program closed its port (it may reopen it).
            if (m_hostPresent) m_pending.clear();
            m_inbound.clear();
            m_hostPresent = false;
        }
        return;
    }
}

void PtyEndpoint::deliverDue(double nowMs) {
    Bytes due;
    while (!m_inbound.empty() && m_inbound.front().first <= nowMs) {
        due.push_back(m_inbound.front().second);
        m_inbound.pop_front();
    }
    if (!due.empty())
        m_device.onSerialBytes(due, m_inboundBaud, static_cast<uint64_t>(nowMs < 0 ? 0 : nowMs),
                               m_queue);
}

void PtyEndpoint::sendDue(double nowMs) {
    if (m_pending.empty()) return;
    if (!m_hostPresent) {
        // Bytes sent to a closed port are lost on a real line too; keeping them would hand
        // stale answers to the next opener.
        m_pending.clear();
        return;
    }
    size_t allowed = m_pending.size();
    const uint32_t baud = m_options.pace ? lineBaud() : 0;
    if (baud > 0) {
        const double byteMs = 10.0 * 1000.0 / baud;
        if (m_burstStart && m_wireFreeAt < nowMs - byteMs) m_wireFreeAt = nowMs - byteMs;
        m_burstStart = false;
        const double fit = std::floor((nowMs - m_wireFreeAt) / byteMs + 1e-9);
        allowed = std::min(allowed, static_cast<size_t>(fit < 0 ? 0 : fit));
        if (allowed == 0) return;
    }
    const ssize_t n = ::write(m_master, m_pending.data(), allowed);
    if (n > 0) {
        const std::span<const uint8_t> sent(m_pending.data(), size_t(n));
        if (m_transcript) m_transcript->record(nowMs, "serial", Direction::DeviceToHost, sent);
        if (baud > 0) m_wireFreeAt += 10.0 * 1000.0 / baud * double(n);
        m_pending.erase(m_pending.begin(), m_pending.begin() + n);
    } else if (n < 0 && errno == EIO) {
        m_hostPresent = false;
        m_pending.clear();
    }
    if (m_pending.size() > kMaxPending)
        m_pending.erase(m_pending.begin(), m_pending.end() - kMaxPending);
}

namespace {
SerialDevice& checkedDevice(const std::unique_ptr<SerialDevice>& device) {
    if (!device) throw std::runtime_error("no device to simulate");
    return *device;
}
}  // namespace

InProcessSerial::InProcessSerial(std::unique_ptr<SerialDevice> device, PtyOptions options)
    : m_device(std::move(device)), m_pty(checkedDevice(m_device), &m_transcript) {
    std::string error;
    if (!m_pty.open(options, error)) throw std::runtime_error(error);
    if (const auto* sim = dynamic_cast<const SimDevice*>(m_device.get()))
        m_pty.setCutOff([sim] { return sim->disconnected(); });
}

InProcessSerial::~InProcessSerial() {
    detach();
}

void InProcessSerial::attach(tav::VirtualClock& clock) {
    detach();
    m_clock = &clock;
    clock.setSleepHook([this](double now) { m_pty.pump(now); });
}

void InProcessSerial::detach() {
    if (m_clock) m_clock->setSleepHook({});
    m_clock = nullptr;
}

}  // namespace tavsim
