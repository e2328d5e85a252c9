// Serial port on termios. The line settings are kept as the Windows control block holds
// them and mapped onto termios at Open, so callers see the same operations on every system.
#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>

#ifdef __linux__
#include <linux/serial.h>
#endif

#include "common/trace.h"
#include "link/serial.h"

namespace tav {

// serial_custom_rate.cpp: a rate outside the termios list (Linux termios2); false elsewhere.
bool setCustomRate(int fd, uint32_t baud);

namespace {

bool speedFor(uint32_t baud, speed_t& speed) {
    struct Rate {
        uint32_t baud;
        speed_t speed;
    };
    static constexpr Rate kRates[] = {
        {50, B50},           {75, B75},     {110, B110},   {134, B134},     {150, B150},
        {200, B200},         {300, B300},   {600, B600},   {1200, B1200},   {1800, B1800},
        {2400, B2400},       {4800, B4800}, {9600, B9600}, {19200, B19200}, {38400, B38400},
#ifdef B57600
        {57600, B57600},
#endif
#ifdef B115200
        {115200, B115200},
#endif
#ifdef B230400
        {230400, B230400},
#endif
#ifdef B460800
        {460800, B460800},
#endif
#ifdef B500000
        {500000, B500000},
#endif
#ifdef B576000
        {576000, B576000},
#endif
#ifdef B921600
        {921600, B921600},
#endif
#ifdef B1000000
        {1000000, B1000000},
#endif
#ifdef B1152000
        {1152000, B1152000},
#endif
#ifdef B1500000
        {1500000, B1500000},
#endif
#ifdef B2000000
        {2000000, B2000000},
#endif
    };
    for (const Rate& r : kRates) {
        if (r.baud == baud) {
            speed = r.speed;
            return true;
        }
    }
    return false;
}

// Fills `tio` from the control block; false for settings the line cannot take.
bool applyLineSettings(const LineSettings& dcb, termios& tio) {
    speed_t speed{};
    if (!speedFor(dcb.baudRate, speed)) return false;
    cfmakeraw(&tio);
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0) return false;

    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
#ifdef CMSPAR
    tio.c_cflag &= ~static_cast<tcflag_t>(CMSPAR);
#endif
    tio.c_cflag |= CLOCAL | CREAD;
    switch (dcb.byteSize) {
        case 5:
            tio.c_cflag |= CS5;
            break;
        case 6:
            tio.c_cflag |= CS6;
            break;
        case 7:
            tio.c_cflag |= CS7;
            break;
        case 8:
            tio.c_cflag |= CS8;
            break;
        default:
            return false;
    }
    switch (dcb.parity) {
        case 0:
            break;
        case 1:
            tio.c_cflag |= PARENB | PARODD;
            break;
        case 2:
            tio.c_cflag |= PARENB;
            break;
#ifdef CMSPAR
        case 3:
            tio.c_cflag |= PARENB | CMSPAR | PARODD;
            break;
        case 4:
            tio.c_cflag |= PARENB | CMSPAR;
            break;
#endif
        default:
            return false;
    }
    switch (dcb.stopBits) {
        case 0:
            break;
        case 1:  // one and a half stop bits exist only with five data bits
            if (dcb.byteSize != 5) return false;
            tio.c_cflag |= CSTOPB;
            break;
        case 2:
            tio.c_cflag |= CSTOPB;
            break;
        default:
            return false;
    }
    // RTS handshake and CTS output flow are one setting here; DSR flow has no termios form.
    if (dcb.outxCtsFlow || dcb.rtsControl == 2) tio.c_cflag |= CRTSCTS;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    if (dcb.outX) tio.c_iflag |= IXON;
    if (dcb.inX) tio.c_iflag |= IXOFF;
    tio.c_cc[VSTART] = static_cast<cc_t>(dcb.xonChar);
    tio.c_cc[VSTOP] = static_cast<cc_t>(dcb.xoffChar);
    // Reads never block in the driver: readSome waits with poll.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    return true;
}

int fdOf(intptr_t handle) {
    return static_cast<int>(handle);
}

// Modem-line change; a port without modem lines (pseudo-terminal) counts as done.
bool modemLine(intptr_t handle, int line, bool on) {
    if (handle < 0) return false;
    int bits = line;
    if (ioctl(fdOf(handle), on ? TIOCMBIS : TIOCMBIC, &bits) == 0) return true;
    return errno == ENOTTY || errno == EINVAL;
}

int remainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Waits for `events` up to the deadline, restarting after signals. >0 ready, 0 time-out,
// -1 error or hang-up without the event.
int waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int r = poll(&p, 1, remainingMs(deadline));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) return 0;
        if (p.revents & events) return 1;
        return -1;  // POLLERR, POLLHUP or POLLNVAL without data: the line is gone
    }
}

}  // namespace

CSerial::~CSerial() {
    if (m_handle >= 0) {
        if (m_configured) Close();
        ClosePortHandle();
    }
}

int CSerial::OpenPortHandle() {
    if (m_handleOpen) return 0;
    // Numbers above 255 belong to the USB connection; an empty name opens nothing.
    if (m_number > 255 || m_device.empty() || m_device.find('\0') != std::string::npos) {
        m_handleOpen = 0;
        return 0;
    }
    const int fd = ::open(m_device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        m_handleOpen = 0;
        return 0;
    }
    // No sharing: a second opener, in this process or another, finds the port busy. flock
    // holds even against root, for whom the terminal's own exclusive mode does not apply.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        m_handleOpen = 0;
        return 0;
    }
    ioctl(fd, TIOCEXCL);
    m_handle = fd;
    m_handleOpen = 1;
    return 1;
}

