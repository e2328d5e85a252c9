// tavctl flash against a simulated controller on a pseudo-terminal and on the USB socket, on
// virtual time: the flash ends equal to the image, the controller restarts with its new
// version, and the wire carries the page-write requests as the device expects them.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "flash_rig.h"
#include "support/cli_harness.h"
#include "tavsim/usb_socket_server.h"

namespace {

using nlohmann::json;
using tavtest::kFlashCid;

std::unique_ptr<tavsim::SimDevice> flashDevice() {
    std::string error;
    tavsim::SimOptions o;
    o.awake = true;
    std::string scenario = tavtest::flashScenarioJson({});
    // The rig's device has no USB; this one has.
    scenario.replace(scenario.find("\"usb\": false"), 12,
                     "\"usb\": {\"vendor\": \"0x0547\", \"product\": \"0x1002\"}");
    auto d = tavsim::createDeviceFromJson(scenario, "flash cli", o, error);
    EXPECT_TRUE(d) << error;
    return d;
}

struct CliBench {
    explicit CliBench(bool usb) {
        tav::paths::setStateOverride(dir / "state");
        auto d = flashDevice();
        device = dynamic_cast<tavsim::LoggerDevice*>(d.get());
        if (usb) {
            usbSim =
                std::make_unique<tavsim::InProcessUsb>(std::move(d), (dir / "usb.sock").string());
            // The USB link waits on the socket for each reply: the server runs on its own.
            pump = std::thread([this] {
                while (!stop) {
                    usbSim->pump(clock.nowMs());
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            });
        } else {
            serial = std::make_unique<tavsim::InProcessSerial>(std::move(d));
            serial->attach(clock);
        }
        tav::setDefaultClock(&clock);
    }
    ~CliBench() {
        stop = true;
        if (pump.joinable()) pump.join();
        if (serial) serial->detach();
        tav::setDefaultClock(nullptr);
        tav::paths::setStateOverride({});
    }
    std::vector<std::string> deviceArgs() const {
        if (serial) return {"--port", serial->slavePath()};
        return {"--usb", "sim:" + usbSim->socketPath()};
    }
    tavtest::CliResult tavctl(std::vector<std::string> args) {
        const auto d = deviceArgs();
        args.insert(args.end(), d.begin(), d.end());
        return tavtest::runTavctl(args);
    }

    tavtest::TempDir dir;
    tav::VirtualClock clock;
    tavsim::LoggerDevice* device = nullptr;
    std::unique_ptr<tavsim::InProcessSerial> serial;
    std::unique_ptr<tavsim::InProcessUsb> usbSim;
    std::thread pump;
    std::atomic<bool> stop{false};
};

const std::vector<uint8_t> kImage = tavtest::markedImage({0, 9, 300}, 4, 2);

void flashAndCheck(CliBench& b) {
    const auto& image = kImage;
    const auto file = b.dir / "fw.hex";
    tavtest::writeBytes(file, tavtest::hexOfImage(image));
    const auto r = b.tavctl({"flash", "--file", file.string(), "--cid", "0x30", "--json"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    const json j = json::parse(r.out);
    EXPECT_EQ(j["status"], "ready");
    EXPECT_EQ(j["step"], "");
    EXPECT_EQ(j["kind"], 3);
    EXPECT_EQ(j["pages"], 4);
    EXPECT_EQ(j["retries"], 0);
    EXPECT_GT(j["seconds"].get<double>(), 12.0);  // the restart waits are part of the run
    for (int p = 0; p < 480; ++p) {
        const auto got = b.device->flashBytes(kFlashCid, uint32_t(p) * 256, 256);
        ASSERT_TRUE(std::equal(got.begin(), got.end(), image.begin() + p * 256)) << "page " << p;
    }
    const auto id = b.device->ident(kFlashCid);
    EXPECT_EQ(id[4], 4);
    EXPECT_EQ(id[5], 2);
    EXPECT_EQ(b.device->runningMode(kFlashCid), 1);
}

TEST(FlashCli, UpdatesAControllerOnAPseudoTerminalWithTheExpectedRequestBytes) {
    CliBench b(false);
    flashAndCheck(b);
    const auto& image = kImage;
    // WriteStart for page 9: address 00 09 00, length byte FF; then the data frame of 256
    // bytes and FlashPage, all with the option flag 0x80. (The host's bytes hold the probe
    // bytes of the search too, so the frames are looked for in the byte stream.)
    const auto sent = b.serial->transcript().bytes(tavsim::Direction::HostToDevice, "serial");
    const tavsim::Bytes start{0x80, 0x30, 0x03, 0x1F, 0x03, 0x00, 0x09, 0x00, 0xFF};
    auto it = std::search(sent.begin(), sent.end(), start.begin(), start.end());
    ASSERT_NE(it, sent.end());
    it += long(start.size()) + 1;  // and its checksum
    ASSERT_GT(sent.end() - it, 256 + 6 + 7);
    EXPECT_EQ(tavsim::Bytes(it, it + 5), (tavsim::Bytes{0x80, 0x30, 0x03, 0x20, 0xFF}));
    EXPECT_TRUE(std::equal(it + 5, it + 5 + 256, image.begin() + 9 * 256));
    it += 256 + 6;
    EXPECT_EQ(tavsim::Bytes(it, it + 6), (tavsim::Bytes{0x80, 0x30, 0x03, 0x25, 0x00, 0x00}));
}

TEST(FlashCli, UpdatesAControllerOverTheUsbSocket) {
    CliBench b(true);
    flashAndCheck(b);
}

TEST(FlashCli, DryRunPrintsThePlanAndChangesNothing) {
    CliBench b(false);
    const auto image = tavtest::markedImage({0, 9, 300}, 4, 2);
    const auto file = b.dir / "fw.hex";
    tavtest::writeBytes(file, tavtest::hexOfImage(image));
    const auto r =
        b.tavctl({"flash", "--file", file.string(), "--cid", "48", "--dry-run", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json::parse(r.out);
    EXPECT_EQ(j["kind"], 3);
    EXPECT_EQ(j["pages"], 4);
    EXPECT_EQ(j["bytes"], 1024);
    EXPECT_GT(j["expected_seconds"].get<double>(), 0.8);
    for (const auto& f : b.serial->transcript().frames(tavsim::Direction::HostToDevice, "serial"))
        EXPECT_TRUE(f[3] != 0x1E && f[3] != 0x24 && f[3] != 0x23 && f[3] != 0x1F && f[3] != 0x20 &&
                    f[3] != 0x25 && f[3] != 0x18)
            << "request " << int(f[3]);
    EXPECT_EQ(b.device->runningMode(kFlashCid), 1);
}

TEST(FlashCli, FailedUpdateExitsOneWithTheStepAndBadUsageTwo) {
    CliBench b(false);
    const auto file = b.dir / "fw.hex";
    tavtest::writeBytes(file, tavtest::hexOfImage(tavtest::markedImage({0, 1}, 1, 1)));
    b.device->setFlashFault(kFlashCid, tavsim::FlashFault{1, 100, {}, {}});
    auto r = b.tavctl({"flash", "--file", file.string(), "--cid", "0x30", "--json"});
    EXPECT_EQ(r.status, 1);
    const json j = json::parse(r.out);
    EXPECT_EQ(j["status"], "error");
    EXPECT_EQ(j["step"], tav::kStepHexImage);
    EXPECT_EQ(j["pages"], 1);
    EXPECT_EQ(j["retries"], 5);

    r = b.tavctl({"flash", "--file", file.string(), "--cid", "0x300"});
    EXPECT_EQ(r.status, 2);
}

}  // namespace
