// The demonstration disk made in memory: the simulated logger serves it over its USB socket,
// the listing folds its split recording into one, and every recording downloads whole and
// carries the controllers' configurations.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/clock.h"
#include "common/test_dir.h"
#include "disk/disk_directory.h"
#include "disk/download.h"
#include "disk/sector_source.h"
#include "disk/tv3_file.h"
#include "link/usb_link.h"
#include "tavsim/demo_disk.h"
#include "tavsim/logger.h"
#include "tavsim/scenario.h"
#include "tavsim/usb_socket_server.h"

namespace {

namespace fs = std::filesystem;

TEST(DemoDisk, ListsFourRecordingsWithTheSplitOneFoldedAndDownloadsThemWhole) {
    tavtest::TempDir dir;
    std::string error;
    auto device = tavsim::createDevice("lg7", {}, error);
    ASSERT_NE(device, nullptr) << error;
    auto& logger = dynamic_cast<tavsim::LoggerDevice&>(*device);
    // The controller list is copied now because the device is moved into the USB simulator below.
    // The copy is compared with each download.
    const auto controllers = logger.model().controllers;
    const tavsim::DemoDisk demo = tavsim::makeDemoDisk(controllers);
    logger.setDisk(demo.disk);
    tavsim::InProcessUsb sim(std::move(device), (dir / "usb.sock").string());
    std::atomic<bool> stop{false};
    // The simulator is driven in real time by its own thread every 50 microseconds. The host side
    // uses a VirtualClock instead.
    std::thread pump([&] {
        tav::SystemClock clock;
        while (!stop) {
            sim.pump(clock.nowMs());
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });

    tav::VirtualClock clock;
    tav::UsbLink link(tav::makeSocketPipes(sim.socketPath()));
    auto source = tav::makeUsbSectorSource(link, &clock);
    const auto r = tav::ReadDiskDirectory(*source, &clock);
    ASSERT_EQ(r.status, tav::DiskStatus::Ok) << r.error;
    ASSERT_EQ(demo.files.size(), 5u);
    // The demo disk holds five files, but the listing shows four, because the last two parts
    // appear as one recording.
    ASSERT_EQ(r.items.size(), 4u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r.items[i].displayName(), demo.files[i].name);
        EXPECT_EQ(r.items[i].size, demo.files[i].size);
        EXPECT_EQ(r.items[i].firstCluster(), demo.files[i].firstCluster);
    }
    EXPECT_EQ(r.items[3].displayName(), "RC000030.TAV");
    // The folded item's size is the sum of both parts.
    EXPECT_EQ(r.items[3].size, demo.files[3].size + demo.files[4].size);
    // The second part lies directly behind the first, so the one run reads both.
    EXPECT_EQ(demo.files[4].firstCluster, demo.files[3].firstCluster + demo.files[3].size / 4096);
    EXPECT_EQ(r.items[0].timeText(), "02.11.2009  08:15:00");

    // Each recording is downloaded into a "Demo" folder under the temp directory. It must arrive
    // complete at the listed size, and it must parse as a TV3 file. Its controllers must match in
    // order, by address and by the configuration image the simulator builds.
    for (const auto& item : r.items) {
        SCOPED_TRACE(item.displayName());
        const fs::path target = tav::FolderTarget(dir.path(), "Demo", item);
        tav::DownloadOptions o;
        o.clock = &clock;
        const auto result = tav::DownloadToFile(*source, tav::RequestFor(item, target), o);
        ASSERT_EQ(result.status, tav::DownloadStatus::Complete) << result.message;
        EXPECT_EQ(fs::file_size(target), item.size);
        const auto contents = tav::ReadTv3File(target.string());
        ASSERT_TRUE(contents.ok) << contents.error;
        ASSERT_EQ(contents.controllers.size(), controllers.size());
        for (size_t c = 0; c < controllers.size(); ++c) {
            EXPECT_EQ(contents.controllers[c].address, controllers[c].address);
            EXPECT_EQ(contents.controllers[c].image, tavsim::buildConfigImage(controllers[c]));
        }
    }
    // The pump thread uses sim by reference, so it is stopped and joined before sim goes out of
    // scope.
    stop = true;
    pump.join();
}

}  // namespace
