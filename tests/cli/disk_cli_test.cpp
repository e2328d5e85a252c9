// tavctl disk and tavctl tv3 against tavsim serving a disk image made with mkfs.vfat and
// mcopy over its USB socket, and against the image itself (--image).
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "disk/disk_fixture.h"
#include "disk/download.h"
#include "support/cli_harness.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tavtest::runTavctl;
using tavtest::TempDir;

// Each test gets a fresh temp dir holding a FAT image built by makeStandardImage and the manifest
// describing its files; tests compare tavctl output against that manifest and against the
// src_-prefixed copies that source() reads from the same dir.
class DiskCliTest : public ::testing::Test {
protected:
    void SetUp() override {
        image = dir / "disk.img";
        // A null manifest means the image could not be built; the ASSERT in SetUp ends the test
        // before any tavctl run.
        manifest = tavtest::makeStandardImage(dir, image);
        ASSERT_FALSE(manifest.is_null());
    }

    // tavsim with the image as the LG7's disk; `fault` is its --disk-fault value.
    std::unique_ptr<tavtest::TavsimProcess> startSim(const std::string& fault = {}) {
        // The socket path is kept in the fixture so tests can pass "sim:" + socket to --usb.
        socket = (dir / "usb.sock").string();
        std::vector<std::string> args = {"--scenario", "lg7",    "--usb-socket",
                                         socket,       "--disk", image.string()};
        if (!fault.empty()) args.insert(args.end(), {"--disk-fault", fault});
        // Tests hold the returned process in a local so the simulator stays reachable on the
        // socket while tavctl runs.
        auto p = std::make_unique<tavtest::TavsimProcess>(args, socket);
        EXPECT_TRUE(p->ready());
        return p;
    }

    // Expected bytes of a recording by its name on the image, e.g. "RC000002.TAV" reads
    // src_RC000002.TAV.
    std::string source(const std::string& original) {
        return tavtest::readBytes(dir / ("src_" + original));
    }

    TempDir dir;
    fs::path image;
    std::string socket;
    json manifest;
};

