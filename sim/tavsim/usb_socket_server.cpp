/*
 * Serves a UsbDevice over a Unix stream socket to one client at a time. Once InProcessUsb is
 * attached, the virtual clock's sleep hook calls pump. pump accepts a client when none is
 * connected, drains its socket into m_in, answers every complete request into m_out, sends what
 * the socket takes and then ticks the device. A request is an op byte, a pipe byte and a
 * little-endian 32-bit length, with a payload only for bulk writes; a reply is a status byte and a
 * length-prefixed payload.
 */
#include "tavsim/usb_socket_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/usb_socket_wire.h"

namespace tavsim {

namespace wire = tav::usbwire;

namespace {

// A client that stops reading its replies is dropped rather than buffered without end.
constexpr size_t kMaxUnsent = 8u << 20;

bool makeAddress(const std::string& path, sockaddr_un& addr, std::string& error) {
    addr = {};
    addr.sun_family = AF_UNIX;
    // The length must leave room in sun_path for the terminating zero, which the memcpy copies
    // too.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        error = "socket path is empty or too long: " + path;
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A connect succeeds only if some process still listens there; a refused connect marks a leftover
// file that open then removes.
bool socketIsLive(const sockaddr_un& addr) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool live = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return live;
}

}  // namespace

UsbSocketServer::UsbSocketServer(UsbDevice& device, Transcript* transcript)
    : m_device(device), m_transcript(transcript) {}

UsbSocketServer::~UsbSocketServer() {
    close();
}

bool UsbSocketServer::open(const std::string& path, std::string& error) {
    close();
    sockaddr_un addr;
    if (!makeAddress(path, addr, error)) return false;
    struct stat st {};
    // lstat so that a symbolic link at the path counts as not a socket instead of being followed.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = "socket path exists and is not a socket: " + path;
            return false;
        }
        if (socketIsLive(addr)) {
            error = "socket path is in use by another server: " + path;
            return false;
        }
        ::unlink(path.c_str());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("cannot create socket: ") + std::strerror(errno);
        return false;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 4) != 0) {
        error = "cannot listen on " + path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    m_listen = fd;
    m_path = path;
    return true;
}

// Also removes the socket file, so the path is free for the next open.
void UsbSocketServer::close() {
    dropClient();
    if (m_listen >= 0) {
        ::close(m_listen);
        ::unlink(m_path.c_str());
    }
    m_listen = -1;
}

void UsbSocketServer::addPollFds(std::vector<pollfd>& fds) const {
    if (m_client >= 0) {
        fds.push_back({m_client, short(POLLIN | (m_out.empty() ? 0 : POLLOUT)), 0});
    } else if (m_listen >= 0) {
        // Only while idle: a second client waiting in the backlog would keep the listening
        // socket readable and the runner would spin.
        fds.push_back({m_listen, POLLIN, 0});
    }
}

void UsbSocketServer::pump(double nowMs) {
    if (m_listen < 0) return;
    if (cutOff()) {
        close();  // the device is gone from the bus
        return;
    }
    // Requests read in this pump are answered and flushed before the device's tick runs; the
    // device is ticked even with no client connected.
    if (m_client < 0) acceptClient();
    if (m_client >= 0) readClient(nowMs);
    if (m_client >= 0 && !serveRequests(nowMs)) dropClient();
    if (m_client >= 0) flushClient();
    m_device.onTick(static_cast<uint64_t>(nowMs < 0 ? 0 : nowMs));
}

void UsbSocketServer::acceptClient() {
    const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    m_client = fd;
    m_in.clear();
    m_out.clear();
}

void UsbSocketServer::readClient(double nowMs) {
    (void)nowMs;
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(m_client, buffer, sizeof buffer, 0);
        if (n > 0) {
            m_in.insert(m_in.end(), buffer, buffer + n);
            // Never more than one maximal request plus what the socket holds at once.
            if (m_in.size() > wire::kRequestHeader + wire::kMaxPayload + sizeof buffer) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Nothing more to read for now; a recv of 0 falls through as end of stream.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // End of stream or a broken connection: wait for the next client.
        dropClient();
        return;
    }
}

void UsbSocketServer::reply(bool ok, const Bytes& payload) {
    uint8_t header[wire::kReplyHeader];
    // Status 0 means success and 1 failure, followed by the payload length in little-endian order.
    header[0] = ok ? 0 : 1;
    wire::putLe32(header + 1, static_cast<uint32_t>(payload.size()));
    m_out.insert(m_out.end(), header, header + sizeof header);
    m_out.insert(m_out.end(), payload.begin(), payload.end());
}

