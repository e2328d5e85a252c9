// How long one 50 ms tick of the online trace takes on the window thread when the device
// streams N messages per tick: the records are handed to the list, the model announces them,
// the view follows the bottom and paints. Run on the offscreen platform (or under Xvfb):
//
//   bench_online_trace [--rows 50,500,2000] [--ticks 1200]
//   bench_online_trace --screenshot FILE   (tavview in online mode with the simulated SGW)
//
// A tick must stay well below 50 ms, also at the end of a long trace, or the window lags.
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "app/demo.h"
#include "app/main_frame.h"
#include "app/online_trace_view.h"
#include "app/qt_ui.h"
#include "app/settings_dialog.h"
#include "common/clock.h"
#include "common/paths.h"
#include "common/profile.h"
#include "devices/connection_manager.h"
#include "link/port_enum.h"

namespace {

const uint8_t kCan[] = {0x80, 0x00, 0x01, 0x23, 0x08, 0x11, 0x22,
                        0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

struct Stats {
    double mean = 0, p99 = 0, max = 0;
};

Stats stats(std::vector<double> v) {
    Stats s;
    if (v.empty()) return s;
    s.mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
    std::sort(v.begin(), v.end());
    s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    s.max = v.back();
    return s;
}

void runBench(int rowsPerTick, int ticks) {
    tav::COnlineTraceList list;
    tavview::COnlineTraceView view(list);
    view.resize(1000, 700);
    view.show();
    QApplication::processEvents();
    std::vector<double> times;
    times.reserve(static_cast<size_t>(ticks));
    char stamp[32];
    for (int t = 0; t < ticks; ++t) {
        QElapsedTimer timer;
        timer.start();
        std::vector<tav::CTAVlistMessage> batch;
        batch.reserve(static_cast<size_t>(rowsPerTick));
        std::snprintf(stamp, sizeof stamp, "%f", t * 0.05);
        for (int i = 0; i < rowsPerTick; ++i) batch.emplace_back(13, 6, kCan, stamp);
        list.Append(batch);
        view.refresh();
        view.repaint();
        QApplication::processEvents();
        times.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }
    const size_t tenth = std::max<size_t>(1, times.size() / 10);
    const Stats all = stats(times);
    const Stats first = stats({times.begin(), times.begin() + static_cast<long>(tenth)});
    const Stats last = stats({times.end() - static_cast<long>(tenth), times.end()});
    std::printf(
        "%6d rows/tick %5d ticks %8zu rows: ms/tick mean %.3f p99 %.3f max %.3f | "
        "first 10%% mean %.3f | last 10%% mean %.3f p99 %.3f\n",
        rowsPerTick, ticks, list.RowCount(), all.mean, all.p99, all.max, first.mean, last.mean,
        last.p99);
    std::fflush(stdout);
}

// tavview with the simulated devices, switched to online mode once the converter is found;
// saves the window after a few seconds of trace.
int screenshot(const QString& file) {
    std::string error;
    tavview::DemoDevices demo;
    if (!demo.start(error)) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return 1;
    }
    const auto profilePath = tav::paths::createTempFile("tavview-shot-", ".ini");
    tav::Profile profile(profilePath ? *profilePath : std::filesystem::path());
    tavview::QtUi ui;
    tavview::EventBridge events;
    tav::DeviceModel model;
    tav::ConnectionManager manager(model, events, &ui);
    manager.setSettings(tav::ProfileSettings(profile));
    for (const auto& p : demo.ports()) {
        auto& r = manager.addConnection(p.device, p.description,
                                        static_cast<uint32_t>(manager.connectionCount() + 1));
        r.m_ReReadSetting[0] = 0;
        r.m_SearchEnabled = 1;
    }
    tavview::COnlineSession online(manager, ui, tav::defaultClock());
    tavview::FrameHooks hooks;
    tavview::installOnlineHooks(hooks, online, profile);
    tavview::FrameOptions options;
    options.skipAutostartWait = true;
    tavview::CMainFrame frame(manager, model, events, ui, profile, options, hooks);
    frame.resize(1100, 620);
    frame.show();

    int result = 1;
    QElapsedTimer since;
    since.start();
    qint64 startedAt = -1;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (startedAt < 0) {
            if (tavview::onlinePortFor(model.snapshot(), 0xFFFFFFFFu) != 0) {
                frame.runCommand(tav::window::cmd::OnlineStart);
                if (online.active()) startedAt = since.elapsed();
            }
            if (since.elapsed() > 30000) QApplication::exit(1);
            return;
        }
        if (since.elapsed() - startedAt < 4000) return;
        result = frame.grab().save(file) ? 0 : 1;
        QApplication::exit(result);
    });
    poll.start(100);
    QApplication::exec();
    manager.Stop();
    if (profilePath) std::filesystem::remove(*profilePath);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    std::vector<int> rows = {50, 500, 2000};
    int ticks = 1200;  // one minute of 50 ms ticks
    for (int i = 1; i < argc; ++i) {
        const bool more = i + 1 < argc;
        if (!std::strcmp(argv[i], "--screenshot") && more) return screenshot(argv[++i]);
        if (!std::strcmp(argv[i], "--ticks") && more) {
            ticks = std::max(1, std::atoi(argv[++i]));
        } else if (!std::strcmp(argv[i], "--rows") && more) {
            rows.clear();
            for (const auto& part : QString(argv[++i]).split(QLatin1Char(','))) {
                const int n = part.toInt();
                if (n > 0) rows.push_back(n);
            }
        } else {
            std::fprintf(stderr, "usage: %s [--rows N,N,...] [--ticks N] | --screenshot FILE\n",
                         argv[0]);
            return 2;
        }
    }
    for (int n : rows) runBench(n, ticks);
    return 0;
}
