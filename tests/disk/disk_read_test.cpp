// Listing and downloading recordings from images made with mkfs.vfat and mcopy, read
// directly (--image) and from the simulated logger over its USB socket.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "common/clock.h"
#include "common/progress.h"
#include "common/scripted_ui.h"
#include "disk/disk_directory.h"
#include "disk/disk_fixture.h"
#include "disk/download.h"
#include "disk/sector_source.h"

namespace {

namespace fs = std::filesystem;
using tavtest::TempDir;

// A failure is recorded with EXPECT rather than ASSERT because this helper returns a value, so a
// caller that goes on must check for null itself.
std::unique_ptr<tav::SectorSource> openImage(const fs::path& image) {
    std::string error;
    auto source = tav::openImageSectorSource(image.string(), error);
    EXPECT_NE(source, nullptr) << error;
    return source;
}

// The listing must match the manifest in the same order, field by field; an ASSERT failing here
// ends only this helper, not the calling test.
void expectListingMatches(const tav::DirectoryResult& r, const nlohmann::json& manifest) {
    ASSERT_EQ(r.status, tav::DiskStatus::Ok) << r.error;
    ASSERT_EQ(r.items.size(), manifest["files"].size());
    for (size_t i = 0; i < r.items.size(); ++i) {
        const auto& m = manifest["files"][i];
        const auto& item = r.items[i];
        EXPECT_EQ(item.displayName(), m["name"].get<std::string>());
        EXPECT_EQ(item.size, m["size"].get<uint64_t>()) << item.displayName();
        EXPECT_EQ(item.firstCluster(), m["cluster"].get<uint32_t>()) << item.displayName();
        EXPECT_EQ(item.firstSector(), m["first_sector"].get<uint64_t>()) << item.displayName();
        EXPECT_EQ(item.timeText(), m["time"].get<std::string>());
    }
}

// Each test gets a fresh temporary folder holding the standard image and its manifest, plus one
// VirtualClock shared by the listing and download calls.
class DiskImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        image = dir / "disk.img";
        // The comparisons read each recording's source bytes from this folder as "src_" plus its
        // name.
        manifest = tavtest::makeStandardImage(dir, image);
        ASSERT_FALSE(manifest.is_null());
    }

    // Downloads every recording into `out` and checks each against its source file.
    void downloadAllAndCompare(tav::SectorSource& source, const fs::path& out) {
        fs::create_directories(out);
        // The directory is read again through the given source, so this helper works for the image
        // and the USB source alike.
        const auto r = tav::ReadDiskDirectory(source, &clock);
        ASSERT_EQ(r.status, tav::DiskStatus::Ok) << r.error;
        for (const auto& item : r.items) {
            // An empty base means no prefix, so each target is the folder plus the recording's
            // ".TV3" name.
            const fs::path target = tav::FolderTarget(out, "", item);
            tav::ScriptedUi ui;
            tav::DownloadOptions o;
            o.ui = &ui;
            o.clock = &clock;
            const auto result = tav::DownloadToFile(source, tav::RequestFor(item, target), o);
            EXPECT_EQ(result.status, tav::DownloadStatus::Complete) << result.message;
            // A clean download raises no message to the user.
            EXPECT_TRUE(ui.messages().empty());
            EXPECT_EQ(tavtest::readBytes(target),
                      tavtest::readBytes(dir / ("src_" + item.displayName())))
                << item.displayName();
            // Once complete, the ".part" file must be gone.
            EXPECT_FALSE(fs::exists(tav::PartPath(target)));
        }
    }

    TempDir dir;
    fs::path image;
    nlohmann::json manifest;
    tav::VirtualClock clock;
};

TEST_F(DiskImageTest, ImageListsWhatTheToolsWroteAndDownloadsByteIdentical) {
    auto source = openImage(image);
    ASSERT_NE(source, nullptr);
    expectListingMatches(tav::ReadDiskDirectory(*source, &clock), manifest);
    downloadAllAndCompare(*source, dir / "out");
}

