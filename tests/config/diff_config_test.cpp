// Comparison of two versions of a device's configuration, and the pending configuration that
// the connection worker writes at its next poll of the simulated LG7.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/clock.h"
#include "common/events.h"
#include "common/scripted_ui.h"
#include "config/config_diff.h"
#include "config/description.h"
#include "devices/connection_manager.h"
#include "support/manager_settings.h"
#include "tavsim/imt_writer.h"
#include "tavsim/logger.h"
#include "tavsim/pty_server.h"
#include "tavsim/scenario.h"

namespace {

using tav::ConfigChange;
using tav::DeviceConfig;

// Sets only the limits; every other field keeps the default of tavsim::ImtAttribute, so the number
// format and scale are whatever a default record carries.
tavsim::ImtAttribute number(int32_t min, int32_t max) {
    tavsim::ImtAttribute a;
    a.minimum = min;
    a.maximum = max;
    return a;
}

// CTRL (tree): Wert u16 at 0, Kanal combo at 2 with 1 "A" and 2 "B". TAB (grid): column Id, 1 byte.
std::shared_ptr<tav::config::DescriptionTable> table() {
    // The description is written with buildImt and parsed back, so the diff sees a table read the
    // way a file would be read. EXPECT rather than ASSERT, because gtest's ASSERT macros only work
    // in functions returning void.
    tavsim::ImtDescription d;
    tavsim::ImtAttribute a, b;
    // Option values 1 and 2 name the combo's only choices; any other byte, such as the 7 in the
    // "number and combo" case, has no name and shows as "[Not defined]".
    a.value = 1, a.text = "A", b.value = 2, b.text = "B";
    // Declared length 4: Wert (type 8, two bytes) covers bytes 0-1 and Kanal (type 11, one byte)
    // covers byte 2, so byte 3 belongs to no parameter and is compared as raw bytes.
    d.structures.push_back({"CTRL",
                            "CTRL",
                            4,
                            false,
                            {{"Wert", 0, 8, true, 0, 0, 0, 512, {number(0, 999)}},
                             {"Kanal", 2, 11, true, 0, 0, 0, 512, {a, b}}},
                            {}});
    // A grid structure of three bytes with one one-byte column, so each byte is a row; the second
    // byte changing is reported as Id[2].
    d.structures.push_back(
        {"TAB", "TAB", 3, true, {}, {{"Id", 0, 7, true, 0, 0, 0, 512, {number(0, 255)}}}});
    tavsim::Bytes bytes;
    std::string error;
    EXPECT_TRUE(tavsim::buildImt(d, bytes, error)) << error;
    // Each call builds and parses a fresh table, so the before and after configurations of a case
    // hold separate table objects with equal content.
    auto t = std::make_shared<tav::config::DescriptionTable>();
    EXPECT_TRUE(tav::config::ParseDescriptionTable(*t, bytes, error)) << error;
    return t;
}

// One controller with cid 0x7E, its structures in the given order; with withTable false no table
// is attached and every structure is compared byte by byte.
DeviceConfig config(std::vector<std::pair<std::string, std::vector<uint8_t>>> structures,
                    bool withTable = true) {
    DeviceConfig d;
    d.controllers.resize(1);
    d.controllers[0].cid = 0x7E;
    for (auto& [name, data] : structures) {
        tav::DeviceStructure s;
        s.name = name;
        s.data = data;
        d.controllers[0].structures.push_back(std::move(s));
    }
    if (withTable) d.table = table();
    return d;
}

struct DiffCase {
    const char* what;
    DeviceConfig before, after;
    std::vector<ConfigChange> expected;
};

// Multi-byte numbers are little-endian: {0xE8,0x03} is 1000 and {0xC4,0x09} is 2500. Byte ranges
// count from 0 and show each byte as two hex digits. A structure present on one side only yields
// one change naming it, with "(none)" for the missing side.
TEST(DiffConfigurations, ShowsWhatChangesAsTheViewsShowIt) {
    const std::vector<DiffCase> cases{
        {"unchanged", config({{"CTRL", {1, 0, 1, 0}}}), config({{"CTRL", {1, 0, 1, 0}}}), {}},
        {"number and combo",
         config({{"CTRL", {0xE8, 0x03, 1, 0}}}),
         config({{"CTRL", {0xC4, 0x09, 7, 0}}}),
         {{0x7E, "CTRL", "Wert", "1000", "2500"}, {0x7E, "CTRL", "Kanal", "A", "[Not defined]"}}},
        {"byte no parameter covers",
         config({{"CTRL", {1, 0, 1, 5}}}),
         config({{"CTRL", {1, 0, 1, 6}}}),
         {{0x7E, "CTRL", "Bytes 3-3", "05", "06"}}},
        {"grid cell",
         config({{"TAB", {1, 2, 3}}}),
         config({{"TAB", {1, 9, 3}}}),
         {{0x7E, "TAB", "Id[2]", "2", "9"}}},
        {"undescribed structure in bytes",
         config({{"RAW", {0xAA, 0xBB}}}),
         config({{"RAW", {0xAA, 0xBC}}}),
         {{0x7E, "RAW", "Bytes 1-1", "BB", "BC"}}},
        {"structure on one side only",
         config({{"OLD", {1}}}),
         config({{"NEW", {1}}}),
         {{0x7E, "NEW", "(structure)", "(none)", "NEW"},
          {0x7E, "OLD", "(structure)", "OLD", "(none)"}}},
        {"no table: bytes",
         config({{"CTRL", {1, 0, 1, 0}}}, false),
         config({{"CTRL", {2, 0, 1, 0}}}, false),
         {{0x7E, "CTRL", "Bytes 0-0", "01", "02"}}},
    };
    for (const auto& c : cases) {
        const auto got = tav::DiffConfigurations(c.before, c.after);
        // On a size mismatch the whole formatted change list is printed, which shows what was
        // found instead.
        ASSERT_EQ(got.size(), c.expected.size()) << c.what << "\n" << tav::FormatChanges(got);
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].cid, c.expected[i].cid) << c.what;
            EXPECT_EQ(got[i].structure, c.expected[i].structure) << c.what;
            EXPECT_EQ(got[i].parameter, c.expected[i].parameter) << c.what;
            EXPECT_EQ(got[i].before, c.expected[i].before) << c.what;
            EXPECT_EQ(got[i].after, c.expected[i].after) << c.what;
        }
    }
}

