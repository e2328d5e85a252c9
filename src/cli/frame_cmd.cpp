// tavctl frame encode|decode: builds request frames and takes frames apart, for technicians
// checking captured bytes and for scripts that need exact wire bytes.
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/command.h"
#include "common/trace.h"
#include "protocol/frame.h"
#include "protocol/message_log.h"

namespace tav::cli {

namespace {

// Values are kept as text and parsed only in encode, so each error names its option. dst and cmd
// start empty because CLI11 requires them.
struct EncodeOptions {
    std::string opt = "0x80";
    std::string dst;
    std::string src = "3";
    std::string cmd;
    std::string data = "00";
    bool json = false;
};

struct DecodeOptions {
    // The frame may come as several words on the command line; decodeInput joins them.
    std::vector<std::string> bytes;
    bool json = false;
};

std::string hex2(uint8_t b) {
    char buf[3];
    // Two uppercase hex digits, e.g. 10 gives "0A"; the buffer holds those two and the terminator.
    std::snprintf(buf, sizeof buf, "%02X", b);
    return buf;
}

nlohmann::ordered_json frameJson(uint8_t opt, uint8_t dst, uint8_t src, uint8_t cmd, uint8_t len,
                                 std::span<const uint8_t> data, uint8_t crc, bool valid) {
    // ordered_json keeps the insertion order, so fields print as opt, dst, src, cmd, len, data,
    // crc, valid.
    return nlohmann::ordered_json{{"opt", opt}, {"dst", dst},    {"src", src},
                                  {"cmd", cmd}, {"len", len},    {"data", hexString(data)},
                                  {"crc", crc}, {"valid", valid}};
}

// All bytes are parsed and the data checked before anything is serialized. setData refuses more
// than kFrameMaxData bytes. Len and crc in the JSON are read from the frame after serialize.
int encode(const EncodeOptions& o, Context& ctx) {
    CommandFrame f;
    f.Opt = parseByteValue(o.opt, "--opt");
    f.Dst = parseByteValue(o.dst, "--dst");
    f.Src = parseByteValue(o.src, "--src");
    f.Cmd = parseByteValue(o.cmd, "--cmd");
    const auto data = parseHexBytes(o.data, "--data");
    if (data.empty()) throw UsageError("--data: a frame carries at least one data byte");
    if (!f.setData(data)) {
        throw UsageError("--data: " + std::to_string(data.size()) +
                         " bytes, a frame carries at most " + std::to_string(kFrameMaxData));
    }
    f.name = "tavctl";
    const auto wire = f.serialize();
    // The trace gets the built frame before anything is printed.
    trace::write(traceSent(f));

    if (o.json) {
        // valid is always true here, since the frame was built by this program.
        auto j = frameJson(f.Opt, f.Dst, f.Src, f.Cmd, f.Len,
                           std::span(f.data.data(), f.dataLength()), f.crc, true);
        j["frame"] = hexString(wire);
        ctx.out << j.dump() << "\n";
    } else {
        ctx.out << hexString(wire) << "\n";
    }
    return kExitOk;
}

// Parts are joined with blanks, so "80 01" "03" and "8001 03" give the same bytes. Checks run in
// order: above kFrameMax, shorter than the 5-byte header, shorter than Len announces, then bytes
// past the frame's end. E.g. when Len announces a 7-byte frame and 9 bytes are given, the error
// reports 2 bytes after the end. Only an exact-length frame is returned.
std::vector<uint8_t> decodeInput(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& p : parts) text += p + " ";
    const auto bytes = parseHexBytes(text, "frame");
    const size_t n = bytes.size();
    if (n > kFrameMax) {
        throw UsageError("frame: " + std::to_string(n) +
                         " bytes is too long, a frame has at most " + std::to_string(kFrameMax));
    }
    const auto judged = judgeFrame(bytes);
    if (judged.state == ParseState::TooShort) {
        throw UsageError("frame: incomplete, " + std::to_string(n) +
                         " bytes where the header alone has 5");
    }
    if (judged.state == ParseState::Incomplete) {
        throw UsageError("frame: incomplete, " + std::to_string(n) + " bytes where Len announces " +
                         std::to_string(judged.frameLength));
    }
    if (n > judged.frameLength) {
        const size_t extra = n - judged.frameLength;
        throw UsageError("frame: " + std::to_string(extra) + (extra == 1 ? " byte" : " bytes") +
                         " after the end of the frame (Len announces " +
                         std::to_string(judged.frameLength) + ")");
    }
    return bytes;
}

// A frame with a wrong checksum is still shown in full; only the exit status is 1. expected is
// computed so the text can show the right checksum.
int decode(const DecodeOptions& o, Context& ctx) {
    const auto bytes = decodeInput(o.bytes);
    AnswerFrame a;
    const auto r = parseFrame(bytes, a);
    const uint8_t expected = a.computeChecksum();
    const std::span<const uint8_t> data(a.data.data(), a.dataLength());
    // Named like the message log names refused answers, so both tools agree.
    const bool refused = a.Cmd == kCmdRefused;
    // For a refused answer, the byte at offset 6 is taken as the device's error code; otherwise
    // the name stays empty.
    const char* errorName = refused ? deviceErrorName(bytes[6]) : "";

    trace::write(traceReceived(bytes));
    trace::write(traceEvaluated(a, "tavctl"));

    if (o.json) {
        auto j = frameJson(a.Opt, a.Dst, a.Src, a.Cmd, a.Len, data, a.crc, r.valid);
        if (refused) j["error"] = errorName;
        ctx.out << j.dump() << "\n";
    } else {
        std::ostringstream s;
        s << "Opt   " << hex2(a.Opt) << "\n"
          << "Dst   " << hex2(a.Dst) << "\n"
          << "Src   " << hex2(a.Src) << "\n"
          << "Cmd   " << hex2(a.Cmd) << (refused ? " (refused)" : "") << "\n"
          << "Len   " << hex2(a.Len) << " (" << a.dataLength()
          << (a.dataLength() == 1 ? " data byte)" : " data bytes)") << "\n"
          << "Data  " << hexString(data) << "\n"
          << "CRC   " << hex2(a.crc);
        if (r.valid) {
            s << " valid\n";
        } else {
            s << " invalid (expected " << hex2(expected) << ")\n";
        }
        // The error line appears only for refused answers.
        if (refused) s << "Error " << hex2(bytes[6]) << " " << errorName << "\n";
        ctx.out << s.str();
    }
    return r.valid ? kExitOk : kExitFailed;
}

}  // namespace

