// UpdateController against the simulated bootloader on virtual time: a full update, the
// wire bytes, CRC retries, cancel between pages, and the kinds with their own rules.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/crc.h"
#include "common/profile.h"
#include "flash_rig.h"

namespace {

using tavtest::FlashRig;
using tavtest::kFlashCid;

// Byte 3 of each request frame is the command code, after 0x80, the controller id and one more
// byte.
std::vector<uint8_t> cmds(const std::vector<tavsim::Bytes>& frames) {
    std::vector<uint8_t> out;
    for (const auto& f : frames) out.push_back(f[3]);
    return out;
}

TEST(PageFlash, UpdatesTheControllerPageByPageAndRestartsItWithTheNewVersion) {
    FlashRig rig;
    // Four marked pages plus the marker page on 445 give the five pages written. Marker arguments
    // 3 and 9 come back as ident bytes 4 and 5 after the restart.
    const auto image = tavtest::markedImage({0, 1, 200, 479}, 3, 9);
    tav::UpdateItem item;
    tav::UpdateStats stats;
    ASSERT_EQ(rig.flash(rig.writeHex(image), item, &stats), 1) << item.m_StatusText;
    EXPECT_EQ(item.m_nStatus, tav::kUpdateReady);
    EXPECT_EQ(item.m_StatusText, "");
    EXPECT_EQ(rig.differingPages(image), std::vector<int>{});
    EXPECT_EQ(stats.pagesWritten, 5);
    EXPECT_EQ(stats.retries, 0);
    EXPECT_EQ(item.m_Ident[4], 3);
    EXPECT_EQ(item.m_Ident[5], 9);
    EXPECT_EQ(rig.device->runningMode(kFlashCid), 1);

    // The sequence on the wire: identity, processor id, bootloader, geometry, erase, page
    // erase, three frames per page, the reset, then the check after the restart.
    const auto frames = rig.requests();
    std::vector<uint8_t> expect{0x1B, 0x19, 0x1E, 0x22, 0x24, 0x23};
    for (int p = 0; p < 5; ++p) expect.insert(expect.end(), {0x1F, 0x20, 0x25});
    // After the reset come two more requests, then processor id and identity again, which read the
    // new version.
    expect.insert(expect.end(), {0x18, 0xC1, 0xC5, 0x19, 0x1B});
    EXPECT_EQ(cmds(frames), expect);
    // WriteStart of page 200: address 00 C8 00, length byte FF; the data frame; FlashPage.
    const auto& start = frames[6 + 2 * 3];
    EXPECT_EQ(tavsim::Bytes(start.begin(), start.end() - 1),
              (tavsim::Bytes{0x80, kFlashCid, 0x03, 0x1F, 0x03, 0x00, 0xC8, 0x00, 0xFF}));
    const auto& data = frames[6 + 2 * 3 + 1];
    EXPECT_EQ(data[4], 0xFF);
    // The data frame carries the page's 256 bytes from byte 5 up to the final byte.
    EXPECT_TRUE(std::equal(data.begin() + 5, data.end() - 1, image.begin() + 200 * 256));
    const auto& program = frames[6 + 2 * 3 + 2];
    EXPECT_EQ(tavsim::Bytes(program.begin(), program.end() - 1),
              (tavsim::Bytes{0x80, kFlashCid, 0x03, 0x25, 0x00, 0x00}));
    // GoBootloader carries its key; PageErase its value.
    EXPECT_EQ(tavsim::Bytes(frames[2].begin() + 5, frames[2].end() - 1),
              (tavsim::Bytes{0x55, 0xAA, 0xCC, 0x33}));
    EXPECT_EQ(tavsim::Bytes(frames[5].begin() + 5, frames[5].end() - 1),
              (tavsim::Bytes{0xFF, 0x00, 0xFF}));
}

TEST(PageFlash, ControllerAlreadyInItsBootloaderGetsNoSwitchAndOtherProcessorsNoPageErase) {
    tavtest::FlashScenario s;
    // Processor id mode 02, which the scan list shows as Bootloader. So no switch request (0x1E)
    // is sent, and this processor gets no page erase (0x23).
    s.processorId = "51 02 00 00 00 00";
    FlashRig rig(s);
    const auto image = tavtest::markedImage({3}, 1, 1);
    tav::UpdateItem item;
    ASSERT_EQ(rig.flash(rig.writeHex(image), item), 1) << item.m_StatusText;
    const auto c = cmds(rig.requests());
    EXPECT_EQ(std::count(c.begin(), c.end(), 0x1E), 0);
    EXPECT_EQ(std::count(c.begin(), c.end(), 0x23), 0);
    EXPECT_EQ(rig.differingPages(image), std::vector<int>{});
}

TEST(PageFlash, CrcMismatchIsRepeatedAndAPageThatNeverVerifiesFailsTheUpload) {
    struct Case {
        uint32_t wrongTimes;
        int result;
        int retries;
        std::vector<int> shownCounts;  // error counts in the messages shown
    } cases[] = {
        {2, 1, 2, {}},
        {5, 1, 5, {4}},
        {6, 0, 5, {4, 5}},
    };
    for (const auto& c : cases) {
        FlashRig rig;
        const auto image = tavtest::markedImage({0, 7}, 1, 2);
        rig.device->setFlashFault(kFlashCid, tavsim::FlashFault{7, c.wrongTimes, {}, {}});
        tav::UpdateItem item;
        tav::UpdateStats stats;
        EXPECT_EQ(rig.flash(rig.writeHex(image), item, &stats), c.result) << c.wrongTimes;
        EXPECT_EQ(stats.retries, c.retries) << c.wrongTimes;
        std::vector<int> shown;
        bool failedShown = false;
        for (const auto& m : rig.ui.messages()) {
            // Only messages starting with the CRC text count; the number after the final "\n\n" is
            // the error count shown.
            if (m.text.rfind("Error in Write\n\nCRC-Error", 0) == 0) {
                const auto at = m.text.rfind("\n\n");
                shown.push_back(std::stoi(m.text.substr(at + 2)));
            }
            failedShown = failedShown || m.text == tav::kUploadFailed;
        }
        EXPECT_EQ(shown, c.shownCounts) << c.wrongTimes;
        EXPECT_EQ(failedShown, c.result == 0);
        if (c.result == 0) {
            EXPECT_EQ(item.m_nStatus, tav::kUpdateError);
            EXPECT_EQ(item.m_StatusText, tav::kStepHexImage);
            // No reset after a failed upload: the controller waits in its bootloader.
            EXPECT_EQ(rig.device->runningMode(kFlashCid), 2);
        }
    }
}

// Cancels once a number of pages have gone through.
class CancellingUi final : public tav::Ui {
public:
    // A negative page count never cancels; otherwise, cancelled turns true once m_pages reaches
    // it.
    explicit CancellingUi(int afterPages) : m_after(afterPages) {}
    tav::Answer message(const std::string&, const std::string&, tav::Icon, tav::Buttons) override {
        return tav::Answer::Ok;
    }
    void progress(int64_t position, const std::string& text) override {
        // Only progress texts containing "pages" count; their position is taken as the number of
        // pages done.
        if (text.find("pages") != std::string::npos) m_pages = position;
    }
    bool cancelled() const override { return m_after >= 0 && m_pages >= m_after; }
    int m_after;
    int64_t m_pages = 0;
};

TEST(PageFlash, CancelBetweenPagesEndsWithItsOwnTextAndASecondRunCompletes) {
    FlashRig rig;
    const auto image = tavtest::markedImage({0, 1, 2, 3, 4, 5}, 2, 0);
    const std::string file = rig.writeHex(image);
    // Seven pages (six plus the marker page) are due, so cancelling after three stops mid-update.
    CancellingUi cancel(3);
    // The link's UI is swapped for the cancelling one and put back before the second run.
    rig.link.m_pUi = &cancel;
    tav::UpdateItem item;
    item.m_nAddress = kFlashCid;
    tav::UpdateOptions options;
    options.commandLine = true;
    tav::CPageFlash flasher(rig.link, cancel, options);
    EXPECT_EQ(flasher.UpdateController(item, file), 0);
    EXPECT_EQ(item.m_nStatus, tav::kUpdateError);
    EXPECT_EQ(item.m_StatusText, tav::kCancelledText);
    EXPECT_EQ(flasher.stats().pagesWritten, 3);
    // Whole pages only: the last request was a FlashPage, nothing is armed or half-sent.
    EXPECT_EQ(rig.requests().back()[3], 0x25);
    EXPECT_EQ(rig.device->runningMode(kFlashCid), 2);

    rig.link.m_pUi = &rig.ui;
    tav::UpdateItem again;
    ASSERT_EQ(rig.flash(file, again), 1) << again.m_StatusText;
    EXPECT_EQ(rig.differingPages(image), std::vector<int>{});
}

TEST(PageFlash, ApplicationRangeIsCorrectedTo480) {
    struct Case {
        int appPages;
        const char* message;
    } cases[] = {{500, tav::kRangeCode2}, {480, nullptr}};
    for (const auto& c : cases) {
        tavtest::FlashScenario s;
        s.appPages = c.appPages;
        FlashRig rig(s);
        // Page 490 lies beyond the 480 pages and is not sent.
        const auto image = tavtest::markedImage({0, 490}, 1, 0);
        tav::UpdateItem item;
        ASSERT_EQ(rig.flash(rig.writeHex(image), item), 1);
        const auto texts = rig.ui.texts();
        EXPECT_EQ(std::count(texts.begin(), texts.end(), std::string(tav::kRangeCode2)),
                  c.message ? 1 : 0);
        // Over 512 pages, only page 490 differs, since it lies past the 480 sent pages in both
        // cases.
        EXPECT_EQ(rig.differingPages(image, 512), std::vector<int>{490});
    }
}

TEST(PageFlash, BinaryImageIsMarkedValidOnlyAtTheEndAndRbfIsSentUnchanged) {
    for (const char* name : {"fw.bin", "fw.rbf"}) {
        FlashRig rig;
        std::string bytes(600, '\0');
        // Bytes i * 13 + 1, so byte 0 is 0x01 and each byte's origin is traceable.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 13 + 1);
        tavtest::writeBytes(rig.dir / name, bytes);
        tav::UpdateItem item;
        ASSERT_EQ(rig.flash((rig.dir / name).string(), item), 1) << item.m_StatusText;
        const bool bin = std::string(name) == "fw.bin";
        // Data frames: pages 0, 1, 2 (88 bytes), then page 0 again with the marker.
        std::vector<tavsim::Bytes> data;
        for (const auto& f : rig.requests())
            if (f[3] == 0x20) data.push_back(tavsim::Bytes(f.begin() + 5, f.end() - 1));
        ASSERT_EQ(data.size(), bin ? 4u : 3u) << name;
        // 600 bytes make pages of 256, 256 and 88. A .bin sends 0xFF in place of byte 0 first and
        // resends page 0 with 0xC2 at the end. A .rbf goes out unchanged, once.
        EXPECT_EQ(data[0][0], bin ? 0xFF : 0x01) << name;
        EXPECT_EQ(data[2].size(), 88u);
        if (bin) {
            EXPECT_EQ(data[3][0], 0xC2);
        }
        const auto flashed = rig.device->flashBytes(kFlashCid, 0, 600);
        // The flash finally holds the file's bytes, except that a .bin's first byte is 0xC2.
        EXPECT_EQ(flashed[0], bin ? 0xC2 : 0x01) << name;
        EXPECT_EQ(tavsim::Bytes(flashed.begin() + 1, flashed.end()),
                  tavsim::Bytes(bytes.begin() + 1, bytes.end()))
            << name;
    }
}

TEST(PageFlash, HardwareFileFollowsTheBitStreamOfAnFpslic) {
    tavtest::FlashScenario s;
    s.ident = "06 01 03 01 01 00";
    // Page size 128: the bitstream's two lines give bytes 0x01 and 0x02 in the first page. The
    // .bsh file of the same name follows as a second page.
    s.pageSize = 128;
    FlashRig rig(s);
    tavtest::writeBytes(rig.dir / "fp.bst", "00000001\n00000010\n");
    tavtest::writeBytes(rig.dir / "fp.bsh", "ABCDE");
    tav::UpdateItem item;
    ASSERT_EQ(rig.flash((rig.dir / "fp.bst").string(), item), 1) << item.m_StatusText;
    std::vector<tavsim::Bytes> starts, data;
    for (const auto& f : rig.requests()) {
        if (f[3] == 0x1F) starts.push_back(tavsim::Bytes(f.begin() + 5, f.end() - 1));
        if (f[3] == 0x20) data.push_back(tavsim::Bytes(f.begin() + 5, f.end() - 1));
    }
    ASSERT_EQ(starts.size(), 2u);
    // The last byte 0x7F is the page length 128 - 1.
    EXPECT_EQ(starts[1], (tavsim::Bytes{0x01, 0xB8, 0x00, 0x7F}));
    ASSERT_EQ(data[1].size(), 128u);
    EXPECT_EQ(tavsim::Bytes(data[1].begin(), data[1].begin() + 8),
              (tavsim::Bytes{0x05, 0x00, 'A', 'B', 'C', 'D', 'E', 0x00}));
}

TEST(PageFlash, IdentityThatDiffersFromTheStoredOneStopsBeforeAnythingIsWritten) {
    FlashRig rig;
    tav::UpdateItem item;
    item.m_nAddress = kFlashCid;
    item.m_Ident = {0x20, 0x02, 0x30, 0x01, 0, 0};  // another board revision
    tav::CPageFlash flasher(rig.link, rig.ui);
    EXPECT_EQ(flasher.UpdateController(item, rig.writeHex(tavtest::markedImage({0}, 1, 0))), 0);
    EXPECT_EQ(item.m_StatusText, tav::kStepIdentDiffers);
    // Only the identity request went out; the mismatch is found before any switch or erase.
    EXPECT_EQ(cmds(rig.requests()), std::vector<uint8_t>{0x1B});
}

}  // namespace

