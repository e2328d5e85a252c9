// The port list on a small sysfs tree built in a temporary folder, laid out as the kernel
// lays it out: class/tty/<name>/device links into the device tree, USB strings on the USB
// device two levels above a usb-serial port and one level above an ACM interface.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link/port_enum.h"

namespace tav {
namespace {

namespace fs = std::filesystem;

// Builds a throwaway sysfs and dev tree in the temporary folder for each test, so that CSerialEnum
// can be pointed at it instead of the machine's own. SetUp creates class/tty and the driver
// folders that the driver links point to, and TearDown deletes the whole tree. tty() is the base
// step: it makes class/tty/<name>, links it to a device folder, and can add a driver link.
// usbSerial and uart add USB string files or a type file on top of it, while virtualTty leaves the
// entry without a device link. The tests then compare the numbers, descriptions and device paths
// from BuildList or HardwarePorts.
class FakeSysfs : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel test processes apart, and remove_all first clears any tree
        // a crashed run left behind.
        m_root = fs::temp_directory_path() / ("port_enum_" + std::to_string(getpid()));
        fs::remove_all(m_root);
        fs::create_directories(m_root / "sys/class/tty");
        fs::create_directories(m_root / "dev");
        // These are the targets of the driver links that tty() creates, so those links resolve to
        // existing folders.
        fs::create_directories(m_root / "sys/bus/drivers/ftdi_sio");
        fs::create_directories(m_root / "sys/bus/drivers/cdc_acm");
        fs::create_directories(m_root / "sys/bus/drivers/serial8250");
    }
    void TearDown() override { fs::remove_all(m_root); }

    fs::path sys() const { return m_root / "sys"; }

    void file(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        // Binary mode writes the text byte for byte, so a control byte such as the \x01 in the ACM
        // manufacturer string reaches the file unchanged.
        std::ofstream(p, std::ios::binary) << text;
    }
    // class/tty/<name> with its device link; returns the device folder.
    fs::path tty(const std::string& name, const fs::path& deviceDir, const std::string& driver) {
        fs::create_directories(deviceDir);
        fs::create_directories(sys() / "class/tty" / name);
        fs::create_directory_symlink(deviceDir, sys() / "class/tty" / name / "device");
        // An empty driver name leaves the device without a driver link, as for ttyS0 and the
        // ttyAMA entries.
        if (!driver.empty())
            fs::create_directory_symlink(sys() / "bus/drivers" / driver, deviceDir / "driver");
        return deviceDir;
    }
    void usbSerial(const std::string& name, const std::string& usbDev, const std::string& product,
                   const std::string& maker) {
        const fs::path dev = sys() / "devices/pci0/usb1" / usbDev;
        file(dev / "idVendor", "0403\n");
        // An empty product or maker skips that file, so the tests can check the fallbacks for
        // missing strings.
        if (!product.empty()) file(dev / "product", product + "\n");
        if (!maker.empty()) file(dev / "manufacturer", maker + "\n");
        tty(name, dev / (usbDev + ":1.0") / name, "ftdi_sio");
    }
    void uart(const std::string& name, int type) {
        tty(name, sys() / "devices/platform/serial8250" / name, "serial8250");
        // The type file holds the serial core's UART type; type 0 marks a placeholder without
        // hardware.
        file(sys() / "class/tty" / name / "type", std::to_string(type) + "\n");
    }
    // Without a device link the entry is not a real port, like the tty0 and ptmx consoles here.
    void virtualTty(const std::string& name) { fs::create_directories(sys() / "class/tty" / name); }

    std::string dev(const std::string& name) const { return (m_root / "dev" / name).string(); }

    fs::path m_root;
};

