/*
 * Parses the comma-separated fault text into a FaultSpec and applies that spec to the answers a
 * device sends. swallowRequest ignores the first silence=N requests. shape rewrites the answer
 * frames for one request: it can put a foreign frame in front, add a copy with a broken checksum,
 * or replace the answer by a status or refusal. emitSerial counts frames towards disconnect=N,
 * then drops and corrupts single bytes, delays the whole answer and splits it into timed chunks.
 * passUsb only counts frames. One random generator, seeded once, drives every random choice.
 */
#include "tavsim/faults.h"

#include <charconv>
#include <cstdlib>
#include <sstream>

namespace tavsim {

namespace {

// Accepts decimal or 0x-prefixed hex, and the whole text must be a number. "0x" alone stays
// decimal and fails at the 'x'. A leading sign fails too.
bool parseUnsigned(const std::string& s, uint64_t& v) {
    if (s.empty()) return false;
    int base = 10;
    const char* b = s.data();
    const char* e = s.data() + s.size();
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        b += 2;
    }
    auto r = std::from_chars(b, e, v, base);
    return r.ec == std::errc() && r.ptr == e;
}

bool parseProbability(const std::string& s, double& p) {
    if (s.empty()) return false;
    char* end = nullptr;
    p = std::strtod(s.c_str(), &end);
    // The whole text must be consumed and the value must lie from 0 to 1: "1.5" and "0.2x" both
    // fail.
    return end == s.c_str() + s.size() && p >= 0.0 && p <= 1.0;
}

}  // namespace

std::optional<FaultSpec> FaultSpec::parse(const std::string& text, std::string& error) {
    FaultSpec spec;
    std::stringstream in(text);
    std::string item;
    // Only spaces are trimmed and empty items are skipped, so "drop=0.1, ,seed=7" parses. A
    // repeated key keeps its last value.
    while (std::getline(in, item, ',')) {
        while (!item.empty() && item.front() == ' ') item.erase(item.begin());
        while (!item.empty() && item.back() == ' ') item.pop_back();
        if (item.empty()) continue;
        const auto eq = item.find('=');
        const std::string key = item.substr(0, eq);
        const std::string val = eq == std::string::npos ? "" : item.substr(eq + 1);
        const bool hasVal = eq != std::string::npos;
        uint64_t n = 0;
        // Fails on a missing '=', text that is not a number, or a value above max, and in each
        // case leaves the message in error.
        auto number = [&](uint64_t max) {
            if (!hasVal || !parseUnsigned(val, n) || n > max) {
                error = "fault \"" + item + "\": expected a number up to " + std::to_string(max);
                return false;
            }
            return true;
        };
        auto probability = [&](double& p) {
            if (!hasVal || !parseProbability(val, p)) {
                error = "fault \"" + item + "\": expected a probability from 0 to 1";
                return false;
            }
            return true;
        };
        if (key == "drop") {
            if (!probability(spec.drop)) return std::nullopt;
        } else if (key == "corrupt") {
            if (!probability(spec.corrupt)) return std::nullopt;
        } else if (key == "delay") {
            if (!probability(spec.delay)) return std::nullopt;
        } else if (key == "delayms") {
            if (!number(600000)) return std::nullopt;
            spec.delayMs = uint32_t(n);
        } else if (key == "split") {
            if (!number(4096) || n == 0) {
                error = "fault \"" + item + "\": expected a chunk count from 1 to 4096";
                return std::nullopt;
            }
            spec.split = uint32_t(n);
        } else if (key == "splitgap") {
            if (!number(600000)) return std::nullopt;
            spec.splitGapMs = uint32_t(n);
        } else if (key == "foreign" && !hasVal) {
            spec.foreign = true;
        } else if (key == "badcrc" && !hasVal) {
            spec.badCrc = true;
        } else if (key == "silence") {
            if (!number(UINT32_MAX)) return std::nullopt;
            spec.silence = uint32_t(n);
        } else if (key == "disconnect") {
            if (!number(UINT32_MAX)) return std::nullopt;
            spec.disconnectAfter = uint32_t(n);
        } else if (key == "status") {
            if (!number(255)) return std::nullopt;
            spec.status = uint8_t(n);
        } else if (key == "refuse") {
            if (!number(255)) return std::nullopt;
            spec.refuse = uint8_t(n);
        } else if (key == "cmd") {
            if (!number(255)) return std::nullopt;
            spec.onlyCmd = uint8_t(n);
        } else if (key == "count") {
            if (!number(UINT32_MAX)) return std::nullopt;
            spec.count = uint32_t(n);
        } else if (key == "seed") {
            if (!number(UINT64_MAX)) return std::nullopt;
            spec.seed = n;
        } else {
            error = "unknown fault \"" + item +
                    "\" (known: drop=P, corrupt=P, delay=P, delayms=MS, split=N, splitgap=MS, "
                    "foreign, badcrc, silence=N, disconnect=N, status=V, refuse=CODE, cmd=C, "
                    "count=N, seed=N)";
            return std::nullopt;
        }
    }
    // The test is on presence, so even status=0 together with refuse=0 is rejected.
    if (spec.status && spec.refuse) {
        error = "faults status= and refuse= exclude each other";
        return std::nullopt;
    }
    return spec;
}

