// Serial ports that come and go while the connection manager runs: the list is brought up to
// date from the port enumeration, new ports are searched, vanished ones dropped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/events.h"
#include "common/scripted_ui.h"
#include "devices/connection_manager.h"
#include "devices/device_tree.h"
#include "support/manager_settings.h"
#include "tavsim/pty_server.h"
#include "tavsim/runner.h"
#include "tavsim/scenario.h"

namespace tav {
namespace {

namespace fs = std::filesystem;

struct Bench {
    Bench() : manager(model, events, &ui) { manager.setSettings(tavtest::searchEveryPort()); }
    DeviceModel model;
    RecordingEventSink events;
    ScriptedUi ui;
    ConnectionManager manager;
};

std::vector<std::string> pageTexts(ConnectionManager& m) {
    std::vector<std::string> out;
    for (const auto& line : portPageLines(m)) out.push_back(line.text);
    return out;
}

TEST(HotPlug, ListFollowsThePortsWithoutDroppingRecords) {
    Bench b;
    b.manager.addConnection("/dev/a", "A", 1);
    b.manager.addConnection("USB", "USB", kUsbPortNumber);
    ConnectionRecord& a = b.manager.connection(0);

    // New ports are appended; a missing or taken number becomes the lowest free from 193.
    const std::vector<SerialPortEntry> all = {{"A", 1, "/dev/a"},
                                              {"B", 0, "/dev/b"},
                                              {"C", 1, "/dev/c"},
                                              {"USB", kUsbPortNumber, ""},
                                              {"nameless", 7, ""}};
    EXPECT_TRUE(b.manager.UpdatePorts(all));
    ASSERT_EQ(b.manager.connectionCount(), 4u);
    EXPECT_EQ(b.manager.connection(2).m_Device, "/dev/b");
    EXPECT_EQ(b.manager.connection(2).m_nPort, 193u);
    EXPECT_EQ(b.manager.connection(3).m_nPort, 194u);
    EXPECT_EQ(b.manager.connection(3).m_ReReadSetting[0].load(), 1);
    EXPECT_EQ(pageTexts(b.manager),
              (std::vector<std::string>{"Com1 - A ", "Com193 - B ", "Com194 - C "}));
    EXPECT_FALSE(b.manager.UpdatePorts(all));

    // A vanished port keeps its record (a window may still hold it) but leaves the page.
    a.m_ReReadSetting[0] = 0;
    a.m_Found = 1;
    EXPECT_TRUE(b.manager.UpdatePorts({{"B", 0, "/dev/b"}}));
    EXPECT_EQ(b.manager.connectionCount(), 4u);
    EXPECT_EQ(a.m_Present.load(), 0);
    EXPECT_EQ(a.m_Found.load(), 0);
    EXPECT_EQ(pageTexts(b.manager), (std::vector<std::string>{"Com193 - B "}));

    // Back again: the same record, its search setting read anew.
    EXPECT_TRUE(b.manager.UpdatePorts(all));
    EXPECT_EQ(b.manager.connectionCount(), 4u);
    EXPECT_EQ(a.m_Present.load(), 1);
    EXPECT_EQ(a.m_ReReadSetting[0].load(), 1);
}

// A simulated converter on a pseudo-terminal, answered by the simulator's own thread.
struct Converter {
    Converter() {
        std::string error;
        device = tavsim::createDevice("sgw", {}, error);
        EXPECT_TRUE(device) << error;
        pty = std::make_unique<tavsim::PtyEndpoint>(*device, nullptr);
        EXPECT_TRUE(pty->open({}, error)) << error;
        runner.add(*pty);
        EXPECT_TRUE(runner.start(error)) << error;
    }
    ~Converter() { unplug(); }
    // The pseudo-terminal's device file goes with its master side.
    void unplug() {
        runner.stop();
        if (pty) pty->close();
    }
    std::string path() const { return pty->slavePath(); }

    std::unique_ptr<tavsim::SimDevice> device;
    std::unique_ptr<tavsim::PtyEndpoint> pty;
    tavsim::Runner runner;
};

// Waits for the worker; the limit only keeps a broken build from hanging.
bool waitFor(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class HotPlugSysfs : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = fs::temp_directory_path() / ("hot_plug_" + std::to_string(getpid()));
        fs::remove_all(m_root);
        fs::create_directories(m_root / "sys/class/tty");
        fs::create_directories(m_root / "sys/bus/drivers/ftdi_sio");
        fs::create_directories(m_root / "dev");
    }
    void TearDown() override { fs::remove_all(m_root); }

