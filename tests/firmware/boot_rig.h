#pragma once
// A simulated converter in its serial bootloader behind a pseudo-terminal, driven on virtual
// time: every sleep of the code under test lets the device answer.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/scripted_ui.h"
#include "common/strformat.h"
#include "common/test_dir.h"
#include "firmware/boot_link.h"
#include "firmware/firmware_fixtures.h"
#include "tavsim/pty_server.h"
#include "tavsim/scenario.h"
#include "tavsim/serial_bootloader.h"

namespace tavtest {

using tav::BootLinkRequest;
using tav::BootLinkResult;
using tavsim::Direction;

inline std::string bootJson(int generation, const std::string& extra = {}) {
    return tav::strformat(R"({"name": "bootrig", "kind": "bootloader", "generation": %d%s%s})",
                          generation, extra.empty() ? "" : ", ", extra.c_str());
}

// Random pages with the firmware marker on page 445.
inline std::vector<uint8_t> firmwareImage(std::vector<int> pages, bool marked = true) {
    pages.push_back(445);
    std::vector<uint8_t> image = tavtest::randomImage(pages, 11);
    if (marked) {
        const uint8_t marker[] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x11, 0x22, 0x33, 0x44, 0x55};
        std::copy(std::begin(marker), std::end(marker), image.begin() + 445 * 256);
    }
    return image;
}

inline const std::vector<int> kPages = {0, 1, 100, 255, 256, 300, 479};

class BootRig {
public:
    explicit BootRig(const std::string& json) {
        std::string error;
        auto dev = tavsim::createDeviceFromJson(json, "boot rig", {}, error);
        if (!dev) throw std::runtime_error(error);
        device = dynamic_cast<tavsim::SerialBootloaderDevice*>(dev.get());
        sim = std::make_unique<tavsim::InProcessSerial>(std::move(dev));
        // Every sleep of the link lets the device answer. Bytes written to a pseudo-terminal
        // reach the other side a moment later (the kernel hands them over on its own), so
        // both sides wait briefly for them, as a real line would have carried them during
        // the sleep.
        clock.setSleepHook([this](double now) {
            std::vector<pollfd> fds;
            sim->endpoint().addPollFds(fds);
            if (!fds.empty()) ::poll(fds.data(), fds.size(), 2);
            const size_t before = sim->transcript().chunks().size();
            sim->pump(now);
            if (sim->transcript().chunks().size() != before)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        });
    }
    ~BootRig() { clock.setSleepHook({}); }

    std::string writeHex(const std::vector<uint8_t>& image, const std::string& name = "fw.hex") {
        const auto file = dir / name;
        tavtest::writeBytes(file, tavtest::hexOfImage(image));
        return file.string();
    }

    BootLinkRequest request(const std::string& file, int generation) {
        BootLinkRequest r;
        r.portName = sim->slavePath();
        r.baud = 115200;  // the connection's rate; generation 1 moves to 57600 itself
        r.deviceType = generation == 2 ? tav::kBootGeneration2Type : 0x10;
        r.fileName = file;
        return r;
    }

    int flash(const BootLinkRequest& r) { return tav::UpdateViaBootloader(r, ui, clock, &result); }

    std::vector<int> differingPages(const std::vector<uint8_t>& image) const {
        const auto got = device->flash();
        std::vector<int> out;
        for (int p = 0; p < 512; ++p)
            if (!std::equal(got.begin() + p * 256, got.begin() + (p + 1) * 256,
                            image.begin() + p * 256))
                out.push_back(p);
        return out;
    }
    tavsim::Bytes hostBytes() const { return sim->transcript().bytes(Direction::HostToDevice); }

    tavtest::TempDir dir;
    tav::VirtualClock clock;
    tav::ScriptedUi ui;
    BootLinkResult result;
    tavsim::SerialBootloaderDevice* device = nullptr;
    std::unique_ptr<tavsim::InProcessSerial> sim;
};

}  // namespace tavtest
