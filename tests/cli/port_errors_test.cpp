// Wrong ports are named by their cause with exit status 2 in every subcommand that opens one,
// and --json leaves exactly one compact JSON object on standard output, also on failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/test_dir.h"
#include "support/cli_harness.h"

namespace {

using nlohmann::json;

// The device-opening subcommands, each with a place for the port.
std::vector<std::vector<std::string>> commandsOn(const std::string& port) {
    // Five subcommands that open a port, so each port error is checked in every one of them.
    return {{"scan", "--port", port},
            {"config", "show", "--port", port},
            {"config", "default", "--port", port, "--cid", "6", "--yes"},
            {"ping", "--port", port, "--cid", "6"},
            {"online", "--port", port, "--seconds", "1"}};
}

// Joins the arguments with a trailing space; the result is used as a trace label.
std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& a : args) text += a + " ";
    return text;
}

// Standard output is one line holding one JSON object.
json oneObject(const std::string& out) {
    // Exactly one newline means the object is printed compact on one line. Parsing without
    // exceptions turns bad output into a discarded value, which fails is_object instead of
    // throwing.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    json j = json::parse(out, nullptr, false);
    EXPECT_TRUE(j.is_object()) << out;
    return j;
}

// A pseudo-terminal whose slave is held (opened and locked) by a child process, as another
// program holding the port would.
class HeldTerminal {
public:
    // The child opens the slave, takes an exclusive flock, then sends one byte through the pipe.
    // The parent closes its own write end and counts as ready only if that byte arrives.
    HeldTerminal() {
        m_master = posix_openpt(O_RDWR | O_NOCTTY);
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) return;
        m_slave = ptsname(m_master);
        int ready[2];
        if (pipe(ready) != 0) return;
        m_child = fork();
        if (m_child == 0) {
            const int fd = ::open(m_slave.c_str(), O_RDWR | O_NOCTTY);
            if (fd >= 0 && flock(fd, LOCK_EX) == 0) {
                const char ok = 1;
                if (::write(ready[1], &ok, 1) != 1) _exit(1);
            }
            // The child waits here until the destructor kills it, so the lock lasts as long as the
            // object.
            for (;;) pause();
        }
        ::close(ready[1]);
        char ok = 0;
        m_ready = ::read(ready[0], &ok, 1) == 1;
        ::close(ready[0]);
    }
    // SIGKILL followed by waitpid, so the holder is reaped and its lock released before the master
    // is closed.
    ~HeldTerminal() {
        if (m_child > 0) {
            ::kill(m_child, SIGKILL);
            ::waitpid(m_child, nullptr, 0);
        }
        if (m_master >= 0) ::close(m_master);
    }
    bool ready() const { return m_ready; }
    const std::string& slave() const { return m_slave; }
    // The child's pid, which tavctl must name as the holder.
    pid_t holder() const { return m_child; }

private:
    int m_master = -1;
    std::string m_slave;
    pid_t m_child = -1;
    bool m_ready = false;
};

// Four causes times five subcommands, each run once plain and once with --json. Both runs exit 2
// and name the cause, either on stderr or in the object's error field.
TEST(PortErrors, EachCauseIsNamedWithStatus2InEverySubcommand) {
    tavtest::TempDir dir;
    const auto plain = dir / "plain.txt";
    std::ofstream(plain) << "not a port\n";
    struct Case {
        std::string port;
        std::string cause;
    };
    const std::vector<Case> cases{
        {(dir / "no-such-tty").string(), "does not exist"},
        {plain.string(), "is a plain file, not a serial port"},
        {dir.path().string(), "is a folder, not a serial port"},
        {"/dev/null", "is no terminal device"},
    };
    for (const auto& c : cases)
        for (auto args : commandsOn(c.port)) {
            SCOPED_TRACE(joined(args));
            auto r = tavtest::runTavctl(args);
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
            args.push_back("--json");
            r = tavtest::runTavctl(args);
            EXPECT_EQ(r.status, 2);
            const json j = oneObject(r.out);
            // value() gives an empty string when error is missing, so the find fails.
            EXPECT_NE(j.value("error", "").find(c.cause), std::string::npos) << r.out;
        }
}