    // An FTDI adapter as the kernel shows it, its device file leading to `target`.
    void plugAdapter(const std::string& target) {
        const fs::path usb = m_root / "sys/devices/pci0/usb1/1-1";
        fs::create_directories(usb);
        std::ofstream(usb / "idVendor") << "0403\n";
        std::ofstream(usb / "product") << "Adapter\n";
        const fs::path dev = usb / "1-1:1.0/ttyUSB0";
        fs::create_directories(dev);
        fs::create_directory_symlink(m_root / "sys/bus/drivers/ftdi_sio", dev / "driver");
        fs::create_directories(m_root / "sys/class/tty/ttyUSB0");
        fs::create_directory_symlink(dev, m_root / "sys/class/tty/ttyUSB0/device");
        fs::create_symlink(target, m_root / "dev/ttyUSB0");
    }
    void unplugAdapter() {
        fs::remove_all(m_root / "sys/class/tty/ttyUSB0");
        fs::remove_all(m_root / "sys/devices");
        fs::remove(m_root / "dev/ttyUSB0");
    }
    CSerialEnum ports() const { return CSerialEnum(m_root / "sys", m_root / "dev"); }

    fs::path m_root;
};

TEST_F(HotPlugSysfs, PortsThatComeAndGoAreSearchedAndDropped) {
    Converter extra;  // a simulator pseudo-terminal named on the command line
    Converter adapter;
    const std::vector<ExtraPort> extras = {{extra.path(), "Simulator"}};

    Bench b;
    for (const auto& e : ports().BuildList(extras))
        b.manager.addConnection(e.number == kUsbPortNumber ? "USB" : e.device, e.description,
                                e.number);
    ASSERT_EQ(b.manager.connectionCount(), 2u);  // the extra port and USB
    const uint32_t extraPort = b.manager.connection(0).m_nPort;
    ASSERT_TRUE(b.manager.StartSearch());
    ASSERT_TRUE(waitFor([&] { return b.model.deviceOf(extraPort).has_value(); }));

    // Plugged in while the worker runs: a new record, searched and found.
    plugAdapter(adapter.path());
    EXPECT_TRUE(b.manager.UpdatePorts(PresentSerialPorts(ports(), extras)));
    ASSERT_TRUE(waitFor([&] { return b.model.deviceOf(65).has_value(); }));
    ASSERT_EQ(b.manager.connectionCount(), 3u);
    ConnectionRecord& usbSerial = b.manager.connection(2);
    EXPECT_EQ(usbSerial.m_Device, (m_root / "dev/ttyUSB0").string());
    EXPECT_TRUE(waitFor([&] {
        const auto texts = pageTexts(b.manager);
        return texts.size() == 2 && texts[1] == "Com65 - Adapter (Tessaro Gerät mit 115200Baud)";
    }));

    // Pulled out (the simulator behind it still answers, so only the update can drop it),
    // and the extra port's simulator ends.
    const size_t changedBefore = b.events.count(event::DeviceListChanged);
    unplugAdapter();
    extra.unplug();
    EXPECT_TRUE(b.manager.UpdatePorts(PresentSerialPorts(ports(), extras)));
    ASSERT_TRUE(waitFor([&] { return b.model.deviceCount() == 0; }));
    EXPECT_TRUE(waitFor([&] { return usbSerial.m_Present.load() == 0; }));
    EXPECT_GE(b.events.count(event::DeviceListChanged), changedBefore + 2);
    EXPECT_EQ(b.manager.connection(0).m_Present.load(), 0);
    EXPECT_FALSE(usbSerial.m_Serial && usbSerial.m_Serial->IsOpen());
    EXPECT_TRUE(pageTexts(b.manager).empty());

    // Plugged in again: the same record finds the device again.
    plugAdapter(adapter.path());
    EXPECT_TRUE(b.manager.UpdatePorts(PresentSerialPorts(ports(), extras)));
    ASSERT_TRUE(waitFor([&] { return b.model.deviceOf(65).has_value(); }));
    EXPECT_EQ(b.manager.connectionCount(), 3u);
    b.manager.Stop();
}

// The settings page reads and toggles the records while the worker searches and polls them
// (meant to run under ThreadSanitizer as well): the page shows what the worker found, and a
// port switched off loses its device.
TEST(SharedRecords, PageTogglesWhileTheWorkerSearches) {
    Converter sgw;
    Bench b;
    b.manager.addConnection(sgw.path(), "Simulator", 193);
    b.manager.addConnection("USB", "USB", kUsbPortNumber);
    ConnectionRecord& r = b.manager.connection(0);
    ASSERT_TRUE(b.manager.StartSearch());

    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(waitFor([&] {
            const auto lines = portPageLines(b.manager);
            return !lines.empty() &&
                   lines[0].text == "Com193 - Simulator (Tessaro Gerät mit 115200Baud)" &&
                   r.m_Protocol == kProtocolSingleByte;
        })) << round;
        // Off and on again in quick succession, as a user clicking the check box would.
        for (int i = 0; i < 20; ++i) {
            b.manager.SetSearchEnabled(r, i % 2 == 0 ? 0 : 1);
            (void)portPageLines(b.manager);
            b.manager.UpdatePorts({{"Simulator", 193, sgw.path()}});
        }
        b.manager.SetSearchEnabled(r, 0);
        ASSERT_TRUE(waitFor([&] { return b.model.deviceCount() == 0; })) << round;
        EXPECT_FALSE(portPageLines(b.manager).at(0).checked);
        b.manager.SetSearchEnabled(r, 1);
    }
    b.manager.Stop();
}

}  // namespace
}  // namespace tav
