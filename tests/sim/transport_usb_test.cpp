// The simulator's USB socket: pipe operations in the socket's message format, one client at
// a time, and malformed messages answered by closing the connection.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/usb_socket_wire.h"
#include "sim/transport_host.h"
#include "tavsim/usb_socket_server.h"

using simtest::Bytes;
using simtest::SocketClient;
using tavsim::Direction;
namespace wire = tav::usbwire;

namespace {

// Pipe 0 takes data, pipe 1 gives back what was written last, reversed.
class EchoUsbDevice : public tavsim::UsbDevice {
public:
    // Only pipe 0 accepts data. A write replaces whatever was still unread with the new data
    // reversed, and any other pipe returns false, which the server answers with status 1.
    bool bulkWrite(uint32_t pipe, std::span<const uint8_t> data, uint64_t) override {
        if (pipe != 0) return false;
        m_toHost.assign(data.rbegin(), data.rend());
        return true;
    }
    // Hands out up to maxLen bytes from the front and drops them. After writing the 7-byte block,
    // a 4-byte read gives 3,2,1,'C' and leaves 'B','S','U'.
    bool bulkRead(uint32_t pipe, uint32_t maxLen, uint64_t, Bytes& out) override {
        if (pipe != 1) return false;
        const size_t n = std::min<size_t>(maxLen, m_toHost.size());
        out.assign(m_toHost.begin(), m_toHost.begin() + n);
        m_toHost.erase(m_toHost.begin(), m_toHost.begin() + n);
        return true;
    }
    void resetPipe(uint32_t pipe) override { resets.push_back(pipe); }
    Bytes deviceDescriptor() const override {
        Bytes d(18, 0);
        d[0] = 18;
        d[8] = 0xBB, d[9] = 0x1D, d[10] = 0x01, d[11] = 0x01;
        return d;
    }
    Bytes pipeInfo() const override { return {0x40, 0x00, 0x02, 0x00}; }

    std::vector<uint32_t> resets;

private:
    Bytes m_toHost;
};

// A request is the operation byte, the pipe byte and a little-endian 32-bit length at offset 2,
// making a 6-byte header, followed by the payload.
Bytes request(uint8_t op, uint8_t pipe, uint32_t length, const Bytes& payload = {}) {
    Bytes r{op, pipe, 0, 0, 0, 0};
    wire::putLe32(r.data() + 2, length);
    r.insert(r.end(), payload.begin(), payload.end());
    return r;
}

// A reply is a status byte plus a little-endian 32-bit payload length, a 5-byte header, then the
// payload. So reply(0, {3,2,1,'C'}) is 9 bytes.
Bytes reply(uint8_t status, const Bytes& payload = {}) {
    Bytes r{status, 0, 0, 0, 0};
    wire::putLe32(r.data() + 1, uint32_t(payload.size()));
    r.insert(r.end(), payload.begin(), payload.end());
    return r;
}

std::string socketPath(const char* name) {
    return ::testing::TempDir() + name + std::to_string(::getpid()) + ".sock";
}

struct Served {
    Served() {
        // The raw pointer is taken before ownership moves into InProcessUsb, so tests can still
        // inspect resets.
        auto d = std::make_unique<EchoUsbDevice>();
        device = d.get();
        sim = std::make_unique<tavsim::InProcessUsb>(std::move(d), socketPath("tavsim_usb_"));
    }
    EchoUsbDevice* device;
    std::unique_ptr<tavsim::InProcessUsb> sim;
};

}  // namespace