bool UsbSocketServer::serveRequests(double nowMs) {
    const auto now = static_cast<uint64_t>(nowMs < 0 ? 0 : nowMs);
    size_t pos = 0;
    bool good = true;
    while (m_in.size() - pos >= wire::kRequestHeader) {
        const uint8_t* h = m_in.data() + pos;
        const uint8_t op = h[0];
        const uint32_t pipe = h[1];
        const uint32_t length = wire::getLe32(h + 2);
        // An oversized length field drops the client instead of waiting for a payload that could
        // never fit.
        if (length > wire::kMaxPayload) {
            good = false;
            break;
        }
        // For a bulk read the length is the number of bytes asked for, not a payload, so a read of
        // 64 bytes consumes the header alone.
        const size_t payloadLength = op == wire::BulkWrite ? length : 0;
        if (m_in.size() - pos - wire::kRequestHeader < payloadLength) break;  // wait for more
        const std::span<const uint8_t> payload(h + wire::kRequestHeader, payloadLength);
        Bytes out;
        switch (op) {
            case wire::BulkWrite: {
                if (m_transcript)
                    m_transcript->record(nowMs, "usb", Direction::HostToDevice, payload);
                reply(m_device.bulkWrite(pipe, payload, now), out);
                break;
            }
            case wire::BulkRead: {
                const bool ok = m_device.bulkRead(pipe, length, now, out);
                // A device that returns more than was asked for is cut to the requested length
                // before recording and replying.
                if (out.size() > length) out.resize(length);
                if (m_transcript) m_transcript->record(nowMs, "usb", Direction::DeviceToHost, out);
                reply(ok, out);
                break;
            }
            case wire::ResetPipe:
            case wire::DeviceDescriptor:
            case wire::PipeInfo:
                // These requests take no length; a nonzero one ends the connection.
                if (length != 0) {
                    good = false;
                    break;
                }
                if (op == wire::ResetPipe) {
                    m_device.resetPipe(pipe);
                } else {
                    out = op == wire::DeviceDescriptor ? m_device.deviceDescriptor()
                                                       : m_device.pipeInfo();
                }
                reply(true, out);
                break;
            default:
                good = false;
                break;
        }
        if (!good) break;
        pos += wire::kRequestHeader + payloadLength;
    }
    // Only fully served requests are removed; a partial one stays for the next pump.
    m_in.erase(m_in.begin(), m_in.begin() + pos);
    return good;
}

void UsbSocketServer::flushClient() {
    while (!m_out.empty()) {
        // MSG_NOSIGNAL makes a departed peer an error return instead of a SIGPIPE.
        const ssize_t n = ::send(m_client, m_out.data(), m_out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            m_out.erase(m_out.begin(), m_out.begin() + n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        dropClient();
        return;
    }
    // More than 8 MiB of unsent replies means the client is not reading, so it is dropped.
    if (m_out.size() > kMaxUnsent) dropClient();
}

void UsbSocketServer::dropClient() {
    if (m_client >= 0) ::close(m_client);
    m_client = -1;
    // Buffers are cleared so the next client never sees leftover bytes from the previous one.
    m_in.clear();
    m_out.clear();
}

namespace {
// Throws before the server is built, since the member initializer binds m_server to the device by
// reference.
UsbDevice& checkedDevice(const std::unique_ptr<UsbDevice>& device) {
    if (!device) throw std::runtime_error("no device to simulate");
    return *device;
}
}  // namespace

InProcessUsb::InProcessUsb(std::unique_ptr<UsbDevice> device, const std::string& socketPath)
    : m_device(std::move(device)), m_server(checkedDevice(m_device), &m_transcript) {
    std::string error;
    if (!m_server.open(socketPath, error)) throw std::runtime_error(error);
    // Cut-off applies only when the device is a SimDevice; any other UsbDevice is never treated as
    // disconnected.
    if (const auto* sim = dynamic_cast<const SimDevice*>(m_device.get()))
        m_server.setCutOff([sim] { return sim->disconnected(); });
}

InProcessUsb::~InProcessUsb() {
    detach();
}

void InProcessUsb::attach(tav::VirtualClock& clock) {
    // Detaching first stops a previous clock from calling into this object; the destructor
    // detaches for the same reason, as the hook captures this.
    detach();
    m_clock = &clock;
    clock.setSleepHook([this](double now) { m_server.pump(now); });
}

void InProcessUsb::detach() {
    if (m_clock) m_clock->setSleepHook({});
    m_clock = nullptr;
}

}  // namespace tavsim
