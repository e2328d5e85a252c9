// The serial bootloader link against a simulated converter in its bootloader, on virtual time:
// both generations write the file into the device's flash, faults end in clear errors (never
// a loop, never a success that was not written), and the answer checks are exact.
#include <gtest/gtest.h>

#include <algorithm>

#include "boot_rig.h"
#include "protocol/link.h"
#include "tavsim/logger.h"

namespace {

using tav::Answer;
using tav::BootLinkRequest;
using tav::BootLinkResult;
using tavsim::Direction;
using tavtest::bootJson;
using tavtest::BootRig;
using tavtest::firmwareImage;
using tavtest::kPages;

// True when needle appears as one unbroken run inside hay.
bool containsBytes(const tavsim::Bytes& hay, const tavsim::Bytes& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

class BothGenerations : public ::testing::TestWithParam<int> {};

// The image with kPages is written through the bootloader. The device's flash must equal the file,
// with one erase and commits for exactly the eight pages listed. Bank 1 is used from page 256
// onward, and the run ends with the finish command.
TEST_P(BothGenerations, FlashEqualsTheFileWithBankOneFromPage256AndFinishes) {
    const int gen = GetParam();
    BootRig rig(bootJson(gen));
    const auto image = firmwareImage(kPages);
    ASSERT_EQ(rig.flash(rig.request(rig.writeHex(image), gen)), 1) << rig.result.failure;
    EXPECT_TRUE(rig.differingPages(image).empty());
    std::vector<uint32_t> expected = {0, 1, 100, 255, 256, 300, 445, 479};
    EXPECT_EQ(rig.device->commits(), expected);
    EXPECT_EQ(rig.device->erases(), 1);
    EXPECT_TRUE(rig.device->finished());
    EXPECT_EQ(rig.result.pagesWritten, 8);
    EXPECT_TRUE(rig.ui.messages().empty());
    // Page 256 goes out as address 0000 in bank 1; page 255 as 0xFF00 in bank 0.
    const auto wire = rig.hostBytes();
    // Generation 1 sends the address and bank as hex text after 'a'. Generation 2 sends them as
    // raw bytes.
    if (gen == 1) {
        EXPECT_TRUE(containsBytes(wire, {'a', '0', '0', '0', '0', '1'}));
        EXPECT_TRUE(containsBytes(wire, {'a', 'F', 'F', '0', '0', '0'}));
    } else {
        EXPECT_TRUE(containsBytes(wire, {'a', 0x00, 0x00, 0x01}));
        EXPECT_TRUE(containsBytes(wire, {'a', 0xFF, 0x00, 0x00}));
    }
    EXPECT_EQ(wire.back(), 'z');
    // Progress: erase steps 0..29, then pages on top of 30, ending at the total.
    const auto calls = rig.ui.progressCalls();
    ASSERT_FALSE(calls.empty());
    // The first progress call sets the total: 30 erase steps plus one per page, 8 + 30 = 38.
    EXPECT_EQ(calls.front().value, 8 + 30);
    const auto lastStep = std::find_if(calls.rbegin(), calls.rend(), [](const auto& c) {
        return c.kind == tav::ScriptedUi::ProgressKind::Step;
    });
    EXPECT_EQ(lastStep->value, 38);
    EXPECT_NE(lastStep->text.find("8/8 pages"), std::string::npos) << lastStep->text;
}

TEST_P(BothGenerations, CommandLineStartWaitsForTheFirstByteAndFlashes) {
    const int gen = GetParam();
    // The simulated device answers only after 300 ms. The command-line start must wait for its
    // first byte before going on.
    BootRig rig(bootJson(gen, R"("greetingMs": 300)"));
    const auto image = firmwareImage({2, 3});
    tav::CommandLineFlashRequest r;
    r.portName = rig.sim->slavePath();
    // Generation 1 is chosen with device type 0.
    r.deviceType = gen == 2 ? tav::kBootGeneration2Type : 0;
    r.fileName = rig.writeHex(image);
    EXPECT_EQ(tav::RunCommandLineFlash(r, rig.ui, rig.clock, rig.result),
              tav::CommandLineFlashStatus::Done);
    EXPECT_EQ(rig.result.ok, 1) << rig.result.failure;
    EXPECT_TRUE(rig.differingPages(image).empty());
    EXPECT_TRUE(rig.device->finished());
    const auto wire = rig.hostBytes();
    ASSERT_GE(wire.size(), 4u);
    // The first four bytes the host sends must match the expected opening sequence.
    EXPECT_EQ(tavsim::Bytes(wire.begin(), wire.begin() + 4), (tavsim::Bytes{'w', 'c', 'f', 'I'}));
}

TEST_P(BothGenerations, ResponsivePacingWritesTheSameWithoutTheFixedWaits) {
    const int gen = GetParam();
    const auto image = firmwareImage({0, 1, 255, 256, 479});
    double seconds[2] = {};
    // The same image is written twice, once with each pacing. Each run must write the file without
    // a single check retry.
    for (tav::Pacing pacing : {tav::Pacing::Classic, tav::Pacing::Responsive}) {
        BootRig rig(bootJson(gen));
        auto r = rig.request(rig.writeHex(image), gen);
        r.pacing = pacing;
        ASSERT_EQ(rig.flash(r), 1) << rig.result.failure;
        EXPECT_TRUE(rig.differingPages(image).empty());
        EXPECT_TRUE(rig.device->finished());
        EXPECT_EQ(rig.result.checkRetries, 0);
        seconds[int(pacing)] = rig.result.uploadSeconds;
    }
    // On the virtual clock: the classic waits are 110-120 ms a page; responsive reads wake
    // when the answer is whole and keep only the commit pause and the page's wire time.
    EXPECT_LT(seconds[1], seconds[0] * 0.7) << seconds[0] << " " << seconds[1];
}

INSTANTIATE_TEST_SUITE_P(Boot, BothGenerations, ::testing::Values(1, 2));

TEST(BootLink, CommandLineStartRefusesAnotherDevice) {
    // The device answers with another ident, so the start reports WrongDevice with only the
    // generation-1 message and never erases.
    BootRig rig(bootJson(1, R"("ident": "HELLO")"));
    tav::CommandLineFlashRequest r;
    r.portName = rig.sim->slavePath();
    r.fileName = rig.writeHex(firmwareImage({2}));
    EXPECT_EQ(tav::RunCommandLineFlash(r, rig.ui, rig.clock, rig.result),
              tav::CommandLineFlashStatus::WrongDevice);
    EXPECT_EQ(rig.ui.texts(), std::vector<std::string>{tav::kBootNoDeviceGen1});
    EXPECT_EQ(rig.device->erases(), 0);
}

TEST(BootLink, CommandLineStartEndsWhenNothingAnswersWithinTheLimit) {
    BootRig rig(bootJson(2, R"("greetingMs": 0)"));
    tav::CommandLineFlashRequest r;
    r.portName = rig.sim->slavePath();
    r.deviceType = tav::kBootGeneration2Type;
    r.fileName = rig.writeHex(firmwareImage({2}));
    // The device stays silent, so the 200 ms limit ends the start with NoDevice before the host
    // sends any byte.
    r.waitLimitMs = 200;
    EXPECT_EQ(tav::RunCommandLineFlash(r, rig.ui, rig.clock, rig.result),
              tav::CommandLineFlashStatus::NoDevice);
    EXPECT_TRUE(rig.hostBytes().empty());
}

TEST(BootLink, AnEchoAmongOtherCharactersCounts) {
    // The device sends extra characters around its echo, and the check still finds the echo among
    // them.
    BootRig rig(bootJson(1, R"("echoPrompt": "\r\n>")"));
    const auto image = firmwareImage({7});
    ASSERT_EQ(rig.flash(rig.request(rig.writeHex(image), 1)), 1) << rig.result.failure;
    EXPECT_TRUE(rig.differingPages(image).empty());
}

// Faults that must end in the communication-error message with their code, with nothing
// started on the device that was not confirmed.
struct FaultCase {
    // The name is also the test's name.
    const char* name;
    int generation;
    // JSON fields added to the simulated device's scenario to cause the fault.
    const char* fields;
    // The communication error code the run must end with.
    int code;
    // Whether the erase happened before the fault.
    bool erased;
    bool responsiveToo = false;  // also with responsive pacing (kept to a few: slow on a pty)
};

class BootFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(BootFaults, EndInTheCommunicationErrorWithItsCode) {
    const FaultCase& c = GetParam();
    // Classic pacing always runs. Responsive pacing runs only for cases that set responsiveToo.
    for (tav::Pacing pacing : {tav::Pacing::Classic, tav::Pacing::Responsive}) {
        if (pacing == tav::Pacing::Responsive && !c.responsiveToo) continue;
        SCOPED_TRACE(int(pacing));
        BootRig rig(bootJson(c.generation, c.fields));
        const auto image = firmwareImage({0, 256, 300});
        auto r = rig.request(rig.writeHex(image), c.generation);
        r.pacing = pacing;
        EXPECT_EQ(rig.flash(r), 0);
        EXPECT_EQ(rig.result.errorCode, c.code);
        const auto texts = rig.ui.texts();
        ASSERT_FALSE(texts.empty());
        // The last text shown is the communication error message filled in with this case's code.
        EXPECT_EQ(texts.back(), tav::strformat(tav::kBootCommErrorFormat, c.code));
        EXPECT_EQ(rig.device->erases(), c.erased ? 1 : 0);
        EXPECT_FALSE(rig.device->finished());
        EXPECT_LT(rig.result.pagesWritten, 4);
        // Bounded: a device answering nonsense costs seconds of line time, not a hang.
        EXPECT_LT(rig.clock.nowMs(), 60000.0);
    }
}

// Each case is named after its name field, so a failure names the fault.
INSTANTIATE_TEST_SUITE_P(
    Boot, BootFaults,
    ::testing::Values(FaultCase{"NoEchoGen1", 1, R"("noEcho": true)", 2, true, true},
                      FaultCase{"NoEchoGen2", 2, R"("noEcho": true)", 2, true},
                      FaultCase{"NoIdentGen1", 1, R"("ident": "VEV")", 1, false},
                      FaultCase{"NoIdentGen2", 2, R"("ident": "TESSARO")", 1, false, true},
                      FaultCase{"CrcNeverRightGen1", 1,
                                R"("crcFaultPage": 256, "crcFaultTimes": 1000)", 4, true, true},
                      FaultCase{"AddressNeverRightGen2", 2,
                                R"("addressFaultPage": 300, "addressFaultTimes": 1000)", 3, true},
                      FaultCase{"GarbageGen1", 1, R"("garbageFrom": 6)", 2, true},
                      FaultCase{"GarbageGen2", 2, R"("garbageFrom": 6)", 3, true},
                      FaultCase{"SilentGen2", 2, R"("silentFrom": 9)", 3, true},
                      FaultCase{"SilentGen1", 1, R"("silentFrom": 9)", 2, true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(BootLink, WrongCrcAndAddressSomeTimesThenRight) {
    for (int gen : {1, 2}) {
        SCOPED_TRACE(gen);
        // CRC answers for page 256 are wrong 5 times and address answers for page 300 are wrong 4
        // times, then both become right. The writer must retry until they do.
        BootRig rig(bootJson(gen, R"("crcFaultPage": 256, "crcFaultTimes": 5,
                                     "addressFaultPage": 300, "addressFaultTimes": 4)"));
        const auto image = firmwareImage({0, 256, 300});
        ASSERT_EQ(rig.flash(rig.request(rig.writeHex(image), gen)), 1) << rig.result.failure;
        EXPECT_TRUE(rig.differingPages(image).empty());
        EXPECT_GE(rig.result.checkRetries, 2);
        EXPECT_TRUE(rig.device->finished());
    }
}

TEST(BootLink, Generation2WrongLongAnswerShowsItsBoxOnce) {
    // Garbage from the sixth answer on must lead to exactly one box, address or CRC, not one per
    // retry.
    BootRig rig(bootJson(2, R"("garbageFrom": 6)"));
    rig.flash(rig.request(rig.writeHex(firmwareImage({0})), 2));
    const auto texts = rig.ui.texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), std::string(tav::kBootAddressError)) +
                  std::count(texts.begin(), texts.end(), std::string(tav::kBootCrcError)),
              1);
}

TEST(BootLink, UnidentifiedFirmwareIsRefusedForGeneration2FromTheUpdateManager) {
    BootRig rig(bootJson(2));
    // The request from rig.request refuses firmware without an ident for generation 2. It shows
    // one text and sends nothing.
    EXPECT_EQ(rig.flash(rig.request(rig.writeHex(firmwareImage({0}, false)), 2)), 0);
    EXPECT_EQ(rig.ui.texts(), std::vector<std::string>{tav::kBootRefuseUnidentified});
    EXPECT_TRUE(rig.hostBytes().empty());
}

// Mode 0 asks whether to go on, so only Yes writes. Mode 1 asks whether to stop, so No writes. The
// question asked must be the first message.
TEST(BootLink, UnidentifiedFirmwareQuestions) {
    struct Case {
        int mode;
        int generation;
        Answer answer;
        const char* question;
        bool flashed;
    };
    const Case cases[] = {
        {0, 1, Answer::Yes, tav::kBootAskUnidentified, true},
        {0, 1, Answer::Cancel, tav::kBootAskUnidentified, false},
        {0, 1, Answer::No, tav::kBootAskUnidentified, false},
        {1, 2, Answer::No, tav::kBootAskAbortUnidentified, true},  // "Abbrechen?" No goes on
        {1, 1, Answer::Yes, tav::kBootAskAbortUnidentified, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.question + std::to_string(c.mode) + std::to_string(c.generation));
        BootRig rig(bootJson(c.generation));
        rig.ui.script({c.answer});
        auto r = rig.request(rig.writeHex(firmwareImage({0}, false)), c.generation);
        r.mode = c.mode;
        EXPECT_EQ(rig.flash(r), c.flashed ? 1 : 0);
        ASSERT_FALSE(rig.ui.messages().empty());
        EXPECT_EQ(rig.ui.messages().front().text, c.question);
        EXPECT_EQ(rig.device->finished(), c.flashed);
    }
}

// 480 × 256 is the first byte address past page 479, and it goes into the question. No stops
// before any byte is sent. Yes writes up to page 479 and drops the rest.
TEST(BootLink, DataBeyondPage479IsQuestionedAndNeverSent) {
    for (Answer a : {Answer::No, Answer::Yes}) {
        BootRig rig(bootJson(2));
        rig.ui.script({a});
        auto image = firmwareImage({478, 479, 480, 500});
        ASSERT_EQ(rig.flash(rig.request(rig.writeHex(image), 2)), a == Answer::Yes ? 1 : 0);
        ASSERT_FALSE(rig.ui.messages().empty());
        EXPECT_EQ(rig.ui.messages().front().text,
                  tav::strformat(tav::kBootBeyondLastPageFormat, 480u * 256u));
        if (a == Answer::No) {
            EXPECT_TRUE(rig.hostBytes().empty());
            continue;
        }
        EXPECT_EQ(rig.device->commits().back(), 479u);
        // Pages 480 and above stay erased in the device.
        std::fill(image.begin() + 480 * 256, image.end(), uint8_t(0xFF));
        EXPECT_TRUE(rig.differingPages(image).empty());
    }
}

// A file named .bin is refused before any byte goes out, whatever it holds.
TEST(BootLink, BinaryFilesAreRefused) {
    BootRig rig(bootJson(2));
    const auto file = rig.dir / "fw.bin";
    tavtest::writeBytes(file, std::string(1024, '\x12'));
    auto r = rig.request(file.string(), 2);
    EXPECT_EQ(rig.flash(r), 0);
    EXPECT_EQ(rig.ui.texts(), std::vector<std::string>{tav::kBootOnlyHex});
    EXPECT_TRUE(rig.hostBytes().empty());
}

TEST(BootLink, CancelBetweenPagesIsAFailureAndNeverStartsTheFirmware) {
    BootRig rig(bootJson(2));
    // 30 erase steps and three steps for each of two pages, so the cancel comes after the second
    // page is committed.
    rig.ui.cancelAfterProgressSteps(30 + 3 * 2);  // erase, then two pages
    const auto image = firmwareImage({0, 1, 2, 3, 4});
    EXPECT_EQ(rig.flash(rig.request(rig.writeHex(image), 2)), 0);
    EXPECT_TRUE(rig.result.cancelled);
    EXPECT_EQ(rig.device->commits().size(), 2u);
    EXPECT_EQ(rig.result.pagesWritten, 2);
    EXPECT_FALSE(rig.device->finished());
    // A cancel shows no text, even though it counts as a failure.
    EXPECT_TRUE(rig.ui.texts().empty());
}

TEST(BootLink, TheUpdateRecordComesFirstAndAFailedOneStopsEverything) {
    BootRig rig(bootJson(2));
    auto r = rig.request(rig.writeHex(firmwareImage({0})), 2);
    std::string recorded;
    // The update record gets the file name before anything is sent. When it returns false,
    // flashing stops there.
    r.recordUpdate = [&](const std::string& f) {
        recorded = f;
        return false;
    };
    EXPECT_EQ(rig.flash(r), 0);
    EXPECT_EQ(recorded, r.fileName);
    EXPECT_TRUE(rig.hostBytes().empty());
}

TEST(BootLink, MissingPortIsReportedBeforeAnyByte) {
    tav::VirtualClock clock;
    tav::ScriptedUi ui;
    tavtest::TempDir dir;
    const auto file = dir / "fw.hex";
    tavtest::writeBytes(file, tavtest::hexOfImage(firmwareImage({0})));
    BootLinkRequest r;
    // A port path that does not exist ends the update with the port-busy message alone.
    r.portName = (dir / "no-such-tty").string();
    r.deviceType = tav::kBootGeneration2Type;
    r.fileName = file.string();
    BootLinkResult result;
    EXPECT_EQ(tav::UpdateViaBootloader(r, ui, clock, &result), 0);
    EXPECT_EQ(ui.texts(), std::vector<std::string>{tav::kBootPortBusy});
}

// --- answer checks ---------------------------------------------------------------------------

TEST(BootAnswers, AddressPagesAndChecks) {
    // A page is 256 bytes: the address is the low 16 bits of page × 256 and the bank is the page /
    // 256. So 479 gives 0x1DF00, address 0xDF00 in bank 1.
    EXPECT_EQ(tav::BootAddressOfPage(0).address, 0);
    EXPECT_EQ(tav::BootAddressOfPage(255).address, 0xFF00);
    EXPECT_EQ(tav::BootAddressOfPage(255).bank, 0);
    EXPECT_EQ(tav::BootAddressOfPage(256).address, 0);
    EXPECT_EQ(tav::BootAddressOfPage(256).bank, 1);
    EXPECT_EQ(tav::BootAddressOfPage(479).address, 0xDF00);

    using B = std::vector<uint8_t>;
    // Turns a string into its bytes for use as an answer.
    auto text = [](const std::string& s) { return B(s.begin(), s.end()); };
    struct Case {
        int gen;
        B answer;
        uint16_t value;
        bool address, crc, longWrong;
    };
    // Generation 1 answers are read as upper-case hex text, and the address must be the last four
    // characters. Generation 2 answers must end with the two value bytes, high byte first. Only
    // the generation-2 garbage answer counts as a long wrong answer.
    const Case cases[] = {
        {1, text("A1F00"), 0x1F00, true, true, false},
        {1, text("1F00"), 0x1F00, true, true, false},
        {1, text("1F00\r\n"), 0x1F00, false, true, false},  // not within the last 4
        {1, text("1f00"), 0x1F00, false, false, false},     // upper case only
        {1, text("F00"), 0x0F00, false, false, false},      // too short
        {1, text(""), 0, false, true, false},               // the empty text matches no address
        {2, B{0x1F, 0x00}, 0x1F00, true, true, false},
        {2, B{'A', 0x1F, 0x00}, 0x1F00, true, true, false},
        {2, B{0x00, 0x1F}, 0x1F00, false, false, false},
        {2, B{'#', '?', '!'}, 0x1F00, false, false, true},
        {2, B{0x1F}, 0x001F, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.answer.begin(), c.answer.end()) + " gen " +
                     std::to_string(c.gen));
        EXPECT_EQ(tav::BootAddressAnswerOk(c.gen, c.answer, c.value), c.address);
        // The CRC check is skipped for an empty answer here and tested once below.
        if (!c.answer.empty()) {
            EXPECT_EQ(tav::BootCrcAnswerOk(c.gen, c.answer, c.value), c.crc);
        }
        EXPECT_EQ(tav::BootLongWrongAnswer(c.gen, c.answer, c.value), c.longWrong);
    }
    // An empty answer is never a good CRC answer.
    EXPECT_FALSE(tav::BootCrcAnswerOk(1, {}, 0));
}

// --- the update record -----------------------------------------------------------------------

TEST(UpdateRecord, NameAndTimeGoIntoHwInfoAtTheirPlaces) {
    // Structures are found by name without letter case: the first usable HW_INFO gets the record.
    // The file name without its folder goes from byte 8, and a 7-byte stamp goes at the end: day,
    // month, year high byte first (0x07EA = 2026), hour, minute, second.
    const tav::LocalStamp when{2026, 12, 24, 13, 45, 59};
    std::vector<tav::DeviceStructure> s(3);
    s[0].name = "LG7";
    s[0].data.assign(32, 0xEE);
    s[1].name = "hw_info";  // names compared without letter case
    s[1].data.assign(32, 0xEE);
    s[2].name = "HW_INFO1";
    s[2].data.assign(200, 0xEE);
    tav::DeviceStructure* hit = tav::StampUpdateRecord(s, "/x/y/0102_0304_0105.hex", when);
    ASSERT_EQ(hit, &s[1]);
    const auto& d = s[1].data;
    EXPECT_EQ(std::vector<uint8_t>(d.begin(), d.begin() + 8), std::vector<uint8_t>(8, 0xEE));
    // 17 bytes of room between byte 8 and the time stamp: the name is cut to them.
    EXPECT_EQ(std::string(d.begin() + 8, d.begin() + 25), std::string("0102_0304_0105.he"));
    EXPECT_EQ(std::vector<uint8_t>(d.end() - 7, d.end()),
              (std::vector<uint8_t>{24, 12, 0x07, 0xEA, 13, 45, 59}));
    EXPECT_TRUE(s[1].modified);
    EXPECT_EQ(s[2].data, std::vector<uint8_t>(200, 0xEE));

    // A short HW_INFO leaves the record to HW_INFO1; the name is zero-padded to 96 bytes.
    s[1].data.assign(15, 0xEE);
    hit = tav::StampUpdateRecord(s, "fw.hex", when);
    ASSERT_EQ(hit, &s[2]);
    EXPECT_EQ(std::string(s[2].data.begin() + 8, s[2].data.begin() + 14), "fw.hex");
    EXPECT_EQ(s[2].data[14], 0);
    EXPECT_EQ(s[2].data[8 + 95], 0);
    EXPECT_EQ(s[2].data[8 + 96], 0xEE);  // beyond the 96 characters: untouched

    // When no structure fits, nullptr comes back and the data stays as it was.
    std::vector<tav::DeviceStructure> none(1);
    none[0].name = "LG7";
    none[0].data.assign(64, 1);
    EXPECT_EQ(tav::StampUpdateRecord(none, "fw.hex", when), nullptr);
    EXPECT_EQ(none[0].data, std::vector<uint8_t>(64, 1));
}

}  // namespace

namespace {

// Step 1 of the update manager against a simulated controller reached over the command set:
// the stamped configuration goes to the device in one normal write, without a restart.
TEST(UpdateRecord, RecordUpdateInConfigurationWritesTheStampedImage) {
    // The controller at 0x30 is reached over serial only. Its configuration holds an 8-byte SGW
    // and a 40-byte HW_INFO1.
    const std::string scenario = R"json({
      "name": "stampdev", "kind": "logger", "probe": "W", "usb": false, "firstAddress": "0x30",
      "controllers": [{"address": "0x30", "ident": "20 01 30 01 01 00",
        "config": {"version": 1, "structures": [{"name": "SGW", "text": "SGW", "size": 8},
                                                 {"name": "HW_INFO1", "size": 40}]}}]})json";
    std::string error;
    tavsim::SimOptions o;
    o.awake = true;
    // The device starts awake, so it answers the configuration read without a wake-up first.
    auto dev = tavsim::createDeviceFromJson(scenario, "stamp", o, error);
    ASSERT_TRUE(dev) << error;
    auto* logger = dynamic_cast<tavsim::LoggerDevice*>(dev.get());
    tav::VirtualClock clock;
    tav::ScriptedUi ui;
    tavsim::InProcessSerial sim(std::move(dev));
    sim.attach(clock);
    tav::CSerial port(sim.slavePath(), 1, 115200);
    ASSERT_EQ(port.Open(50), 1);
    tav::Link link;
    link.m_pSerial = &port;
    link.m_pClock = &clock;
    link.m_pUi = &ui;
    tav::ControllerConfig cc;
    cc.cid = 0x30;
    // The configuration must be read first, because the record is stamped into the structures read
    // here.
    ASSERT_TRUE(tav::ReadConfiguration(&link, cc, {&ui, &clock, tav::DeviceKind::Logger}));
    ASSERT_EQ(cc.structures.size(), 2u);

    const tav::LocalStamp when{2027, 1, 2, 3, 4, 5};
    // The stamped configuration goes back in one write in normal mode.
    EXPECT_TRUE(
        tav::RecordUpdateInConfiguration(link, cc, "/fw/0102_0304_0105.hex", &ui, &clock, when));
    const auto writes = logger->configWrites(0x30);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].mode, tav::kWriteModeNormal);
    const auto& image = writes[0].image;  // length, SGW (8 bytes), HW_INFO1 (40 bytes)
    // The image is a 2-byte length followed by the structures in order, so HW_INFO1 starts at byte
    // 10.
    ASSERT_EQ(image.size(), 2u + 8 + 40);
    const size_t hw = 2 + 8;
    // 40 - 8 - 7 leaves 25 bytes of room, so the full 18-character name fits this time.
    EXPECT_EQ(std::string(image.begin() + hw + 8, image.begin() + hw + 8 + 18),
              "0102_0304_0105.hex");
    // 0x07EB is 2027, stored high byte first between month and hour.
    EXPECT_EQ(tavsim::Bytes(image.end() - 7, image.end()),
              (tavsim::Bytes{2, 1, 0x07, 0xEB, 3, 4, 5}));
    sim.detach();
    port.Close();
}

}  // namespace
