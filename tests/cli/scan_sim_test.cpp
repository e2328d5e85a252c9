// tavctl scan against tavsim running as a child process on a pseudo-terminal.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/cli_harness.h"

namespace {

namespace fs = std::filesystem;

// Scans the lgu scenario over a pseudo-terminal and checks the one device found, with its five
// controllers.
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
    // type is the character C given as its number.
    EXPECT_EQ(d["type"], int('C'));
    ASSERT_EQ(d["controllers"].size(), 5u);
    // Reversed list: 9 (own address + 4, role 6) first, 5 (own address, role 7) last.
    EXPECT_EQ(d["controllers"][0]["address"], 9);
    EXPECT_EQ(d["controllers"][0]["role"], 6);
    EXPECT_EQ(d["controllers"][4]["address"], 5);
    EXPECT_EQ(d["controllers"][4]["role"], 7);
    // With addresses running from 9 down to 5 in the list, index 3 is address 6.
    const auto& c6 = d["controllers"][3];
    EXPECT_EQ(c6["address"], 6);
    EXPECT_EQ(c6["bid"], 0x21);
    EXPECT_EQ(c6["cid"], 6);
    EXPECT_EQ(c6["sw"], "01.02");
    EXPECT_EQ(c6["ident_status"], 0);
}

// The text form prints port, rate, protocol and type on one line, separated by two spaces.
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

// Each BadScan case runs as its own test. Only the status and a non-empty stderr are checked, not
// the message.
class ScanCliErrors : public ::testing::TestWithParam<BadScan> {};

TEST_P(ScanCliErrors, ClearMessageAndStatus) {
    std::string out, err;
    EXPECT_EQ(tavtest::runTavctl(GetParam().args, out, err), GetParam().status);
    EXPECT_FALSE(err.empty());
}

// All four cases expect status 2: two missing device paths, a --usb value without the sim: form,
// and a --cid of 300 on /dev/null.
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
    // No controller at 0x40 answers, which gives status 1.
    EXPECT_EQ(tavtest::runTavctl({"ping", "--port", sim.link(), "--cid", "0x40"}, out, err), 1);
}

// Over USB the logger is woken and its controllers found before the Ping goes out.
TEST(ScanCli, PingReachesAControllerOverUsb) {
    const auto socket =
        fs::temp_directory_path() / ("tavctl_ping_" + std::to_string(::getpid()) + ".sock");
    // Removes any file left at the path before tavsim creates its socket there.
    fs::remove(socket);
    tavtest::TavsimProcess sim({"--scenario", "lg7", "--usb-socket", socket.string()}, socket);
    ASSERT_TRUE(sim.ready());
    std::string out, err;
    EXPECT_EQ(tavtest::runTavctl(
                  {"ping", "--usb", "sim:" + socket.string(), "--cid", "0x7E", "--json"}, out, err),
              0)
        << err;
    // Compact JSON with the cid in decimal: 0x7E is 126.
    EXPECT_EQ(out, "{\"answered\":true,\"cid\":126}\n");
    fs::remove(socket);
}

// The real Ctrl+C: SIGINT to a tavctl process while it searches the logger. It says at once
// that it stops, ends the search pass, does nothing more and exits with 130.
TEST(ScanCli, CtrlCStopsAConfigurationReadWithStatus130) {
    // A config save reading from sim is interrupted with SIGINT 800 ms after it starts.
    tavtest::TavsimLink sim("lg7");
    ASSERT_TRUE(sim.ready());
    const auto errFile =
        fs::temp_directory_path() / ("tavctl_sigint_" + std::to_string(::getpid()) + ".err");
    // stderr goes to a file so its messages can be checked, and stdout goes to /dev/null.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // argv[0] is the program path. The strings live in args, so the data() pointers stay valid
    // through the spawn.
    std::vector<std::string> args{TAVCTL_PATH,
                                  "config",
                                  "save",
                                  "--port",
                                  sim.link(),
                                  "--out",
                                  (fs::temp_directory_path() / "never.idc").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns 0 on success, and the child gets this process's environment.
    ASSERT_EQ(posix_spawn(&pid, TAVCTL_PATH, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The wait lets the search start before the signal arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    ::kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::ifstream in(errFile);
    const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(errFile);
    // Status 130 only counts if the process exited normally rather than dying from the signal.
    ASSERT_TRUE(WIFEXITED(status)) << err;
    EXPECT_EQ(WEXITSTATUS(status), 130) << err;
    EXPECT_NE(err.find("stopping at the next point where device and files are consistent"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("interrupted: nothing was done"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "never.idp"));
}

}  // namespace
