// The C16x bootstrap loader against a simulated XC164 in bootstrap mode on a pseudo-terminal,
// on virtual time: the flash ends equal to the file, only the touched sectors are erased,
// runs break where the file has gaps, and every failure ends with its own text.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "common/clock.h"
#include "common/scripted_ui.h"
#include "common/strformat.h"
#include "common/test_dir.h"
#include "firmware/c16x_loader.h"
#include "firmware_fixtures.h"
#include "tavsim/c16x_device.h"
#include "tavsim/pty_server.h"

namespace {

namespace c16x = tav::c16x;
namespace text = tav::c16xtext;
using Chunks = std::map<uint16_t, std::vector<uint8_t>>;

// Byte i is seed + 13·i, cut to 8 bits, so each chunk gets its own repeatable content; seed 1
// gives 1, 14, 27, 40…. Because 13 is odd, the values only repeat every 256 bytes.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 13);
    return v;
}

// Data records of at most 16 bytes, then the end record.
std::string hexOf(const Chunks& chunks) {
    // The type-4 record comes first, so every data record that follows it appears after the
    // segment.
    std::string t = tavtest::hexRecord(4, 0, {0x00, 0xC0});  // the flash segment, ignored
    // Each chunk is cut into 16-byte records at at + i. A 0x20-byte chunk at 0x0310 gives records
    // at 0x0310 and 0x0320, and the 0x100 bytes at 0x0000 give sixteen. The uint16_t cast wraps,
    // so chunks must end below 0x10000.
    for (const auto& [at, bytes] : chunks)
        for (size_t i = 0; i < bytes.size(); i += 16)
            t += tavtest::hexRecord(
                0, uint16_t(at + i),
                std::vector<uint8_t>(bytes.begin() + long(i),
                                     bytes.begin() + long(std::min(i + 16, bytes.size()))));
    // The type-1 end record closes the text. The reader test below shows that records after it
    // still parse without error.
    return t + tavtest::hexRecord(1, 0, {});
}

// The rig owns the simulated controller through sim. device is a raw pointer into the object sim
// owns, so it is valid only while sim lives. The serial side is tied to the virtual clock by
// attach, not by a sleep hook.
struct C16xRig {
    explicit C16xRig(tavsim::C16xModel model = {}) {
        // The pointer is taken before the unique_ptr moves into InProcessSerial, because d is
        // empty after the move.
        auto d = std::make_unique<tavsim::C16xDevice>(model);
        device = d.get();
        sim = std::make_unique<tavsim::InProcessSerial>(std::move(d));
        sim->attach(clock);
    }
    // This undoes the attach from the constructor. It runs before sim and clock are destroyed,
    // since the destructor body runs before the members are torn down.
    ~C16xRig() { sim->detach(); }

    // The content is written in binary mode, so CRLF test lines stay as given. The default name
    // means a second write in the same rig replaces the first file, as the seam test does.
    std::string write(const std::string& content, const std::string& name = "fw.hex") {
        const auto file = dir.path() / name;
        std::ofstream(file, std::ios::binary) << content;
        return file.string();
    }
    // A fresh FlashC16x is built for each call. Everything it prints is appended to out, which is
    // never cleared, and its stats are copied once Flash returns.
    int flash(const std::string& file, bool verbose = false) {
        tav::C16xOptions o;
        o.verbose = verbose;
        tav::FlashC16x loader(
            sim->slavePath(), clock, [this](const std::string& t) { out += t; }, ui, o);
        const int r = loader.Flash(file);
        stats = loader.stats();
        return r;
    }
    // Only messages with the Stop icon are kept, in the order the UI received them.
    std::vector<std::string> stopBoxes() const {
        std::vector<std::string> texts;
        for (const auto& m : ui.messages())
            if (m.icon == tav::Icon::Stop) texts.push_back(m.text);
        return texts;
    }

    tavtest::TempDir dir;
    tav::VirtualClock clock;
    tavsim::C16xDevice* device = nullptr;
    std::unique_ptr<tavsim::InProcessSerial> sim;
    tav::ScriptedUi ui;
    std::string out;
    tav::C16xStats stats;
};

// Two runs in bank 0 (blocks 0-1 and block 6, with partly filled blocks), one in bank 1.
const Chunks kFile = {
    {0x0000, pattern(0x100, 1)},
    {0x0310, pattern(0x20, 2)},
    {0x4100, pattern(0x80, 3)},
};

