// Page flashing at wire speed, and parsing a large HEX file.
//
//   bench_flash [--pages 480] [--baud 115200] [--skip-flash] [--skip-parse]
//
// Flash: a HEX file of N used pages goes to a simulated controller behind a pseudo-terminal
// that sends at the wire speed (10 bits per byte), programs a 256-byte page in 4.5 ms and
// erases the chip in 800 ms. The upload time runs from the chip erase to the last verified
// page; its limit is the time the bytes need on the line plus the device's own work:
//   limit = bytes on the line x 10 / baud + N x 4.5 ms + 800 ms
// where the bytes on the line are the request and answer frames of the erase and of every
// page (WriteStart 11 + 9, data 262 + 9, FlashPage 8 + 11 bytes). The restart waits after the
// reset (steps 13-16) are printed apart.
//
// Parse: a HEX file of about 1 MB is loaded by CHexData and, for comparison, converted by
// `objcopy -I ihex -O binary` (when objcopy is there).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/paths.h"
#include "common/strformat.h"
#include "firmware/hex_data.h"
#include "firmware/page_flash.h"
#include "link/serial.h"
#include "protocol/link.h"
#include "tavsim/logger.h"
#include "tavsim/pty_server.h"
#include "tavsim/runner.h"
#include "tavsim/scenario.h"
#include "tavsim/transcript.h"

namespace fs = std::filesystem;

namespace {

std::string record(uint8_t type, uint16_t address, const uint8_t* data, size_t n) {
    unsigned sum = unsigned(n) + (address >> 8) + (address & 0xFF) + type;
    std::string line = tav::strformat(":%02X%04X%02X", unsigned(n), address, type);
    for (size_t i = 0; i < n; ++i) {
        line += tav::strformat("%02X", data[i]);
        sum += data[i];
    }
    return line + tav::strformat("%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
}

// HEX text of `pages` random 256-byte pages from page 0 (a segment record before 64 KB).
std::string hexOfPages(int pages) {
    std::mt19937 rng(5);
    std::string text = record(2, 0, (const uint8_t*)"\0\0", 2);
    for (int p = 0; p < pages; ++p) {
        if (p == 256) text += record(2, 0, (const uint8_t*)"\x10\0", 2);
        uint8_t page[256];
        for (auto& b : page) b = uint8_t(rng());
        for (int r = 0; r < 8; ++r)
            text += record(0, uint16_t((p * 256 + r * 32) & 0xFFFF), page + r * 32, 32);
    }
    return text + record(1, 0, nullptr, 0);
}

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

double msSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

int benchFlash(int pages, uint32_t baud, const fs::path& dir, tav::Pacing pacing) {
    const std::string scenario = tav::strformat(R"json({
      "name": "flashbench", "kind": "logger", "probe": "W", "usb": false, "baud": %u,
      "firstAddress": "0x30", "restartMs": 1000,
      "controllers": [{"address": "0x30", "ident": "20 01 30 01 01 00",
        "processorId": "01 01 00 00 00 00", "pageSize": 256, "appPages": 480,
        "flash": {"pageProgramUs": 4500, "chipEraseMs": 800}}]})json",
                                                baud);
    std::string error;
    tavsim::SimOptions o;
    o.awake = true;
    auto device = tavsim::createDeviceFromJson(scenario, "bench", o, error);
    if (!device) {
        std::fprintf(stderr, "bench_flash: %s\n", error.c_str());
        return 1;
    }
    tavsim::Transcript transcript;
    tavsim::PtyEndpoint pty(*device, &transcript);
    tavsim::PtyOptions po;
    po.pace = true;
    po.initialBaud = baud;
    tavsim::Runner runner(1);
    if (!pty.open(po, error)) {
        std::fprintf(stderr, "bench_flash: %s\n", error.c_str());
        return 1;
    }
    runner.add(pty);
    if (!runner.start(error)) {
        std::fprintf(stderr, "bench_flash: %s\n", error.c_str());
        return 1;
    }
    const fs::path file = dir / "bench.hex";
    writeFile(file, hexOfPages(pages));

