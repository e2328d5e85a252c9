// The tavsim program: start-up lines, clean-up on SIGTERM and its answers to bad options.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "sim/transport_host.h"

using simtest::Bytes;

namespace {

// tavsim running as a child with its output on pipes.
class Child {
public:
    // Both pipes are close-on-exec, but dup2 gives the new descriptors 1 and 2 a clear
    // close-on-exec flag. So in the child only stdout and stderr survive execv, and the pipe ends
    // themselves close. If execv fails, the child exits with 127.
    explicit Child(const std::vector<std::string>& args) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            // The first argv entry is the program path itself, followed by each argument in order
            // and a terminating null pointer.
            std::vector<char*> argv{const_cast<char*>(TAVSIM_PATH)};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(TAVSIM_PATH, argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        // The parent closes its copies of the write ends first, so readAll sees end of file once
        // tavsim exits; otherwise the parent's own writer would keep each read blocking.
        m_out = out[0];
        m_err = err[0];
    }
    // m_pid stays positive only while wait has not reaped the child; a test that ends early still
    // kills and reaps it here.
    ~Child() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_out);
        ::close(m_err);
    }
    // One line of standard output (without the line feed); empty at end or after the guard.
    std::string line() {
        std::string text;
        for (;;) {
            // Reading one byte at a time consumes nothing past the line feed, so the next call
            // starts exactly at the next line.
            const Bytes b = simtest::readBytes(m_out, 1, 10000);
            if (b.empty() || b[0] == '\n') return text;
            text += char(b[0]);
        }
    }
    // Reads until read returns 0 (every writer closed) or an error, so it finishes only after the
    // child has gone; the tests call it after wait.
    std::string readAll(int fd) {
        std::string text;
        char buffer[512];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
        return text;
    }
    // Exit status after the program ended by itself (or after `signal`).
    int wait(int signal = 0) {
        if (signal) ::kill(m_pid, signal);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        // A normal exit gives its code; death by signal maps to 128 plus the signal number, e.g.
        // SIGKILL (9) gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    int out() const { return m_out; }
    int err() const { return m_err; }

private:
    pid_t m_pid = -1;
    int m_out = -1, m_err = -1;
};

std::string tempPath(const char* name) {
    // The process id in the name keeps concurrent test processes from sharing a path.
    return ::testing::TempDir() + name + std::to_string(::getpid());
}

}  // namespace

TEST(TavsimTool, PrintsItsEndpointsServesThemAndCleansUpOnSigterm) {
    const std::string link = tempPath("tavsim_tool_link_");
    const std::string socket = tempPath("tavsim_tool_sock_");
    const std::string transcript = tempPath("tavsim_tool_transcript_");
    Child tavsim(
        {"--scenario", "lg7", "--link", link, "--usb-socket", socket, "--transcript", transcript});
    const std::string serialLine = tavsim.line();
    // rfind with position 0 can only match at the start, so this is a starts-with check.
    ASSERT_EQ(serialLine.rfind("serial /dev/pts/", 0), 0u) << serialLine;
    EXPECT_EQ(tavsim.line(), "usb " + socket);

    char target[256] = {};
    // readlink writes no terminator; the zeroed buffer and the size minus one leave room for one.
    ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string("serial ") + target, serialLine);
    {
        // The logger answers the port probe 'V' with 'W'.
        simtest::HostPort port(link, B115200);
        port.write({'V'});
        EXPECT_EQ(port.read(1), Bytes{'W'});
        simtest::SocketClient usb(socket);  // the socket accepts
    }
    // SIGTERM must end tavsim with status 0, and only after it has removed the link and the socket
    // it created.
    EXPECT_EQ(tavsim.wait(SIGTERM), 0);
    EXPECT_NE(::access(link.c_str(), F_OK), 0);
    EXPECT_NE(::access(socket.c_str(), F_OK), 0);
    std::ifstream file(transcript);
    std::stringstream text;
    text << file.rdbuf();
    // 'V' is 0x56 sent host to device (">") and 'W' is 0x57 sent back ("<"), written as hex in the
    // transcript.
    EXPECT_NE(text.str().find(" serial > 56\n"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find(" serial < 57\n"), std::string::npos) << text.str();
    ::unlink(transcript.c_str());
}

TEST(TavsimTool, BadOptionsAreClearErrorsWithStatus2) {
    const std::string missing = tempPath("tavsim_no_such_scenario_") + ".json";
    const std::string socket = tempPath("tavsim_tool_bad_sock_");
    struct Case {
        std::vector<std::string> args;
        const char* message;  // part of what stderr must say
    };
    const Case cases[] = {
        {{"--scenario", "lg7", "--bogus"}, "bogus"},
        {{}, "--scenario"},
        {{"--scenario", missing}, missing.c_str()},
        {{"--scenario", "lg7", "--baud", "12345"}, "12345"},
        {{"--scenario", "lg7", "--baud", "fast"}, "--baud"},
        {{"--scenario", "sgw", "--usb-socket", socket}, "no USB"},
        {{"--scenario", "lg7", "--transcript", "/nonexistent-dir/t.txt"}, "/nonexistent-dir"},
    };
    // For every bad option tavsim must exit with 2 and print nothing on stdout; SCOPED_TRACE tags
    // failures with the joined arguments.
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        Child tavsim(c.args);
        EXPECT_EQ(tavsim.wait(), 2);
        EXPECT_EQ(tavsim.readAll(tavsim.out()), "");
        const std::string err = tavsim.readAll(tavsim.err());
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    // The "sgw" case asked for a USB socket it refuses, and no socket file may be left behind.
    EXPECT_NE(::access(socket.c_str(), F_OK), 0);
}