TEST(C16xLoader, FlashesTheFileErasesOnlyItsSectorsAndVerifies) {
    // The whole check runs twice: once with a model that echoes each byte back, and once without.
    for (const bool echo : {false, true}) {
        SCOPED_TRACE(echo ? "one-wire line" : "two wires");
        tavsim::C16xModel model;
        model.echo = echo;
        C16xRig rig(model);
        // This snapshot is the base of the expected image, since bytes outside the erased sectors
        // must keep their old values.
        const auto before = rig.device->flash();
        ASSERT_EQ(rig.flash(rig.write(hexOf(kFile)), true), 0) << rig.out;
        EXPECT_TRUE(rig.stopBoxes().empty());
        EXPECT_EQ(rig.stats.echo, echo);
        EXPECT_FALSE(rig.stats.loaderWasRunning);
        EXPECT_EQ(rig.device->startSequences(), 1);
        EXPECT_TRUE(rig.stats.verified);

        // Sectors 0 and 4 only, in one erase frame.
        EXPECT_EQ(rig.device->erases(), std::vector<uint32_t>{0x11});
        const auto flash = rig.device->flash();
        // The expected image starts from the old flash, sets the erased ranges to 0xFF, zeroes
        // each whole 0x80-byte block that is sent, then lays the file bytes on top. For example,
        // the 0x20 bytes at 0x0310 fall in block 0x0300, so 0x0300–0x030F and 0x0330–0x037F must
        // read 0.
        std::vector<uint8_t> expect = before;
        // last is inclusive, hence the + 1: erase(0x0000, 0x0FFF) fills 0x1000 bytes.
        auto erase = [&](uint32_t first, uint32_t last) {
            std::fill(expect.begin() + first, expect.begin() + last + 1, 0xFF);
        };
        erase(0x0000, 0x0FFF);
        erase(0x4000, 0x5FFF);
        // Sent blocks carry 0 where the file sets nothing.
        for (uint32_t block : {0x0000u, 0x0080u, 0x0300u, 0x4100u})
            std::fill(expect.begin() + block, expect.begin() + block + 0x80, 0x00);
        for (const auto& [at, bytes] : kFile)
            std::copy(bytes.begin(), bytes.end(), expect.begin() + at);
        EXPECT_EQ(flash, expect);

        // A start frame where a run begins, a closing frame where it breaks; then the verifier.
        const auto runs = rig.device->runs();
        // There are three runs from the file plus one for the verifier. The 0x100 bytes at 0x0000
        // span two contiguous blocks and so form one run. Each device address is the file address
        // plus 0xC00000.
        ASSERT_EQ(runs.size(), 4u);
        const std::pair<uint32_t, uint32_t> want[] = {
            {0xC00000, 0x100},
            {0xC00300, 0x80},
            {0xC04100, 0x80},
            {c16x::kVerifierAddress, c16x::kVerifierSize}};
        for (size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].device, want[i].first) << i;
            EXPECT_EQ(runs[i].length, want[i].second) << i;
            EXPECT_TRUE(runs[i].closed) << i;
        }
        // The verifier is started in mode 1 on the echoing line and in mode 0 otherwise.
        EXPECT_EQ(rig.device->verifierMode(), std::optional<uint8_t>(echo ? 1 : 0));
        EXPECT_EQ(rig.device->reads(), 4);

        // The texts in their order.
        const std::string erasing =
            "\nErasing Flash Bank 0 Sector: 0 \nErasing Flash Bank 1 Sector: 4 \n";
        const std::string blocks =
            "Download to address 00000\nDownload to address 00080\n"
            "Download to address 00300\nDownload to address 04100\n";
        // The order is checked piece by piece. The output starts with the Start line, and the four
        // block lines follow directly after the two erase lines.
        const size_t at = rig.out.find(erasing);
        ASSERT_NE(at, std::string::npos) << rig.out;
        EXPECT_EQ(rig.out.find("Start Download at time "), 0u) << rig.out;
        EXPECT_EQ(rig.out.find(blocks), at + erasing.size()) << rig.out;
        EXPECT_NE(rig.out.find("Finish Download at time "), std::string::npos);
        EXPECT_NE(rig.out.find(text::kToXram), std::string::npos);
        EXPECT_EQ(rig.out.find("ERROR"), std::string::npos);
    }
}