    tav::CSerial port(pty.slavePath(), 1, baud);
    if (!port.Open(50)) {
        std::fprintf(stderr, "bench_flash: cannot open %s\n", pty.slavePath().c_str());
        return 1;
    }
    tav::Link link;
    link.m_pSerial = &port;
    link.m_Pacing = pacing;
    tav::SilentUi ui;
    tav::UpdateItem item;
    item.m_nAddress = 0x30;
    tav::UpdateOptions options;
    options.commandLine = true;
    tav::CPageFlash flasher(link, ui, options);
    const int ok = flasher.UpdateController(item, file.string());
    port.Close();
    runner.stop();
    if (!ok) {
        std::fprintf(stderr, "bench_flash: update failed: %s\n", item.m_StatusText.c_str());
        return 1;
    }
    const auto& st = flasher.stats();
    const double lineBytes = 17.0 + 19.0 + pages * (11.0 + 9 + 262 + 9 + 8 + 11);
    const double limitMs = lineBytes * 10.0 * 1000.0 / baud + pages * 4.5 + 800.0;
    std::printf("| flash %d pages, %u baud, %s pacing | %.2f s | %.2f s | %.2f |\n", pages, baud,
                pacing == tav::Pacing::Classic ? "classic" : "responsive", st.uploadMs / 1000.0,
                limitMs / 1000.0, st.uploadMs / limitMs);
    if (pacing == tav::Pacing::Classic)
        std::printf("| restart waits (steps 13-16), address 0x30 | %.2f s | | |\n",
                    st.restartMs / 1000.0);
    return 0;
}

int benchParse(const fs::path& dir) {
    // Random data in 32-byte records with a linear address record every 64 KB, to about 1 MB.
    std::mt19937 rng(9);
    std::string text;
    uint32_t address = 0;
    while (text.size() < 1000000) {
        if ((address & 0xFFFF) == 0) {
            const uint8_t upper[2] = {uint8_t(address >> 24), uint8_t(address >> 16)};
            text += record(4, 0, upper, 2);
        }
        uint8_t data[32];
        for (auto& b : data) b = uint8_t(rng());
        text += record(0, uint16_t(address & 0xFFFF), data, 32);
        address += 32;
    }
    text += record(1, 0, nullptr, 0);
    const fs::path file = dir / "parse.hex";
    writeFile(file, text);

    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
        tav::CHexData hex;
        tav::SilentUi ui;
        std::string name = file.string();
        int kind = 0, replaced = 0;
        const auto t = std::chrono::steady_clock::now();
        if (!hex._ParseHexFile_(name, kind, replaced, -1, ui)) {
            std::fprintf(stderr, "bench_flash: the parse file was refused\n");
            return 1;
        }
        best = std::min(best, msSince(t));
    }
    std::printf("| parse %.2f MB HEX (CHexData) | %.1f ms | 100 ms | %.2f |\n",
                double(text.size()) / 1e6, best, best / 100.0);
    if (std::system("objcopy --version >/dev/null 2>&1") == 0) {
        const std::string cmd = "objcopy -I ihex -O binary '" + file.string() + "' '" +
                                (dir / "parse.bin").string() + "'";
        double objBest = 1e9;
        for (int i = 0; i < 5; ++i) {
            const auto t = std::chrono::steady_clock::now();
            if (std::system(cmd.c_str()) != 0) break;
            objBest = std::min(objBest, msSince(t));
        }
        std::printf("| same file, objcopy -I ihex -O binary (process included) | %.1f ms | | |\n",
                    objBest);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int pages = 480;
    uint32_t baud = 115200;
    bool flash = true, parse = true;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--pages") && i + 1 < argc)
            pages = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--baud") && i + 1 < argc)
            baud = uint32_t(std::atol(argv[++i]));
        else if (!std::strcmp(argv[i], "--skip-flash"))
            flash = false;
        else if (!std::strcmp(argv[i], "--skip-parse"))
            parse = false;
        else {
            std::fprintf(stderr,
                         "usage: bench_flash [--pages N] [--baud B] [--skip-flash] "
                         "[--skip-parse]\n");
            return 2;
        }
    }
    if (pages < 1 || pages > 480 || baud == 0) {
        std::fprintf(stderr, "bench_flash: pages 1..480, baud above 0\n");
        return 2;
    }
    const auto marker = tav::paths::createTempFile("bench_flash_", "");
    if (!marker) return 1;
    const fs::path dir = marker->string() + ".d";
    fs::create_directories(dir);
    fs::remove(*marker);
    std::printf("| measure | ours | limit | ratio |\n|---|---|---|---|\n");
    int rc = 0;
    if (parse) rc |= benchParse(dir);
    if (flash) {
        rc |= benchFlash(pages, baud, dir, tav::Pacing::Classic);
        rc |= benchFlash(pages, baud, dir, tav::Pacing::Responsive);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return rc;
}
