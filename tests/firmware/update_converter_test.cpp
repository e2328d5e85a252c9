// The update manager on a converter of the single-byte protocol, found by the connection
// manager and flashed through the serial bootloader that its application wakes: the update is
// recorded in the converter's "HW_INFO" block first when the program knows that block, and
// nothing is written to the converter's configuration when it does not.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/events.h"
#include "common/scripted_ui.h"
#include "devices/connection_manager.h"
#include "firmware/boot_rig.h"
#include "firmware/update_boot.h"
#include "support/manager_settings.h"
#include "tavsim/converter.h"
#include "tavsim/pty_server.h"
#include "tavsim/runner.h"

namespace {

using tavsim::Bytes;

constexpr uint32_t kPort = 7;

// The application hands the line to a generation-1 bootloader on "wcf" (the update manager
// takes a converter's type byte as its device type, which means generation 1).
constexpr const char* kConverterJson = R"({
  "name": "sgwboot", "kind": "converter", "baud": 115200, "type": "0x21",
  "blocks": {"1": "01 00 F4 01"},
  "bootloader": {"generation": 1, "eraseMs": 100, "pageProgramUs": 100, "greetingMs": 0}})";

// The converter answers on the simulator's own thread in real time: the block write and the
// bootloader link read their answers with the port's time-outs.
struct ConverterUpdateBench {
    ConverterUpdateBench() : manager(model, events, &ui) {
        std::string error;
        device = tavsim::createDeviceFromJson(kConverterJson, "converter", {}, error);
        if (!device) throw std::runtime_error(error);
        converter = dynamic_cast<tavsim::ConverterDevice*>(device.get());
        pty = std::make_unique<tavsim::PtyEndpoint>(*device, &transcript);
        EXPECT_TRUE(pty->open({}, error)) << error;
        runner.add(*pty);
        EXPECT_TRUE(runner.start(error)) << error;

        manager.setSettings(tavtest::searchEveryPort());
        record = &manager.addConnection(pty->slavePath(), "converter", kPort);
        EXPECT_TRUE(manager.RunPass());
        update.setWorker(&worker);
        update.setBootloaderUpdate(
            tav::MakeBootloaderUpdate(tav::defaultClock(), tav::RecordUpdateInConverter(manager)));
        update.Fill(model.deviceOf(kPort).value_or(tav::DeviceRecord{}), *record);
    }
    ~ConverterUpdateBench() {
        runner.stop();
        pty->close();
    }

    // Writes the blocks as loading a single-device file into the converter does.
    bool writeConfiguration(std::vector<tav::SingleByteBlock> blocks) {
        record->queueBlocks(std::move(blocks));
        const auto written = manager.WriteSingleByteConfiguration(*record);
        return std::all_of(written.begin(), written.end(),
                           [](const tav::SingleByteBlock& b) { return b.acknowledged; });
    }

