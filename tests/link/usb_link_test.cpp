// The USB link against a byte-level peer on the simulator socket: the peer plays a driver
// whose every pipe transfer the test scripts, so that failure paths (truncated replies, bad
// status, dead connections, oversize packet messages) can be forced exactly.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/trace.h"
#include "common/usb_socket_wire.h"
#include "link/usb_link.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace wire = tav::usbwire;

struct Request {
    uint8_t op = 0;
    uint8_t pipe = 0;
    uint32_t length = 0;
    Bytes payload;
};

// What the peer does with one request.
struct Reply {
    uint8_t status = 0;
    Bytes payload;
    bool hangUp = false;      // close the connection instead of replying
    bool closeAfter = false;  // reply, then close the connection
};

// A scripted driver: pipe-1 reads come from a queue (nullopt = failed transfer), writes and
// resets succeed and are logged.
class ScriptedDriver {
public:
    uint16_t vendor = 0x0547, product = 0x1002;
    bool hangUpOnConnect = false;
    bool failWrites = false;
    // Consulted first; set under the lock because the peer's thread calls it.
    void setOverride(std::function<std::optional<Reply>(const Request&)> fn) {
        std::lock_guard l(m_mutex);
        override = std::move(fn);
    }
    std::function<std::optional<Reply>(const Request&)> override;

    void queueRead(std::optional<Bytes> bytes) {
        std::lock_guard l(m_mutex);
        m_reads.push_back(std::move(bytes));
    }
    std::vector<Request> log() const {
        std::lock_guard l(m_mutex);
        return m_log;
    }
    // Only the bulk writes to pipe 0 (command blocks and frames).
    std::vector<Bytes> writes() const {
        std::vector<Bytes> out;
        for (const Request& r : log())
            if (r.op == wire::BulkWrite) out.push_back(r.payload);
        return out;
    }
    std::vector<uint8_t> resets() const {
        std::vector<uint8_t> out;
        for (const Request& r : log())
            if (r.op == wire::ResetPipe) out.push_back(r.pipe);
        return out;
    }
    void clearLog() {
        std::lock_guard l(m_mutex);
        m_log.clear();
    }
    size_t readsLeft() const {
        std::lock_guard l(m_mutex);
        return m_reads.size();
    }

    Reply handle(const Request& r) {
        std::lock_guard l(m_mutex);
        m_log.push_back(r);
        if (override)
            if (auto o = override(r)) return *o;
        switch (r.op) {
            case wire::DeviceDescriptor: {
                Bytes d(18, 0);
                d[0] = 18;
                d[1] = 1;
                d[8] = uint8_t(vendor);
                d[9] = uint8_t(vendor >> 8);
                d[10] = uint8_t(product);
                d[11] = uint8_t(product >> 8);
                return {0, d};
            }
            case wire::PipeInfo: {
                // One interface, two bulk pipes: EP2 OUT 64, EP6 IN 512.
                Bytes info(16 + 40, 0);
                info[0] = 56;
                info[12] = 2;
                info[16] = 0x40, info[18] = 0x02, info[20] = 2;
                info[36] = 0x00, info[37] = 0x02, info[38] = 0x86, info[40] = 2;
                return {0, info};
            }
            case wire::BulkWrite:
                return {uint8_t(failWrites ? 1 : 0), {}};
            case wire::ResetPipe:
                return {0, {}};
            case wire::BulkRead: {
                if (m_reads.empty()) return {1, {}};
                std::optional<Bytes> next = std::move(m_reads.front());
                m_reads.pop_front();
                if (!next) return {1, {}};
                if (next->size() > r.length) next->resize(r.length);
                return {0, *next};
            }
        }
        return {1, {}};
    }

private:
    mutable std::mutex m_mutex;
    std::deque<std::optional<Bytes>> m_reads;
    std::vector<Request> m_log;
};

