// How close the framed protocol comes to the wire: a device search, a 4 KB configuration
// read and a 4 KB configuration write against the simulated logger on a pseudo-terminal that
// sends at the wire speed (115200 baud, 10 bits per byte), once in each pacing.
//
//   bench_link [--runs N]
//
// For each operation: the time taken, the wire time (bytes on the line in both directions
// x 10 / baud), the waits that the protocol prescribes whatever the pacing, and the ratio
// time / (wire + prescribed). Prescribed are the device pauses (200 ms after each
// configuration chunk read over RS-232) and the awaited silence: the search pings the address
// after the announced range, and an address that no controller holds answers only by
// staying silent for the Ping's step and read time (10 + 50 ms). Responsive pacing aims at a
// ratio of at most 1.3.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/events.h"
#include "devices/connection_manager.h"
#include "link/serial.h"
#include "protocol/cmd_config.h"
#include "protocol/link.h"
#include "tavsim/logger.h"
#include "tavsim/pty_server.h"
#include "tavsim/runner.h"
#include "tavsim/scenario.h"
#include "tavsim/transcript.h"

namespace {

constexpr uint32_t kBaud = 115200;
constexpr uint8_t kCid = 2;
// Two structures that fill the image to 4096 bytes with their directory.
constexpr size_t kStructureA = 2036;
constexpr size_t kStructureB = 2035;
constexpr int kChunkPauseMs = 200;
// A Ping in the plain enumeration: 10 ms step, 50 ms read time.
constexpr int kPingSilenceMs = 60;

// An awake logger that answers the probe with 'C' (the plain enumeration, no wake-up waits):
// the interface controller at 1 and one controller with a 4 KB configuration at 2.
std::string scenario() {
    return R"({"name": "bench", "kind": "logger", "probe": "C", "baud": 115200, "usb": false,
  "rs232Address": 1, "firstAddress": 1, "count": 2,
  "controllers": [
    {"address": 1, "ident": "20 01 01 00 01 00"},
    {"address": 2, "ident": "21 01 02 01 01 02",
     "config": {"version": "0x0001", "structures": [{"name": "A", "size": )" +
           std::to_string(kStructureA) + R"(}, {"name": "B", "size": )" +
           std::to_string(kStructureB) + R"(}]}}]})";
}

class NullSink final : public tav::EventSink {
public:
    void post(const tav::Event&) override {}
};

struct Row {
    std::string operation, pacing;
    double timeMs = 0, wireMs = 0, pausesMs = 0, silenceMs = 0;
    bool ok = false;
};

// The simulated logger, paced at the wire speed, on its own thread.
struct PacedLogger {
    PacedLogger() {
        std::string error;
        device = tavsim::createDeviceFromJson(scenario(), "bench", {}, error);
        if (!device) {
            std::fprintf(stderr, "bench_link: %s\n", error.c_str());
            std::exit(1);
        }
        logger = dynamic_cast<tavsim::LoggerDevice*>(device.get());
        pty = std::make_unique<tavsim::PtyEndpoint>(*device, &transcript);
        tavsim::PtyOptions options;
        options.pace = true;
        if (!pty->open(options, error) || !(runner.add(*pty), runner.start(error))) {
            std::fprintf(stderr, "bench_link: %s\n", error.c_str());
            std::exit(1);
        }
    }
    ~PacedLogger() {
        runner.stop();
        pty->close();
    }
    // Bytes on the line since the last call, as wire time in ms.
    double takeWireMs() {
        const size_t bytes = transcript.bytes(tavsim::Direction::HostToDevice).size() +
                             transcript.bytes(tavsim::Direction::DeviceToHost).size();
        transcript.clear();
        return double(bytes) * 10.0 * 1000.0 / kBaud;
    }
    size_t requestsOf(uint8_t cmd) const {
        const auto all = logger->requests();
        return size_t(std::count_if(all.begin(), all.end(),
                                    [&](const tavsim::SimFrame& f) { return f.cmd == cmd; }));
    }
    // Pings to an address without a controller (the device has 1 and 2).
    size_t unansweredPings() const {
        const auto all = logger->requests();
        return size_t(std::count_if(all.begin(), all.end(), [](const tavsim::SimFrame& f) {
            return f.cmd == 0x66 && f.dst != 1 && f.dst != 2;
        }));
    }

    std::unique_ptr<tavsim::SimDevice> device;
    tavsim::LoggerDevice* logger = nullptr;
    tavsim::Transcript transcript;
    std::unique_ptr<tavsim::PtyEndpoint> pty;
    tavsim::Runner runner{1};
};

double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

void bench(tav::Pacing pacing, std::vector<Row>& rows) {
    const char* name = pacing == tav::Pacing::Classic ? "classic" : "responsive";
    tav::setPacingOverride(pacing);
    PacedLogger sim;

    // Device search: the probe and the controller enumeration of a port found anew.
    {
        tav::DeviceModel model;
        NullSink sink;
        tav::ConnectionManager manager(model, sink);
        manager.setSettings({[](const std::string&, const std::string&, int) { return 1; }, {}});
        auto& r = manager.addConnection(sim.pty->slavePath(), "Serial", 1);
        sim.takeWireMs();
        const auto start = std::chrono::steady_clock::now();
        manager.RunPass();
        const double time = msSince(start);
        const double silence = double(sim.unansweredPings()) * kPingSilenceMs;
        rows.push_back({"device search", name, time, sim.takeWireMs(), 0, silence, r.m_Found == 1});
        r.stopOnlineAndClosePort();
    }

    tav::CSerial port(sim.pty->slavePath(), 1, kBaud);
    if (!port.Open(50)) {
        std::fprintf(stderr, "bench_link: cannot open %s\n", sim.pty->slavePath().c_str());
        std::exit(1);
    }
    port.m_OwnAddress = 1;
    port.m_DefaultDestination = 1;
    tav::Link link;
    link.m_pSerial = &port;
    link.m_nLongRead = 1;  // as after the plain enumeration
    sim.takeWireMs();

    // 4 KB configuration read: length, then the image in chunks.
    std::vector<uint8_t> image(4096);
    {
        const size_t chunksBefore = sim.requestsOf(0x55);
        const auto start = std::chrono::steady_clock::now();
        tav::CLG7_API_GetKonfigLen len(kCid);
        bool ok = len.Execute(link) == 1 && len.m_nConfigLen == 4096;
        ok = ok && tav::CLG7_API_ReadKonfigDatas(kCid, image, len.m_nConfigLen).Execute(link) == 1;
        const double time = msSince(start);
        const double pauses = double(sim.requestsOf(0x55) - chunksBefore) * kChunkPauseMs;
        rows.push_back({"4 KB configuration read", name, time, sim.takeWireMs(), pauses, 0, ok});
    }

    // 4 KB configuration write: the structures' data behind the 16-bit total length.
    {
        std::vector<uint8_t> write(2 + kStructureA + kStructureB);
        write[0] = uint8_t(write.size());
        write[1] = uint8_t(write.size() >> 8);
        for (size_t i = 2; i < write.size(); ++i) write[i] = uint8_t(i * 7);
        const auto start = std::chrono::steady_clock::now();
        bool ok = tav::CLG7_API_WriteKonfigDatas(kCid, write, 2).Execute(link) == 1;
        ok = ok && tav::CLG7_API_WriteKonfigEnd(kCid).Execute(link) == 1;
        const double time = msSince(start);
        rows.push_back({"4 KB configuration write", name, time, sim.takeWireMs(), 0, 0, ok});
    }
    port.Close();
    tav::setPacingOverride(std::nullopt);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: bench_link [--runs N]\n");
            return 2;
        }
    }
    std::vector<Row> rows;
    for (int run = 0; run < runs; ++run) {
        bench(tav::Pacing::Classic, rows);
        bench(tav::Pacing::Responsive, rows);
    }
    std::printf(
        "| Operation | Pacing | Time ms | Wire ms | Device pauses ms | Awaited silence ms | "
        "Ratio |\n");
    std::printf("|---|---|---:|---:|---:|---:|---:|\n");
    bool allOk = true;
    for (const Row& r : rows) {
        const double base = r.wireMs + r.pausesMs + r.silenceMs;
        std::printf("| %s | %s | %.0f | %.0f | %.0f | %.0f | %.2f%s |\n", r.operation.c_str(),
                    r.pacing.c_str(), r.timeMs, r.wireMs, r.pausesMs, r.silenceMs,
                    base > 0 ? r.timeMs / base : 0.0, r.ok ? "" : " (failed)");
        allOk = allOk && r.ok;
    }
    return allOk ? 0 : 1;
}