TEST(C16xLoader, TheTimeLinesHaveTheirFormat) {
    C16xRig rig;
    ASSERT_EQ(rig.flash(rig.write(hexOf({{0x0000, pattern(16, 9)}}))), 0);
    // "Start Download at time Sat Dec 12 22:50:40.5 \n": ctime's first 19 characters and the
    // milliseconds as they are.
    const std::string start = rig.out.substr(0, rig.out.find('\n') + 1);
    // The prefix is 23 characters and ctime gives 19 more, so the dot sits at index 42. At least
    // one digit and the trailing " \n" must follow, so the line needs at least 45 characters.
    ASSERT_GT(start.size(), 44u) << start;
    EXPECT_EQ(start.substr(0, 23), "Start Download at time ");
    EXPECT_EQ(start[23 + 19], '.');
    EXPECT_EQ(start.substr(start.size() - 2), " \n");
}

// The model already runs its loader, so the tool must detect this and skip the start sequence
// altogether.
TEST(C16xLoader, ALoaderThatAlreadyRunsGetsNoStartSequence) {
    tavsim::C16xModel model;
    model.loaderRunning = true;
    C16xRig rig(model);
    ASSERT_EQ(rig.flash(rig.write(hexOf(kFile))), 0) << rig.out;
    EXPECT_TRUE(rig.stats.loaderWasRunning);
    EXPECT_EQ(rig.device->startSequences(), 0);
    EXPECT_TRUE(rig.stats.verified);
}

TEST(C16xLoader, XramDataIsDownloadedButNotVerified) {
    C16xRig rig;
    // 0x0040 lies in flash and 0xA000 in XRAM. The device's xram() view is compared from its start
    // with the bytes given for 0xA000.
    const Chunks file = {{0x0040, pattern(0x10, 4)}, {0xA000, pattern(0x40, 5)}};
    ASSERT_EQ(rig.flash(rig.write(hexOf(file))), 0) << rig.out;
    EXPECT_NE(rig.out.find(text::kXramNoVerify), std::string::npos) << rig.out;
    EXPECT_EQ(rig.out.find(text::kToXram), std::string::npos);
    // Although flash data at 0x0040 was sent, XRAM content turns off the whole verify step: no
    // reads and no verifier mode.
    EXPECT_EQ(rig.device->reads(), 0);
    EXPECT_FALSE(rig.device->verifierMode());
    const auto xram = rig.device->xram();
    const auto& bytes = file.at(0xA000);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), xram.begin()));
    EXPECT_FALSE(rig.stats.verified);
}

TEST(C16xLoader, AFlashCellThatDoesNotTakeItsValueIsReportedByAddress) {
    tavsim::C16xModel model;
    model.faults.stuckAddress = 0x4105;
    model.faults.stuckValue = 0x00;
    C16xRig rig(model);
    // This is byte 5 of pattern(0x80, 3): 3 + 5·13 = 68 = 0x44. It differs from the stuck value 0,
    // so the cell really mismatches.
    const uint8_t expected = kFile.at(0x4100)[5];
    ASSERT_NE(expected, 0);
    EXPECT_EQ(rig.flash(rig.write(hexOf(kFile))), 1);
    // Formatting kDifference with address, actual and expected must give the literal. This pins
    // the address to five hex digits and the data to two.
    const std::string line = tav::strformat(text::kDifference, 0x4105, 0, expected);
    EXPECT_EQ(line,
              tav::strformat("ERROR at address: 04105 - Actual Data: 00 - Expected Data: %02X\n",
                             expected));
    const size_t at = rig.out.find(line);
    ASSERT_NE(at, std::string::npos) << rig.out;
    // Nothing may follow the verify-failed text. The difference line must be the one printed right
    // before it.
    EXPECT_EQ(rig.out.substr(at + line.size()), text::kVerifyFailed);
    EXPECT_EQ(rig.stats.differences, 1);
    EXPECT_EQ(rig.stopBoxes(), std::vector<std::string>{"ERROR: Verification procedure failed"});
}

TEST(C16xLoader, ACancelIsTakenOnlyWhileTheFlashIsUnchanged) {
    C16xRig rig;
    const auto before = rig.device->flash();
    // With 0 steps, the cancel is answered at the very first progress step, before any erase frame
    // is sent.
    rig.ui.cancelAfterProgressSteps(0);
    EXPECT_EQ(rig.flash(rig.write(hexOf(kFile))), 1);
    EXPECT_TRUE(rig.stats.cancelled);
    EXPECT_TRUE(rig.device->erases().empty());
    EXPECT_EQ(rig.device->flash(), before);
    EXPECT_EQ(rig.out.substr(rig.out.size() - std::string(text::kCancelled).size()),
              text::kCancelled);
}