// Listens on a fresh socket and serves one connection at a time with the driver.
class Peer {
public:
    explicit Peer(ScriptedDriver& driver) : m_driver(driver) {
        char dir[] = "/tmp/tavusbXXXXXX";
        if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp");
        m_dir = dir;
        m_path = m_dir + "/usb.sock";
        m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, m_path.c_str(), sizeof addr.sun_path - 1);
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(m_listen, 4) != 0)
            throw std::runtime_error("listen");
        m_thread = std::thread([this] { run(); });
    }
    ~Peer() {
        ::shutdown(m_listen, SHUT_RDWR);
        {
            std::lock_guard l(m_mutex);
            if (m_client >= 0) ::shutdown(m_client, SHUT_RDWR);
        }
        m_thread.join();
        ::close(m_listen);
        ::unlink(m_path.c_str());
        ::rmdir(m_dir.c_str());
    }
    const std::string& path() const { return m_path; }
    int connections() const { return m_connections; }

private:
    static bool readAll(int fd, uint8_t* p, size_t n) {
        while (n) {
            const ssize_t r = ::recv(fd, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    }
    void run() {
        for (;;) {
            const int fd = ::accept(m_listen, nullptr, nullptr);
            if (fd < 0) return;
            ++m_connections;
            {
                std::lock_guard l(m_mutex);
                m_client = fd;
            }
            serve(fd);
            {
                std::lock_guard l(m_mutex);
                m_client = -1;
            }
            ::close(fd);
        }
    }
    void serve(int fd) {
        if (m_driver.hangUpOnConnect) return;
        for (;;) {
            uint8_t h[wire::kRequestHeader];
            if (!readAll(fd, h, sizeof h)) return;
            Request r;
            r.op = h[0];
            r.pipe = h[1];
            r.length = wire::getLe32(h + 2);
            if (r.op == wire::BulkWrite) {
                r.payload.resize(r.length);
                if (r.length && !readAll(fd, r.payload.data(), r.length)) return;
            }
            const Reply reply = m_driver.handle(r);
            if (reply.hangUp) return;
            Bytes out(wire::kReplyHeader);
            out[0] = reply.status;
            wire::putLe32(&out[1], uint32_t(reply.payload.size()));
            out.insert(out.end(), reply.payload.begin(), reply.payload.end());
            if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size())) return;
            if (reply.closeAfter) return;
        }
    }

    ScriptedDriver& m_driver;
    std::string m_dir, m_path;
    int m_listen = -1;
    std::mutex m_mutex;
    int m_client = -1;
    std::atomic<int> m_connections{0};
    std::thread m_thread;
};

Bytes statusBlock(uint8_t status) {
    Bytes b{'U', 'S', 'B', 'S', 0, 0, 0, 0, 0, 0, 0, 0, status, 0, 0, 0};
    return b;
}

Bytes hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// Ping to controller 1 from the USB source address.
const Bytes kPing = hex("80 01 26 66 00 00 0C");

class UsbLinkTest : public ::testing::Test {
protected:
    void SetUp() override { tav::setDefaultClock(&clock); }
    void TearDown() override { tav::setDefaultClock(nullptr); }

    // Connects and forgets the requests of the connect.
    void connect() {
        ASSERT_EQ(link->Connect(), 1);
        driver.clearLog();
    }

    tav::VirtualClock clock;
    ScriptedDriver driver;
    Peer peer{driver};
    std::unique_ptr<tav::UsbLink> link =
        std::make_unique<tav::UsbLink>(tav::makeSocketPipes(peer.path(), 2000));
};

TEST_F(UsbLinkTest, ConnectReadsIdsAndFirstPipeWord) {
    ASSERT_EQ(link->Connect(), 1);
    EXPECT_TRUE(link->IsConnected());
    EXPECT_EQ(link->vendorId(), 0x0547);
    EXPECT_EQ(link->productId(), 0x1002);
    EXPECT_EQ(link->firstPipeWord(), 0x00020040u);  // max packet 64, endpoint 2, interval 0
    EXPECT_EQ(link->deviceName(), "Ezusb-0");
    EXPECT_FALSE(link->isPacketFamily());
    EXPECT_EQ(link->Disconnect(), 1);
    EXPECT_FALSE(link->IsConnected());
}

TEST_F(UsbLinkTest, ConnectGivesUpAfterExactlyThreeAttempts) {
    // Each attempt finds a driver instance that dies before it tells its ids.
    driver.hangUpOnConnect = true;
    EXPECT_EQ(link->Connect(), 0);
    EXPECT_FALSE(link->IsConnected());
    EXPECT_EQ(peer.connections(), 3);

    // No socket at all: three failed opens, no crash.
    tav::UsbLink none(tav::makeSocketPipes(peer.path() + ".missing"));
    EXPECT_EQ(none.Connect(), 0);
}