TEST_F(FakeSysfs, ListsRealPortsWithStableNumbersAndUsbLast) {
    virtualTty("tty0");
    virtualTty("ptmx");
    // A 16550A that is there, behind the serial core's own port and controller devices.
    const fs::path pnp = sys() / "devices/pnp0/00:00";
    tty("ttyS0", pnp / "00:00:0/00:00:0.0", "");
    file(sys() / "class/tty/ttyS0/type", "4\n");
    for (const char* d :
         {"serial-base/drivers/port", "serial-base/drivers/ctrl", "pnp/drivers/serial"})
        fs::create_directories(sys() / "bus" / d);
    fs::create_directory_symlink(sys() / "bus/serial-base/drivers/port",
                                 pnp / "00:00:0/00:00:0.0/driver");
    fs::create_directory_symlink(sys() / "bus/serial-base/drivers/ctrl", pnp / "00:00:0/driver");
    fs::create_directory_symlink(sys() / "bus/pnp/drivers/serial", pnp / "driver");
    // Neither type-0 UART (ttyS1, ttyS3) appears in the expected list.
    uart("ttyS1", 0);  // a placeholder without hardware
    uart("ttyS3", 0);
    usbSerial("ttyUSB0", "1-2", "CGW Converter", "Tessaro");
    usbSerial("ttyUSB3", "1-3", "FT232R USB UART", "");
    // An ACM modem: strings on the USB device right above the interface.
    const fs::path acmDev = sys() / "devices/pci0/usb1/1-4";
    file(acmDev / "idVendor", "2341\n");
    // The \x01 in the middle comes back as '?' in the expected description "Maker?Corp".
    file(acmDev / "manufacturer",
         "Maker\x01"
         "Corp\n");
    tty("ttyACM1", acmDev / "1-4:1.0", "cdc_acm");
    // No USB strings: the driver names the port.
    tty("ttyUSB1", sys() / "devices/pci0/usb1/1-5/1-5:1.0/ttyUSB1", "ftdi_sio");
    // Names without a fixed range share the numbers from 193 on, in natural order.
    tty("ttyAMA10", sys() / "devices/platform/amba10", "");
    tty("ttyAMA2", sys() / "devices/platform/amba2", "");

    CSerialEnum en(sys(), m_root / "dev");
    const auto list = en.BuildList();
    struct Want {
        uint32_t number;
        std::string description, device;
    };
    // Each fixed name keeps the number of its own index (ttyUSB3 = 65 + 3 = 68), whatever its
    // place in the list. ttyAMA2 and ttyAMA10 take 193 and 194 in natural order, and USB is always
    // last as 256 with no device.
    const std::vector<Want> want = {
        {1, "serial", dev("ttyS0")},         {65, "CGW Converter (Tessaro)", dev("ttyUSB0")},
        {66, "ftdi_sio", dev("ttyUSB1")},    {68, "FT232R USB UART", dev("ttyUSB3")},
        {130, "Maker?Corp", dev("ttyACM1")}, {193, "ttyAMA2", dev("ttyAMA2")},
        {194, "ttyAMA10", dev("ttyAMA10")},  {256, "USB", ""},
    };
    ASSERT_EQ(list.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list[i].number, want[i].number);
        EXPECT_EQ(list[i].description, want[i].description);
        EXPECT_EQ(list[i].device, want[i].device);
    }

    // Unplugging one adapter moves no other port.
    fs::remove_all(sys() / "class/tty/ttyUSB0");
    // HardwarePorts has no USB entry, so six of the seven hardware ports remain, and ttyUSB1 keeps
    // 66 although it moved up a place.
    const auto after = CSerialEnum(sys(), m_root / "dev").HardwarePorts();
    ASSERT_EQ(after.size(), 6u);
    EXPECT_EQ(after[1].device, dev("ttyUSB1"));
    EXPECT_EQ(after[1].number, 66u);
}

