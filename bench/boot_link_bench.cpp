// A full flash through the serial bootloader of each generation, at wire speed.
//
//   bench_boot_link [--pages 480] [--gen 1|2] [--pacing classic|responsive]
//
// A HEX file of N used pages (the firmware marker on page 445) goes to the simulated
// bootloader behind a pseudo-terminal that carries bytes at the wire speed (10 bits per byte)
// both ways; the bootloader programs a page in 4.5 ms. The figure beside the measured upload
// (from the end of the erase to the last page) is the time the bytes need on the line:
//   generation 1, 57600 baud:  'a' + 5 digits, 'A', 'b' + 512 digits, 'D', 'C' out and
//                              echoes a, b, C, "Ahhhh", "Dhhhh" back = 535 bytes a page
//   generation 2, 115200 baud: 'a' + 3 bytes, 'A', 'b' + 256 bytes, 'D', 'C' out and
//                              echoes b, C and two 2-byte answers back = 269 bytes a page
// and the link's own fixed waits per page (echo 10 ms per echoed letter, 40 ms after 'A',
// 30 ms after 'D', 20 ms after the commit), which the device needs nothing of. Each run is
// made with classic pacing (the fixed waits) and responsive pacing (a read wakes as soon as
// the answer is whole; the commit pause and a page's wire time stay).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/paths.h"
#include "common/strformat.h"
#include "firmware/boot_link.h"
#include "firmware/firmware_fixtures.h"
#include "tavsim/pty_server.h"
#include "tavsim/runner.h"
#include "tavsim/scenario.h"

namespace fs = std::filesystem;

namespace {

// Random pages 0 … pages-1 with the firmware marker at the start of page 445.
std::string hexOfPages(int pages) {
    std::vector<int> list;
    for (int p = 0; p < pages; ++p) list.push_back(p);
    std::vector<uint8_t> image = tavtest::randomImage(list, 5);
    if (pages > 445) {
        const uint8_t marker[] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x11, 0x22, 0x33, 0x44, 0x55};
        std::memcpy(image.data() + 445 * 256, marker, sizeof marker);
    }
    return tavtest::hexOfImage(image);
}

int bench(int gen, int pages, tav::Pacing pacing, const fs::path& dir) {
    std::string error;
    auto device = tavsim::createDevice(gen == 2 ? "boot2" : "boot1", {}, error);
    if (!device) {
        std::fprintf(stderr, "bench_boot_link: %s\n", error.c_str());
        return 1;
    }
    const uint32_t baud = gen == 2 ? tav::kBootBaudGen2 : tav::kBootBaudGen1;
    tavsim::PtyEndpoint pty(*device, nullptr);
    tavsim::PtyOptions po;
    po.pace = true;
    po.initialBaud = baud;
    tavsim::Runner runner(1);
    if (!pty.open(po, error) || (runner.add(pty), !runner.start(error))) {
        std::fprintf(stderr, "bench_boot_link: %s\n", error.c_str());
        return 1;
    }
    const fs::path file = dir / tav::strformat("boot%d.hex", gen);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << hexOfPages(pages);

    tav::BootLinkRequest r;
    r.portName = pty.slavePath();
    r.baud = baud;
    r.deviceType = gen == 2 ? tav::kBootGeneration2Type : 0;
    r.fileName = file.string();
    r.acceptBeyondLastPage = true;
    // Shorter runs have no marker page; the command-line mode flashes them anyway.
    r.mode = tav::kBootModeCommandLine;
    r.unidentified = tav::UnidentifiedPolicy::Accept;
    r.pacing = pacing;
    tav::SilentUi ui(tav::Answer::No);
    tav::SystemClock clock;
    tav::BootLinkResult result;
    const int ok = tav::UpdateViaBootloader(r, ui, clock, &result);
    runner.stop();
    fs::remove(file);
    if (!ok) {
        std::fprintf(stderr, "bench_boot_link: generation %d failed: %s\n", gen,
                     result.failure.c_str());
        return 1;
    }
    const int sent = result.pagesWritten;
    const double bytesPerPage = gen == 2 ? 269.0 : 535.0;
    const double wire = sent * bytesPerPage * 10.0 / baud;
    const double echoes = gen == 2 ? 2 : 3;  // 'b', 'C' (and 'a' in generation 1)
    const double waits = sent * (echoes * 0.010 + 0.040 + 0.030 + 0.020);
    std::printf("| generation %d, %d pages, %u baud, %s | %.1f s | %.1f s | %.1f s | %.2f | %d |\n",
                gen, sent, baud, pacing == tav::Pacing::Classic ? "classic" : "responsive",
                result.uploadSeconds, wire, wire + waits, result.uploadSeconds / wire,
                result.checkRetries);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int pages = 480;
    int only = 0;
    int pacing = -1;  // both
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--pages") == 0) pages = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--gen") == 0) only = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--pacing") == 0)
            pacing = std::strcmp(argv[i + 1], "responsive") == 0 ? 1 : 0;
    }
    if (pages < 1 || pages > 480) {
        std::fprintf(stderr, "bench_boot_link: --pages from 1 to 480\n");
        return 2;
    }
    const auto marker = tav::paths::createTempFile("bench-boot-", "");
    if (!marker) return 1;
    const fs::path dir = marker->parent_path();
    fs::remove(*marker);
    std::printf(
        "| run | upload (erase end to last page) | bytes on the line | line + fixed waits | "
        "upload / line | checks repeated |\n|---|---|---|---|---|---|\n");
    int status = 0;
    for (int gen : {1, 2})
        for (tav::Pacing p : {tav::Pacing::Classic, tav::Pacing::Responsive})
            if ((only == 0 || only == gen) && (pacing < 0 || pacing == int(p)))
                status |= bench(gen, pages, p, dir);
    return status;
}