    void runUpdate(const std::string& file) {
        ASSERT_EQ(update.rows().size(), 1u);
        ASSERT_TRUE(update.SetRowFile(0, file));
        ASSERT_EQ(update.Start(), tav::CUpdateManager::StartResult::Started);
        for (int i = 0; i < 100000 && update.tick(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(update.finished());
    }

    Bytes hostBytes() const { return transcript.bytes(tavsim::Direction::HostToDevice); }
    size_t find(const Bytes& bytes) const {
        const Bytes all = hostBytes();
        return size_t(std::search(all.begin(), all.end(), bytes.begin(), bytes.end()) -
                      all.begin());
    }

    tavtest::TempDir dir;
    std::unique_ptr<tavsim::SimDevice> device;
    tavsim::ConverterDevice* converter = nullptr;
    tavsim::Transcript transcript;
    std::unique_ptr<tavsim::PtyEndpoint> pty;
    tavsim::Runner runner;

    tav::DeviceModel model;
    tav::RecordingEventSink events;
    tav::ScriptedUi ui{tav::Answer::Yes};
    tav::ConnectionManager manager;
    tav::ConnectionRecord* record = nullptr;

    tav::VirtualClock updateClock;  // the manager's 4 s after each device
    tav::InlineUpdateWorker worker;
    tav::CUpdateManager update{ui, &updateClock};
};

std::string writeFirmware(ConverterUpdateBench& b, const std::vector<uint8_t>& image) {
    const auto file = b.dir / "0221_0100_0105.hex";
    tavtest::writeBytes(file, tavtest::hexOfImage(image));
    return file.string();
}

bool flashHolds(const tavsim::ConverterDevice& c, const std::vector<uint8_t>& image, int page) {
    const auto* boot = c.bootloader();
    if (!boot) return false;
    const Bytes flash = boot->flash();
    return std::equal(image.begin() + page * 256, image.begin() + (page + 1) * 256,
                      flash.begin() + page * 256);
}

TEST(UpdateConverter, TheUpdateIsRecordedInTheKnownHwInfoBlockAloneBeforeTheBootloaderWakes) {
    ConverterUpdateBench b;
    ASSERT_EQ(b.model.deviceOf(kPort).value_or(tav::DeviceRecord{}).protocol,
              tav::kProtocolSingleByte);
    const std::vector<uint8_t> settings{0x02, 0x00, 0x10, 0x27};
    std::vector<uint8_t> hwInfo(40, 0x11);
    ASSERT_TRUE(b.writeConfiguration(
        {{1, "SGW", false, false, settings}, {2, "hw_info", false, false, hwInfo}}));
    const auto image = tavtest::firmwareImage({0});
    const std::string file = writeFirmware(b, image);
    const auto before = tav::LocalStamp::now();

    b.runUpdate(file);

    const auto& row = b.update.rows()[0];
    EXPECT_EQ(row.state, tav::kRowReady) << row.errorText;
    EXPECT_EQ(row.note, "update recorded in hw_info");
    // The block holds what the program wrote, with the file name at 8 and the time at the end.
    const Bytes stamped = b.converter->blocks().at(2);
    ASSERT_EQ(stamped.size(), hwInfo.size());
    EXPECT_TRUE(
        std::all_of(stamped.begin(), stamped.begin() + 8, [](uint8_t v) { return v == 0x11; }));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stamped.data() + 8)), "0221_0100_0105.hex");
    const size_t t = stamped.size() - 7;
    EXPECT_EQ(stamped[t + 1], before.month);
    EXPECT_EQ(stamped[t + 2] << 8 | stamped[t + 3], before.year);
    // Only that block was written again; the converter's other settings were left alone.
    const auto writes = b.converter->blockWrites();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes.back().id, 2);
    EXPECT_EQ(b.converter->blocks().at(1), settings);
    // Recorded first, then the bootloader was woken and flashed the file.
    const size_t record = b.find({'u', 0x02, 40, 0});
    const size_t wake = b.find({'w', 'c', 'f'});
    EXPECT_LT(record, wake);
    EXPECT_LT(wake, b.hostBytes().size());
    EXPECT_TRUE(flashHolds(*b.converter, image, 0));
    EXPECT_TRUE(flashHolds(*b.converter, image, 445));
}

TEST(UpdateConverter, AConverterWhoseHwInfoTheProgramDoesNotKnowIsFlashedWithoutARecord) {
    ConverterUpdateBench b;
    const auto image = tavtest::firmwareImage({0});
    b.runUpdate(writeFirmware(b, image));

    const auto& row = b.update.rows()[0];
    EXPECT_EQ(row.state, tav::kRowReady) << row.errorText;
    EXPECT_EQ(row.note, tav::kUpdateNotRecordedNote);
    EXPECT_TRUE(b.converter->blockWrites().empty());
    EXPECT_EQ(b.find({'u'}), b.hostBytes().size()) << "no configuration write was opened";
    EXPECT_TRUE(flashHolds(*b.converter, image, 445));
    // The converter runs its application again and the search finds it at its own rate.
    EXPECT_FALSE(b.converter->inBootloader());
    EXPECT_TRUE(b.manager.RunPass());
    EXPECT_EQ(b.record->m_LastResult.load(), tav::kDetectFound);
    EXPECT_EQ(b.record->m_Serial->GetBaudRate(), 115200u);
}

}  // namespace