// `tavctl frame` alone is allowed (0 or 1 subcommands) and leaves no action set.
void addFrameCommand(CLI::App& app, Context& ctx) {
    auto* frame = app.add_subcommand("frame", "Build or take apart frames of the device protocol");
    frame->require_subcommand(0, 1);

    // The options live in a shared_ptr so they outlive this function for the callbacks that hold
    // them.
    auto eo = std::make_shared<EncodeOptions>();
    auto* enc = frame->add_subcommand(
        "encode", "Print the bytes of a request frame (numbers: 38 or 0x26, each 0..255)");
    enc->add_option("--dst", eo->dst, "Destination: controller id, 0xFF for all")
        ->required()
        ->type_name("BYTE");
    enc->add_option("--cmd", eo->cmd, "Command code")->required()->type_name("BYTE");
    enc->add_option("--src", eo->src, "Source address")->capture_default_str()->type_name("BYTE");
    enc->add_option("--opt", eo->opt, "Option byte")->capture_default_str()->type_name("BYTE");
    enc->add_option("--data", eo->data, "Data bytes in hex, 1 to 256 (\"00 01\")")
        ->capture_default_str()
        ->type_name("HEX");
    enc->add_flag("--json", eo->json, "Print one JSON object");
    // The callback only stores the work; it runs after the whole command line is parsed. ctx is
    // captured by reference, so the Context must outlive the run.
    enc->callback([eo, &ctx] { ctx.action = [eo, &ctx] { return encode(*eo, ctx); }; });

    auto d = std::make_shared<DecodeOptions>();
    auto* dec = frame->add_subcommand(
        "decode",
        "Show the fields of one frame given in hex (\"80 01 03 66 00 00 E9\"); exit status 1 when "
        "its checksum is wrong");
    dec->add_option("bytes", d->bytes, "Frame bytes in hex")->required()->type_name("HEX");
    dec->add_flag("--json", d->json, "Print one JSON object");
    dec->callback([d, &ctx] { ctx.action = [d, &ctx] { return decode(*d, ctx); }; });
}

}  // namespace tav::cli
