// tavsim: plays a logger or converter on a pseudo-terminal and, for loggers, a USB socket,
// until it is stopped with SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "tables.h"
#include "tavsim/file_disk.h"
#include "tavsim/logger.h"
#include "tavsim/pty_server.h"
#include "tavsim/runner.h"
#include "tavsim/scenario.h"
#include "tavsim/transcript.h"
#include "tavsim/usb_socket_server.h"

namespace {

// Start-up problems caused by what the user gave us (options, scenario, paths).
constexpr int kUsageError = 2;

// Reports the problem on stderr with the tool's prefix and hands back kUsageError, so every
// start-up check can end main with a single return.
int fail(const std::string& message) {
    std::fprintf(stderr, "tavsim: %s\n", message.c_str());
    return kUsageError;
}

}  // namespace

// Exit codes: 0 after a stop signal or after --tables, kUsageError for bad options, scenario or
// paths, and 1 when the runner cannot start.
int main(int argc, char** argv) {
    CLI::App app{"tavsim - simulated loggers and converters for TAVview"};
    std::string scenario, linkPath, usbSocket, fault, transcriptPath, diskImage, diskFault;
    uint32_t baud = 0;
    bool pace = false;
    uint64_t seed = 1;
    app.add_option("--scenario", scenario,
                   "lg7, lgu, sgw, cgw, boot1, boot2, c16x or a scenario file (JSON)")
        ->required();
    app.add_option("--link", linkPath, "place a symbolic link to the serial port here");
    app.add_option("--usb-socket", usbSocket, "serve the USB interface on this Unix socket");
    app.add_option("--baud", baud, "line rate at which the device answers");
    app.add_flag("--pace", pace, "carry bytes at the wire speed both ways (10 bits per byte)");
    app.add_option("--fault", fault, "faults to inject, e.g. split=3,silence=2,drop=0.01");
    app.add_option("--seed", seed, "seed of the random faults");
    app.add_option("--transcript", transcriptPath, "write every byte with a time stamp here");
    std::string tablesFolder;
    app.add_option("--tables", tablesFolder,
                   "write the scenario's description tables (.imt), or a converter's "
                   "configuration file (.idc), into this folder and end");
    app.add_option("--disk", diskImage, "serve this disk image as the logger's disk (read-only)");
    app.add_option("--disk-fault", diskFault,
                   "fail reads of disk blocks, e.g. 2048:3,5000:4 (block:times)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // Help is passed through with CLI11's own exit code. Other parse errors are printed by
        // exit as well, but always end with kUsageError.
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return kUsageError;
    }
    // Only a --baud that was given is checked. The default 0 is neither checked nor passed on, as
    // options.baud is set under the same test below.
    if (app.count("--baud") && !tavsim::isLineRate(baud))
        return fail("--baud: " + std::to_string(baud) + " is not a line rate of a serial port");

    // Signals are taken by sigwait below; the runner thread must not see them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // The mask must be set before the runner starts its thread, since a new thread inherits its
    // creator's mask. The stop signals then stay pending until sigwait takes them.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // With SIGPIPE ignored, a write to a pty or socket whose peer has gone fails with an error
    // instead of ending the simulator.
    signal(SIGPIPE, SIG_IGN);

    tavsim::SimOptions options;
    if (app.count("--baud")) options.baud = baud;
    options.fault = fault;
    options.seed = seed;
    std::string error;
    std::unique_ptr<tavsim::SimDevice> device = tavsim::createDevice(scenario, options, error);
    if (!device) return fail(error.empty() ? "cannot load scenario " + scenario : error);
    // --tables only needs the device: it prints each written path on its own line and ends before
    // any endpoint is opened.
    if (!tablesFolder.empty()) {
        std::vector<std::string> written;
        if (!tavsim::writeScenarioTables(*device, tablesFolder, written, error)) return fail(error);
        for (const auto& file : written) std::printf("%s\n", file.c_str());
        return 0;
    }
    if (!usbSocket.empty() && !device->hasUsb())
        return fail("scenario " + scenario + " has no USB interface");
    // Either disk option needs a logger scenario. Faults are parsed after the image opens, so a
    // bad fault spec stops start-up.
    if (!diskImage.empty() || !diskFault.empty()) {
        auto* logger = dynamic_cast<tavsim::LoggerDevice*>(device.get());
        if (!logger) return fail("scenario " + scenario + " has no disk");
        if (diskImage.empty()) return fail("--disk-fault needs --disk");
        auto disk = tavsim::FileDisk::open(diskImage, error);
        if (!disk) return fail(error);
        if (!diskFault.empty() && !disk->setReadFaults(diskFault, error)) return fail(error);
        logger->setDisk(std::move(disk));
    }

    // The two endpoints share one transcript, so serial and USB bytes are interleaved in one file
    // when --transcript is given.
    tavsim::Transcript transcript;
    if (!transcriptPath.empty() && !transcript.openFile(transcriptPath, error)) return fail(error);

    tavsim::PtyEndpoint pty(*device, &transcript);
    tavsim::PtyOptions ptyOptions;
    ptyOptions.linkPath = linkPath;
    ptyOptions.pace = pace;
    if (!pty.open(ptyOptions, error)) return fail(error);

    // The server object always exists so that the cut-off can be set unconditionally. It is only
    // opened and run when a socket path was given.
    tavsim::UsbSocketServer usb(*device, &transcript);
    if (!usbSocket.empty() && !usb.open(usbSocket, error)) return fail(error);

    // A fault that cuts the device off closes its endpoints, as pulling the cable would.
    const tavsim::SimDevice* sim = device.get();
    pty.setCutOff([sim] { return sim->disconnected(); });
    usb.setCutOff([sim] { return sim->disconnected(); });

    tavsim::Runner runner;
    runner.add(pty);
    if (!usbSocket.empty()) runner.add(usb);
    if (!runner.start(error)) {
        std::fprintf(stderr, "tavsim: %s\n", error.c_str());
        return 1;
    }
    // stdout is flushed at once because a parent reading it through a pipe would otherwise wait
    // for a full buffer before seeing the paths.
    std::printf("serial %s\n", pty.slavePath().c_str());
    if (!usbSocket.empty()) std::printf("usb %s\n", usb.path().c_str());
    std::fflush(stdout);

    int signalNumber = 0;
    sigwait(&stopSignals, &signalNumber);
    // The runner is stopped before the endpoints close, so no pump runs on a closed endpoint.
    // Closing the server removes its socket file.
    runner.stop();
    usb.close();
    pty.close();
    return 0;
}