TEST(UsbLibusbTest, NoMatchingDeviceMeansNoConnection) {
    // Ids that no device carries; also fine where libusb finds no USB bus at all.
    tav::UsbLink link(tav::makeLibusbPipes(0xFFFE, 0xFFFE));
    EXPECT_EQ(link.Connect(), 0);
    EXPECT_FALSE(link.IsConnected());
    uint8_t frame[7] = {0x80, 1, 0x26, 0x66, 0, 0, 0x0C};
    EXPECT_EQ(link.SendFrame(frame, sizeof frame), 0);
    std::vector<tav::UsbAnswerRecord> list;
    EXPECT_EQ(link.ReadFrameList(list), 0u);
}

// The search opens the device of the settings' ids and the packet family alike.
TEST(UsbLibusbTest, SearchTakesTheConfiguredIdsAndThePacketFamily) {
    struct Case {
        uint16_t vid, pid, configuredVid, configuredPid;
        bool taken;
    };
    const Case cases[] = {
        {0x0547, 0x1002, 0x0547, 0x1002, true},
        {0x1DBB, 0x0101, 0x0547, 0x1002, true},
        {0x1DBB, 0x0101, 0, 0, true},
        {0x0547, 0x1003, 0x0547, 0x1002, false},
        {0x1DBB, 0x0102, 0x0547, 0x1002, false},
        {0, 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tav::IsLoggerUsbId(c.vid, c.pid, c.configuredVid, c.configuredPid), c.taken)
            << std::hex << c.vid << ":" << c.pid;
    }
}

// Every command block as it goes on the wire, with the unit set to 3 beforehand.
TEST_F(UsbLinkTest, CommandBlocksCarryTagUnitFlagsAndCommandBytes) {
    connect();
    link->m_Tag = 0x11223344;
    struct Case {
        const char* name;
        std::function<void()> run;
        std::vector<std::optional<Bytes>> reads;
        std::string block;
    };
    uint8_t buf[512 * 2];
    uint32_t last = 0, len = 0;
    uint8_t status = 0;
    const Bytes capacity = hex("00 00 0F FF 00 00 02 00");
    const std::vector<Case> cases = {
        {"capacity",
         [&] { link->ReadCapacity(3, last, len); },
         {capacity, statusBlock(0)},
         "55534243 44332211 08000000 80 03 0C 25 60 0000000000000000000000000000"},
        {"status byte (unit not in the command bytes)",
         [&] { link->ReadStatusByte(&status); },
         {Bytes{0x42}, statusBlock(0)},
         "55534243 44332211 01000000 80 03 0C D1 00 0000000000000000000000000000"},
        {"send frame",
         [&] { link->SendFrame(kPing.data(), kPing.size()); },
         {statusBlock(0)},
         "55534243 44332211 07000000 00 03 0C D2 60 0000000000000000000000000000"},
        {"read frames",
         [&] { link->ReadFrames(buf, 300); },
         {Bytes{0, 0}, statusBlock(0)},
         "55534243 44332211 2C010000 80 03 0C D3 60 0000000000000000000000000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        link->m_Unit = 3;
        driver.clearLog();
        for (const auto& r : c.reads) driver.queueRead(r);
        c.run();
        const auto writes = driver.writes();
        ASSERT_FALSE(writes.empty());
        EXPECT_EQ(writes[0], hex(c.block));
        EXPECT_TRUE(driver.resets().empty());
        EXPECT_EQ(driver.readsLeft(), 0u);
    }
    EXPECT_EQ(last, 0x0FFFu);
    EXPECT_EQ(len, 512u);
    EXPECT_EQ(status, 0x42);

    // Sector read: capacity first, then READ(10) with address and count big-endian.
    driver.clearLog();
    driver.queueRead(capacity);
    driver.queueRead(statusBlock(0));
    driver.queueRead(Bytes(1024, 0xA5));
    driver.queueRead(statusBlock(0));
    ASSERT_EQ(link->ReadSectors(1, 0x01020304, 2, buf), 1);
    const auto writes = driver.writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[1], hex("55534243 44332211 00040000 80 01 0C 28 20 01020304 00 0002 "
                             "00000000000000"));
    EXPECT_EQ(buf[0], 0xA5);
    EXPECT_EQ(buf[1023], 0xA5);
}

