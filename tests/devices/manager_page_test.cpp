// The connection manager's COM-port page, its tool-bar hint and the single-byte
// configuration write, against simulated devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "common/clock.h"
#include "common/events.h"
#include "common/scripted_ui.h"
#include "config/config_diff.h"
#include "devices/connection_manager.h"
#include "devices/device_tree.h"
#include "support/manager_settings.h"
#include "tavsim/converter.h"
#include "tavsim/logger.h"
#include "tavsim/pty_server.h"
#include "tavsim/runner.h"
#include "tavsim/scenario.h"

namespace {

using tavsim::Bytes;

std::unique_ptr<tavsim::SimDevice> scenario(const std::string& name) {
    std::string error;
    auto d = tavsim::createDevice(name, {}, error);
    EXPECT_TRUE(d) << error;
    return d;
}

// Settings in memory: every port enabled unless listed otherwise.
struct Settings {
    std::map<std::string, int> values;
    tav::ManagerSettings bind() {
        return {[this](const std::string& section, const std::string& key, int def) {
                    if (section != "PortScan") return def;
                    auto it = values.find(key);
                    return it == values.end() ? 1 : it->second;
                },
                [this](const std::string& section, const std::string& key, int value) {
                    if (section == "PortScan") values[key] = value;
                }};
    }
};

struct VirtualBench {
    VirtualBench() : manager(model, events, &ui, &clock) { manager.setSettings(settings.bind()); }
    tav::VirtualClock clock;
    Settings settings;
    tav::DeviceModel model;
    tav::RecordingEventSink events;
    tav::ScriptedUi ui;
    tav::ConnectionManager manager;
};

TEST(PortPageLines, LinesShowStateGreyFlagAndCheckBoxAndEndAtUsb) {
    VirtualBench b;
    tavsim::InProcessSerial sgw(scenario("sgw"));
    sgw.attach(b.clock);
    b.settings.values["COM9"] = 0;
    b.manager.addConnection("/nonexistent/tty-for-test", "Kommunikationsanschluss", 1);
    b.manager.addConnection(sgw.slavePath(), "USB Serial", 4);
    b.manager.addConnection("/nonexistent/other-tty", "Disabled", 9);
    b.manager.addConnection("USB", "USB", 256);
    ASSERT_TRUE(b.manager.RunPass());

    // A click on a line's check box, as the settings page does it.
    const auto setChecked = [&](const tav::PortPageLine& line, bool checked) {
        b.manager.SetSearchEnabled(b.manager.connection(line.index), checked ? 1 : 0);
    };
    const auto lines = tav::portPageLines(b.manager);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text,
              "Com1 - Kommunikationsanschluss  (Port wird bereits benutzt oder ist nicht "
              "verfügbar!) ");
    EXPECT_TRUE(lines[0].grey);
    EXPECT_EQ(lines[0].image, 2);
    EXPECT_TRUE(lines[0].checked);
    EXPECT_EQ(lines[1].text, "Com4 - USB Serial (Tessaro Gerät mit 115200Baud)");
    EXPECT_FALSE(lines[1].grey);
    EXPECT_EQ(lines[1].image, 1);
    EXPECT_EQ(lines[1].index, 1u);
    EXPECT_EQ(lines[2].text, "Com9 - Disabled ");
    EXPECT_FALSE(lines[2].checked);

    // Ticking the box stores the setting and has the port searched from scratch.
    setChecked(lines[2], true);
    EXPECT_EQ(b.settings.values["COM9"], 1);
    EXPECT_TRUE(tav::portPageLines(b.manager)[2].checked);
    setChecked(lines[1], false);
    EXPECT_EQ(b.settings.values["COM4"], 0);
    auto& r = b.manager.connection(1);
    EXPECT_EQ(r.m_Found, 0);
    EXPECT_EQ(r.m_LastResult, tav::kDetectHalfAnswer);
    EXPECT_EQ(tav::portPageLines(b.manager)[1].text, "Com4 - USB Serial ");
    // The next pass drops the device of the disabled port.
    ASSERT_TRUE(b.manager.RunPass());
    EXPECT_FALSE(b.model.deviceOf(4));
    sgw.detach();
}

