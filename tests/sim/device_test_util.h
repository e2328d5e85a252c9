#pragma once
// Drives a simulated device over its serial side with hand-written wire bytes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tavsim/logger.h"
#include "tavsim/scenario.h"
#include "tavsim/sim_frame.h"

namespace simtest {

using tavsim::Bytes;

inline std::unique_ptr<tavsim::SimDevice> make(const std::string& scenario,
                                               const std::string& fault = "",
                                               std::optional<uint32_t> baud = {}) {
    std::string error;
    tavsim::SimOptions o;
    o.fault = fault;
    o.baud = baud;
    auto d = tavsim::createDevice(scenario, o, error);
    EXPECT_TRUE(d) << error;
    return d;
}

// One serial line to a device: what the host writes at `baud` and everything that comes back.
struct Line {
    explicit Line(tavsim::SimDevice& d, uint32_t b = 115200) : dev(d), baud(b) {}
    tavsim::SimDevice& dev;
    uint32_t baud;
    uint64_t now = 0;
    tavsim::OutputQueue q;

    std::string send(const std::string& hex) {
        dev.onSerialBytes(tavsim::parseHex(hex), baud, now, q);
        return drain();
    }
    std::string tick(uint64_t ms) {
        now += ms;
        dev.onTick(now, q);
        return drain();
    }
    std::string drain() {
        Bytes out;
        q.takeDue(UINT64_MAX, out);
        return tavsim::toHex(out);
    }
};

// The frames of a byte run, cut by their Len bytes.
inline std::vector<Bytes> frames(const std::string& hex) {
    const Bytes b = tavsim::parseHex(hex);
    std::vector<Bytes> out;
    for (size_t i = 0; i + 5 <= b.size();) {
        const size_t n = size_t(b[i + 4]) + 7;
        if (i + n > b.size()) break;
        out.emplace_back(b.begin() + long(i), b.begin() + long(i + n));
        i += n;
    }
    return out;
}

}  // namespace simtest
