#pragma once
// Fault injection over a device's output, chosen per run with a short text:
//
//   SPEC  := ITEM { "," ITEM }
//   ITEM  := drop=P        drop each answer byte with probability P (0 … 1)
//          | corrupt=P     flip one random bit of each answer byte with probability P
//          | delay=P       hold an answer back by delayms with probability P
//          | delayms=MS    the hold-back time of delay (default 50)
//          | split=N       cut every answer into N chunks (serial), each splitgap ms after the last
//          | splitgap=MS   time between the chunks of a split answer (default 5)
//          | foreign       send a frame addressed to someone else before every answer
//          | badcrc        send a frame with a wrong checksum before every answer
//          | silence=N     give no answer to the first N requests
//          | disconnect=N  stop after N answer frames; the device then counts as disconnected
//          | status=V      answer with status byte V (0 or 0xFF …) instead of the real answer
//          | refuse=CODE   answer with Cmd 0x81 and error code CODE
//          | cmd=C         apply status/refuse/foreign/badcrc only to requests with command C
//          | count=N       apply status/refuse at most N times (default: always)
//          | seed=N        seed of the random faults (overrides the run's seed)
//   numbers are decimal or 0x-hex. Example: "split=3,foreign,silence=2,drop=0.01".
//
// Byte faults (drop, corrupt, delay, split) act on the serial line only; over USB the frame
// faults apply to the frames that the device puts into its pending buffer.
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tavsim/device.h"
#include "tavsim/sim_frame.h"

namespace tavsim {

struct FaultSpec {
    double drop = 0, corrupt = 0, delay = 0;
    uint32_t delayMs = 50;
    uint32_t split = 1, splitGapMs = 5;
    bool foreign = false, badCrc = false;
    uint32_t silence = 0;
    std::optional<uint32_t> disconnectAfter;
    std::optional<uint8_t> status, refuse, onlyCmd;
    std::optional<uint32_t> count;
    std::optional<uint64_t> seed;

    // Empty text gives no faults; a bad text returns nullopt with `error` set.
    static std::optional<FaultSpec> parse(const std::string& text, std::string& error);
};

class FaultInjector {
public:
    FaultInjector() = default;
    FaultInjector(FaultSpec spec, uint64_t seed);

    // True when this request is to be ignored (silence).
    bool swallowRequest();
    // Rewrites the answer frames of `request` (status / refuse) and puts foreign or broken
    // frames in front of them.
    std::vector<Bytes> shape(const SimFrame& request, std::vector<SimFrame> answers);
    // Queues answer bytes on a serial line with the byte faults; counts frames for disconnect.
    void emitSerial(const std::vector<Bytes>& frames, uint64_t readyAtMs, OutputQueue& out);
    // Counts frames handed to the USB buffer; returns those that still go out.
    std::vector<Bytes> passUsb(std::vector<Bytes> frames);

    bool disconnected() const { return m_disconnected; }
    const FaultSpec& spec() const { return m_spec; }

private:
    bool applies(const SimFrame& request) const;
    bool chance(double p);
    bool countFrame();

    FaultSpec m_spec;
    std::mt19937_64 m_rng{1};
    uint32_t m_requests = 0;
    uint32_t m_rewrites = 0;
    uint32_t m_frames = 0;
    bool m_disconnected = false;
};

}  // namespace tavsim
