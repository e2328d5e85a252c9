// Configuration end to end against two simulated LG7 loggers on virtual time: read by the
// enumeration, edited through the item codecs, saved per controller, loaded into the second
// logger (serial or USB), written, and the device restarts and is found again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/clock.h"
#include "common/events.h"
#include "common/paths.h"
#include "common/scripted_ui.h"
#include "common/test_dir.h"
#include "config/config_files.h"
#include "config/items.h"
#include "config/transfer.h"
#include "devices/connection_manager.h"
#include "link/usb_link.h"
#include "support/manager_settings.h"
#include "tavsim/logger.h"
#include "tavsim/pty_server.h"
#include "tavsim/scenario.h"
#include "tavsim/usb_socket_server.h"

namespace {

std::unique_ptr<tavsim::SimDevice> lg7() {
    std::string error;
    auto d = tavsim::createDevice("lg7", {}, error);
    EXPECT_TRUE(d) << error;
    return d;
}

tavsim::LoggerDevice& logger(tavsim::SerialDevice& d) {
    return dynamic_cast<tavsim::LoggerDevice&>(d);
}

// Two loggers at the virtual clock's time; the code under test moves time on by sleeping.
struct Bench {
    explicit Bench(bool targetOnUsb) : manager(model, events, &ui, &clock) {
        tav::paths::setStateOverride(dir / "state");
        tav::paths::setHomeOverride(dir.path());
        source = std::make_unique<tavsim::InProcessSerial>(lg7());
        if (targetOnUsb) {
            auto d = lg7();
            targetDevice = dynamic_cast<tavsim::LoggerDevice*>(d.get());
            usb = std::make_unique<tavsim::InProcessUsb>(std::move(d), (dir / "usb.sock").string());
        } else {
            target = std::make_unique<tavsim::InProcessSerial>(lg7());
            targetDevice = &logger(target->device());
        }
        // The serial devices answer inside every sleep of the code under test (one thread,
        // virtual time). The USB server needs its own thread: the link waits on the socket
        // for each reply.
        clock.setSleepHook([this](double now) {
            source->pump(now);
            if (target) target->pump(now);
        });
        if (usb) {
            pump = std::thread([this] {
                while (!stop) {
                    usb->pump(clock.nowMs());
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            });
        }
        manager.setSettings(tavtest::searchEveryPort());
        manager.setConfigReader(&store);
        manager.addConnection(source->slavePath(), "Serial", 1);
        if (target) {
            manager.addConnection(target->slavePath(), "Serial", 2);
            targetPort = 2;
        } else {
            const std::string socket = usb->socketPath();
            manager.setUsbPipesFactory([socket] { return tav::makeSocketPipes(socket, 2000); });
            manager.addConnection("USB", "USB", 256);
            targetPort = 256;
        }
    }
    ~Bench() {
        manager.Stop();
        clock.setSleepHook({});
        stop = true;
        if (pump.joinable()) pump.join();
        tav::paths::setStateOverride({});
        tav::paths::setHomeOverride({});
    }

    bool found(uint32_t port) {
        for (int pass = 0; pass < 30 && !model.deviceOf(port); ++pass) manager.RunPass();
        return model.deviceOf(port).has_value();
    }
    // What the main window does at step 3 of the restart: every connection is searched anew.
    void closeAllLinks() {
        for (size_t i = 0; i < manager.connectionCount(); ++i) {
            auto& r = manager.connection(i);
            r.m_Found = 0;
            manager.RemoveDevicesOf(r);
        }
        manager.m_UsbReconnect = 1;
    }

    tavtest::TempDir dir;
    tav::VirtualClock clock;
    tav::DeviceModel model;
    tav::RecordingEventSink events;
    tav::ScriptedUi ui{tav::Answer::Yes};
    tav::ConfigStore store;
    tav::ConnectionManager manager;
    std::unique_ptr<tavsim::InProcessSerial> source, target;
    std::unique_ptr<tavsim::InProcessUsb> usb;
    tavsim::LoggerDevice* targetDevice = nullptr;
    uint32_t targetPort = 0;
    std::atomic<bool> stop{false};
    std::thread pump;
};

// A 2-byte unsigned number at `offset` with limits 0 … 5000, as a description table gives it.
tav::config::ParameterDesc numberParameter(uint16_t offset) {
    tav::config::ParameterDesc p;
    p.record[3] = uint8_t(offset);
    p.record[5] = 8;  // " Edit-Box (number)( 2Byte)    "
    p.record[11] = 1;
    auto a = tav::config::AttributeRecord::withDefaults();
    a.bytes[249] = 1;  // unsigned decimal
    a.bytes[133] = 0x88;
    a.bytes[134] = 0x13;  // maximum 5000
    p.attributes.push_back(a);
    return p;
}

class TransferEndToEnd : public ::testing::TestWithParam<bool> {};

TEST_P(TransferEndToEnd, EditedConfigurationTravelsThroughAFileIntoASecondLogger) {
    Bench b(GetParam());
    ASSERT_TRUE(b.found(1)) << ::testing::PrintToString(b.ui.texts());
    ASSERT_TRUE(b.found(b.targetPort)) << ::testing::PrintToString(b.ui.texts());

    auto src = b.store.device(*b.model.deviceOf(1));
    ASSERT_TRUE(src);
    EXPECT_EQ(src->kind, tav::DeviceKind::Logger);
    ASSERT_EQ(src->controllers.size(), 3u);
    tav::ControllerConfig* main = src->controller(0x7E);
    ASSERT_NE(main, nullptr);
    ASSERT_EQ(main->structures.size(), 4u);
    EXPECT_EQ(main->structures[3].name, "RECORD");
    EXPECT_EQ(main->configVersion, 0x0102);

    // Edit RECORD's second word through the number codec: 1000 becomes 2500.
    const auto p = numberParameter(2);
    auto& record = main->structures[3];
    EXPECT_EQ(tav::config::ReadValue(record.data, p, 2, {}).text, "1000");
    const auto stored = tav::config::StoreValue(record.data, p, 2, "2500", {});
    ASSERT_EQ(stored.status, tav::config::StoreResult::Stored);
    record.modified = true;

    const auto files = tav::SaveConfiguration(*src, b.dir / "werk.idc", &b.ui);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[2].filename(), "1601_12601_0258_LG7_werk.idc");

