// Device tree rows and COM-port page lines, from what the connection manager found on
// simulated devices.
#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/events.h"
#include "common/scripted_ui.h"
#include "common/window_logic.h"
#include "devices/connection_manager.h"
#include "devices/device_tree.h"
#include "support/manager_settings.h"
#include "tavsim/pty_server.h"
#include "tavsim/runner.h"
#include "tavsim/scenario.h"

namespace {

// A line with nothing on it.
class SilentLine final : public tavsim::SerialDevice {
public:
    // Takes every byte and queues no reply, so the port opens but the search finds nothing on it.
    void onSerialBytes(std::span<const uint8_t>, uint32_t, uint64_t,
                       tavsim::OutputQueue&) override {}
};

// One simulated device behind a pseudo-terminal, answered on the runner's own thread; an empty
// name gives a SilentLine instead of a scenario device.
struct Sim {
    explicit Sim(const std::string& name) {
        std::string error;
        if (name.empty()) {
            device = std::make_unique<SilentLine>();
        } else {
            device = tavsim::createDevice(name, {}, error);
            EXPECT_TRUE(device) << error;
        }
        // The endpoint refers to *device, so the device must exist first; the destructor stops the
        // runner before closing the endpoint, so the thread no longer uses it.
        pty = std::make_unique<tavsim::PtyEndpoint>(*device, nullptr);
        EXPECT_TRUE(pty->open({}, error)) << error;
        runner.add(*pty);
        EXPECT_TRUE(runner.start(error)) << error;
    }
    ~Sim() {
        runner.stop();
        pty->close();
    }
    std::unique_ptr<tavsim::SerialDevice> device;
    std::unique_ptr<tavsim::PtyEndpoint> pty;
    tavsim::Runner runner;
};

struct Bench {
    // The clock may stay null for tests on real time. The manager is handed model, events and ui,
    // and members start in declaration order, so those three must stay declared above it.
    explicit Bench(tav::Clock* clock = nullptr) : manager(model, events, &ui, clock) {
        manager.setSettings(tavtest::searchEveryPort());
    }
    tav::DeviceModel model;
    tav::RecordingEventSink events;
    tav::ScriptedUi ui;
    tav::ConnectionManager manager;
};

// Only the row's direct children, one level deep.
std::vector<std::string> texts(const tav::TreeRow& row) {
    std::vector<std::string> out;
    for (const auto& c : row.children) out.push_back(c.text);
    return out;
}

TEST(DeviceTree, SimulatedLoggerWithItsControllersAndFilteredStructures) {
    // The logger's wake-up pauses run on virtual time.
    tav::VirtualClock clock;
    std::string error;
    tavsim::InProcessSerial lg7(tavsim::createDevice("lg7", {}, error));
    // Attached to the virtual clock so the logger's pauses pass without real waiting; detached
    // once the pass is done.
    lg7.attach(clock);
    Bench b(&clock);
    b.manager.addConnection(lg7.slavePath(), "Serial", 7);
    ASSERT_TRUE(b.manager.RunPass());
    lg7.detach();
    const auto devices = b.model.snapshot();
    ASSERT_EQ(devices.size(), 1u);

    tav::DeviceTreeInput in;
    in.devices = devices;
    in.release = b.manager.releaseNumber();
    // Only controller 0x7E gets structures; the others get an empty list and so rows without
    // children. The flag marks a modified structure, shown with a trailing '*'.
    in.structures = [](const tav::DeviceRecord&, const tav::ControllerRecord& c) {
        std::vector<tav::TreeStructure> s;
        if (c.address == 0x7E)
            s = {{"LG7", false}, {"HW_INFO", false}, {"hw_info", false}, {"RECORD", true}};
        return s;
    };
    auto tree = tav::buildDeviceTree(in);
    EXPECT_EQ(tree.text, "Tessaro Release " + std::to_string(in.release));
    // The low 16 bits of a row's data hold the structure index; the root has none.
    EXPECT_EQ(tree.data & 0xFFFF, tav::kNoStructure);
    // One subtree per controller of the document, in list order.
    size_t shown = 0;
    // Controllers whose first processor id is 4 get no subtree, so they are left out of the
    // expected count.
    for (const auto& c : devices[0].controllers) shown += c.processorId[0] != 4;
    ASSERT_EQ(tree.children.size(), shown);
    const tav::TreeRow* logger = nullptr;
    for (const auto& r : tree.children)
        if (r.text.find("0x7E") != std::string::npos) logger = &r;
    ASSERT_TRUE(logger);
    EXPECT_NE(logger->text.find("BID 0x10"), std::string::npos);
    // HW_INFO hidden, other case shown, the modified one marked; data keeps the index.
    EXPECT_EQ(texts(*logger), (std::vector<std::string>{"LG7", "hw_info", "RECORD*"}));
    // Device 0, structure 3: RECORD keeps its index in the full list although it is shown third,
    // because HW_INFO before it is hidden.
    EXPECT_EQ(logger->children[2].data, tav::treeRowData(0, 3));
    EXPECT_EQ(logger->data, tav::treeRowData(0, tav::kNoStructure));

    // With HW_INFO shown, all four structures of 0x7E appear.
    in.showHwInfo = true;
    tree = tav::buildDeviceTree(in);
    for (const auto& r : tree.children)
        if (r.text.find("0x7E") != std::string::npos) {
            EXPECT_EQ(r.children.size(), 4u);
        }

    // The logger has boards 0x10 and 0x16: the last one in the list decides the tool bar.
    int expected = tav::window::kToolbarStandard;
    // Mirrors the rule under test: of the controllers with board 0x10 or 0x16, the last in the
    // list picks the tool bar; with neither, the standard one stays.
    for (const auto& c : devices[0].controllers)
        if (c.ident.boardId == 0x10 || c.ident.boardId == 0x16)
            expected = c.ident.boardId == 0x10 ? tav::window::kToolbarBoard10
                                               : tav::window::kToolbarBoard16;
    EXPECT_NE(expected, tav::window::kToolbarStandard);
    EXPECT_EQ(tav::toolbarForDevices(devices, tav::window::kToolbarStandard), expected);

    // An offline name replaces the release text of the root.
    in.offlineName = "LG7";
    EXPECT_EQ(tav::buildDeviceTree(in).text, "LG7 (Offline)");
}

// The hidden controller gets no row; the single-byte device gets one with type, port and baud, its
// data holding device index 1 and no structure. With no board 0x10 or 0x16 the given default, 249,
// comes back.
TEST(DeviceTree, ControllerWithProcessorId4HasNoSubtreeAndConverterGetsARow) {
    tav::DeviceTreeInput in;
    tav::DeviceRecord logger;
    logger.protocol = tav::kProtocolFramed;
    tav::ControllerRecord a, hidden;
    a.address = 0x10;
    hidden.address = 0x11;
    hidden.processorId[0] = 4;
    logger.controllers = {a, hidden};
    tav::DeviceRecord sgw;
    sgw.protocol = tav::kProtocolSingleByte;
    sgw.type = 0x21;
    sgw.portName = "/dev/pts/9";
    sgw.baud = 115200;
    in.devices = {logger, sgw};
    const auto tree = tav::buildDeviceTree(in);
    EXPECT_EQ(texts(tree), (std::vector<std::string>{"Controller 0x10",
                                                     "Gerät 0x21 an /dev/pts/9 (115200 Baud)"}));
    EXPECT_EQ(tree.children[1].data, tav::treeRowData(1, tav::kNoStructure));
    EXPECT_EQ(tav::toolbarForDevices(in.devices, 249), 249);
}

TEST(PortPage, LinesForBusyFoundAndSilentPortsStopAtUsb) {
    Sim sgw("sgw");
    Sim silent("");
    Bench b;
    // Four records: a missing path (grey, image 2), the converter (found, image 1), the silent
    // line, and USB, which gets no line, so three lines result.
    b.manager.addConnection("/dev/tav-no-such-port", "Missing", 3);
    b.manager.addConnection(sgw.pty->slavePath(), "Wandler", 7);
    b.manager.addConnection(silent.pty->slavePath(), "Leer", 9);
    b.manager.addConnection("USB", "USB", tav::kUsbPortNumber);
    ASSERT_TRUE(b.manager.RunPass());

    const auto lines = tav::portPageLines(b.manager);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text,
              "Com3 - Missing  (Port wird bereits benutzt oder ist nicht verfügbar!) ");
    EXPECT_TRUE(lines[0].grey);
    EXPECT_EQ(lines[0].image, 2);
    EXPECT_EQ(lines[1].text, "Com7 - Wandler (Tessaro Gerät mit 115200Baud)");
    EXPECT_FALSE(lines[1].grey);
    EXPECT_EQ(lines[1].image, 1);
    // index is the record's position in the manager's list, here the silent line's 2.
    EXPECT_EQ(lines[2].index, 2u);
    EXPECT_TRUE(lines[1].checked);

    // Unchecking a line switches the search off for that record.
    b.manager.SetSearchEnabled(b.manager.connection(lines[1].index), 0);
    const auto after = tav::portPageLines(b.manager);
    EXPECT_FALSE(after[1].checked);
    EXPECT_EQ(after[1].text, "Com7 - Wandler ");
}

}  // namespace
