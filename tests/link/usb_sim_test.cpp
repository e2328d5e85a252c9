// The USB link end to end against the simulated LG7 behind its socket. The simulator runs on
// the virtual clock: a helper thread pumps the socket server at the clock's time, and the
// test moves time on by sleeping on the clock, so the device's wake-up delay costs nothing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "link/usb_link.h"
#include "protocol/frame.h"
#include "tavsim/scenario.h"
#include "tavsim/usb_socket_server.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes frame(uint8_t dst, uint8_t src, uint8_t cmd, Bytes data) {
    Bytes f{0x80, dst, src, cmd, uint8_t(data.size() - 1)};
    f.insert(f.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (uint8_t b : f) sum += b;
    f.push_back(uint8_t(sum - 1));
    return f;
}

class UsbSimTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/tavusbsimXXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        m_dir = dir;
        std::string error;
        auto device = tavsim::createDevice("lg7", {}, error);
        ASSERT_NE(device, nullptr) << error;
        m_sim = std::make_unique<tavsim::InProcessUsb>(std::move(device), m_dir + "/usb.sock");
        m_pump = std::thread([this] {
            while (!m_stop) {
                m_sim->pump(m_clock.nowMs());
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        link = std::make_unique<tav::UsbLink>(tav::makeSocketPipes(m_sim->socketPath()));
    }
    void TearDown() override {
        link.reset();
        m_stop = true;
        if (m_pump.joinable()) m_pump.join();
        m_sim.reset();
        ::rmdir(m_dir.c_str());
    }

    tav::VirtualClock m_clock;
    std::unique_ptr<tav::UsbLink> link;

private:
    std::string m_dir;
    std::unique_ptr<tavsim::InProcessUsb> m_sim;
    std::atomic<bool> m_stop{false};
    std::thread m_pump;
};

TEST_F(UsbSimTest, PingGoesOutAndItsAnswerComesBackAsARecord) {
    ASSERT_EQ(link->Connect(), 1);
    EXPECT_EQ(link->vendorId(), 0x0547);
    EXPECT_EQ(link->productId(), 0x1002);
    EXPECT_EQ(link->firstPipeWord() & 0xFFFFFF, 0x020200u);  // 512-byte packets, endpoint 2

    // The logger sleeps: wake it with the power-mode broadcast and let its wake-up time pass.
    const Bytes wake = frame(0xFF, 0xFF, 0xA6, {0x01});
    ASSERT_EQ(link->SendFrame(wake.data(), wake.size()), 1);
    m_clock.sleepMs(1500);

    const Bytes ping = frame(0x7E, tav::kUsbSource, 0x66, {0x00});
    ASSERT_EQ(link->SendFrame(ping.data(), ping.size()), 1);
    uint8_t waiting = 0;
    ASSERT_EQ(link->ReadStatusByte(&waiting), 1);
    EXPECT_EQ(waiting, 1);

    std::vector<tav::UsbAnswerRecord> list;
    ASSERT_EQ(link->ReadFrameList(list), 1u);
    const tav::UsbAnswerRecord& r = list[0];
    EXPECT_EQ(r.Src, 0x7E);
    EXPECT_EQ(r.Dst, tav::kUsbSource);
    EXPECT_EQ(r.Cmd, 0x66);
    EXPECT_EQ(r.data[0], 0x66);
    EXPECT_NE(r.data[1], 0x00);  // not an error status
    EXPECT_NE(r.data[1], 0xFF);
    Bytes wire{r.Opt, r.Dst, r.Src, r.Cmd, r.Len};
    wire.insert(wire.end(), r.data.begin(), r.data.begin() + r.Len + 1);
    EXPECT_EQ(frame(r.Dst, r.Src, r.Cmd, Bytes(wire.begin() + 5, wire.end())).back(), r.crc);

    // Nothing left afterwards.
    EXPECT_EQ(link->ReadFrameList(list), 0u);
}

TEST_F(UsbSimTest, DiskSectorsAreReadThroughTheCommandBlocks) {
    ASSERT_EQ(link->Connect(), 1);
    uint32_t last = 0, length = 0;
    ASSERT_EQ(link->ReadCapacity(0, last, length), 1);
    EXPECT_EQ(last, 2047u);
    EXPECT_EQ(length, 512u);

    Bytes buffer(2 * 512, 0xEE);
    EXPECT_EQ(link->ReadSectors(0, 0, 2, buffer.data()), 1);
    // Past the end of the disk the device refuses; the link retries and reports failure.
    EXPECT_EQ(link->ReadSectors(0, 2047, 2, buffer.data()), 0);
    // The link is still in step with the device afterwards.
    EXPECT_EQ(link->ReadSectors(0, 10, 1, buffer.data()), 1);
}

}  // namespace
