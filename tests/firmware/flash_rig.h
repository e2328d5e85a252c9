/*
 * Builds one simulated logger controller at 0x30 from a JSON scenario and serves it over an
 * in-process pseudo-terminal tied to a virtual clock. A serial port and Link are then opened on
 * it, so CPageFlash can update it as a command-line run would. writeHex turns an image into a HEX
 * file, flash runs one update, and differingPages and requests read back the device's flash and
 * the frames it received. `device` points into the object moved into `sim`.
 */
#pragma once
// One simulated controller with the page-flash bootloader behind a pseudo-terminal, driven
// on virtual time: every sleep of the code under test lets the device answer.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/clock.h"
#include "common/scripted_ui.h"
#include "common/strformat.h"
#include "common/test_dir.h"
#include "firmware/page_flash.h"
#include "firmware_fixtures.h"
#include "link/serial.h"
#include "protocol/link.h"
#include "tavsim/logger.h"
#include "tavsim/pty_server.h"
#include "tavsim/scenario.h"

namespace tavtest {

// This matches the scenario's controller address and firstAddress "0x30"; flash() and
// differingPages() both use it.
inline constexpr uint8_t kFlashCid = 0x30;

struct FlashScenario {
    std::string ident = "20 01 30 01 01 00";
    std::string processorId = "01 01 00 00 00 00";
    int pageSize = 256;
    int appPages = 480;
    uint32_t powerUpMs = 1000;
};

// Strings are inserted unescaped, so ident and processorId must not contain quotes; restartMs is
// fixed at 1000.
inline std::string flashScenarioJson(const FlashScenario& s) {
    return tav::strformat(R"json({
  "name": "flashdev", "kind": "logger", "probe": "W", "usb": false, "firstAddress": "0x30",
  "restartMs": 1000,
  "controllers": [{"address": "0x30", "ident": "%s", "processorId": "%s",
                   "pageSize": %d, "appPages": %d,
                   "flash": {"pageProgramUs": 4500, "chipEraseMs": 800, "powerUpMs": %u}}]
})json",
                          s.ident.c_str(), s.processorId.c_str(), s.pageSize, s.appPages,
                          s.powerUpMs);
}

// An image of random pages with the firmware marker and version `major`.`minor` on page 445.
inline std::vector<uint8_t> markedImage(const std::vector<int>& pages, uint8_t major, uint8_t minor,
                                        uint32_t seed = 7) {
    // The 13-byte marker at 445 * 256 = 0x1BD00 overwrites that page's first bytes whether or not
    // 445 is listed; its last two bytes are major and minor.
    std::vector<uint8_t> image = randomImage(pages, seed);
    const uint8_t marker[] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE,  0xFF, 0x11,
                              0x22, 0x33, 0x44, 0x55, major, minor};
    std::copy(std::begin(marker), std::end(marker), image.begin() + 445 * 256);
    return image;
}

class FlashRig {
public:
    explicit FlashRig(const FlashScenario& s = {}) {
        std::string error;
        tavsim::SimOptions o;
        o.awake = true;
        auto dev = tavsim::createDeviceFromJson(flashScenarioJson(s), "flash rig", o, error);
        // This throws rather than failing softly, because nothing below can run without a device.
        if (!dev) throw std::runtime_error(error);
        device = dynamic_cast<tavsim::LoggerDevice*>(dev.get());
        sim = std::make_unique<tavsim::InProcessSerial>(std::move(dev));
        // The device is attached to the clock before the port opens, so the code's sleeps on
        // `clock` let the device answer.
        sim->attach(clock);
        port = std::make_unique<tav::CSerial>(sim->slavePath(), 1, 115200);
        EXPECT_EQ(port->Open(50), 1);
        // Link holds raw pointers to port, clock and ui. These members are declared before `link`,
        // so they outlive it.
        link.m_pSerial = port.get();
        link.m_pClock = &clock;
        link.m_pUi = &ui;
    }
    ~FlashRig() {
        // The device is detached from the clock before the port closes.
        sim->detach();
        port->Close();
    }

    std::string writeHex(const std::vector<uint8_t>& image, const std::string& name = "fw.hex") {
        const auto file = dir / name;
        writeBytes(file, hexOfImage(image));
        return file.string();
    }

    // One command-line update of the controller.
    int flash(const std::string& file, tav::UpdateItem& item, tav::UpdateStats* stats = nullptr) {
        // This overwrites any address the caller put in `item`.
        item.m_nAddress = kFlashCid;
        tav::UpdateOptions options;
        options.commandLine = true;
        tav::CPageFlash flasher(link, ui, options);
        const int r = flasher.UpdateController(item, file);
        // Stats are copied after the update whatever its result, and only when a pointer is given.
        if (stats) *stats = flasher.stats();
        return r;
    }

    // Pages of the device's flash that differ from the image (0x20000 bytes).
    std::vector<int> differingPages(const std::vector<uint8_t>& image, int pageCount = 480) {
        std::vector<int> out;
        for (int p = 0; p < pageCount; ++p) {
            const auto got = device->flashBytes(kFlashCid, uint32_t(p) * 256, 256);
            if (!std::equal(got.begin(), got.end(), image.begin() + long(p) * 256))
                out.push_back(p);
        }
        return out;
    }

    // Request frames the device received, as their command codes.
    std::vector<tavsim::Bytes> requests() {
        // Each element is a whole frame, and callers read the command code at index 3.
        return sim->transcript().frames(tavsim::Direction::HostToDevice, "serial");
    }

    TempDir dir;
    tav::VirtualClock clock;
    tav::ScriptedUi ui;
    tavsim::LoggerDevice* device = nullptr;
    std::unique_ptr<tavsim::InProcessSerial> sim;
    std::unique_ptr<tav::CSerial> port;
    tav::Link link;
};

}  // namespace tavtest