TEST_F(UsbLinkTest, SendFrameWritesBlockThenFrameAndChecksStatus) {
    connect();
    driver.queueRead(statusBlock(0));
    ASSERT_EQ(link->SendFrame(kPing.data(), kPing.size()), 1);
    const auto writes = driver.writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[1], kPing);
}

// Every failure of the device side resets pipes 0, 1, 2 in this order, sleeps 0 and fails.
TEST_F(UsbLinkTest, DeviceFailuresResetAllPipesAndFail) {
    connect();
    struct Case {
        const char* name;
        std::vector<std::optional<Bytes>> reads;
        bool failWrites;
    };
    const std::vector<Case> cases = {
        {"status not 0", {statusBlock(1)}, false},
        {"status block truncated before the status byte", {Bytes(10, 0)}, false},
        {"status block read fails", {std::nullopt}, false},
        {"frame write fails", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        driver.clearLog();
        clock.clearSleeps();
        driver.failWrites = c.failWrites;
        for (const auto& r : c.reads) driver.queueRead(r);
        EXPECT_EQ(link->SendFrame(kPing.data(), kPing.size()), 0);
        EXPECT_EQ(driver.resets(), (std::vector<uint8_t>{0, 1, 2}));
        EXPECT_EQ(clock.sleeps(), std::vector<int64_t>{0});
    }
    driver.failWrites = false;

    // A data phase that fails on a frame read: reset, 0 bytes, no status read after it.
    driver.clearLog();
    driver.queueRead(std::nullopt);
    uint8_t buf[512];
    EXPECT_EQ(link->ReadFrames(buf, sizeof buf), 0u);
    EXPECT_EQ(driver.resets(), (std::vector<uint8_t>{0, 1, 2}));
    size_t reads = 0;
    for (const Request& r : driver.log()) reads += r.op == wire::BulkRead;
    EXPECT_EQ(reads, 1u);

    // A capacity answer shorter than 8 bytes is no capacity.
    driver.queueRead(Bytes{0, 0, 1});
    driver.queueRead(statusBlock(0));
    uint32_t last = 7, len = 7;
    EXPECT_EQ(link->ReadCapacity(0, last, len), 0);
    EXPECT_EQ(last, 7u);
}

TEST_F(UsbLinkTest, SectorReadRetriesFiveTimesEachAfterASenseRequest) {
    connect();
    driver.queueRead(hex("00 00 0F FF 00 00 02 00"));
    driver.queueRead(statusBlock(0));
    // Six failing data phases (one read, five repetitions); the fourth repetition returns
    // only half the data, which is a failure too. Each is followed by its status block, and
    // each repetition is preceded by a sense request (18 bytes and status).
    for (int i = 0; i < 6; ++i) {
        if (i > 0) {
            driver.queueRead(Bytes(18, 0x70));
            driver.queueRead(statusBlock(0));
        }
        driver.queueRead(i == 4 ? std::optional<Bytes>(Bytes(256, 1)) : std::nullopt);
        driver.queueRead(statusBlock(0));
    }
    uint8_t buf[512];
    EXPECT_EQ(link->ReadSectors(0, 100, 1, buf), 0);
    EXPECT_EQ(driver.readsLeft(), 0u);

    std::vector<uint8_t> ops;
    for (const Bytes& w : driver.writes()) ops.push_back(w.at(15));
    EXPECT_EQ(ops, (std::vector<uint8_t>{0x25, 0x28, 0x03, 0x28, 0x03, 0x28, 0x03, 0x28, 0x03, 0x28,
                                         0x03, 0x28}));
    const Bytes sense = driver.writes()[2];
    EXPECT_EQ(wire::getLe32(&sense[8]), 18u);
    EXPECT_EQ(sense[15 + 4], 18);
    // Inside the retry only pipe 1 is reset.
    EXPECT_EQ(driver.resets(), std::vector<uint8_t>(6, 1));

    // A repetition that succeeds delivers the data.
    driver.clearLog();
    driver.queueRead(hex("00 00 0F FF 00 00 02 00"));
    driver.queueRead(statusBlock(0));
    driver.queueRead(std::nullopt);
    driver.queueRead(statusBlock(0));
    driver.queueRead(Bytes(18, 0x70));
    driver.queueRead(statusBlock(0));
    driver.queueRead(Bytes(512, 0x5A));
    driver.queueRead(statusBlock(0));
    EXPECT_EQ(link->ReadSectors(0, 100, 1, buf), 1);
    EXPECT_EQ(buf[511], 0x5A);
}

TEST_F(UsbLinkTest, ReadFrameListCutsRecordsAndReplacesCmd) {
    connect();
    // Answer to 0x66 (Cmd 0x66 -> data byte 0), an unsolicited 0x55 (kept), a 0x90 answer,
    // then a frame whose Len runs past the total.
    const Bytes a = hex("80 26 01 77 01 66 01 5E");
    const Bytes b = hex("80 26 01 55 02 10 20 30 F5");
    const Bytes c = hex("80 26 01 12 00 90 00");
    const Bytes cut = hex("80 26 01 66 05 66 01");
    Bytes data;
    for (const Bytes* f : {&a, &b, &c, &cut}) data.insert(data.end(), f->begin(), f->end());
    Bytes reply{0, uint8_t(data.size())};
    reply.insert(reply.end(), data.begin(), data.end());
    driver.queueRead(reply);
    driver.queueRead(statusBlock(0));

    std::vector<tav::UsbAnswerRecord> list(3);
    ASSERT_EQ(link->ReadFrameList(list), 3u);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].Cmd, 0x66);
    EXPECT_EQ(list[0].FrameCmd, 0x77) << "the frame's own command is kept";
    EXPECT_EQ(list[0].Len, 1);
    EXPECT_EQ(list[0].data[1], 0x01);
    EXPECT_EQ(list[0].data[2], 0x00);  // rest of the data area is cleared
    EXPECT_EQ(list[0].crc, 0x5E);
    EXPECT_EQ(list[0].name, "");
    EXPECT_EQ(list[1].Cmd, 0x55);
    EXPECT_EQ(list[1].data[2], 0x30);
    EXPECT_EQ(list[2].Cmd, 0x90);
    EXPECT_EQ(list[2].name, "CMD_CypressIDE3StStatus");
    EXPECT_EQ(list[2].words, (std::array<uint32_t, 3>{0, 0, 1}));
}