TEST(UsbSocketServer, ServesThePipeOperations) {
    Served s;
    SocketClient client(s.sim->socketPath());
    // pump takes a time value, and each test passes rising values.
    s.sim->pump(0);  // accepts the client

    const Bytes block{'U', 'S', 'B', 'C', 1, 2, 3};
    // Two requests in one send, the second split across two sends.
    const Bytes read = request(wire::BulkRead, 1, 4);
    Bytes first = request(wire::BulkWrite, 0, uint32_t(block.size()), block);
    // The first send holds the whole write plus only 3 bytes of the read's 6-byte header. The
    // server must keep that partial header until pump 2 delivers the rest.
    first.insert(first.end(), read.begin(), read.begin() + 3);
    client.send(first);
    s.sim->pump(1);
    client.send(Bytes(read.begin() + 3, read.end()));
    s.sim->pump(2);
    // The expected answer is a 5-byte empty reply for the write, then a 9-byte reply carrying 4
    // read bytes.
    EXPECT_EQ(client.read(5 + 5 + 4), [] {
        Bytes r = reply(0);
        const Bytes data = reply(0, {3, 2, 1, 'C'});
        r.insert(r.end(), data.begin(), data.end());
        return r;
    }());

    struct Case {
        const char* what;
        Bytes request;
        Bytes reply;
    };
    // The cases run in order on shared device state. The last read asks for 64 bytes but gets only
    // the 3 left over from the first read.
    const Case cases[] = {
        {"descriptor", request(wire::DeviceDescriptor, 0, 0),
         reply(0, s.sim->device().deviceDescriptor())},
        {"pipe info", request(wire::PipeInfo, 0, 0), reply(0, {0x40, 0x00, 0x02, 0x00})},
        {"reset pipe 2", request(wire::ResetPipe, 2, 0), reply(0)},
        {"read on a pipe that fails", request(wire::BulkRead, 0, 64), reply(1)},
        {"write on a pipe that fails", request(wire::BulkWrite, 1, 1, {0}), reply(1)},
        {"read more than there is", request(wire::BulkRead, 1, 64), reply(0, {'B', 'S', 'U'})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        client.send(c.request);
        s.sim->pump(3);
        EXPECT_EQ(client.read(c.reply.size()), c.reply);
    }
    EXPECT_EQ(s.device->resets, std::vector<uint32_t>{2});
    // Only pipe payloads are recorded. Host to device this is the block plus the single 0 byte of
    // the failed write; device to host it is read data alone, without descriptor or pipe-info
    // replies.
    EXPECT_EQ(s.sim->transcript().bytes(Direction::HostToDevice, "usb"),
              (Bytes{'U', 'S', 'B', 'C', 1, 2, 3, 0}));
    EXPECT_EQ(s.sim->transcript().bytes(Direction::DeviceToHost, "usb"),
              (Bytes{3, 2, 1, 'C', 'B', 'S', 'U'}));
}

TEST(UsbSocketServer, DropsAClientThatSendsAMalformedMessageAndServesTheNext) {
    struct Case {
        const char* what;
        Bytes request;
    };
    const Case cases[] = {
        {"unknown operation", request(9, 0, 0)},
        {"oversize write", request(wire::BulkWrite, 0, wire::kMaxPayload + 1)},
        {"oversize read", request(wire::BulkRead, 1, 0xFFFFFFFF)},
        {"payload on a reset", request(wire::ResetPipe, 0, 4, {1, 2, 3, 4})},
    };
    // One server serves every case, so after dropping each bad client it must still accept and
    // answer a fresh one.
    Served s;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            SocketClient bad(s.sim->socketPath());
            s.sim->pump(0);
            bad.send(c.request);
            s.sim->pump(1);
            EXPECT_TRUE(bad.closedByServer());
        }
        SocketClient good(s.sim->socketPath());
        s.sim->pump(2);
        good.send(request(wire::DeviceDescriptor, 0, 0));
        s.sim->pump(3);
        // A descriptor reply is the 5-byte header plus the 18-byte descriptor.
        EXPECT_EQ(good.read(5 + 18).size(), 23u);
    }
}

TEST(UsbSocketServer, ReplacesAStaleSocketButNotALiveOneOrAFile) {
    EchoUsbDevice device;
    const std::string path = socketPath("tavsim_stale_");
    {
        tavsim::UsbSocketServer first(device, nullptr);
        std::string error;
        ASSERT_TRUE(first.open(path, error)) << error;
        tavsim::UsbSocketServer second(device, nullptr);
        // While the first server is still open, a second server may not take over its path.
        EXPECT_FALSE(second.open(path, error));
        EXPECT_NE(error.find("in use"), std::string::npos) << error;
    }
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the socket file is removed on close";

    // A socket file whose server died.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Binding and then closing without unlinking leaves a socket file with no listener behind it,
    // which open must replace.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zeroed address plus copying at most size minus one bytes keeps sun_path terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    tavsim::UsbSocketServer server(device, nullptr);
    std::string error;
    EXPECT_TRUE(server.open(path, error)) << error;
    server.close();

    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    // A regular file at the path is refused and left in place, so the test removes it itself.
    EXPECT_FALSE(server.open(path, error));
    EXPECT_NE(error.find("not a socket"), std::string::npos) << error;
    ::unlink(path.c_str());
}
