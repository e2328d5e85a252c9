// The simulator's serial endpoint: a device behind a pseudo-terminal, driven by pump() on
// virtual time or by the runner thread.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>

#include "common/clock.h"
#include "sim/transport_host.h"
#include "tavsim/pty_server.h"
#include "tavsim/runner.h"

using simtest::Bytes;
using simtest::frame;
using simtest::HostPort;
using tavsim::Direction;

namespace {

// Answers every complete frame with [Cmd, 1, extra...] after `deviceMs`, but only when the
// line is at its own rate; can also send one unsolicited byte from its timer.
class RateDevice : public tavsim::SerialDevice {
public:
    RateDevice(uint32_t baud, uint64_t deviceMs = 0, size_t extra = 0)
        : m_baud(baud), m_deviceMs(deviceMs), m_extra(extra) {}

    void onSerialBytes(std::span<const uint8_t> in, uint32_t baud, uint64_t nowMs,
                       tavsim::OutputQueue& out) override {
        seenBauds.push_back(baud);
        if (baud != m_baud) return;
        m_in.insert(m_in.end(), in.begin(), in.end());
        while (m_in.size() >= 5 && m_in.size() >= size_t(m_in[4]) + 7) {
            Bytes data{m_in[3], 1};
            for (size_t i = 0; i < m_extra; ++i) data.push_back(uint8_t(i));
            out.push(frame(m_in[2], m_in[1], m_in[3], data), nowMs + m_deviceMs);
            m_in.erase(m_in.begin(), m_in.begin() + m_in[4] + 7);
        }
    }
    void onTick(uint64_t nowMs, tavsim::OutputQueue& out) override {
        if (unsolicitedAt && nowMs >= *unsolicitedAt) {
            out.push({0xAA}, nowMs);
            unsolicitedAt.reset();
        }
    }

    std::vector<uint32_t> seenBauds;
    std::optional<uint64_t> unsolicitedAt;

private:
    uint32_t m_baud;
    uint64_t m_deviceMs;
    size_t m_extra;
    Bytes m_in;
};

const Bytes kPing = frame(0x01, 0x03, 0x66, {0x00});  // 80 01 03 66 00 00 E9

struct Sim {
    explicit Sim(uint32_t baud, uint64_t deviceMs = 0, size_t extra = 0, bool pace = false) {
        auto d = std::make_unique<RateDevice>(baud, deviceMs, extra);
        device = d.get();
        tavsim::PtyOptions options;
        options.pace = pace;
        sim = std::make_unique<tavsim::InProcessSerial>(std::move(d), options);
    }
    RateDevice* device;
    std::unique_ptr<tavsim::InProcessSerial> sim;
};

}  // namespace

TEST(PtyEndpoint, AnswersOnlyAtTheDeviceRate) {
    struct Case {
        speed_t hostSpeed;
        uint32_t hostBaud;
        bool answers;
    };
    for (const Case c :
         {Case{B115200, 115200, true}, Case{B9600, 9600, false}, Case{B460800, 460800, false}}) {
        SCOPED_TRACE(c.hostBaud);
        Sim s(115200);
        HostPort host(s.sim->slavePath(), c.hostSpeed);
        host.write(kPing);
        // Bytes cross the pseudo-terminal at once, but give the kernel a moment to be sure.
        for (int i = 0; i < 100 && s.device->seenBauds.empty(); ++i) {
            s.sim->pump(1.0 * i);
            if (s.device->seenBauds.empty()) ::usleep(1000);
        }
        ASSERT_FALSE(s.device->seenBauds.empty());
        EXPECT_EQ(s.device->seenBauds.front(), c.hostBaud);
        EXPECT_EQ(s.sim->transcript().bytes(Direction::HostToDevice), kPing);
        if (c.answers) {
            const Bytes answer = frame(0x03, 0x01, 0x66, {0x66, 0x01});
            EXPECT_EQ(host.read(answer.size()), answer);
            EXPECT_EQ(s.sim->transcript().frames(Direction::DeviceToHost),
                      std::vector<Bytes>{answer});
        } else {
            EXPECT_TRUE(s.sim->transcript().bytes(Direction::DeviceToHost).empty());
        }
    }
}

TEST(PtyEndpoint, SurvivesTheProgramClosingAndReopeningThePort) {
    Sim s(115200);
    tavsim::PtyEndpoint& pty = s.sim->endpoint();
    {
        HostPort host(s.sim->slavePath(), B115200);
        host.write(kPing);
        s.sim->pump(1);
        EXPECT_EQ(host.read(8).size(), 8u);
    }
    // Nobody holds the slave: the endpoint notices, offers nothing to poll (a hung-up master
    // would wake the runner without end) and drops what the device sends meanwhile.
    s.device->unsolicitedAt = 5;
    s.sim->pump(5);
    EXPECT_FALSE(pty.hostPresent());
    std::vector<pollfd> fds;
    pty.addPollFds(fds);
    EXPECT_TRUE(fds.empty());

    HostPort again(s.sim->slavePath(), B115200);
    again.write(kPing);
    s.sim->pump(10);
    const Bytes answer = frame(0x03, 0x01, 0x66, {0x66, 0x01});
    EXPECT_EQ(again.read(answer.size()), answer);  // no stale 0xAA in front
    EXPECT_TRUE(pty.hostPresent());
}

