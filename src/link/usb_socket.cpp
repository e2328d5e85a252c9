// Pipes of a simulated device: each driver request becomes one request/reply exchange on a
// Unix stream socket (format in common/usb_socket_wire.h).
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/usb_socket_wire.h"
#include "link/usb_link.h"

namespace tav {

namespace {

// SocketPipes keeps one connection in m_fd, which is -1 while closed. Each request sends a header
// (op, pipe byte, 32-bit little-endian length) and, for writes, a payload. It then reads a reply
// header whose first byte is the status (0 means success) and whose next four bytes give the
// payload length. A fault on the connection closes it, so later calls fail until open() succeeds
// again.
class SocketPipes final : public UsbPipes {
public:
    SocketPipes(std::string path, int timeoutMs)
        : m_path(std::move(path)), m_timeoutMs(timeoutMs) {}
    ~SocketPipes() override { close(); }

    bool open() override {
        // Any earlier connection is dropped first, so a failed open leaves the backend closed
        // rather than still attached to the old socket.
        close();
        sockaddr_un addr{};
        // sun_path needs room for a terminating zero, which the zero-initialised addr supplies. An
        // empty path, or one of sizeof sun_path bytes or more, is refused before any socket is
        // made.
        if (m_path.empty() || m_path.size() >= sizeof addr.sun_path) return false;
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, m_path.data(), m_path.size());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        // A failed connect closes the new descriptor, so it does not leak and m_fd stays -1.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return false;
        }
        m_fd = fd;
        return true;
    }

