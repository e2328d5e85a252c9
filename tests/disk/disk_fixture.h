#pragma once
// Disk images for the tests, made by tests/disk/make_disk_image.py with mkfs.vfat and mcopy,
// and the logger simulator serving such an image over its USB socket in-process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/test_dir.h"
#include "link/usb_link.h"
#include "tavsim/file_disk.h"
#include "tavsim/logger.h"
#include "tavsim/scenario.h"
#include "tavsim/usb_socket_server.h"

namespace tavtest {

// Runs the image script; returns its manifest, or a null value after a test failure.
inline nlohmann::json makeDiskImage(const std::filesystem::path& image,
                                    const std::vector<std::string>& args) {
    std::string cmd = "python3 '" + std::string(TAV_SOURCE_DIR) +
                      "/tests/disk/make_disk_image.py' '" + image.string() + "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        if (::pclose(p) != 0) out.clear();
    }
    if (out.empty()) {
        ADD_FAILURE() << "cannot make the disk image: " << cmd;
        return nullptr;
    }
    return nlohmann::json::parse(out);
}

// Bytes that differ from block to block, so that a block read from the wrong place shows.
inline std::string patternBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = char(rng());
    return s;
}

// The recordings of the standard image: 1 byte, one block, one block and a byte, several MB.
struct RecordingFile {
    std::string name;
    size_t size;
};
inline const std::vector<RecordingFile>& standardRecordings() {
    static const std::vector<RecordingFile> files = {{"RC000000.TAV", 1},
                                                     {"RC000001.TAV", 65024},
                                                     {"RC000002.TAV", 65025},
                                                     {"RC000003.TAV", 6 * 1024 * 1024 + 777}};
    return files;
}

// Writes the recordings into `dir` and makes `image` holding them.
inline nlohmann::json makeStandardImage(const TempDir& dir, const std::filesystem::path& image) {
    std::vector<std::string> args = {"--size-mb", "300"};
    unsigned seed = 1;
    for (const auto& f : standardRecordings()) {
        writeBytes(dir / ("src_" + f.name), patternBytes(f.size, seed++));
        args.push_back("--file");
        args.push_back(f.name + "=" + (dir / ("src_" + f.name)).string());
    }
    return makeDiskImage(image, args);
}

// The simulated LG7 with `image` as its disk behind an in-process USB socket, pumped by a
// thread of its own.
class SimulatedDisk {
public:
    SimulatedDisk(const TempDir& dir, const std::filesystem::path& image) {
        std::string error;
        auto device = tavsim::createDevice("lg7", {}, error);
        if (!device) throw std::runtime_error(error);
        m_disk = tavsim::FileDisk::open(image.string(), error);
        if (!m_disk) throw std::runtime_error(error);
        dynamic_cast<tavsim::LoggerDevice&>(*device).setDisk(m_disk);
        m_sim =
            std::make_unique<tavsim::InProcessUsb>(std::move(device), (dir / "usb.sock").string());
        m_pump = std::thread([this] {
            tav::SystemClock clock;
            while (!m_stop) {
                m_sim->pump(clock.nowMs());
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    }
    ~SimulatedDisk() {
        m_stop = true;
        m_pump.join();
    }
    std::string socketPath() const { return m_sim->socketPath(); }
    tavsim::FileDisk& disk() { return *m_disk; }
    tavsim::Transcript& transcript() { return m_sim->transcript(); }

    // Block counts of the READ(10) commands the host sent, in order.
    std::vector<uint32_t> readCommands() const {
        std::vector<uint32_t> counts;
        for (const auto& c : m_sim->transcript().chunks())
            if (c.direction == tavsim::Direction::HostToDevice && c.bytes.size() == 31 &&
                c.bytes[15] == 0x28)
                counts.push_back(uint32_t(c.bytes[22]) << 8 | c.bytes[23]);
        return counts;
    }

private:
    std::shared_ptr<tavsim::FileDisk> m_disk;
    std::unique_ptr<tavsim::InProcessUsb> m_sim;
    std::atomic<bool> m_stop{false};
    std::thread m_pump;
};

}  // namespace tavtest
