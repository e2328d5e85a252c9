// tavctl scan against tavsim running as a child process on a pseudo-terminal.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/cli_harness.h"

namespace {

namespace fs = std::filesystem;

TEST(ScanCli, FindsTheLguWithItsControllersAsJson) {
    tavtest::TavsimLink sim("lgu");
    std::string out, err;
    ASSERT_EQ(tavtest::runTavctl({"scan", "--port", sim.link(), "--json"}, out, err), 0) << err;
    const auto j = nlohmann::json::parse(out);
    ASSERT_EQ(j["devices"].size(), 1u);
    const auto& d = j["devices"][0];
    EXPECT_EQ(d["port"], sim.link());
    EXPECT_EQ(d["baud"], 115200);
    EXPECT_EQ(d["protocol"], "framed");
    EXPECT_EQ(d["type"], int('C'));
    ASSERT_EQ(d["controllers"].size(), 5u);
    // Reversed list: 9 (own address + 4, role 6) first, 5 (own address, role 7) last.
    EXPECT_EQ(d["controllers"][0]["address"], 9);
    EXPECT_EQ(d["controllers"][0]["role"], 6);
    EXPECT_EQ(d["controllers"][4]["address"], 5);
    EXPECT_EQ(d["controllers"][4]["role"], 7);
    const auto& c6 = d["controllers"][3];
    EXPECT_EQ(c6["address"], 6);
    EXPECT_EQ(c6["bid"], 0x21);
    EXPECT_EQ(c6["cid"], 6);
    EXPECT_EQ(c6["sw"], "01.02");
    EXPECT_EQ(c6["ident_status"], 0);
}

TEST(ScanCli, FindsTheSingleByteConverterAsText) {
    tavtest::TavsimLink sim("sgw");
    std::string out, err;
    ASSERT_EQ(tavtest::runTavctl({"scan", "--port", sim.link()}, out, err), 0) << err;
    EXPECT_NE(out.find(sim.link() + "  115200 baud  single-byte  type 0x21"), std::string::npos)
        << out;
}

struct BadScan {
    std::vector<std::string> args;
    int status;
};

class ScanCliErrors : public ::testing::TestWithParam<BadScan> {};

TEST_P(ScanCliErrors, ClearMessageAndStatus) {
    std::string out, err;
    EXPECT_EQ(tavtest::runTavctl(GetParam().args, out, err), GetParam().status);
    EXPECT_FALSE(err.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScanCliErrors,
    ::testing::Values(BadScan{{"scan", "--port", "/nonexistent/tty-for-test"}, 2},
                      BadScan{{"scan", "--usb", "bogus"}, 2},
                      BadScan{{"ping", "--port", "/nonexistent/tty-for-test", "--cid", "5"}, 2},
                      BadScan{{"ping", "--port", "/dev/null", "--cid", "300"}, 2}));

TEST(ScanCli, PingAnswersAndSilenceFails) {
    tavtest::TavsimLink sim("lgu");
    std::string out, err;
    EXPECT_EQ(tavtest::runTavctl({"ping", "--port", sim.link(), "--cid", "6"}, out, err), 0) << err;
    EXPECT_EQ(out, "controller 0x06 answered\n");
    EXPECT_EQ(tavtest::runTavctl({"ping", "--port", sim.link(), "--cid", "0x40"}, out, err), 1);
}

// Over USB the logger is woken and its controllers found before the Ping goes out.
TEST(ScanCli, PingReachesAControllerOverUsb) {
    const auto socket =
        fs::temp_directory_path() / ("tavctl_ping_" + std::to_string(::getpid()) + ".sock");
    fs::remove(socket);
    tavtest::TavsimProcess sim({"--scenario", "lg7", "--usb-socket", socket.string()}, socket);
    ASSERT_TRUE(sim.ready());
    std::string out, err;
    EXPECT_EQ(tavtest::runTavctl(
                  {"ping", "--usb", "sim:" + socket.string(), "--cid", "0x7E", "--json"}, out, err),
              0)
        << err;
    EXPECT_EQ(out, "{\"answered\":true,\"cid\":126}\n");
    fs::remove(socket);
}

}  // namespace