// Lengths from the device that lie: nothing past what arrived is ever taken as a frame.
TEST_F(UsbLinkTest, ReadFrameListBoundsLyingLengths) {
    connect();
    struct Case {
        const char* name;
        Bytes reply;
        size_t records;
    };
    const Bytes ping = hex("80 26 01 66 00 66 12");
    Bytes claims600{0x02, 0x58};  // T = 600 but only one frame arrived
    claims600.insert(claims600.end(), ping.begin(), ping.end());
    Bytes claims9{0x00, 0x09};  // T = 9: one whole frame, two stray bytes
    claims9.insert(claims9.end(), ping.begin(), ping.end());
    claims9.insert(claims9.end(), {0x80, 0x26});
    Bytes full(512, 0);  // T = 0xFFFF over a full buffer of Len-0 frames
    full[0] = full[1] = 0xFF;
    const std::vector<Case> cases = {
        {"total above what arrived", claims600, 1},
        {"partial header after the last frame", claims9, 1},
        {"total above 512", full, 510 / 7},
        {"one byte only", Bytes{0x01}, 0},
        {"total 0", Bytes{0, 0, 1, 2, 3}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        driver.queueRead(c.reply);
        driver.queueRead(statusBlock(0));
        std::vector<tav::UsbAnswerRecord> list;
        EXPECT_EQ(link->ReadFrameList(list), c.records);
        EXPECT_EQ(list.size(), c.records);
    }
}

TEST_F(UsbLinkTest, TraceShowsIdsPipesAndReceivedBuffers) {
    const std::string file = peer.path() + ".trace";
    const auto oldPath = tav::trace::path();
    tav::trace::setPath(file);
    tav::trace::setEnabled(true);
    ASSERT_EQ(link->Connect(), 1);
    driver.queueRead(hex("00 07 80 26 01 66 00 66 12"));
    driver.queueRead(statusBlock(0));
    std::vector<tav::UsbAnswerRecord> list;
    EXPECT_EQ(link->ReadFrameList(list), 1u);
    tav::trace::setEnabled(false);
    tav::trace::setPath(oldPath);

    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    ::unlink(file.c_str());
    for (const char* line : {
             "USB_GetDeviceDescriptor: VID=0547 PID=1002\n",
             "Interface Size 56\n",
             "Pipe:  0   Type: Bulk Endpoint:  2 out  MaxPktSize: 0x40\n",
             "Pipe:  1   Type: Bulk Endpoint:  6 in   MaxPktSize: 0x200\n",
             "\nReadTLV-USBBUFFER=9.................................\n"
             "00 07 80 26 01 66 00 66 12 "
             "\nReadTLV-USBBUFFER.End................................\n",
             ".............TLV-USB-Buffer=7...................\n80 26 01 66 00 66 12 ",
         })
        EXPECT_NE(text.str().find(line), std::string::npos) << line << "\nin:\n" << text.str();
}

class UsbPacketTest : public UsbLinkTest {
protected:
    void SetUp() override {
        UsbLinkTest::SetUp();
        driver.vendor = 0x1DBB;
        driver.product = 0x0101;
        connect();
        ASSERT_TRUE(link->isPacketFamily());
    }
    static Bytes packet(uint8_t seq, const Bytes& data) {
        Bytes p{2, uint8_t(data.size() + 2), seq, 0};
        p.insert(p.end(), data.begin(), data.end());
        return p;
    }
};

TEST_F(UsbPacketTest, FramesGoOutInPacketsOfSixtyBytesWithTheLastMarked) {
    struct Case {
        size_t length;
        std::vector<std::pair<uint8_t, uint8_t>> packets;  // byte 1, byte 2
    };
    // A frame that fills its last packet exactly is marked as well: the reader stops only
    // at the mark.
    const std::vector<Case> cases = {
        {7, {{9, 0xC0}}},
        {61, {{62, 0x80}, {3, 0x41}}},
        {60, {{62, 0xC0}}},
        {120, {{62, 0x80}, {62, 0x41}}},
        {262, {{62, 0x80}, {62, 0x01}, {62, 0x02}, {62, 0x03}, {24, 0x44}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        driver.clearLog();
        Bytes frame(c.length);
        for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i);
        ASSERT_EQ(link->SendFrame(frame.data(), frame.size()), 1);
        const auto writes = driver.writes();
        ASSERT_EQ(writes.size(), c.packets.size());
        Bytes joined;
        for (size_t i = 0; i < writes.size(); ++i) {
            ASSERT_GE(writes[i].size(), 4u);
            ASSERT_LE(writes[i].size(), 64u);
            EXPECT_EQ(writes[i][0], 2);
            EXPECT_EQ(writes[i][1], c.packets[i].first);
            EXPECT_EQ(writes[i][2], c.packets[i].second);
            EXPECT_EQ(writes[i][3], 0xFF);
            EXPECT_EQ(writes[i].size(), size_t(writes[i][1]) + 2);
            joined.insert(joined.end(), writes[i].begin() + 4, writes[i].end());
        }
        EXPECT_EQ(joined, frame);
    }

    // A packet the device refuses fails the frame.
    driver.failWrites = true;
    EXPECT_EQ(link->SendFrame(kPing.data(), kPing.size()), 0);
}

TEST_F(UsbPacketTest, ReadCollectsPacketsUntilTheEndMarkAndPrefixesTheLength) {
    driver.queueRead(packet(0x80, Bytes(60, 0x11)));
    driver.queueRead(packet(0x41, hex("80 26 01 66 00 66 12")));
    uint8_t buf[512] = {};
    ASSERT_NE(link->ReadFrames(buf, sizeof buf), 0u);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1], 67);
    EXPECT_EQ(buf[2], 0x11);
    EXPECT_EQ(buf[62], 0x80);
    EXPECT_EQ(buf[68], 0x12);
    EXPECT_EQ(buf[69], 0);
    EXPECT_EQ(driver.readsLeft(), 0u);

    // Twenty packets without a mark end the read; the 21st stays unread.
    for (int i = 0; i < 21; ++i) driver.queueRead(packet(uint8_t(i), Bytes(10, uint8_t(i))));
    ASSERT_NE(link->ReadFrames(buf, sizeof buf), 0u);
    EXPECT_EQ(buf[0] << 8 | buf[1], 200);
    EXPECT_EQ(buf[2 + 199], 19);
    EXPECT_EQ(driver.readsLeft(), 1u);
}

