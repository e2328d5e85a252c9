// tavctl scan against tavsim running as a child process on a pseudo-terminal.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "cli/tavctl.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// tavsim with a link to its serial port; killed when the test ends.
class TavsimChild {
public:
    explicit TavsimChild(const std::string& scenario) {
        m_link = fs::temp_directory_path() /
                 ("scan_" + scenario + "_" + std::to_string(::getpid()) + ".tty");
        fs::remove(m_link);
        std::vector<std::string> args{TAVSIM_PATH, "--scenario", scenario, "--link",
                                      m_link.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&m_pid, TAVSIM_PATH, nullptr, nullptr, argv.data(), environ), 0);
        // Wait (bounded) for the link to appear.
        for (int i = 0; i < 500 && !fs::exists(m_link); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(fs::exists(m_link));
    }
    ~TavsimChild() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        fs::remove(m_link);
    }
    std::string link() const { return m_link.string(); }

private:
    pid_t m_pid = -1;
    fs::path m_link;
};

int tavctl(std::vector<std::string> args, std::string& out, std::string& err) {
    args.insert(args.begin(), "tavctl");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    std::ostringstream o, e;
    const int status = tav::cli::run(static_cast<int>(argv.size()), argv.data(), o, e);
    out = o.str();
    err = e.str();
    return status;
}

TEST(ScanCli, FindsTheLguWithItsControllersAsJson) {
    TavsimChild sim("lgu");
    std::string out, err;
    ASSERT_EQ(tavctl({"scan", "--port", sim.link(), "--json"}, out, err), 0) << err;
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
    TavsimChild sim("sgw");
    std::string out, err;
    ASSERT_EQ(tavctl({"scan", "--port", sim.link()}, out, err), 0) << err;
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
    EXPECT_EQ(tavctl(GetParam().args, out, err), GetParam().status);
    EXPECT_FALSE(err.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScanCliErrors,
    ::testing::Values(BadScan{{"scan", "--port", "/nonexistent/tty-for-test"}, 2},
                      BadScan{{"scan", "--usb", "bogus"}, 2},
                      BadScan{{"ping", "--port", "/nonexistent/tty-for-test", "--cid", "5"}, 2},
                      BadScan{{"ping", "--port", "/dev/null", "--cid", "300"}, 2}));

TEST(ScanCli, PingAnswersAndSilenceFails) {
    TavsimChild sim("lgu");
    std::string out, err;
    EXPECT_EQ(tavctl({"ping", "--port", sim.link(), "--cid", "6"}, out, err), 0) << err;
    EXPECT_EQ(out, "controller 0x06 answered\n");
    EXPECT_EQ(tavctl({"ping", "--port", sim.link(), "--cid", "0x40"}, out, err), 1);
}

}  // namespace