// The modified flag follows the bytes, not the edit history: structure 0 was flagged but its data
// equals the old data, so MarkModified clears it.
TEST(DiffConfigurations, MarkModifiedFlagsExactlyTheChangedStructures) {
    const auto before = config({{"CTRL", {1, 0, 1, 0}}, {"TAB", {1, 2, 3}}});
    auto after = before;
    // Only TAB's first byte differs from before, so only structure 1 must end up flagged.
    after.controllers[0].structures[1].data[0] = 4;
    after.controllers[0].structures[0].modified = true;  // edited and edited back
    tav::MarkModified(after, before);
    EXPECT_FALSE(after.controllers[0].structures[0].modified);
    EXPECT_TRUE(after.controllers[0].structures[1].modified);
}

// The desktop program leaves the edited configuration for the worker; the poll writes it,
// once, and only the controllers with a modified structure.
TEST(PendingConfigWriter, TheWorkersPollWritesThePendingConfigurationOnce) {
    tav::VirtualClock clock;
    std::string error;
    auto dev = tavsim::createDevice("lg7", {}, error);
    ASSERT_TRUE(dev) << error;
    // The raw logger pointer is taken before ownership of the device moves into the serial link,
    // and it is used later to inspect what the simulated device received.
    auto* logger = dynamic_cast<tavsim::LoggerDevice*>(dev.get());
    tavsim::InProcessSerial serial(std::move(dev));
    serial.attach(clock);
    {
        tav::DeviceModel model;
        tav::RecordingEventSink events;
        tav::ScriptedUi ui{tav::Answer::Yes};
        tav::ConfigStore store;
        tav::ConnectionManager manager(model, events, &ui, &clock);
        manager.setSettings(tavtest::searchEveryPort());
        manager.setConfigReader(&store);
        manager.addConnection(serial.slavePath(), "Serial", 1);
        tav::PendingConfigWriter writer;
        manager.framedConfigWrite = writer.callback();
        // Up to 30 passes to connect and identify the device at address 1; the test stops as soon
        // as it appears.
        for (int i = 0; i < 30 && !model.deviceOf(1); ++i) manager.RunPass();
        ASSERT_TRUE(model.deviceOf(1));

        auto device = store.device(*model.deviceOf(1));
        ASSERT_TRUE(device);
        // The last structure of controller 0x7E must be RECORD; its first byte is edited and
        // flagged, so this controller has a modified structure.
        auto& record = device->controller(0x7E)->structures.back();
        ASSERT_EQ(record.name, "RECORD");
        record.data[0] = 0x05;
        record.modified = true;
        auto expected = logger->configImage(0x7E);
        // The expected image is the device's current image with that one byte changed, shifted by
        // one for the leading 0xFF.
        expected[1 + record.start] = 0x05;  // behind the leading 0xFF

        int done = 0;
        tav::PendingConfiguration pending;
        pending.device = *device;
        pending.options.ui = &ui;
        pending.options.clock = &clock;
        // No restart after writing, so the passes below only poll and write.
        pending.options.restart = false;
        pending.done = [&](const tav::WriteResult& r) {
            EXPECT_TRUE(r.failed.empty());
            ++done;
        };
        // Once queued, the writer reports a pending configuration for address 1 until a pass has
        // written it.
        writer.queue(std::move(pending));
        EXPECT_TRUE(writer.pending(1));
        // Three passes, yet done must be 1: the configuration is written at the first poll and
        // then dropped, not written again.
        for (int i = 0; i < 3; ++i) manager.RunPass();
        EXPECT_EQ(done, 1);
        EXPECT_FALSE(writer.pending(1));
        EXPECT_EQ(logger->configImage(0x7E), expected);
        EXPECT_EQ(logger->configWrites(0x7E).size(), 1u);
        // Controller 0x7F had no modified structure, so it receives no write at all.
        EXPECT_TRUE(logger->configWrites(0x7F).empty());
    }
    serial.detach();
}

}  // namespace
