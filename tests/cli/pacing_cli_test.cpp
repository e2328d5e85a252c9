// tavctl --pacing: chooses the read pacing for one run and leaves nothing behind.
#include <gtest/gtest.h>

#include "protocol/link.h"
#include "support/cli_harness.h"

namespace {

TEST(PacingCli, EitherPacingTalksToTheDeviceForOneRun) {
    tavtest::TavsimLink sim("lgu");
    for (const char* pacing : {"classic", "responsive"}) {
        // The global option before the subcommand, or after it as technicians type it.
        const std::vector<std::vector<std::string>> placements{
            {"--pacing", pacing, "ping", "--port", sim.link(), "--cid", "6"},
            {"ping", "--port", sim.link(), "--cid", "6", "--pacing", pacing}};
        for (const auto& args : placements) {
            SCOPED_TRACE(std::string(pacing) + " " + args[0]);
            std::string out, err;
            EXPECT_EQ(tavtest::runTavctl(args, out, err), 0) << err;
            EXPECT_EQ(out, "controller 0x06 answered\n");
            EXPECT_FALSE(tav::pacingOverride()) << "pacing left in place after the run";
        }
    }
}

TEST(PacingCli, UnknownPacingIsAUsageError) {
    std::string out, err;
    EXPECT_EQ(tavtest::runTavctl(
                  {"--pacing", "fast", "frame", "encode", "--dst", "1", "--cmd", "0x66"}, out, err),
              2);
    EXPECT_NE(err.find("--pacing"), std::string::npos) << err;
}

}  // namespace