// The simulator's USB socket stands for the USB port: a missing one is a port error too.
TEST(PortErrors, AMissingUsbSocketIsNamed) {
    tavtest::TempDir dir;
    // The message must quote the socket path, so the check looks for its tail followed by the
    // closing quote.
    const std::string usb = "sim:" + (dir / "no.sock").string();
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"config", "show", "--usb", usb}, {"ping", "--usb", usb, "--cid", "0x7E"}}) {
        SCOPED_TRACE(joined(args));
        const auto r = tavtest::runTavctl(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("no.sock' does not exist"), std::string::npos) << r.err;
    }
}

// With the slave locked by HeldTerminal's child, each subcommand must report the port as busy and
// name the child's pid.
TEST(PortErrors, ABusyPortNamesItsHolder) {
    HeldTerminal held;
    ASSERT_TRUE(held.ready());
    const std::string holder = "held by process " + std::to_string(held.holder());
    for (const auto& args : commandsOn(held.slave())) {
        SCOPED_TRACE(joined(args));
        const auto r = tavtest::runTavctl(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("is busy"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(holder), std::string::npos) << r.err;
    }
}

TEST(PortErrors, AnUnsupportedRateIsNamed) {
    // An unheld pseudo-terminal whose master stays open through the runs. 12345 must be rejected
    // as a rate.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"online", "--port", slave, "--baud", "12345"},
             {"ping", "--port", slave, "--cid", "6", "--baud", "12345"}}) {
        SCOPED_TRACE(joined(args));
        const auto r = tavtest::runTavctl(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("12345 baud is not a rate a serial port can be set to"),
                  std::string::npos)
            << r.err;
    }
    ::close(master);
}

// Runs that fail before any device is involved still print their one object.
TEST(JsonOutput, EverySubcommandPrintsOneCompactObject) {
    tavtest::TempDir dir;
    const std::string missing = (dir / "missing").string();
    // Each run is paired with its expected status. The failing ones never reach a device, because
    // the paths do not exist or an argument is wrong, including an unknown option given after
    // --json.
    const std::vector<std::pair<std::vector<std::string>, int>> runs{
        {{"frame", "encode", "--dst", "1", "--cmd", "0x66", "--json"}, 0},
        {{"frame", "decode", "80 01 03 66 00 00 00", "--json"}, 1},
        {{"ports", "--json"}, 0},
        {{"scan", "--port", missing, "--json"}, 2},
        {{"ping", "--port", missing, "--cid", "6", "--json"}, 2},
        {{"online", "--port", missing, "--json"}, 2},
        {{"config", "show", "--port", missing, "--json"}, 2},
        {{"config", "save", "--port", missing, "--out", (dir / "x.idc").string(), "--json"}, 2},
        {{"config", "write", "--port", missing, "--from", missing, "--json"}, 2},
        {{"config", "diff", missing, missing, "--json"}, 2},
        {{"bundle", "list", missing + ".imz", "--json"}, 1},
        {{"--home", dir.path().string(), "bundle", "find", "x.imt", "--json"}, 1},
        {{"bundle", "create", "--folder", dir.path().string(), "--release", "0", "--json"}, 2},
        {{"config", "show", "--json", "--no-such-option"}, 2},
    };
    for (const auto& [args, status] : runs) {
        SCOPED_TRACE(joined(args));
        const auto r = tavtest::runTavctl(args);
        EXPECT_EQ(r.status, status) << r.err;
        const json j = oneObject(r.out);
        if (status != 0) {
            // A failure object carries error, or valid for a frame decode that found a frame with
            // a bad checksum.
            EXPECT_TRUE(j.contains("error") || j.contains("valid")) << r.out;
        }
    }
}

}  // namespace