TEST_F(UsbPacketTest, BadPacketMessagesFailAsAWhole) {
    struct Case {
        const char* name;
        std::vector<std::optional<Bytes>> packets;
    };
    std::vector<std::optional<Bytes>> over510;
    for (int i = 0; i < 9; ++i) over510.push_back(packet(uint8_t(i == 8 ? 0x48 : i), Bytes(60)));
    Bytes claimsMore = packet(0xC0, Bytes(10));
    claimsMore[1] = 40;  // says 38 data bytes, 10 arrived
    Bytes tooLong = packet(0xC0, Bytes(60));
    tooLong[1] = 63;  // 61 data bytes cannot fit a packet
    const std::vector<Case> cases = {
        {"more than 510 bytes", over510},          {"byte 0 not 2", {Bytes{3, 4, 0xC0, 0, 1, 2}}},
        {"byte 1 is 0", {Bytes{2, 0, 0xC0, 0}}},   {"byte 1 is 1", {Bytes{2, 1, 0xC0, 0}}},
        {"count beyond the packet", {claimsMore}}, {"count beyond 60", {tooLong}},
        {"truncated packet", {Bytes{2, 3}}},       {"failed transfer", {std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& p : c.packets) driver.queueRead(p);
        uint8_t buf[512];
        EXPECT_EQ(link->ReadFrames(buf, sizeof buf), 0u);
        EXPECT_EQ(driver.readsLeft(), 0u);
    }
    // The frame list sees no records from a failed read.
    driver.queueRead(Bytes{9, 9, 9, 9});
    std::vector<tav::UsbAnswerRecord> list(1);
    EXPECT_EQ(link->ReadFrameList(list), 0u);
    EXPECT_TRUE(list.empty());
}

TEST_F(UsbLinkTest, DeadOrLyingPeerIsAFailedTransferNotACrash) {
    connect();
    // The peer goes away after taking the command block: the frame is written into a dead
    // socket (no SIGPIPE), the link fails and reports itself closed.
    driver.setOverride([](const Request& r) -> std::optional<Reply> {
        if (r.op == wire::BulkWrite && r.payload.size() == 31) return Reply{0, {}, false, true};
        return std::nullopt;
    });
    EXPECT_EQ(link->SendFrame(kPing.data(), kPing.size()), 0);
    EXPECT_FALSE(link->IsConnected());
    EXPECT_EQ(link->SendFrame(kPing.data(), kPing.size()), 0);

    // The peer dies without a reply while the frame goes out.
    driver.setOverride([](const Request& r) -> std::optional<Reply> {
        if (r.op == wire::BulkWrite && r.payload.size() == 7) return Reply{0, {}, true};
        return std::nullopt;
    });
    ASSERT_EQ(link->Connect(), 1);
    EXPECT_EQ(link->SendFrame(kPing.data(), kPing.size()), 0);
    EXPECT_FALSE(link->IsConnected());

    // A read reply longer than asked for breaks the protocol.
    driver.setOverride([](const Request& r) -> std::optional<Reply> {
        if (r.op == wire::BulkRead) return Reply{0, Bytes(r.length + 10, 0), false};
        return std::nullopt;
    });
    ASSERT_EQ(link->Connect(), 1);
    uint8_t status = 0;
    EXPECT_EQ(link->ReadStatusByte(&status), 0);
    EXPECT_FALSE(link->IsConnected());

    // Reconnecting after the peer recovered works again.
    driver.setOverride(nullptr);
    ASSERT_EQ(link->Connect(), 1);
    driver.queueRead(Bytes{0x33});
    driver.queueRead(statusBlock(0));
    EXPECT_EQ(link->ReadStatusByte(&status), 1);
    EXPECT_EQ(status, 0x33);
}

}  // namespace