TEST(PtyEndpoint, PumpOnVirtualTimeKeepsDeviceTimeAndWireSpeed) {
    // 100 extra bytes: a 108-byte answer, 10 ms device time, paced at 115200 baud
    // (0.0868 ms per byte, 9.4 ms for the frame).
    Sim s(115200, 10, 100, true);
    tav::VirtualClock clock;
    s.sim->attach(clock);
    HostPort host(s.sim->slavePath(), B115200);
    host.write(kPing);
    clock.sleepMs(1);  // the device takes the request: its answer is due at 11 ms
    clock.sleepMs(9);
    EXPECT_TRUE(s.sim->transcript().bytes(Direction::DeviceToHost).empty());
    clock.sleepMs(1);  // device time over: the first byte goes
    const size_t first = s.sim->transcript().bytes(Direction::DeviceToHost).size();
    clock.sleepMs(4);
    const size_t later = s.sim->transcript().bytes(Direction::DeviceToHost).size();
    EXPECT_GE(first, 1u);
    EXPECT_NEAR(double(later - first), 4.0 / 0.0868, 2.0);
    for (int i = 0; i < 10; ++i) clock.sleepMs(1);
    const auto chunks = s.sim->transcript().chunks();
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(s.sim->transcript().frames(Direction::DeviceToHost).size(), 1u);
    EXPECT_EQ(host.read(108).size(), 108u);
    // The last byte left about one frame time after the first (virtual time).
    EXPECT_GE(chunks.back().timeMs - 11.0, std::floor(107 * 0.0868));
    s.sim->detach();
}

// Paced, the line is as slow towards the device: a long request reaches it only after its
// bytes have crossed the wire (10 bits each), so its answer cannot come sooner.
TEST(PtyEndpoint, PacedLineHandsTheDeviceBytesAtTheWireSpeed) {
    struct Case {
        bool pace;
        double requestDoneMs;  // virtual time by which the device has the whole request
    };
    // 100 data bytes: a 106-byte frame, 9.2 ms at 115200 baud.
    Bytes data(100, 0x5A);
    const Bytes request = frame(0x01, 0x03, 0x22, data);
    for (const Case c : {Case{false, 1.0}, Case{true, 10.0}}) {
        SCOPED_TRACE(c.pace);
        Sim s(115200, 0, 0, c.pace);
        tav::VirtualClock clock;
        s.sim->attach(clock);
        HostPort host(s.sim->slavePath(), B115200);
        host.write(request);
        ::usleep(2000);  // the bytes cross the pseudo-terminal
        double answeredAt = -1;
        for (int ms = 1; ms <= 20 && answeredAt < 0; ++ms) {
            clock.sleepMs(1);
            if (!s.sim->transcript().bytes(Direction::DeviceToHost).empty()) answeredAt = ms;
        }
        EXPECT_EQ(answeredAt, c.requestDoneMs);
        s.sim->detach();
    }
}

TEST(PtyEndpoint, RunnerServesThePortOnItsOwnThreadAndLinksIt) {
    auto device = std::make_unique<RateDevice>(460800);
    tavsim::Transcript transcript;
    tavsim::PtyEndpoint pty(*device, &transcript);
    const std::string link = ::testing::TempDir() + "tavsim_link_" + std::to_string(::getpid());
    tavsim::PtyOptions options;
    options.linkPath = link;
    std::string error;
    ASSERT_TRUE(pty.open(options, error)) << error;
    tavsim::Runner runner;
    runner.add(pty);
    ASSERT_TRUE(runner.start(error)) << error;
    {
        HostPort host(link, B460800);  // through the link
        for (int round = 0; round < 2; ++round) {
            host.write(kPing);
            const Bytes answer = frame(0x03, 0x01, 0x66, {0x66, 0x01});
            EXPECT_EQ(host.read(answer.size()), answer);
        }
    }
    runner.stop();
    pty.close();
    EXPECT_NE(::access(link.c_str(), F_OK), 0) << "the link is removed on close";
}

TEST(PtyEndpoint, RefusesToReplaceAFileWithItsLink) {
    RateDevice device(115200);
    tavsim::PtyEndpoint pty(device, nullptr);
    const std::string path = ::testing::TempDir() + "tavsim_plain_" + std::to_string(::getpid());
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    tavsim::PtyOptions options;
    options.linkPath = path;
    std::string error;
    EXPECT_FALSE(pty.open(options, error));
    EXPECT_NE(error.find("not a symbolic link"), std::string::npos) << error;
    EXPECT_EQ(::access(path.c_str(), F_OK), 0);
    ::unlink(path.c_str());
}
