#pragma once
// Running tavctl in-process and tavsim as a child process, for the command-line tests.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/tavctl.h"

extern char** environ;

namespace tavtest {

struct CliResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs "tavctl args..." through the library, capturing both streams.
inline CliResult runTavctl(std::vector<std::string> args) {
    args.insert(args.begin(), "tavctl");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::ostringstream out, err;
    const int status = tav::cli::run(static_cast<int>(args.size()), argv.data(), out, err);
    return {status, out.str(), err.str()};
}

inline int runTavctl(std::vector<std::string> args, std::string& out, std::string& err) {
    CliResult r = runTavctl(std::move(args));
    out = std::move(r.out);
    err = std::move(r.err);
    return r.status;
}

// tavsim as a child process, started with `args` and ready once `readyPath` exists (its link
// or socket); terminated when the object goes.
class TavsimProcess {
public:
    TavsimProcess(std::vector<std::string> args, const std::filesystem::path& readyPath) {
        args.insert(args.begin(), TAVSIM_PATH);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, TAVSIM_PATH, nullptr, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        for (int i = 0; m_pid > 0 && i < 500 && !std::filesystem::exists(readyPath); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        m_ready = m_pid > 0 && std::filesystem::exists(readyPath);
    }
    ~TavsimProcess() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    TavsimProcess(const TavsimProcess&) = delete;
    TavsimProcess& operator=(const TavsimProcess&) = delete;
    bool ready() const { return m_ready; }

private:
    pid_t m_pid = -1;
    bool m_ready = false;
};

// One scenario on a pseudo-terminal reached through a link in the temporary folder.
class TavsimLink {
public:
    explicit TavsimLink(const std::string& scenario)
        : m_link(freshPath(scenario)),
          m_process({"--scenario", scenario, "--link", m_link.string()}, m_link) {}
    ~TavsimLink() { std::filesystem::remove(m_link); }
    std::string link() const { return m_link.string(); }
    bool ready() const { return m_process.ready(); }

private:
    static std::filesystem::path freshPath(const std::string& scenario) {
        static int counter = 0;
        auto p = std::filesystem::temp_directory_path() /
                 ("tavsim_" + scenario + "_" + std::to_string(::getpid()) + "_" +
                  std::to_string(++counter) + ".tty");
        std::filesystem::remove(p);
        return p;
    }
    std::filesystem::path m_link;
    TavsimProcess m_process;
};

}  // namespace tavtest