TEST_F(FakeSysfs, ExtraPortsFollowTheHardwareAndUsbComesLast) {
    usbSerial("ttyUSB0", "1-2", "LG7", "Tessaro");
    const fs::path pty = m_root / "pts5";
    CSerialEnum en(sys(), m_root / "dev");
    // Of the five extras, only the first pts5 and pts6 remain. The already listed ttyUSB0, the
    // second pts5 and the empty path are dropped, and pts6 gets the description "Extra" because it
    // was given none.
    const auto list = en.BuildList({
        {pty.string(), "Simulator LG7"},
        {dev("ttyUSB0"), "again"},  // already listed
        {pty.string(), "twice"},    // given twice
        {"", "empty"},
        {(m_root / "pts6").string(), ""},
    });
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].number, 65u);
    EXPECT_EQ(list[1].device, pty.string());
    EXPECT_EQ(list[1].description, "Simulator LG7");
    EXPECT_EQ(list[1].number, 193u);
    EXPECT_EQ(list[2].description, "Extra");
    EXPECT_EQ(list[2].number, 194u);
    EXPECT_EQ(list[3].description, "USB");
    EXPECT_EQ(list[3].number, 256u);
}

TEST_F(FakeSysfs, NoPortsLeavesOnlyUsb) {
    virtualTty("tty1");
    uart("ttyS0", 0);
    const auto list = CSerialEnum(sys(), m_root / "dev").BuildList();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].description, "USB");
    EXPECT_EQ(list[0].number, 256u);
    EXPECT_EQ(list[0].device, "");

    // A missing sysfs root is no error either.
    const auto none = CSerialEnum(m_root / "nothing", m_root / "dev").BuildList();
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].number, 256u);
}

// More ports than numbers: every serial entry keeps a number 1..255, none is shared, and the
// rest is left out rather than numbered as USB.
TEST_F(FakeSysfs, NumbersRunOutWithoutClashing) {
    std::vector<ExtraPort> extras;
    for (int i = 0; i < 300; ++i)
        extras.push_back({(m_root / ("pts" + std::to_string(i))).string(), ""});
    // The fake tree has no ports, so all 300 entries are extras; a list of 256 means 255 of them
    // got a number and 45 were left out.
    const auto list = CSerialEnum(sys(), m_root / "dev").BuildList(extras);
    ASSERT_EQ(list.size(), 256u);
    std::vector<bool> seen(256, false);
    // The bound i + 1 skips the last entry, which is USB and is checked separately.
    for (size_t i = 0; i + 1 < list.size(); ++i) {
        ASSERT_GE(list[i].number, 1u);
        ASSERT_LE(list[i].number, 255u);
        EXPECT_FALSE(seen[list[i].number]) << list[i].number;
        seen[list[i].number] = true;
    }
    EXPECT_EQ(list.back().number, 256u);
}

// Only upper-case COM followed by digits alone, in the range 1 to 255, parses; an overflowing
// number fails instead of wrapping.
TEST(PortNames, ComNameTest) {
    struct Case {
        const char* name;
        bool ok;
        uint32_t number;
    } cases[] = {
        {"COM1", true, 1},   {"COM10", true, 10}, {"COM255", true, 255},        {"COM", false, 0},
        {"COM1a", false, 0}, {"com3", false, 0},  {"COM256", false, 0},         {"COM0", false, 0},
        {"COM-1", false, 0}, {"LPT1", false, 0},  {"COM99999999999", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t n = 0;
        EXPECT_EQ(ParseComPortName(c.name, &n), c.ok);
        if (c.ok) {
            EXPECT_EQ(n, c.number);
        }
    }
}

// Each family has a fixed range: ttyS n gives n + 1, ttyUSB n gives 65 + n, ttyACM n gives 129 +
// n, and each stops at index 63 (ttyUSB63 = 128). A result of 0 means no fixed number, as for
// ttyAMA or ttyS64, and COM names keep their own number.
TEST(PortNames, FixedNumbers) {
    struct Case {
        const char* name;
        uint32_t number;
    } cases[] = {
        {"ttyS0", 1},     {"ttyS63", 64},    {"ttyS64", 0},  {"ttyUSB0", 65}, {"ttyUSB63", 128},
        {"ttyACM0", 129}, {"ttyACM63", 192}, {"ttyAMA0", 0}, {"ttyUSB", 0},   {"COM7", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CSerialEnum::FixedNumberFor(c.name), c.number);
    }
}

}  // namespace
}  // namespace tav
