// Updating several devices at once: two simulated loggers (three controllers each, behind
// their USB sockets, in real time) updated by one `tavctl update` run, against the same run
// for one of them alone. Each device runs on a worker of its own, so the pair should take
// hardly longer than the slower device alone; the goal is a ratio below 1.3.
//
//   bench_update
//
// Most of a controller's time is the restart waits of the page flashing (12 s, 3.5 s and the
// 4 s after each item), so one run takes about a minute.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/tavctl.h"
#include "common/clock.h"
#include "support/update_rig.h"
#include "tavsim/logger.h"
#include "tavsim/scenario.h"
#include "tavsim/usb_socket_server.h"

namespace fs = std::filesystem;

namespace {

class SimLogger {
public:
    SimLogger(const fs::path& socket, const std::string& name) {
        std::string error;
        tavsim::SimOptions o;
        o.awake = true;
        auto d =
            tavsim::createDeviceFromJson(tavtest::updateScenarioJson(true, name), name, o, error);
        if (!d) throw std::runtime_error(error);
        m_usb = std::make_unique<tavsim::InProcessUsb>(std::move(d), socket.string());
        m_pump = std::thread([this] {
            while (!m_stop) {
                m_usb->pump(tav::defaultClock().nowMs());
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    ~SimLogger() {
        m_stop = true;
        m_pump.join();
    }
    std::string arg() const { return "sim:" + m_usb->socketPath(); }

private:
    std::unique_ptr<tavsim::InProcessUsb> m_usb;
    std::atomic<bool> m_stop{false};
    std::thread m_pump;
};

// Seconds of one `tavctl update --yes` over the given devices; -1 when it failed.
double timedUpdate(const fs::path& home, const std::vector<const SimLogger*>& devices) {
    std::vector<std::string> args{"tavctl", "--home", home.string(), "update", "--yes"};
    for (const auto* d : devices) {
        args.push_back("--usb");
        args.push_back(d->arg());
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::ostringstream out, err;
    const auto start = std::chrono::steady_clock::now();
    const int status = tav::cli::run(int(args.size()), argv.data(), out, err);
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status != 0) {
        std::fprintf(stderr, "tavctl update failed (%d):\n%s%s\n", status, out.str().c_str(),
                     err.str().c_str());
        return -1;
    }
    return s;
}

}  // namespace

int main() {
    tavtest::TempDir dir;
    const fs::path home = dir / "home";
    fs::create_directories(home);
    tavtest::writeUpdateBundle(home);

    double alone = 0, pair = 0;
    {
        SimLogger a(dir / "a.sock", "loggerA");
        alone = timedUpdate(home, {&a});
    }
    {
        SimLogger a(dir / "a2.sock", "loggerA");
        SimLogger b(dir / "b2.sock", "loggerB");
        pair = timedUpdate(home, {&a, &b});
    }
    if (alone <= 0 || pair <= 0) return 1;
    const double ratio = pair / alone;
    std::printf(
        "| tavctl update, 2 loggers x 3 controllers at once vs 1 alone | %.1f s vs %.1f s "
        "| ratio %.2f | < 1.3 | %s |\n",
        pair, alone, ratio, ratio < 1.3 ? "met" : "missed");
    return ratio < 1.3 ? 0 : 1;
}
