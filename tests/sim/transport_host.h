#pragma once
// Host side of the simulator's transports for the transport tests: a raw serial port on the
// pseudo-terminal's slave and a client of the USB socket, written with plain POSIX calls.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace simtest {

using Bytes = std::vector<uint8_t>;

// Frame of the device protocol with its checksum (sum of all bytes minus one).
inline Bytes frame(uint8_t dst, uint8_t src, uint8_t cmd, const Bytes& data, uint8_t opt = 0x80) {
    Bytes f{opt, dst, src, cmd, uint8_t(data.size() - 1)};
    f.insert(f.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (uint8_t b : f) sum += b;
    f.push_back(uint8_t(sum - 1));
    return f;
}

// Waits up to `limitMs` (a guard against a hang, not a measured time) for `count` bytes.
inline Bytes readBytes(int fd, size_t count, int limitMs = 3000) {
    Bytes got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (got.size() < count && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        uint8_t buffer[4096];
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - got.size()));
        if (n <= 0) break;
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

class HostPort {
public:
    HostPort(const std::string& path, speed_t speed) {
        m_fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (m_fd < 0) throw std::runtime_error("cannot open " + path);
        termios tio{};
        ::tcgetattr(m_fd, &tio);
        ::cfmakeraw(&tio);
        ::cfsetispeed(&tio, speed);
        ::cfsetospeed(&tio, speed);
        ::tcsetattr(m_fd, TCSANOW, &tio);
        ::tcflush(m_fd, TCIOFLUSH);
    }
    ~HostPort() { close(); }
    void close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    void write(const Bytes& bytes) {
        if (::write(m_fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()))
            throw std::runtime_error("short write to the port");
    }
    Bytes read(size_t count, int limitMs = 3000) { return readBytes(m_fd, count, limitMs); }
    // Whatever has arrived, without waiting.
    Bytes readNow() {
        Bytes got;
        uint8_t buffer[4096];
        ssize_t n;
        while ((n = ::read(m_fd, buffer, sizeof buffer)) > 0)
            got.insert(got.end(), buffer, buffer + n);
        return got;
    }
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
};

class SocketClient {
public:
    explicit SocketClient(const std::string& path) {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("cannot connect to " + path);
    }
    ~SocketClient() {
        if (m_fd >= 0) ::close(m_fd);
    }
    void send(const Bytes& bytes) {
        if (::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size()))
            throw std::runtime_error("short send");
    }
    Bytes read(size_t count) { return readBytes(m_fd, count); }
    // True when the server has closed the connection (end of stream without data).
    bool closedByServer() {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 3000) <= 0) return false;
        uint8_t byte;
        return ::recv(m_fd, &byte, 1, 0) == 0;
    }

private:
    int m_fd = -1;
};

}  // namespace simtest