TEST_F(DiskCliTest, LsListsWhatTheImageHoldsOverUsbAndFromTheImage) {
    auto sim = startSim();
    // The same checks run once over the USB socket and once straight from the image file;
    // SCOPED_TRACE names which source failed.
    for (const std::vector<std::string>& from :
         {std::vector<std::string>{"--usb", "sim:" + socket},
          std::vector<std::string>{"--image", image.string()}}) {
        SCOPED_TRACE(from[0]);
        std::vector<std::string> args = {"disk", "ls", "--json"};
        args.insert(args.end(), from.begin(), from.end());
        const auto r = runTavctl(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const json listed = json::parse(r.out);
        // Entries are compared by index, so the listing must keep the manifest's order.
        ASSERT_EQ(listed["files"].size(), manifest["files"].size());
        for (size_t i = 0; i < listed["files"].size(); ++i) {
            const auto& l = listed["files"][i];
            const auto& m = manifest["files"][i];
            for (const char* key : {"name", "size", "first_sector", "cluster", "time"})
                EXPECT_EQ(l[key], m[key]) << key << " of " << m["name"];
        }
    }
}

TEST_F(DiskCliTest, GetWritesByteIdenticalFilesOverUsbAndFromTheImage) {
    auto sim = startSim();
    const fs::path usbDir = dir / "usb", imageDir = dir / "image";
    fs::create_directories(usbDir);
    fs::create_directories(imageDir);
    // With --prefix Tag a recording "RC000002.TAV" becomes "Tag_RC000002.TV3"; the image copy
    // below has no prefix and becomes "RC000002.TV3".
    auto r = runTavctl({"disk", "get", "--all", "--to", usbDir.string(), "--prefix", "Tag", "--usb",
                        "sim:" + socket, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = runTavctl({"disk", "get", "--all", "--to", imageDir.string(), "--image", image.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& f : tavtest::standardRecordings()) {
        const std::string base = f.name.substr(0, f.name.find('.'));
        EXPECT_EQ(tavtest::readBytes(usbDir / ("Tag_" + base + ".TV3")), source(f.name)) << f.name;
        EXPECT_EQ(tavtest::readBytes(imageDir / (base + ".TV3")), source(f.name)) << f.name;
    }
    // One file under a chosen name: ".TV3" is added.
    r = runTavctl({"disk", "get", "rc000002.tav", "--out", (dir / "single").string(), "--image",
                   image.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tavtest::readBytes(dir / "single.TV3"), source("RC000002.TAV"));
}

TEST_F(DiskCliTest, FourFailedReadsStopWithAPartFileThatResumeCompletes) {
    // The big recording starts at the manifest's first sector; fail a sector of its third
    // block four times.
    const auto first = manifest["files"][3]["first_sector"].get<uint64_t>();
    // The fault value is "sector:count". Two blocks of 127 sectors are skipped, so first + 255 is
    // the second sector of the third block, and it fails four reads in a row.
    auto sim = startSim(std::to_string(first + 2 * 127 + 1) + ":4");
    const fs::path out = dir / "big";
    auto r =
        runTavctl({"disk", "get", "RC000003.TAV", "--out", out.string(), "--usb", "sim:" + socket});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(tav::kReadRetriesText), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "big.TV3"));
    ASSERT_TRUE(fs::exists(dir / "big.TV3.part"));
    // The .part file keeps exactly the two complete blocks before the failing one; --resume
    // continues from there.
    EXPECT_EQ(fs::file_size(dir / "big.TV3.part"), 2 * tav::kDownloadBlockBytes);

    r = runTavctl({"disk", "get", "RC000003.TAV", "--out", out.string(), "--resume", "--usb",
                   "sim:" + socket});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tavtest::readBytes(dir / "big.TV3"), source("RC000003.TAV"));
    EXPECT_FALSE(fs::exists(dir / "big.TV3.part"));
}

TEST_F(DiskCliTest, RescueCopiesRawSectorsAndBadOptionsAreUsageErrors) {
    // Sectors 2048, 2049 and 2050 are copied raw; the check reads 3 * 512 bytes from byte offset
    // 2048 * 512 of the image.
    const auto r = runTavctl({"disk", "rescue", "--start", "2048", "--count", "3", "--out",
                              (dir / "rescue.bin").string(), "--image", image.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream in(image, std::ios::binary);
    std::string sectors(3 * 512, '\0');
    in.seekg(2048 * 512);
    in.read(sectors.data(), std::streamsize(sectors.size()));
    EXPECT_EQ(tavtest::readBytes(dir / "rescue.bin"), sectors);

    // Each call must end with usage status 2: no source given, both sources given, a missing
    // image, --all paired with --out instead of --to, and a two-sector rescue starting at 614399.
    const std::vector<std::vector<std::string>> bad = {
        {"disk", "ls"},
        {"disk", "ls", "--image", image.string(), "--usb", "sim:x"},
        {"disk", "ls", "--image", (dir / "missing.img").string()},
        {"disk", "get", "--all", "--out", "x", "--image", image.string()},
        {"disk", "rescue", "--start", "614399", "--count", "2", "--out", "x", "--image",
         image.string()},
    };
    for (const auto& args : bad) {
        const auto b = runTavctl(args);
        EXPECT_EQ(b.status, 2) << args.back() << ": " << b.err;
    }
}

// The recording is 512 filler bytes followed by one 512-byte block that holds a single controller
// entry.
TEST(Tv3Cli, ShowListsTheControllersOfARecording) {
    TempDir dir;
    // One controller entry in a block at 512: 0x81, 1 entry; address 0x21, BID 0x10, BR# 2,
    // CID 0x21, C# 1, software 03.2A, a configuration with one structure TEMP of 4 bytes.
    std::string image =
        std::string("\x06\x00", 2) + "\x01\x02\x03\x04" + "START*0#TEMP*4#" + std::string(1, '\0');
    // Two header bytes (0x81, one entry), eight entry bytes, a two-byte length, then the
    // configuration image. This image is 2 + 4 + 15 + 1 = 22 bytes, so the length bytes are 0x00
    // 0x16.
    std::string block =
        std::string("\x81\x01", 2) + std::string("\x00\x21\x10\x02\x21\x01\x03\x2A", 8);
    // The length is stored high byte first.
    block += char(image.size() >> 8);
    block += char(image.size());
    block += image;
    block.resize(512, '\0');
    tavtest::writeBytes(dir / "rec.TV3", std::string(512, 'x') + block);

    const auto r = runTavctl({"tv3", "show", (dir / "rec.TV3").string(), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json::parse(r.out);
    ASSERT_EQ(j["controllers"].size(), 1u);
    const auto& c = j["controllers"][0];
    EXPECT_EQ(c["address"], 0x21);
    EXPECT_EQ(c["bid"], 0x10);
    EXPECT_EQ(c["brev"], 2);
    EXPECT_EQ(c["cid"], 0x21);
    EXPECT_EQ(c["cnum"], 1);
    EXPECT_EQ(c["sw"], "03.2A");
    EXPECT_EQ(c["config_length"], image.size());
    ASSERT_EQ(c["structures"].size(), 1u);
    EXPECT_EQ(c["structures"][0]["name"], "TEMP");

    // A file of filler only holds no controller block and must give status 1 with the German
    // message.
    tavtest::writeBytes(dir / "none.TV3", std::string(4096, 'x'));
    const auto none = runTavctl({"tv3", "show", (dir / "none.TV3").string()});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("keine Informationen"), std::string::npos) << none.err;
}

}  // namespace