TEST(ManagerToolBar, BoardsWithTheirOwnToolBarAreReported) {
    for (const auto& [name, want] :
         std::vector<std::pair<std::string, uint32_t>>{{"lgu", 0}, {"lg7", tav::kToolBarBoard16}}) {
        SCOPED_TRACE(name);
        VirtualBench b;
        tavsim::InProcessSerial sim(scenario(name));
        sim.attach(b.clock);
        b.manager.addConnection(sim.slavePath(), "Serial", 3);
        ASSERT_TRUE(b.manager.RunPass());
        ASSERT_TRUE(b.model.deviceOf(3));
        // lg7: board 0x10 at 0x7E, then 0x16 at 0x7F; the later one stays.
        EXPECT_EQ(b.manager.toolBarResource(), want);
        sim.detach();
    }
}

// The converter on the simulator's own thread: the write reads its acknowledgements
// without sleeping in between, as on a real line.
struct ConverterOnThread {
    ConverterOnThread() : device(scenario("sgw")), pty(*device, &transcript) {
        std::string error;
        EXPECT_TRUE(pty.open({}, error)) << error;
        runner.add(pty);
        EXPECT_TRUE(runner.start(error)) << error;
    }
    ~ConverterOnThread() {
        runner.stop();
        pty.close();
    }
    tavsim::ConverterDevice& converter() { return dynamic_cast<tavsim::ConverterDevice&>(*device); }
    // What the program sent, once the simulator's thread has read at least `count` bytes of
    // it (the last ones may still be in the line when the program's call returns).
    Bytes hostBytes(size_t count) {
        for (int i = 0; i < 200; ++i) {
            const Bytes sent = transcript.bytes(tavsim::Direction::HostToDevice);
            if (sent.size() >= count) return sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return transcript.bytes(tavsim::Direction::HostToDevice);
    }
    std::unique_ptr<tavsim::SimDevice> device;
    tavsim::Transcript transcript;
    tavsim::PtyEndpoint pty;
    tavsim::Runner runner;
};

TEST(SingleByteConfigWrite, BlocksGoOutFramedByUAndUpperUAndAreAcknowledged) {
    ConverterOnThread sim;
    Settings settings;
    tav::DeviceModel model;
    tav::RecordingEventSink events;
    tav::ScriptedUi ui;
    tav::ConnectionManager manager(model, events, &ui);
    manager.setSettings(settings.bind());
    auto& r = manager.addConnection(sim.pty.slavePath(), "Serial", 2);
    ASSERT_TRUE(manager.RunPass());
    ASSERT_EQ(r.m_Found, 1);
    ASSERT_EQ(r.m_Protocol, tav::kProtocolSingleByte);

    std::vector<tav::SingleByteBlock> blocks(2);
    blocks[0].id = 1;
    blocks[0].flag = true;
    blocks[0].data = {0x11, 0x22, 0x33};
    blocks[1].id = 2;
    blocks[1].data = {'S', 'G', 'W', '!'};
    r.queueBlocks(blocks);
    sim.transcript.clear();
    events.clear();
    ASSERT_TRUE(manager.RunPass());

    // The poll's 'v', then the write: id (bit 7 = flag), length low byte first, data.
    const Bytes want{'v',  'u', 0x81, 3,   0,   0x11, 0x22, 0x33,
                     0x02, 4,   0x00, 'S', 'G', 'W',  '!',  'U'};
    EXPECT_EQ(sim.hostBytes(want.size()), want);
    const auto written = sim.converter().blocks();
    EXPECT_EQ(written.at(1), (Bytes{0x11, 0x22, 0x33}));
    EXPECT_EQ(written.at(2), (Bytes{'S', 'G', 'W', '!'}));
    EXPECT_EQ(sim.converter().writesClosed(), 1);
    // Progress after every data byte with the running count.
    std::vector<uint64_t> progress;
    for (const auto& e : events.events())
        if (e.id == tav::event::ConfigWriteProgress) progress.push_back(e.wparam);
    EXPECT_EQ(progress, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7}));
    // The device restarts with the new configuration: it is searched for again.
    EXPECT_EQ(r.m_Found, 0);
    EXPECT_FALSE(r.hasQueuedBlocks());
}