// Each failure: what is printed last, the code, and the message box.
struct FailureCase {
    const char* name;
    std::function<void(tavsim::C16xModel&)> fault;
    std::string file;  // empty: kFile
    int code;
    std::vector<std::string> printed;  // in this order, the last at the end of the output
    // When false, the test also requires that no start sequence was sent and that the flash is
    // unchanged. When true, the device state is not checked.
    bool deviceTouched;
};

// This is a plain parameterized fixture with no state of its own; each case builds its own rig.
class C16xFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(C16xFailure, EndsWithItsTextCodeAndStopBox) {
    const FailureCase& c = GetParam();
    tavsim::C16xModel model;
    // Cases with an empty fault keep the default model.
    if (c.fault) c.fault(model);
    C16xRig rig(model);
    const auto before = rig.device->flash();
    EXPECT_EQ(rig.flash(rig.write(c.file.empty() ? hexOf(kFile) : c.file)), 1);
    EXPECT_EQ(rig.stats.code, c.code);
    // Each expected text is searched only after the end of the previous match. from must end
    // exactly at out.size(), so the last text has to close the output.
    size_t from = 0;
    for (const auto& t : c.printed) {
        const size_t at = rig.out.find(t, from);
        ASSERT_NE(at, std::string::npos) << "missing " << t << " in\n" << rig.out;
        from = at + t.size();
    }
    EXPECT_EQ(from, rig.out.size()) << rig.out;
    // The Stop box must read the last printed text with its leading and trailing newlines
    // stripped; a last text "\nX\n" would need a box "X".
    std::string box = c.printed.back();
    while (!box.empty() && box.front() == '\n') box.erase(box.begin());
    while (!box.empty() && box.back() == '\n') box.pop_back();
    EXPECT_EQ(rig.stopBoxes(), std::vector<std::string>{box});
    if (!c.deviceTouched) {
        EXPECT_EQ(rig.device->startSequences(), 0);
        EXPECT_EQ(rig.device->flash(), before);
    }
}