namespace {

TEST(PageFlash, BootImageOfBoard0x10GoesToItsBaseAddressWithItsCrcPage) {
    tavtest::FlashScenario s;
    s.ident = "10 01 30 01 01 00";
    FlashRig rig(s);
    // Upper address 0x0001 is the image's base: page n lands at 0x10000 + n * 256.
    std::string text = tavtest::hexRecord(4, 0, {0x00, 0x01});
    std::vector<uint8_t> page(32);
    for (size_t i = 0; i < page.size(); ++i) page[i] = uint8_t(i + 1);
    text += tavtest::hexRecord(0, 0x4000, page) + tavtest::hexRecord(1, 0, {});
    tavtest::writeBytes(rig.dir / "boot.hex", text);
    tav::UpdateItem item;
    tav::UpdateStats stats;
    ASSERT_EQ(rig.flash((rig.dir / "boot.hex").string(), item, &stats), 1) << item.m_StatusText;
    EXPECT_EQ(stats.kind, tav::kKindBootHex);
    EXPECT_EQ(stats.pagesWritten, 2);  // page 0x40 and page 511 with the CRC
    EXPECT_EQ(rig.device->flashBytes(kFlashCid, 0x14000, 32), page);
    std::vector<uint8_t> boot(tav::kBootImageSize, 0);
    std::copy(page.begin(), page.end(), boot.begin() + 0x4000);
    const uint16_t crc = tav::crc16Xmodem(boot.data() + 0x4000, 0x1BFFE);
    // The CRC's two bytes, high byte first, sit at 0x2FFFE: the base 0x10000 plus 0x1FFFE.
    EXPECT_EQ(rig.device->flashBytes(kFlashCid, 0x2FFFE, 2),
              (tavsim::Bytes{uint8_t(crc >> 8), uint8_t(crc)}));
    // Boards 0x10 return right after the reset: no restart waits, no enumeration restart.
    const auto c = cmds(rig.requests());
    EXPECT_EQ(c.back(), 0x18);
}

// The C16x bootstrap loader is its own piece of work; here only the hand-over is checked.
class FakeC16x final : public tav::C16xLoader {
public:
    explicit FakeC16x(int result) : m_result(result) {}
    // Records the name it was given and whether that file existed during the call, then returns
    // the preset result.
    int Flash(const std::string& fileName, tav::CHexData&, tav::Ui&) override {
        m_file = fileName;
        m_existed = std::filesystem::exists(fileName);
        return m_result;
    }
    int m_result;
    std::string m_file;
    bool m_existed = false;
};

TEST(PageFlash, Xc164FileIsHandedToTheC16xLoaderAndAFailedLoadIsNoSuccess) {
    for (int loaderResult : {1, 0}) {
        tavtest::FlashScenario s;
        s.ident = "16 01 30 01 01 00";
        FlashRig rig(s);
        const std::string text = tavtest::hexRecord(0, 0, {1, 2, 3}) + tavtest::hexRecord(1, 0, {});
        tavtest::writeBytes(rig.dir / "x.imt", tavtest::imtWithHex(text));
        FakeC16x loader(loaderResult);
        bool closed = false;
        tav::UpdateItem item;
        item.m_nAddress = kFlashCid;
        tav::UpdateOptions options;
        options.commandLine = true;
        options.c16x = &loader;
        options.closeMainWindow = [&] { closed = true; };
        tav::CPageFlash flasher(rig.link, rig.ui, options);
        const int r = flasher.UpdateController(item, (rig.dir / "x.imt").string());
        EXPECT_EQ(r, loaderResult);
        EXPECT_TRUE(loader.m_existed);                         // the extracted HEX text
        // The extracted HEX text existed while the loader ran and is deleted afterwards, whatever
        // the result.
        EXPECT_FALSE(std::filesystem::exists(loader.m_file));  // and gone afterwards
        EXPECT_TRUE(closed);
        const auto texts = rig.ui.texts();
        ASSERT_GE(texts.size(), 2u);
        EXPECT_EQ(texts[0], tav::kSwitchesToUpdate);
        // The switch notice comes first, then a success or failure text matching the loader's
        // result.
        EXPECT_EQ(texts[1], loaderResult ? tav::kC16xSuccess : tav::kC16xFailure);
        EXPECT_EQ(item.m_nStatus, loaderResult ? tav::kUpdateReady : tav::kUpdateError);
        // Nothing of the page flashing was sent.
        const auto c = cmds(rig.requests());
        EXPECT_EQ(std::count(c.begin(), c.end(), 0x24), 0);
    }
}

}  // namespace