TEST_F(DiskImageTest, UsbListsAndDownloadsTheSameInBlocksOf127Sectors) {
    // The simulated logger serves the image over a socket, and its transcript records the sector
    // count of every read command.
    tavtest::SimulatedDisk sim(dir, image);
    tav::UsbLink link(tav::makeSocketPipes(sim.socketPath()));
    auto source = tav::makeUsbSectorSource(link, &clock);
    expectListingMatches(tav::ReadDiskDirectory(*source, &clock), manifest);

    // One recording at a time, so that its reads can be told apart.
    const auto r = tav::ReadDiskDirectory(*source, &clock);
    ASSERT_EQ(r.status, tav::DiskStatus::Ok);
    // Read commands each recording should take: the first needs one of 1 sector, the second one of
    // 127, the third 127 then 1, so no command asks for more than 127 sectors.
    const std::vector<std::vector<uint32_t>> expectedReads = {
        {1}, {127}, {127, 1}, {}};  // the several-MB file is checked by content only
    for (size_t i = 0; i < r.items.size(); ++i) {
        // Clearing before each download leaves only that download's commands in readCommands.
        sim.transcript().clear();
        const fs::path target = dir / ("usb_" + std::to_string(i) + ".TV3");
        tav::DownloadOptions o;
        o.clock = &clock;
        // No ui is set in these options.
        const auto result = tav::DownloadToFile(*source, tav::RequestFor(r.items[i], target), o);
        ASSERT_EQ(result.status, tav::DownloadStatus::Complete) << result.message;
        EXPECT_EQ(tavtest::readBytes(target),
                  tavtest::readBytes(dir / ("src_" + r.items[i].displayName())));
        if (!expectedReads[i].empty()) {
            EXPECT_EQ(sim.readCommands(), expectedReads[i]);
        }
    }
}

TEST_F(DiskImageTest, RunsReadTogetherGiveWhatSingleReadsGiveAndStopAtAFailedRun) {
    tavtest::SimulatedDisk sim(dir, image);
    tav::UsbLink link(tav::makeSocketPipes(sim.socketPath()));
    auto source = tav::makeUsbSectorSource(link, &clock);
    // Capacity is read before any run, since the last check places a run at sectorCount().
    ASSERT_TRUE(source->readCapacity());
    const auto item = tav::ReadDiskDirectory(*source, &clock).items.back();
    // Four runs of 127, 127, 127 and 5 sectors, 386 in all, are read from here.
    const uint64_t first = *item.firstSector();
    // Blocks of the largest recording, the last one short.
    const std::vector<uint32_t> counts{127, 127, 127, 5};
    std::vector<std::vector<uint8_t>> together(counts.size()), single(counts.size());
    std::vector<tav::SectorRead> reads;
    uint64_t at = first;
    for (size_t i = 0; i < counts.size(); ++i) {
        // Different fills, 0xEE and 0x11, so equal buffers show that both ways wrote every byte.
        together[i].assign(counts[i] * 512, 0xEE);
        single[i].assign(counts[i] * 512, 0x11);
        ASSERT_TRUE(source->readSectors(at, counts[i], single[i].data()));
        reads.push_back({at, counts[i], together[i].data()});
        at += counts[i];
    }
    // readRuns returns how many runs it completed in order; all four must succeed and match the
    // one-by-one reads.
    EXPECT_EQ(source->readRuns(reads), counts.size());
    EXPECT_EQ(together, single);

    struct Case {
        uint32_t faultSector;
        int failures;
        size_t read;
    };
    // A sector three into the second run.
    const auto second = uint32_t(first + 127 + 3);
    // One failure at that sector leaves one run read, one at the first sector leaves none; a
    // single failure stops the runs, so readRuns does not retry.
    for (const Case c : {Case{second, 1, 1}, Case{uint32_t(first), 1, 0}}) {
        SCOPED_TRACE(c.faultSector);
        sim.disk().failReads(c.faultSector, c.failures);
        EXPECT_EQ(source->readRuns(reads), c.read);
        // The link is in step with the device afterwards.
        std::fill(together[0].begin(), together[0].end(), 0);
        // The one failure has been used up, so the first run must now read again and give the same
        // bytes, showing no stale reply is left on the link.
        EXPECT_EQ(source->readRuns(std::span(reads.data(), 1)), 1u);
        EXPECT_EQ(together[0], single[0]);
    }
    // Runs beyond the disk are not asked for: the reads before them still count.
    std::vector<uint8_t> spare(512);
    // A run starting at sectorCount() lies just past the last sector; readRuns stops before asking
    // for it and still reports the four earlier runs.
    reads.push_back({source->sectorCount(), 1, spare.data()});
    EXPECT_EQ(source->readRuns(reads), counts.size());
}