// Writes queued for a device that then vanished are dropped: whatever is found on the port
// afterwards receives nothing it did not ask for.
TEST(SingleByteConfigWrite, QueuedBlocksOfAVanishedDeviceAreDropped) {
    ConverterOnThread sim;
    tav::DeviceModel model;
    tav::RecordingEventSink events;
    tav::ConnectionManager manager(model, events);
    manager.setSettings(tavtest::searchEveryPort());
    std::vector<uint32_t> dropped;
    manager.dropPendingWrites = [&](tav::ConnectionRecord& r) { dropped.push_back(r.m_nPort); };
    auto& r = manager.addConnection(sim.pty.slavePath(), "Serial", 2);
    ASSERT_TRUE(manager.RunPass());
    ASSERT_EQ(r.m_Found, 1);

    std::vector<tav::SingleByteBlock> blocks(1);
    blocks[0].id = 1;
    blocks[0].data = {0x11, 0x22, 0x33, 0x44};
    r.queueBlocks(blocks);
    sim.runner.stop();  // the device goes away before the next poll
    ASSERT_TRUE(manager.RunPass());
    EXPECT_EQ(r.m_Found, 0);
    EXPECT_FALSE(r.hasQueuedBlocks());
    EXPECT_FALSE(dropped.empty());
    EXPECT_EQ(dropped.front(), 2u);

    // A device answers on the port again: it is found and polled, and written nothing.
    std::string error;
    ASSERT_TRUE(sim.runner.start(error)) << error;
    sim.transcript.clear();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(manager.RunPass());
    EXPECT_EQ(r.m_Found, 1);
    const auto sent = sim.transcript.bytes(tavsim::Direction::HostToDevice);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), uint8_t('u')), 0);
    EXPECT_EQ(sim.converter().blocks().at(1), (Bytes{0x01, 0x00, 0xF4, 0x01})) << "unchanged";
}

// The same for a framed device: the configuration left for the worker is forgotten when the
// logger's port goes away before the worker's next poll, and whoever waits for it hears so.
TEST(FramedConfigWrite, PendingConfigurationOfAVanishedDeviceIsDropped) {
    VirtualBench b;
    std::string error;
    auto device = tavsim::createDevice("lgu", {}, error);
    ASSERT_TRUE(device) << error;
    auto* logger = dynamic_cast<tavsim::LoggerDevice*>(device.get());
    tavsim::InProcessSerial sim(std::move(device));
    sim.attach(b.clock);
    tav::PendingConfigWriter writer;
    b.manager.framedConfigWrite = writer.callback();
    b.manager.dropPendingWrites = writer.dropCallback();
    auto& r = b.manager.addConnection(sim.slavePath(), "Serial", 1);
    ASSERT_TRUE(b.manager.RunPass());
    ASSERT_EQ(r.m_Found, 1);

    tav::PendingConfiguration pending;
    pending.device.port = 1;
    pending.device.controllers.resize(1);
    pending.device.controllers[0].cid = 6;
    pending.options.ui = &b.ui;
    std::vector<tav::WriteResult> results;
    pending.done = [&](const tav::WriteResult& result) { results.push_back(result); };
    writer.queue(std::move(pending));
    b.manager.UpdatePorts({});  // the adapter is pulled
    ASSERT_TRUE(b.manager.RunPass());
    EXPECT_EQ(r.m_Found, 0);
    EXPECT_FALSE(writer.pending(1));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].failed, std::vector<uint8_t>{6});
    EXPECT_EQ(b.ui.texts(), std::vector<std::string>{"Das Gerät ist nicht mehr verbunden: die "
                                                     "Konfiguration wurde nicht geschrieben."});

    // The port returns with a device on it: found and polled, written nothing.
    b.manager.UpdatePorts({{"Serial", 1, sim.slavePath()}});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(b.manager.RunPass());
    EXPECT_EQ(r.m_Found, 1);
    EXPECT_EQ(results.size(), 1u);
    EXPECT_TRUE(logger->configWrites(6).empty());
    sim.detach();
}

TEST(SingleByteConfigWrite, RefusedDataFormatStopsBeforeTheFirstBlock) {
    ConverterOnThread sim;
    Settings settings;
    tav::DeviceModel model;
    tav::RecordingEventSink events;
    tav::ConnectionManager manager(model, events);
    manager.setSettings(settings.bind());
    manager.checkDataFormat = [](tav::ConnectionRecord&, const tav::SingleByteBlock&) {
        return false;  // the user answered No
    };
    auto& r = manager.addConnection(sim.pty.slavePath(), "Serial", 2);
    ASSERT_TRUE(manager.RunPass());
    ASSERT_EQ(r.m_Found, 1);
    std::vector<tav::SingleByteBlock> blocks(1);
    blocks[0].id = 1;
    blocks[0].ofController = true;
    blocks[0].data = {0x42};
    r.queueBlocks(blocks);
    sim.transcript.clear();
    ASSERT_TRUE(manager.RunPass());
    EXPECT_EQ(sim.hostBytes(3), (Bytes{'v', 'u', 'U'}));
    EXPECT_EQ(sim.converter().blocks().at(1), (Bytes{0x01, 0x00, 0xF4, 0x01})) << "unchanged";
}

}  // namespace