    auto dst = b.store.device(*b.model.deviceOf(b.targetPort));
    ASSERT_TRUE(dst);
    ASSERT_TRUE(tav::LoadConfigurationFile(*dst, b.dir / "werk.idp", &b.ui))
        << ::testing::PrintToString(b.ui.texts());
    EXPECT_TRUE(dst->controller(0x7E)->structures[3].modified);

    // What the second logger must hold afterwards: its own image with the edited bytes (the
    // directory and the write-protected HW_INFO stay as they were).
    std::map<uint8_t, tavsim::Bytes> expected;
    for (uint8_t cid : {uint8_t(0x7E), uint8_t(0x7F), uint8_t(0x80)})
        expected[cid] = b.targetDevice->configImage(cid);
    const size_t at = 1 /* leading 0xFF */ + dst->controller(0x7E)->structures[3].start + 2;
    expected[0x7E][at] = 0xC4;
    expected[0x7E][at + 1] = 0x09;

    std::vector<tav::WriteEntry> entries;
    const auto record2 = *b.model.deviceOf(b.targetPort);
    for (auto& c : dst->controllers)
        for (const auto& r : record2.controllers)
            if (r.address == c.cid) entries.push_back({&c, r.link});
    ASSERT_EQ(entries.size(), 3u);
    b.ui.clear();
    tav::WriteOptions options;
    options.ui = &b.ui;
    options.clock = &b.clock;
    options.closeAllLinks = [&] { b.closeAllLinks(); };
    const auto result = tav::WriteConfiguration(entries, options);
    EXPECT_TRUE(result.failed.empty()) << ::testing::PrintToString(b.ui.texts());
    EXPECT_TRUE(result.restarted);
    for (const auto& [cid, image] : expected) {
        EXPECT_EQ(b.targetDevice->configImage(cid), image) << "CID " << int(cid);
        ASSERT_FALSE(b.targetDevice->configWrites(cid).empty());
        EXPECT_EQ(b.targetDevice->configWrites(cid).back().mode, tav::kWriteModeNormal);
    }
    for (const auto& c : dst->controllers) EXPECT_FALSE(c.anyModified());

    // The restart bar: five steps with the restart text; the links close at step 3.
    int steps = 0;
    for (const auto& call : b.ui.progressCalls())
        if (call.kind == tav::ScriptedUi::ProgressKind::Step && call.text == tav::kRestartText)
            ++steps;
    EXPECT_EQ(steps, 5);
    EXPECT_FALSE(b.model.deviceOf(b.targetPort));

    // Silent while it restarts, then found and read again with the new configuration.
    ASSERT_TRUE(b.found(b.targetPort)) << ::testing::PrintToString(b.ui.texts());
    EXPECT_EQ(b.targetDevice->restarts(), 1);
    auto again = b.store.device(*b.model.deviceOf(b.targetPort));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->controller(0x7E)->structures[3].data,
              src->controller(0x7E)->structures[3].data);
}

INSTANTIATE_TEST_SUITE_P(Target, TransferEndToEnd, ::testing::Values(false, true),
                         [](const auto& param) { return param.param ? "Usb" : "Serial"; });

}  // namespace

namespace {

// An old bundle in the program folder is passed over when the logger's table is looked up;
// the user is told once (not with every row of the device tree) and the work goes on.
TEST(DescriptionLookup, AnOldBundleIsReportedOnceAndPassedOver) {
    Bench b(false);
    tavtest::writeBytes(b.dir / "TAVview_0007.imz", std::string(2048, '\0'));
    b.store.setContext(tav::TransferContext{&b.ui, &b.clock, tav::DeviceKind::Logger});
    ASSERT_TRUE(b.found(1));
    b.ui.clear();
    for (int row = 0; row < 5; ++row) ASSERT_TRUE(b.store.device(*b.model.deviceOf(1)));
    const auto texts = b.ui.texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_TRUE(texts[0].starts_with("Sie benutzen eine ältere 'TAVview setting'-Datei (*.imz)"))
        << texts[0];
    EXPECT_NE(texts[0].find("TAVview_0007.imz"), std::string::npos);
    EXPECT_EQ(texts[0].find("wird beendet"), std::string::npos);
}

}  // namespace