namespace {

TEST(PageFlash, BootloaderKeyComesFromTheSettingsAndAWrongOneIsRefusedBeforeAnyErase) {
    tavtest::TempDir dir;
    tav::Profile profile(dir / "TAVview.ini");
    EXPECT_EQ(tav::BootloaderKeyFromProfile(profile), tav::kBootloaderKey);
    // Seven digits, a non-hex digit and ten digits are each rejected, falling back to the built-in
    // key.
    for (const char* bad : {"55AACC3", "55AACC3G", "55AACC3300"}) {
        ASSERT_TRUE(profile.setString("Firmware", "BootloaderKey", bad));
        EXPECT_EQ(tav::BootloaderKeyFromProfile(profile), tav::kBootloaderKey) << bad;
    }
    // Lower-case hex digits are accepted, and the key is read as four bytes in order.
    ASSERT_TRUE(profile.setString("Firmware", "BootloaderKey", "55aacc34"));
    const auto key = tav::BootloaderKeyFromProfile(profile);
    EXPECT_EQ(key, (std::array<uint8_t, 4>{0x55, 0xAA, 0xCC, 0x34}));

    FlashRig rig;
    tav::UpdateItem item;
    item.m_nAddress = kFlashCid;
    tav::UpdateOptions options;
    options.commandLine = true;
    options.bootloaderKey = key;
    tav::CPageFlash flasher(rig.link, rig.ui, options);
    // The simulated controller refuses this key. The update stops at the bootloader step with no
    // chip erase (0x24), and the controller stays in mode 1.
    EXPECT_EQ(flasher.UpdateController(item, rig.writeHex(tavtest::markedImage({0}, 1, 0))), 0);
    EXPECT_EQ(item.m_StatusText, tav::kStepGoBootloader);
    const auto c = cmds(rig.requests());
    EXPECT_EQ(std::count(c.begin(), c.end(), 0x24), 0);
    EXPECT_EQ(rig.device->runningMode(kFlashCid), 1);
}

}  // namespace

namespace {

TEST(PageFlash, FileWithNothingToSendLeavesTheControllerUntouched) {
    struct Case {
        const char* name;
        std::string content;
        const char* step;
    } cases[] = {
        {"empty.hex", tavtest::hexRecord(1, 0, {}), tav::kStepHexImage},
        {"empty.bin", "", tav::kStepBinary},
    };
    for (const auto& c : cases) {
        FlashRig rig;
        tavtest::writeBytes(rig.dir / c.name, c.content);
        tav::UpdateItem item;
        EXPECT_EQ(rig.flash((rig.dir / c.name).string(), item), 0) << c.name;
        EXPECT_EQ(item.m_StatusText, c.step) << c.name;
        const auto texts = rig.ui.texts();
        EXPECT_NE(std::find(texts.begin(), texts.end(), std::string(tav::kNoPageFound)),
                  texts.end());
        const auto cmd = cmds(rig.requests());
        EXPECT_EQ(std::count(cmd.begin(), cmd.end(), 0x24), 0) << c.name;
    }
}

}  // namespace
