// Byte runs of the framed protocol as they come off a line: the frame judge and parser, the
// multi-frame assembly of an answer, and the drain of unsolicited frames fed in pieces.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "protocol/engine.h"
#include "protocol/frame.h"
#include "protocol/online.h"

namespace {

void judgeEveryStart(std::span<const uint8_t> bytes) {
    // Every position may be the start of a frame after a lost byte (the first few are enough:
    // later starts see the same shapes).
    for (size_t pos = 0; pos < bytes.size(); ++pos) {
        const auto rest = bytes.subspan(pos);
        tav::AnswerFrame a;
        const tav::ParseResult r = tav::parseFrame(rest, a);
        const tav::ParseResult j = tav::judgeFrame(rest);
        fuzz::check(r.state == j.state && r.frameLength == j.frameLength && r.valid == j.valid,
                    "parseFrame and judgeFrame disagree");
        if (rest.size() < tav::kFrameHeader) {
            fuzz::check(r.state == tav::ParseState::TooShort, "short run judged");
            continue;
        }
        fuzz::check(r.frameLength == size_t(rest[4]) + tav::kFrameMin, "frame length");
        if (r.state != tav::ParseState::Complete) {
            fuzz::check(rest.size() < r.frameLength, "complete frame called incomplete");
            continue;
        }
        fuzz::check(r.valid == a.checksumValid(), "checksum judged twice differently");
        fuzz::check(
            std::equal(a.data.begin(), a.data.begin() + long(a.dataLength()), rest.begin() + 5),
            "data bytes not copied");
        fuzz::check(std::all_of(a.data.begin() + long(a.dataLength()), a.data.end(),
                                [](uint8_t b) { return b == 0; }),
                    "data area beyond Len not cleared");
        if (pos == 0) (void)tav::traceEvaluated(a, "fuzz");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::scratch();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    judgeEveryStart(bytes.first(std::min<size_t>(size, 64)));

    // An answer and the data frames behind it, as one read of the engine; the interface
    // controllers (0x01) take the first frame only.
    for (uint8_t address : {uint8_t(0x05), uint8_t(0x01)}) {
        tav::AnswerFrame answer;
        const size_t n = std::min(size, tav::kEngineBuffer);
        if (tav::CollectMultiFrame(data, n, answer, address, "fuzz") == 1)
            fuzz::check(answer.dataLength() <= tav::kFrameMaxData, "answer longer than 256");
    }

    // Unsolicited frames arriving in pieces: the first byte of each piece gives the length
    // of the next piece.
    tav::OnlineState state;
    size_t pos = 0;
    while (pos < size) {
        const size_t piece = std::min<size_t>(size - pos, size_t(data[pos]) * 8 + 1);
        const auto chunk = bytes.subspan(pos, piece);
        pos += piece;
        const bool exact = tav::DrainFrameBytes(chunk, state);
        fuzz::check(state.m_nFrameCarry <= tav::kFrameCarrySize, "carry beyond its buffer");
        if (exact) fuzz::check(state.m_nFrameCarry == 0, "bytes used up but carried");
        fuzz::check(state.MessageCount() <= tav::kMessageQueueLimit, "message queue unbounded");
    }
    return 0;
}