TEST_F(DiskImageTest, ThreeFailedReadsAreRetriedFourStopAndResumeCompletesThePartFile) {
    tavtest::SimulatedDisk sim(dir, image);
    tav::UsbLink link(tav::makeSocketPipes(sim.socketPath()));
    auto source = tav::makeUsbSectorSource(link, &clock);
    const auto r = tav::ReadDiskDirectory(*source, &clock);
    ASSERT_EQ(r.status, tav::DiskStatus::Ok) << r.error;
    // The last listed item is the several-MB recording.
    const tav::DiskFileItem& big = r.items.back();
    const std::string original = tavtest::readBytes(dir / ("src_" + big.displayName()));
    // A sector in the ninth block of the recording.
    const auto faultSector = uint32_t(*big.firstSector() + 8 * 127 + 5);

    struct Case {
        int failures;
        tav::DownloadStatus status;
    };
    // Three failures leave the fourth attempt to succeed; four use up the first try and all three
    // retries, and both cases pause exactly three times.
    for (const Case c :
         {Case{3, tav::DownloadStatus::Complete}, Case{4, tav::DownloadStatus::ReadFailed}}) {
        SCOPED_TRACE(c.failures);
        const fs::path target = dir / ("retry" + std::to_string(c.failures) + ".TV3");
        sim.disk().failReads(faultSector, c.failures);
        // Sleeps are cleared per case so the pause count covers one download only.
        clock.clearSleeps();
        tav::ScriptedUi ui;
        tav::DownloadOptions o;
        o.ui = &ui;
        o.clock = &clock;
        const auto result = tav::DownloadToFile(*source, tav::RequestFor(big, target), o);
        EXPECT_EQ(result.status, c.status);
        const auto sleeps = clock.sleeps();
        EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), tav::kDownloadRetryPauseMs), 3);
        if (c.status == tav::DownloadStatus::Complete) {
            EXPECT_TRUE(ui.messages().empty());
            EXPECT_EQ(tavtest::readBytes(target), original);
            continue;
        }
        ASSERT_EQ(ui.messages().size(), 1u);
        EXPECT_EQ(ui.messages()[0].text, tav::kReadRetriesText);
        EXPECT_EQ(ui.messages()[0].caption, "Statusmeldung");
        EXPECT_EQ(ui.messages()[0].icon, tav::Icon::Stop);
        // Nothing under the final name; the blocks before the failing one are in ".part".
        EXPECT_FALSE(fs::exists(target));
        // Only the eight blocks before the failing one reach the ".part" file.
        EXPECT_EQ(fs::file_size(tav::PartPath(target)), 8 * tav::kDownloadBlockBytes);

        sim.transcript().clear();
        // All four failures were used up by the failed download, so the resumed reads succeed.
        o.resume = true;
        const auto resumed = tav::DownloadToFile(*source, tav::RequestFor(big, target), o);
        EXPECT_EQ(resumed.status, tav::DownloadStatus::Complete) << resumed.message;
        EXPECT_EQ(tavtest::readBytes(target), original);
        EXPECT_FALSE(fs::exists(tav::PartPath(target)));
        // The last block of the ".part" file is read once to compare, then the rest.
        const auto reads = sim.readCommands();
        const uint64_t rest = big.size - 8 * tav::kDownloadBlockBytes;
        // If the rest were 2.5 blocks, rounding up gives 3 reads, 4 commands in all with the
        // comparing one.
        EXPECT_EQ(reads.size(),
                  1 + (rest + tav::kDownloadBlockBytes - 1) / tav::kDownloadBlockBytes);
    }
}

TEST_F(DiskImageTest, ResumeRefusesAPartFileOfAnotherRecording) {
    auto source = openImage(image);
    const auto r = tav::ReadDiskDirectory(*source, &clock);
    ASSERT_EQ(r.status, tav::DiskStatus::Ok);
    const fs::path target = dir / "other.TV3";
    // Three blocks of pattern bytes unlike the recording, written under the ".part" name.
    const std::string foreign = tavtest::patternBytes(3 * tav::kDownloadBlockBytes, 99);
    tavtest::writeBytes(tav::PartPath(target), foreign);
    tav::ScriptedUi ui;
    tav::DownloadOptions o;
    o.ui = &ui;
    o.resume = true;
    const auto result = tav::DownloadToFile(*source, tav::RequestFor(r.items.back(), target), o);
    EXPECT_EQ(result.status, tav::DownloadStatus::ResumeMismatch);
    EXPECT_FALSE(fs::exists(target));
    // A refused ".part" file is not touched.
    EXPECT_EQ(tavtest::readBytes(tav::PartPath(target)), foreign);  // left as it was
}

TEST_F(DiskImageTest, TooLittleFreeSpaceGivesNoFileAtAll) {
    auto source = openImage(image);
    const auto r = tav::ReadDiskDirectory(*source, &clock);
    ASSERT_EQ(r.status, tav::DiskStatus::Ok);
    const auto& big = r.items.back();
    const fs::path target = dir / "full.TV3";
    tav::ScriptedUi ui;
    tav::DownloadOptions o;
    o.ui = &ui;
    // The hook reports one byte less than the recording needs, so the download stops before
    // creating either file.
    o.freeSpace = [&](const fs::path&) { return std::optional<uint64_t>(big.size - 1); };
    const auto result = tav::DownloadToFile(*source, tav::RequestFor(big, target), o);
    EXPECT_EQ(result.status, tav::DownloadStatus::NoSpace);
    ASSERT_EQ(ui.messages().size(), 1u);
    EXPECT_EQ(ui.messages()[0].text, "Nicht genügend Speicherplatz auf dem Datenträger.");
    EXPECT_EQ(ui.messages()[0].caption, "Statusmeldung");
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(tav::PartPath(target)));
}

