// Download speed of a recording against the bare transport, and the memory a long download
// needs. The disk is a sparse image with one recording; it is read
//   - over the simulator's USB socket (the logger simulator with the image as its disk), and
//   - directly from the image (--image, pread),
// once with a bare loop of 127-sector reads (no parsing, no file writes) and once with the
// download worker (directory first, then the recording into a file, renamed when whole).
//
//   disk_bench [--mib 1024] [--big-gib 5] [--dir FOLDER]
//
// FOLDER holds the image and the downloaded file (the temporary folder by default); on a
// RAM disk (/dev/shm) the figures show the transport without the cost of the PC's own disk.
// Prints a Markdown table: MB/s of each, the ratio download / bare loop, the cost of the
// progress reports, and the peak resident memory after a download of --big-gib GiB.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "disk/disk_directory.h"
#include "disk/download.h"
#include "disk/sector_source.h"
#include "link/usb_link.h"
#include "tavsim/file_disk.h"
#include "tavsim/logger.h"
#include "tavsim/runner.h"
#include "tavsim/scenario.h"
#include "tavsim/usb_socket_server.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kPartitionStart = 2048;
constexpr uint32_t kSectorsPerCluster = 64;
constexpr uint64_t kFirstData = kPartitionStart + 32 + 2 * 1000;

void put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    put16(b, at, v);
    put16(b, at + 2, v >> 16);
}

// A sparse image holding one recording of `bytes` at cluster 3 (split into parts of
// 0xFFFF0000 bytes like the logger's own when it is larger).
void makeImage(const fs::path& path, uint64_t bytes) {
    const uint64_t firstSector = kFirstData + kSectorsPerCluster;
    const uint64_t total = (firstSector + bytes / 512 + 1024) * 512;
    { std::ofstream f(path, std::ios::binary | std::ios::trunc); }
    fs::resize_file(path, total);
    std::vector<uint8_t> sector0(512), boot(512), root(512);
    put32(sector0, 454, uint32_t(kPartitionStart));
    boot[13] = kSectorsPerCluster;
    put16(boot, 14, 32);
    boot[16] = 2;
    put32(boot, 36, 1000);
    size_t at = 0;
    for (uint64_t left = bytes, part = 0; left > 0; ++part, at += 32) {
        const uint64_t size = left > tav::kSplitPartSize ? tav::kSplitPartSize : left;
        char name[12];
        std::snprintf(name, sizeof name, "RC0000%02uTAV", unsigned(part));
        std::memcpy(&root[at], name, 11);
        root[at + 11] = 0x20;
        put16(root, at + 26, 3);
        put32(root, at + 28, uint32_t(size));
        left -= size;
    }
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    auto writeAt = [&](uint64_t sector, const std::vector<uint8_t>& b) {
        f.seekp(std::streamoff(sector * 512));
        f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    };
    writeAt(0, sector0);
    writeAt(kPartitionStart, boot);
    writeAt(kFirstData, root);
}

double seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double mbPerSecond(uint64_t bytes, double s) {
    return s > 0 ? double(bytes) / s / 1e6 : 0;
}

// The bare loop: the same 127-sector reads over the same transport, nothing else.
double bareLoop(tav::SectorSource& disk, uint64_t firstSector, uint64_t bytes) {
    std::vector<uint8_t> buffer(tav::kDownloadBlockBytes);
    const auto t0 = std::chrono::steady_clock::now();
    uint64_t sector = firstSector;
    for (uint64_t left = bytes; left > 0;) {
        const uint64_t n = std::min(left, tav::kDownloadBlockBytes);
        if (!disk.readSectors(sector, uint32_t((n + 511) / 512), buffer.data())) {
            std::fprintf(stderr, "disk_bench: read failed at sector %llu\n",
                         static_cast<unsigned long long>(sector));
            return 0;
        }
        sector += tav::kDownloadBlockSectors;
        left -= n;
    }
    return mbPerSecond(bytes, seconds(t0));
}

// The same reads handed to the transport kDownloadBlocksPerTransfer at a time, as the download
// asks for them: what the transport gives at best, again without files.
double bareRuns(tav::SectorSource& disk, uint64_t firstSector, uint64_t bytes) {
    std::vector<uint8_t> buffer(tav::kDownloadBlocksPerTransfer * tav::kDownloadBlockBytes);
    const auto t0 = std::chrono::steady_clock::now();
    uint64_t sector = firstSector;
    for (uint64_t left = bytes; left > 0;) {
        std::vector<tav::SectorRead> reads;
        while (reads.size() < tav::kDownloadBlocksPerTransfer && left > 0) {
            const uint64_t n = std::min(left, tav::kDownloadBlockBytes);
            reads.push_back({sector, uint32_t((n + 511) / 512),
                             buffer.data() + reads.size() * tav::kDownloadBlockBytes});
            sector += tav::kDownloadBlockSectors;
            left -= n;
        }
        if (disk.readRuns(reads) != reads.size()) {
            std::fprintf(stderr, "disk_bench: read failed near sector %llu\n",
                         static_cast<unsigned long long>(sector));
            return 0;
        }
    }
    return mbPerSecond(bytes, seconds(t0));
}

// The download worker, from the directory to the finished file.
double download(tav::SectorSource& disk, const fs::path& target, bool withProgress) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto dir = tav::ReadDiskDirectory(disk);
    if (dir.status != tav::DiskStatus::Ok || dir.items.empty()) {
        std::fprintf(stderr, "disk_bench: %s\n", dir.error.c_str());
        return 0;
    }
    tav::DownloadOptions o;
    std::string last;
    if (withProgress) o.onProgress = [&](const tav::DownloadProgress& p) { last = p.text; };
    const auto r = tav::DownloadToFile(disk, tav::RequestFor(dir.items[0], target), o);
    const double s = seconds(t0);
    if (r.status != tav::DownloadStatus::Complete) {
        std::fprintf(stderr, "disk_bench: %s\n", r.message.c_str());
        return 0;
    }
    const uint64_t bytes = dir.items[0].size;
    fs::remove(target);
    return mbPerSecond(bytes, s);
}