    void close() override {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

    bool isOpen() const override { return m_fd >= 0; }

    bool bulkWrite(uint32_t pipe, const uint8_t* data, size_t length) override {
        std::vector<uint8_t> reply;
        // The length field carries the payload size. The reply payload is discarded, and only the
        // status decides the result.
        return exchange(usbwire::BulkWrite, pipe, data, length, uint32_t(length), reply);
    }

    int64_t bulkRead(uint32_t pipe, uint8_t* data, size_t maxLength) override {
        // Requests larger than the wire limit are clamped, so the caller gets a short read of at
        // most kMaxPayload bytes instead of a failure.
        if (maxLength > usbwire::kMaxPayload) maxLength = usbwire::kMaxPayload;
        std::vector<uint8_t> reply;
        if (!exchange(usbwire::BulkRead, pipe, nullptr, 0, uint32_t(maxLength), reply)) return -1;
        if (reply.size() > maxLength) {
            // The server broke the protocol: nothing it says on this connection can be trusted.
            close();
            return -1;
        }
        // An empty reply copies nothing and returns 0.
        if (!reply.empty()) std::memcpy(data, reply.data(), reply.size());
        return int64_t(reply.size());
    }

    // All requests go out in one write and the replies are read in order, each straight into
    // its buffer: the simulator serves them one after the other without a round trip between.
    void bulkSequence(std::span<PipeTransfer> transfers) override {
        // Results start at -1, so transfers not reached after an early return read as failed.
        for (auto& t : transfers) t.result = -1;
        if (m_fd < 0) return;
        std::vector<uint8_t> requests;
        for (const auto& t : transfers) {
            // A transfer that cannot be encoded stops the sequence before anything is sent. The
            // connection stays open and every result stays -1.
            if (t.pipe > 0xFF || t.length > usbwire::kMaxPayload) return;
            uint8_t header[usbwire::kRequestHeader];
            header[0] = t.toDevice ? usbwire::BulkWrite : usbwire::BulkRead;
            header[1] = uint8_t(t.pipe);
            usbwire::putLe32(header + 2, uint32_t(t.length));
            requests.insert(requests.end(), header, header + sizeof header);
            // Only writes carry a payload; a read request carries just its maximum length.
            if (t.toDevice) requests.insert(requests.end(), t.data, t.data + t.length);
        }
        // After a partial send or a lost reply, the byte stream can no longer be matched to the
        // transfers, so the connection is closed.
        if (!sendAll(requests.data(), requests.size())) {
            fail();
            return;
        }
        for (auto& t : transfers) {
            uint8_t rh[usbwire::kReplyHeader];
            if (!recvAll(rh, sizeof rh)) {
                fail();
                return;
            }
            const uint32_t length = usbwire::getLe32(rh + 1);
            // A write gets an empty reply; a read never more than was asked for.
            if (length > (t.toDevice ? 0 : t.length)) {
                fail();
                return;
            }
            if (length && !recvAll(t.data, length)) {
                fail();
                return;
            }
            // A non-zero status leaves the result at -1, but the loop goes on, because that reply
            // was consumed and later replies are still in step. A successful write reports its
            // whole length.
            if (rh[0] == 0) t.result = t.toDevice ? int64_t(t.length) : int64_t(length);
        }
    }

    bool resetPipe(uint32_t pipe) override {
        std::vector<uint8_t> reply;
        return exchange(usbwire::ResetPipe, pipe, nullptr, 0, 0, reply);
    }

    bool deviceDescriptor(uint8_t out[18]) override {
        std::vector<uint8_t> reply;
        if (!exchange(usbwire::DeviceDescriptor, 0, nullptr, 0, 0, reply)) return false;
        // A reply shorter than 18 bytes fails without closing the connection, since the stream is
        // still in step.
        if (reply.size() < 18) return false;
        std::memcpy(out, reply.data(), 18);
        return true;
    }

    std::vector<uint8_t> pipeInfo() override {
        std::vector<uint8_t> reply;
        if (!exchange(usbwire::PipeInfo, 0, nullptr, 0, 0, reply)) return {};
        if (reply.size() > 1024) reply.resize(1024);  // the driver's buffer
        return reply;
    }

private:
    // One request and its reply. Any fault of the connection closes it, so that the link
    // sees failed transfers until it connects again.
    bool exchange(uint8_t op, uint32_t pipe, const uint8_t* payload, size_t payloadLength,
                  uint32_t lengthField, std::vector<uint8_t>& reply) {
        reply.clear();
        // A closed socket, a pipe number beyond one byte or an oversize payload fail here without
        // touching the connection.
        if (m_fd < 0 || pipe > 0xFF || payloadLength > usbwire::kMaxPayload) return false;
        uint8_t header[usbwire::kRequestHeader];
        header[0] = op;
        header[1] = uint8_t(pipe);
        usbwire::putLe32(header + 2, lengthField);
        if (!sendAll(header, sizeof header) || (payloadLength && !sendAll(payload, payloadLength)))
            return fail();
        uint8_t rh[usbwire::kReplyHeader];
        if (!recvAll(rh, sizeof rh)) return fail();
        const uint32_t length = usbwire::getLe32(rh + 1);
        // A reply length beyond kMaxPayload closes the connection instead of allocating that much.
        if (length > usbwire::kMaxPayload) return fail();
        reply.resize(length);
        if (length && !recvAll(reply.data(), length)) return fail();
        // A non-zero status returns false but keeps the connection open, and reply still holds
        // whatever payload came with it.
        return rh[0] == 0;
    }

    // fail() returns false so callers can close and fail in one `return fail();`.
    bool fail() {
        close();
        return false;
    }

    bool sendAll(const uint8_t* p, size_t n) {
        while (n > 0) {
            // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. EINTR is
            // retried, and zero bytes or any other error give up.
            const ssize_t w = ::send(m_fd, p, n, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            p += w;
            n -= size_t(w);
        }
        return true;
    }

    bool recvAll(uint8_t* p, size_t n) {
        while (n > 0) {
            pollfd pfd{m_fd, POLLIN, 0};
            // Each wait gets the full timeout, so a reply arriving in pieces can take longer than
            // m_timeoutMs in total.
            const int r = ::poll(&pfd, 1, m_timeoutMs);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;  // silence counts as a dead device
            const ssize_t got = ::recv(m_fd, p, n, 0);
            if (got < 0 && errno == EINTR) continue;
            // recv returning 0 means the simulator closed its end.
            if (got <= 0) return false;
            p += got;
            n -= size_t(got);
        }
        return true;
    }

    std::string m_path;
    int m_timeoutMs;
    int m_fd = -1;
};

}  // namespace

std::unique_ptr<UsbPipes> makeSocketPipes(const std::string& socketPath, int timeoutMs) {
    return std::make_unique<SocketPipes>(socketPath, timeoutMs);
}

}  // namespace tav