// Case names come from the name field through the last lambda, so each must be a unique
// identifier. In TooBig, 16 bytes at 0xBFF8 run to 0xC007.
INSTANTIATE_TEST_SUITE_P(
    Cases, C16xFailure,
    ::testing::Values(FailureCase{"TooBig",
                                  {},
                                  hexOf({{0x0000, pattern(16, 1)}, {0xBFF8, pattern(16, 2)}}),
                                  c16x::kCodeInputFile,
                                  {text::kTooBig, text::kInputFile},
                                  false},
                      FailureCase{"BadChecksum",
                                  {},
                                  ":10000000000102030405060708090A0B0C0D0E0F00\n",
                                  c16x::kCodeInputFile,
                                  {"ERROR: hex file line 1: checksum wrong\n", text::kInputFile},
                                  false},
                      FailureCase{
                          "LineTooLong",
                          {},
                          ":" + std::string(90, '0') + "\n" + hexOf({{0x0000, pattern(16, 1)}}),
                          c16x::kCodeInputFile,
                          {"longer than 80 characters\n", text::kInputFile},
                          false},
                      FailureCase{"Protected",
                                  [](tavsim::C16xModel& m) { m.faults.protectedFlash = true; },
                                  {},
                                  c16x::kCodeProtected,
                                  {"\nErasing Flash Bank 0 Sector: 0 ", text::kProtected},
                                  true},
                      FailureCase{"NoAnswerAfterStartFrame",
                                  [](tavsim::C16xModel& m) { m.faults.silentAfterStart = true; },
                                  {},
                                  c16x::kCodeNoAnswerCommand,
                                  {"Sector: 4 \n", text::kDownloadProblem},
                                  true},
                      FailureCase{"WrongAnswerCode",
                                  [](tavsim::C16xModel& m) {
                                      // The device answers the data command with 0xE7, and that
                                      // case expects the same 0xE7 as stats.code. The device's
                                      // answer code is reported as it came.
                                      m.faults.wrongCmd = c16x::kCmdData;
                                      m.faults.wrongCode = 0xE7;
                                  },
                                  {},
                                  0xE7,
                                  {text::kDownloadProblem},
                                  true},
                      FailureCase{"NoController",
                                  [](tavsim::C16xModel& m) { m.faults.silent = true; },
                                  {},
                                  0,
                                  {text::kAutobaud},
                                  true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(C16xLoader, AMissingPortEndsWithThePortText) {
    tavtest::TempDir dir;
    const auto file = dir.path() / "fw.hex";
    std::ofstream(file) << hexOf(kFile);
    tav::VirtualClock clock;
    tav::ScriptedUi ui;
    std::string out;
    // This path inside the temp directory was never created, so opening the port fails.
    tav::FlashC16x loader((dir.path() / "no-such-port").string(), clock,
                          [&](const std::string& t) { out += t; }, ui);
    EXPECT_EQ(loader.Flash(file.string()), 1);
    // The port text must be the entire output; nothing may be printed before or after it.
    EXPECT_EQ(out, text::kPortInit);
    EXPECT_EQ(loader.stats().code, c16x::kCodePortInit);
}

// The seam of the page flashing: success is 1 there.
TEST(C16xLoader, TheSerialLoaderSeamReportsOneForAFlashedController) {
    // Unlike FlashC16x::Flash, where 0 is success, the seam reports 1 for a flashed controller and
    // 0 for a failure.
    C16xRig rig;
    std::string out;
    std::vector<std::string> handOver;
    tav::C16xOptions o;
    // Each hook records how many start sequences the device had seen when it ran. "release 0"
    // places the release before the reset, and "restore 1" places the restore after it.
    o.releasePort = [&] {
        handOver.push_back("release " + std::to_string(rig.device->startSequences()));
    };
    o.restorePort = [&] {
        handOver.push_back("restore " + std::to_string(rig.device->startSequences()));
    };
    auto loader = tav::makeSerialC16xLoader(
        rig.sim->slavePath(), rig.clock, [&](const std::string& t) { out += t; }, o);
    tav::CHexData hex;
    EXPECT_EQ(loader->Flash(rig.write(hexOf(kFile)), hex, rig.ui), 1);
    EXPECT_NE(out.find("Finish Download"), std::string::npos);
    // The connection lets go of the port before the controller is reset, and takes it back
    // after; a failed flash is 0 and hands the port back too.
    EXPECT_EQ(handOver, (std::vector<std::string>{"release 0", "restore 1"}));
    // New faults are set on the live device between the two runs, so the second flash meets
    // protected flash on the same loader.
    tavsim::C16xFaults faults;
    faults.protectedFlash = true;
    rig.device->setFaults(faults);
    EXPECT_EQ(loader->Flash(rig.write(hexOf(kFile)), hex, rig.ui), 0);
    // Two more entries mean release and restore both ran for the failed flash too.
    EXPECT_EQ(handOver.size(), 4u);
}

TEST(C16xHexReader, TakesDataRecordsAndRefusesWhatItCannotRead) {
    struct Case {
        std::string text;
        int code;
        std::string error;
    };
    // This is one data record: type 0, address 0x0010, bytes 1, 2, 3.
    const std::string good = tavtest::hexRecord(0, 0x0010, {1, 2, 3});
    const std::vector<Case> cases = {
        {good, 0, ""},
        {"\r\n" + good.substr(0, good.size() - 1) + "\r\n", 0, ""},  // CRLF, blank line
        {":03001000010203e7\n", 0, ""},                              // lower case too
        {"03001000010203E7\n", 0xF1, "line 1: does not start with ':'"},
        {":0300100001020\n", 0xF1, "line 1: not a whole record"},
        {":03001000010G03E7\n", 0xF1, "line 1: not hexadecimal digits"},
        {":04001000010203E6\n", 0xF1, "line 1: byte count does not match the record"},
        {good + ":00000001FF\n" + ":0300200001020300\n", 0, ""},  // after the end
        {tavtest::hexRecord(1, 0, {}), 0xF1, "no data records"},
        {tavtest::hexRecord(7, 0, {1}), 0xF1, "unknown record type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        tav::C16xImage image;
        std::string error;
        // tooBig starts true, so the later check shows that the parser clears it in every case,
        // the failing ones included.
        bool tooBig = true;
        EXPECT_EQ(tav::ParseC16xHex(c.text, image, error, tooBig), c.code) << error;
        EXPECT_FALSE(tooBig);
        // On success, the three bytes land at 0x10–0x12, and only those are marked. sectorMask is
        // 1 because all data lie below 0x1000.
        if (c.code == 0) {
            EXPECT_EQ(image.data[0x10], 1);
            EXPECT_EQ(image.data[0x12], 3);
            EXPECT_TRUE(image.marked[0x12]);
            EXPECT_FALSE(image.marked[0x13]);
            EXPECT_FALSE(image.marked[0x20]);
            EXPECT_EQ(image.sectorMask(), 1u);
        } else {
            // Every failing case returns 0xF1, so only the error text tells the cases apart. It is
            // matched as a substring so that a line-number prefix may come before it.
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
}

}  // namespace