FaultInjector::FaultInjector(FaultSpec spec, uint64_t seed) : m_spec(std::move(spec)) {
    m_rng.seed(m_spec.seed.value_or(seed));
    // disconnect=0 means disconnected from the start, so no frame is ever sent.
    m_disconnected = m_spec.disconnectAfter && *m_spec.disconnectAfter == 0;
}

bool FaultInjector::swallowRequest() {
    // With silence=3 the first three requests are swallowed and the fourth is served.
    return ++m_requests <= m_spec.silence;
}

bool FaultInjector::applies(const SimFrame& request) const {
    // Without cmd= every request is affected.
    return !m_spec.onlyCmd || *m_spec.onlyCmd == request.cmd;
}

bool FaultInjector::chance(double p) {
    // A zero probability draws no number, so faults left at zero do not shift the random sequence.
    if (p <= 0.0) return false;
    return std::uniform_real_distribution<double>(0.0, 1.0)(m_rng) < p;
}

std::vector<Bytes> FaultInjector::shape(const SimFrame& request, std::vector<SimFrame> answers) {
    std::vector<Bytes> out;
    // With no answer, or a request filtered out by cmd=, the answers pass unchanged.
    if (answers.empty() || !applies(request)) {
        for (auto& a : answers) out.push_back(encodeFrame(a));
        return out;
    }
    const SimFrame& first = answers.front();
    if (m_spec.foreign) {
        // A well-formed answer to another request from another controller.
        SimFrame f{0x80,
                   static_cast<uint8_t>(first.dst ^ 0x40),
                   static_cast<uint8_t>(first.src ^ 0x40),
                   static_cast<uint8_t>(request.cmd ^ 0x01),
                   {static_cast<uint8_t>(request.cmd ^ 0x01), 1, 0x5A}};
        out.push_back(encodeFrame(f));
    }
    if (m_spec.badCrc) {
        // The broken copy comes before the real answer, which still follows unless rewritten.
        Bytes b = encodeFrame(first);
        b.back() = static_cast<uint8_t>(b.back() ^ 0x5A);
        out.push_back(std::move(b));
    }
    // count=N limits the rewrites to the first N applicable requests; without it every applicable
    // request is rewritten.
    const bool rewrite =
        (m_spec.status || m_spec.refuse) && (!m_spec.count || m_rewrites < *m_spec.count);
    if (rewrite) {
        ++m_rewrites;
        SimFrame f = first;
        f.opt = request.opt;
        // A refusal answers command 0x81 with {request cmd, code}; a status keeps the command with
        // {request cmd, status}. Only the first answer is used and the others are dropped.
        f.cmd = m_spec.refuse ? 0x81 : request.cmd;
        f.data = {request.cmd, m_spec.refuse ? *m_spec.refuse : *m_spec.status};
        out.push_back(encodeFrame(f));
        return out;
    }
    for (auto& a : answers) out.push_back(encodeFrame(a));
    return out;
}

bool FaultInjector::countFrame() {
    if (m_disconnected) return false;
    ++m_frames;
    // With disconnect=3 frames 1 to 3 go out, the third sets the flag, and every later frame
    // returns false.
    if (m_spec.disconnectAfter && m_frames >= *m_spec.disconnectAfter) m_disconnected = true;
    return true;
}

// All frames are joined first, so drop and corrupt work on single bytes across frame borders.
void FaultInjector::emitSerial(const std::vector<Bytes>& frames, uint64_t readyAtMs,
                               OutputQueue& out) {
    Bytes all;
    for (const auto& f : frames) {
        if (!countFrame()) break;
        all.insert(all.end(), f.begin(), f.end());
    }
    if (all.empty()) return;
    Bytes kept;
    kept.reserve(all.size());
    for (uint8_t b : all) {
        if (chance(m_spec.drop)) continue;
        // A corrupted byte has exactly one random bit flipped.
        if (chance(m_spec.corrupt)) b = static_cast<uint8_t>(b ^ (1u << (m_rng() % 8)));
        kept.push_back(b);
    }
    if (chance(m_spec.delay)) readyAtMs += m_spec.delayMs;
    const size_t parts = std::min<size_t>(m_spec.split, std::max<size_t>(kept.size(), 1));
    // Example: 10 bytes with split=3 give step 4, so chunks of 4, 4 and 2 bytes go out at
    // readyAtMs, plus one gap and plus two gaps. If every byte was dropped, the loop sends
    // nothing.
    const size_t step = (kept.size() + parts - 1) / parts;
    for (size_t i = 0, k = 0; i < kept.size(); i += step, ++k) {
        const size_t end = std::min(kept.size(), i + step);
        out.push(Bytes(kept.begin() + long(i), kept.begin() + long(end)),
                 readyAtMs + k * m_spec.splitGapMs);
    }
}

// Only the disconnect count applies to USB frames; their bytes are never damaged.
std::vector<Bytes> FaultInjector::passUsb(std::vector<Bytes> frames) {
    std::vector<Bytes> out;
    for (auto& f : frames) {
        if (!countFrame()) break;
        out.push_back(std::move(f));
    }
    return out;
}

}  // namespace tavsim
