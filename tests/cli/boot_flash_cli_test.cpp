// tavctl flash --bootloader: the command-line start of a converter's serial bootloader, against
// the simulated bootloader on a pseudo-terminal (in-process on virtual time, and tavsim as a
// program on real time).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "firmware/boot_rig.h"
#include "support/cli_harness.h"

namespace {

using nlohmann::json;
using tavtest::bootJson;
using tavtest::BootRig;
using tavtest::firmwareImage;

// tavctl runs on the rig's virtual clock.
struct ClockSwap {
    // Installs the rig's clock as the default for the life of the swap and clears it in the
    // destructor, so a clock owned by a destroyed rig is not left installed; declared after the
    // rig, the swap is destroyed first.
    explicit ClockSwap(tav::Clock& c) { tav::setDefaultClock(&c); }
    ~ClockSwap() { tav::setDefaultClock(nullptr); }
};

// Each test of this suite runs once per bootloader generation, and that number is passed to tavctl
// as the --bootloader value.
class BootCli : public ::testing::TestWithParam<int> {};

TEST_P(BootCli, FlashesAndReportsAsJson) {
    const int gen = GetParam();
    BootRig rig(bootJson(gen));
    ClockSwap swap(rig.clock);
    const auto image = firmwareImage({0, 256, 479});
    const auto r =
        tavtest::runTavctl({"flash", "--bootloader", std::to_string(gen), "--port",
                            rig.sim->slavePath(), "--file", rig.writeHex(image), "--json"});
    // ASSERT rather than EXPECT, because on a failed run r.out is not the JSON object and parsing
    // it would throw.
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    const json j = json::parse(r.out);
    EXPECT_EQ(j["status"], "ready");
    EXPECT_EQ(j["generation"], gen);
    // The image built from {0, 256, 479} is expected to take four pages.
    EXPECT_EQ(j["pages"], 4);
    EXPECT_EQ(j["error_code"], 0);
    // An empty result means every page of the image now matches what the simulated device holds,
    // and finished() confirms the bootloader session was brought to its end.
    EXPECT_TRUE(rig.differingPages(image).empty());
    EXPECT_TRUE(rig.device->finished());
}

INSTANTIATE_TEST_SUITE_P(Boot, BootCli, ::testing::Values(1, 2));

// Every case gets a fresh rig built from its generation and its scenario fields; a failure of the
// device ends with status 1 and a text on stderr, and only the case given --yes succeeds.
TEST(BootCliFaults, ExitStatusesAndMessages) {
    struct Case {
        const char* name;
        int gen;
        const char* fields;
        bool marked;
        std::vector<std::string> extra;
        int status;
        const char* inErr;
    };
    // The last case silences the greeting and sets a 0.2-second wait, so tavctl must give up on
    // its own limit instead of waiting on.
    const Case cases[] = {
        {"no echo", 2, R"("noEcho": true)", true, {}, 1, "Fehlercode:2"},
        {"no identification", 1, R"("ident": "VEV")", true, {}, 1, "Fehlercode:1"},
        {"another device", 2, R"("ident": "HELLO")", true, {}, 1, "(Bootloader V2)"},
        {"unidentified without --yes", 2, "", false, {}, 1, "give --yes"},
        {"unidentified with --yes", 2, "", false, {"--yes"}, 0, ""},
        {"silent device with a wait limit",
         2,
         R"("greetingMs": 0)",
         true,
         {"--wait", "0.2"},
         1,
         "nothing was heard"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BootRig rig(bootJson(c.gen, c.fields));
        ClockSwap swap(rig.clock);
        std::vector<std::string> args = {"flash",
                                         "--bootloader",
                                         std::to_string(c.gen),
                                         "--port",
                                         rig.sim->slavePath(),
                                         "--file",
                                         rig.writeHex(firmwareImage({3}, c.marked))};
        // Case-specific options such as --yes or --wait go after the common ones.
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto r = tavtest::runTavctl(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // The success case has an empty inErr, and find("") returns 0, so only its status is
        // checked.
        EXPECT_NE(r.err.find(c.inErr), std::string::npos) << r.err;
        // The device may be finished only when the command exited 0; every refused or failed run
        // must leave it unfinished.
        EXPECT_EQ(rig.device->finished(), c.status == 0);
    }
}

// Each case is an argument error and must exit with status 2: generation 3, no --port, a port file
// that does not exist, baud 1234, and neither --cid nor --bootloader.
TEST(BootCliFaults, UsageErrors) {
    tavtest::TempDir dir;
    const auto file = (dir / "fw.hex").string();
    tavtest::writeBytes(file, tavtest::hexOfImage(firmwareImage({1})));
    const std::vector<std::vector<std::string>> cases = {
        {"flash", "--bootloader", "3", "--port", "/dev/null", "--file", file},
        {"flash", "--bootloader", "2", "--file", file},
        {"flash", "--bootloader", "2", "--port", (dir / "missing").string(), "--file", file},
        {"flash", "--bootloader", "1", "--port", "/dev/null", "--file", file, "--baud", "1234"},
        {"flash", "--port", "/dev/null", "--file", file},  // neither --cid nor --bootloader
    };
    for (const auto& args : cases) {
        const auto r = tavtest::runTavctl(args);
        // args[2] labels the failing case in the message.
        EXPECT_EQ(r.status, 2) << args[2] << ": " << r.err;
    }
}

// The real program pair: tavsim playing the bootloader, tavctl on real time.
TEST(BootCliProcess, FlashesTavsimsBootloader) {
    // On real time no ClockSwap is installed; the link is ready only once tavsim's pseudo-terminal
    // exists.
    tavtest::TavsimLink sim("boot2");
    ASSERT_TRUE(sim.ready());
    tavtest::TempDir dir;
    const auto file = (dir / "fw.hex").string();
    tavtest::writeBytes(file, tavtest::hexOfImage(firmwareImage({0, 300})));
    const auto r = tavtest::runTavctl(
        {"flash", "--bootloader", "2", "--port", sim.link(), "--file", file, "--json"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    // Data at 0 and 300 is expected to take three pages.
    EXPECT_EQ(json::parse(r.out)["pages"], 3);
}

}  // namespace