TEST_F(DiskImageTest, CancelStopsAfterTheCurrentBlockAndLeavesThePartFile) {
    auto source = openImage(image);
    const auto r = tav::ReadDiskDirectory(*source, &clock);
    ASSERT_EQ(r.status, tav::DiskStatus::Ok);
    const fs::path target = dir / "cancel.TV3";
    tav::CancelFlag cancel;
    std::vector<std::string> texts;
    tav::DownloadOptions o;
    o.cancel = &cancel;
    // The first progress report requests the cancel; the download finishes the block in hand and
    // stops.
    o.onProgress = [&](const tav::DownloadProgress& p) {
        texts.push_back(p.text);
        cancel.request();
    };
    const auto result = tav::DownloadToFile(*source, tav::RequestFor(r.items.back(), target), o);
    EXPECT_EQ(result.status, tav::DownloadStatus::Cancelled);
    ASSERT_EQ(texts.size(), 1u);
    // rfind at position 0 tests that the text starts with the recording's name.
    EXPECT_EQ(texts[0].rfind("RC000003.TAV... [", 0), 0u) << texts[0];
    EXPECT_NE(texts[0].find("MByte/s]"), std::string::npos) << texts[0];
    // The report comes once more than 5 MiB were read; the block after it is not read.
    EXPECT_FALSE(fs::exists(target));
    // Whole blocks within kDownloadReportBytes plus the one that passes it are read before the
    // first report.
    const uint64_t blocks = tav::kDownloadReportBytes / tav::kDownloadBlockBytes + 1;
    EXPECT_EQ(fs::file_size(tav::PartPath(target)), blocks * tav::kDownloadBlockBytes);
}

}  // namespace

namespace {

TEST_F(DiskImageTest, AFullTargetStopsWithTheMessageAndNoFinalFile) {
    auto source = openImage(image);
    const auto r = tav::ReadDiskDirectory(*source, &clock);
    ASSERT_EQ(r.status, tav::DiskStatus::Ok);
    // A file system of 1 MiB that the statvfs check does not see as too small.
    const fs::path small = dir / "small";
    fs::create_directories(small);
    // Mounting tmpfs needs mount rights; without them the test is skipped.
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
    // The destructor unmounts at scope end, also after a failed ASSERT; MNT_DETACH detaches even
    // while the mount is still in use.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{small};
    const fs::path target = small / "full.TV3";
    tav::ScriptedUi ui;
    tav::DownloadOptions o;
    o.ui = &ui;
    // The hook gives no figure, so the space check cannot refuse and the write itself runs out of
    // room on the 1 MiB file system.
    o.freeSpace = [](const fs::path&) { return std::nullopt; };
    const auto result = tav::DownloadToFile(*source, tav::RequestFor(r.items.back(), target), o);
    EXPECT_EQ(result.status, tav::DownloadStatus::NoSpace);
    ASSERT_EQ(ui.messages().size(), 1u);
    EXPECT_EQ(ui.messages()[0].text, "No space left on device!");
    EXPECT_EQ(ui.messages()[0].caption, "Statusmeldung");
    EXPECT_FALSE(fs::exists(target));
    // Unlike the refusal before writing, a failed write leaves the ".part" file.
    EXPECT_TRUE(fs::exists(tav::PartPath(target)));
}

TEST_F(DiskImageTest, ALinkUnderThePartNameIsNotFollowed) {
    auto source = openImage(image);
    const auto r = tav::ReadDiskDirectory(*source, &clock);
    ASSERT_EQ(r.status, tav::DiskStatus::Ok);
    const fs::path outside = dir / "outside.txt";
    tavtest::writeBytes(outside, "keep");
    fs::create_directories(dir / "folder");
    const fs::path target = tav::FolderTarget(dir / "folder", "", r.items[0]);
    // The ".part" name is made a symbolic link to a file outside the folder.
    fs::create_symlink(outside, tav::PartPath(target));
    tav::ScriptedUi ui;
    tav::DownloadOptions o;
    o.ui = &ui;
    const auto result = tav::DownloadToFile(*source, tav::RequestFor(r.items[0], target), o);
    // The download will not open through the link, reporting OpenFailed with one copy-error
    // message.
    EXPECT_EQ(result.status, tav::DownloadStatus::OpenFailed);
    ASSERT_EQ(ui.messages().size(), 1u);
    EXPECT_EQ(ui.messages()[0].caption, "Fehler beim Kopieren");
    EXPECT_NE(ui.messages()[0].text.find("kann nicht kopiert werden"), std::string::npos);
    // The file the link pointed to keeps its contents.
    EXPECT_EQ(tavtest::readBytes(outside), "keep");
    EXPECT_FALSE(fs::exists(target));
}

}  // namespace