void CSerial::ClosePortHandle() {
    if (m_handle < 0) return;
    const int fd = fdOf(m_handle);
    ioctl(fd, TIOCNXCL);
    ::close(fd);  // also releases the flock
    m_handle = -1;
    m_handleOpen = 0;
}

int CSerial::Open(int timeoutMs) {
    // The object may have been left by an earlier failure or a Close: start from nothing.
    if (m_handle >= 0) ClosePortHandle();
    m_handleOpen = 0;
    m_configured = 1;
    if (!OpenPortHandle()) {
        m_configured = 0;
        return 0;
    }
    const int fd = fdOf(m_handle);
    termios tio{};
    bool ok = tcgetattr(fd, &tio) == 0 && applyLineSettings(m_dcb, tio) &&
              tcsetattr(fd, TCSANOW, &tio) == 0;
    if (ok) {
        // tcsetattr succeeds when any part was taken; the rate is the part that matters.
        termios check{};
        speed_t want{};
        speedFor(m_dcb.baudRate, want);
        ok = tcgetattr(fd, &check) == 0 && cfgetospeed(&check) == want;
    }
    if (ok) {
        tcflush(fd, TCIOFLUSH);
        collectLineErrors(0);  // errors from before this opening are not ours to report
        ok = SetTimeouts(timeoutMs < 0 ? 0u : static_cast<uint32_t>(timeoutMs)) == 1;
        if (!ok) return 0;  // SetTimeouts has closed the port itself
    }
    if (ok) {
        // Modem lines as the control block asks; handshake modes start with the line up.
        ok = SetDtr(m_dcb.dtrControl != 0) &&
             (m_dcb.rtsControl == 2 || SetRts(m_dcb.rtsControl != 0));
    }
    if (!ok) {
        ClosePortHandle();
        Close();
        m_configured = 0;
        return 0;
    }
    return 1;
}

void CSerial::Close() {
    if (m_configured && m_handle >= 0) {
        tcflush(fdOf(m_handle), TCIOFLUSH);
        ClosePortHandle();
    }
    m_configured = 0;
}

int CSerial::SetTimeouts(uint32_t ms) {
    if (m_handle < 0) {
        ClosePortHandle();
        Close();
        return 0;
    }
    m_timeoutMs = ms;
    return 1;
}

void CSerial::Purge() {
    if (m_handle >= 0) tcflush(fdOf(m_handle), TCIOFLUSH);
}

bool CSerial::ApplyBaudRate(uint32_t baud) {
    if (m_handle < 0) return false;
    const int fd = fdOf(m_handle);
    tcdrain(fd);  // the bytes written so far leave at the old rate
    speed_t speed{};
    if (speedFor(baud, speed)) {
        termios tio{};
        if (tcgetattr(fd, &tio) != 0 || cfsetispeed(&tio, speed) != 0 ||
            cfsetospeed(&tio, speed) != 0 || tcsetattr(fd, TCSANOW, &tio) != 0)
            return false;
    } else if (!setCustomRate(fd, baud)) {
        return false;
    }
    m_dcb.baudRate = baud;
    return true;
}

bool CSerial::SetRts(bool on) {
    return modemLine(m_handle, TIOCM_RTS, on);
}

bool CSerial::SetDtr(bool on) {
    return modemLine(m_handle, TIOCM_DTR, on);
}

int64_t CSerial::writeSome(const uint8_t* bytes, size_t length) {
    if (m_handle < 0) return -1;
    if (length == 0) return 0;
    const int fd = fdOf(m_handle);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_timeoutMs);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(fd, bytes + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return done > 0 ? static_cast<int64_t>(done) : -1;
        // Output queue full: wait for room until the write time-out has passed.
        const int w = waitFor(fd, POLLOUT, deadline);
        if (w == 0) break;
        if (w < 0) return done > 0 ? static_cast<int64_t>(done) : -1;
    }
    return static_cast<int64_t>(done);
}

int64_t CSerial::readSome(uint8_t* buffer, size_t count) {
    if (m_handle < 0) return -1;
    if (count == 0) return 0;
    const int fd = fdOf(m_handle);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_timeoutMs);
    for (;;) {
        const int w = waitFor(fd, POLLIN, deadline);
        if (w == 0) return 0;
        int err = EIO;
        if (w > 0) {
            const ssize_t n = ::read(fd, buffer, count);
            if (n > 0) return n;
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n < 0) err = errno;
            // n == 0 after poll said readable: the other end hung up.
        }
        reportLineErrors(collectLineErrors(err));
        return -1;
    }
}

uint32_t CSerial::collectLineErrors(int readErrno) {
    uint32_t bits = 0;
    if (readErrno == EIO || readErrno == ENXIO || readErrno == ENODEV) bits |= lineerror::Ioe;
#if defined(__linux__) && defined(TIOCGICOUNT)
    serial_icounter_struct counts{};
    if (m_handle >= 0 && ioctl(fdOf(m_handle), TIOCGICOUNT, &counts) == 0) {
        // The driver counts errors since boot: what grew since the last look is new.
        const uint32_t now[5] = {
            static_cast<uint32_t>(counts.brk), static_cast<uint32_t>(counts.frame),
            static_cast<uint32_t>(counts.overrun), static_cast<uint32_t>(counts.buf_overrun),
            static_cast<uint32_t>(counts.parity)};
        const uint32_t bit[5] = {lineerror::Break, lineerror::Frame, lineerror::Overrun,
                                 lineerror::RxOver, lineerror::RxParity};
        for (int i = 0; i < 5; ++i) {
            if (now[i] != m_errorCounts[i]) bits |= bit[i];
            m_errorCounts[i] = now[i];
        }
    }
#endif
    return bits;
}

}  // namespace tav

#endif  // !_WIN32
