/*
 * Builds, checks and prints the frames of the device protocol. A command gets its data through
 * setData, which sets Len from the byte count, and serialize stamps the checksum before the bytes
 * go out. Received bytes go through judgeFrame, which sizes the frame from byte 4 and compares the
 * checksum, and then parseFrame, which copies a complete frame into an answer record. Both
 * directions share frameChecksum, and the trace and hex helpers turn frames and byte runs into
 * text that parseHex can read back.
 */
#include "protocol/frame.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace tav {

uint8_t frameChecksum(uint8_t opt, uint8_t dst, uint8_t src, uint8_t cmd, uint8_t len,
                      const uint8_t* data) {
    unsigned sum = unsigned(opt) + dst + src + cmd + len;
    // Len + 1 data bytes are summed, so data must hold that many. Example: header 80 01 03 66 00
    // with data byte 00 sums to 0xEA, and the checksum is 0xE9.
    for (size_t i = 0; i <= len; ++i) sum += data[i];
    return static_cast<uint8_t>(sum - 1u);
}

uint8_t CommandFrame::computeChecksum() const {
    return frameChecksum(Opt, Dst, Src, Cmd, Len, data.data());
}

std::vector<uint8_t> CommandFrame::serialize() {
    // crc is refreshed here, so the byte sent always matches the current header and data.
    crc = computeChecksum();
    std::vector<uint8_t> out;
    out.reserve(wireLength());
    out.insert(out.end(), {Opt, Dst, Src, Cmd, Len});
    out.insert(out.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(dataLength()));
    out.push_back(crc);
    return out;
}

bool CommandFrame::setData(std::span<const uint8_t> bytes) {
    const size_t n = bytes.size();
    if (n > kFrameMaxData) return false;
    std::fill(data.begin(), data.end(), 0);
    std::copy_n(bytes.begin(), n, data.begin());
    // An empty span still sends one data byte: Len 0, with data[0] cleared by the fill above.
    Len = static_cast<uint8_t>(n == 0 ? 0 : n - 1);
    return true;
}

uint8_t AnswerFrame::computeChecksum() const {
    return frameChecksum(Opt, Dst, Src, Cmd, Len, data.data());
}

ParseResult judgeFrame(std::span<const uint8_t> bytes) {
    ParseResult r;
    if (bytes.size() < kFrameHeader) return r;
    // Byte 4 is Len. For example, Len 0 gives a 7-byte frame, so a run of 6 bytes is Incomplete.
    r.frameLength = size_t(bytes[4]) + kFrameMin;
    if (bytes.size() < r.frameLength) {
        r.state = ParseState::Incomplete;
        return r;
    }
    r.state = ParseState::Complete;
    const uint8_t* d = bytes.data();
    // The checksum byte is the last byte of the frame. Bytes after frameLength are not read.
    r.valid = frameChecksum(d[0], d[1], d[2], d[3], d[4], d + 5) == d[r.frameLength - 1];
    return r;
}

ParseResult parseFrame(std::span<const uint8_t> bytes, AnswerFrame& a) {
    ParseResult r = judgeFrame(bytes);
    if (r.state != ParseState::Complete) return r;
    a.Opt = bytes[0];
    a.Dst = bytes[1];
    a.Src = bytes[2];
    a.Cmd = bytes[3];
    a.Len = bytes[4];
    const auto end = std::copy_n(bytes.begin() + 5, a.dataLength(), a.data.begin());
    std::fill(end, a.data.end(), 0);
    a.statusCopy = a.data[1];
    a.crc = bytes[r.frameLength - 1];
    return r;
}

namespace {
std::string hex2(uint8_t b) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%2.2X", b);
    return buf;
}

std::string headerText(const char* lead, const std::string& name, const char* tag, uint8_t opt,
                       uint8_t dst, uint8_t src, uint8_t cmd, uint8_t len) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "|Opt=%2.2X|Dst=%2.2X|Src=%2.2X|Cmd=%2.2X]___Len=%2.2X|Dta=[",
                  opt, dst, src, cmd, len);
    return std::string(lead) + name + tag + buf;
}
}  // namespace

std::string traceSent(const CommandFrame& f) {
    std::string s = "\n####################################################################\n";
    s += headerText("###### SendeCmd ", f.name, " Set ", f.Opt, f.Dst, f.Src, f.Cmd, f.Len);
    for (size_t i = 0; i < f.dataLength(); ++i) s += hex2(f.data[i]) + " ";
    // The checksum is recomputed from the fields, so the trace is right even before serialize has
    // set crc.
    s += "]|CRC=" + hex2(f.computeChecksum()) + "\n";
    s += "####################################################################\n\n";
    return s;
}

std::string traceReceived(std::span<const uint8_t> bytes) {
    std::string s = "Empfang: ";
    for (uint8_t b : bytes) s += hex2(b) + " ";
    return s + "\n";
}

std::string traceEvaluated(const AnswerFrame& a, const std::string& name, const std::string& tag) {
    std::string s =
        headerText("---> Ausgewertet ", name, tag.c_str(), a.Opt, a.Dst, a.Src, a.Cmd, a.Len);
    for (size_t i = 0; i < a.dataLength(); ++i) s += hex2(a.data[i]) + " ";
    return s + "]|CRC=" + hex2(a.crc) + "\n";
}

std::string hexString(std::span<const uint8_t> bytes) {
    std::string s;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Bytes are separated by one blank, with none after the last; an empty span gives an empty
        // text.
        if (i) s += ' ';
        s += hex2(bytes[i]);
    }
    return s;
}

bool parseHex(const std::string& text, std::vector<uint8_t>& out, std::string* error) {
    // out is cleared first and keeps the bytes parsed before an error. Separators may stand only
    // between bytes: "80:01" gives 80 01, while "8 0" fails.
    out.clear();
    int pending = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == ':') {
            if (pending >= 0) {
                if (error) *error = "odd number of hex digits in a byte";
                return false;
            }
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            if (error) *error = std::string("not a hex digit: '") + c + "'";
            return false;
        }
        const int v = std::isdigit(static_cast<unsigned char>(c))
                          ? c - '0'
                          : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        if (pending < 0) {
            pending = v;
        } else {
            // The first digit is the high nibble: "E9" gives 14 << 4 | 9 = 0xE9.
            out.push_back(static_cast<uint8_t>(pending << 4 | v));
            pending = -1;
        }
    }
    if (pending >= 0) {
        if (error) *error = "odd number of hex digits";
        return false;
    }
    return true;
}

}  // namespace tav