// The best of five runs of each, taking turns: the machine is shared, and the load of the
// neighbours drifts; the slower runs measure them.
template <class A, class B>
std::pair<double, double> bestOfTurns(A first, B second) {
    double a = 0, b = 0;
    for (int i = 0; i < 5; ++i) {
        a = std::max(a, first());
        b = std::max(b, second());
    }
    return {a, b};
}
template <class A, class B, class C>
std::array<double, 3> bestOfTurns(A first, B second, C third) {
    std::array<double, 3> best{};
    for (int i = 0; i < 5; ++i) {
        best[0] = std::max(best[0], first());
        best[1] = std::max(best[1], second());
        best[2] = std::max(best[2], third());
    }
    return best;
}

long peakRssKib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t mib = 1024, bigGib = 5;
    fs::path dir = fs::temp_directory_path();
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--mib")) mib = std::stoull(argv[i + 1]);
        if (!std::strcmp(argv[i], "--big-gib")) bigGib = std::stoull(argv[i + 1]);
        if (!std::strcmp(argv[i], "--dir")) dir = argv[i + 1];
    }
    dir /= "disk_bench." + std::to_string(::getpid());
    fs::create_directories(dir);
    const uint64_t bytes = mib << 20;
    const fs::path image = dir / "disk.img";
    makeImage(image, bytes);
    const uint64_t first = kFirstData + kSectorsPerCluster;

    std::string error;
    auto imageDisk = tav::openImageSectorSource(image.string(), error);
    if (!imageDisk) {
        std::fprintf(stderr, "disk_bench: %s\n", error.c_str());
        return 1;
    }

    // The logger simulator with the image as its disk, on its own thread as tavsim runs it.
    auto device = tavsim::createDevice("lg7", {}, error);
    auto fileDisk = tavsim::FileDisk::open(image.string(), error);
    if (!device || !fileDisk) {
        std::fprintf(stderr, "disk_bench: %s\n", error.c_str());
        return 1;
    }
    dynamic_cast<tavsim::LoggerDevice&>(*device).setDisk(fileDisk);
    tavsim::UsbSocketServer server(*device, nullptr);
    if (!server.open((dir / "usb.sock").string(), error)) {
        std::fprintf(stderr, "disk_bench: %s\n", error.c_str());
        return 1;
    }
    tavsim::Runner runner;
    runner.add(server);
    runner.start(error);
    tav::UsbLink link(tav::makeSocketPipes(server.path()));
    auto usbDisk = tav::makeUsbSectorSource(link);
    usbDisk->reopen();
    usbDisk->readCapacity();

    const fs::path target = dir / "out.TV3";
    struct Row {
        const char* transport;
        double bare, runs, worker;
    };
    std::vector<Row> rows;
    const auto usb = bestOfTurns([&] { return bareLoop(*usbDisk, first, bytes); },
                                 [&] { return bareRuns(*usbDisk, first, bytes); },
                                 [&] { return download(*usbDisk, target, true); });
    rows.push_back({"simulator USB socket", usb[0], usb[1], usb[2]});
    const auto img = bestOfTurns([&] { return bareLoop(*imageDisk, first, bytes); },
                                 [&] { return bareRuns(*imageDisk, first, bytes); },
                                 [&] { return download(*imageDisk, target, true); });
    rows.push_back({"--image (pread)", img[0], img[1], img[2]});
    const auto [quiet, reported] = bestOfTurns([&] { return download(*imageDisk, target, false); },
                                               [&] { return download(*imageDisk, target, true); });
    runner.stop();
    server.close();

    fs::remove(image);
    const long rssBefore = peakRssKib();
    double bigRate = 0;
    if (bigGib > 0) {
        makeImage(image, bigGib << 30);
        auto bigDisk = tav::openImageSectorSource(image.string(), error);
        bigRate = download(*bigDisk, target, true);
        fs::remove(image);
    }
    const long rssAfter = peakRssKib();
    fs::remove_all(dir);

    std::printf(
        "| Transport (%llu MiB recording) | bare loop MB/s | bare loop, %zu blocks per "
        "transfer MB/s | download MB/s | ratio to bare loop | ratio to %zu per transfer |\n",
        static_cast<unsigned long long>(mib), tav::kDownloadBlocksPerTransfer,
        tav::kDownloadBlocksPerTransfer);
    std::printf("|---|---:|---:|---:|---:|---:|\n");
    for (const auto& r : rows)
        std::printf("| %s | %.1f | %.1f | %.1f | %.2f | %.2f |\n", r.transport, r.bare, r.runs,
                    r.worker, r.bare > 0 ? r.worker / r.bare : 0.0,
                    r.runs > 0 ? r.worker / r.runs : 0.0);
    std::printf("\n| Progress reports (--image) | MB/s | ratio |\n|---|---:|---:|\n");
    std::printf("| without | %.1f | 1.00 |\n| with (every 5 MiB) | %.1f | %.2f |\n", quiet,
                reported, quiet > 0 ? reported / quiet : 0.0);
    if (bigGib > 0)
        std::printf(
            "\n| Download of %llu GiB (--image) | MB/s | peak memory before | peak "
            "memory after |\n|---|---:|---:|---:|\n| split recording, one file | %.1f | "
            "%.1f MiB | %.1f MiB |\n",
            static_cast<unsigned long long>(bigGib), bigRate, double(rssBefore) / 1024,
            double(rssAfter) / 1024);
    return 0;
}
