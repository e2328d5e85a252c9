/*
 * Drives tavctl's commands that need no device: frame encode and decode, help, version, and the
 * --trace and --home switches. Most tests call runTavctl, which returns the exit status with
 * stdout and stderr, and compare the output byte for byte; one test runs the built binary through
 * the shell instead. Statuses follow the help text: 0 for success, 1 for a frame with a bad
 * checksum, and 2 for usage and input errors. The trace test also reads tav's own state
 * afterwards, so that a run leaves neither --trace nor --home set.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "common/paths.h"
#include "common/trace.h"
#include "support/cli_harness.h"

namespace {

namespace fs = std::filesystem;
using Result = tavtest::CliResult;
using tavtest::runTavctl;

TEST(TavctlFrame, EncodePrintsWireBytes) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // Without --opt and --src, the frame gets opt 80 and src 03, and without --data it gets one 00
    // data byte. Values may be decimal or 0x hex. The Len byte holds the data count minus one, so
    // one byte shows as 00.
    const Case cases[] = {
        {{"--dst", "0x01", "--cmd", "0x66"}, "80 01 03 66 00 00 E9\n"},
        {{"--dst", "1", "--cmd", "102", "--src", "0x26", "--opt", "0"}, "00 01 26 66 00 00 8C\n"},
        {{"--dst", "0xFF", "--cmd", "0x10", "--src", "255", "--data", "12 34"},
         "80 FF FF 10 01 12 34 D4\n"},
        {{"--dst", "0x00", "--cmd", "0x00", "--opt", "0x00", "--src", "0", "--data", "00"},
         "00 00 00 00 00 00 FF\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"frame", "encode"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = runTavctl(args);
        SCOPED_TRACE(r.err);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
    }

    // 256 data bytes make the longest frame.
    std::string data;
    // 256 times "AB" gives 512 hex digits without spaces, which is 256 bytes.
    for (int i = 0; i < 256; ++i) data += "AB";
    const auto r = runTavctl({"frame", "encode", "--dst", "1", "--cmd", "1", "--data", data});
    ASSERT_EQ(r.status, 0) << r.err;
    // Opt, Dst, Src, Cmd, Len and CRC plus 256 data bytes make 262. Each is printed as two digits
    // and a space, or the final newline, giving 786 characters. Len is FF, which is 256 minus one.
    EXPECT_EQ(r.out.size(), 262u * 3);
    EXPECT_EQ(r.out.substr(0, 15), "80 01 03 01 FF ");
}

TEST(TavctlFrame, DecodeShowsFieldsAndChecksum) {
    auto r = runTavctl({"frame", "decode", "80 01 03 66 00 00 E9"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Opt   80\nDst   01\nSrc   03\nCmd   66\nLen   00 (1 data byte)\nData  00\n"
              "CRC   E9 valid\n");

    // Bytes may come as separate arguments, as copied from a capture.
    r = runTavctl({"frame", "decode", "80", "03", "01", "81", "01", "42", "19", "60"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Opt   80\nDst   03\nSrc   01\nCmd   81 (refused)\nLen   01 (2 data bytes)\n"
              "Data  42 19\nCRC   60 valid\nError 19 ERR_RTC_STOP\n");

    // A wrong checksum is shown and reported by the exit status.
    r = runTavctl({"frame", "decode", "8001036600 00E8"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("CRC   E8 invalid (expected E9)\n"), std::string::npos) << r.out;
}

TEST(TavctlFrame, JsonHasTheFieldsOfTheFrame) {
    // The frame above with CRC 61 instead of 60 gives status 1, yet the JSON still holds every
    // field and the error name.
    auto r = runTavctl({"frame", "decode", "--json", "80 03 01 81 01 42 19 61"});
    EXPECT_EQ(r.status, 1);
    auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["opt"], 0x80);
    EXPECT_EQ(j["dst"], 3);
    EXPECT_EQ(j["src"], 1);
    EXPECT_EQ(j["cmd"], 0x81);
    EXPECT_EQ(j["len"], 1);
    EXPECT_EQ(j["data"], "42 19");
    EXPECT_EQ(j["crc"], 0x61);
    EXPECT_EQ(j["valid"], false);
    EXPECT_EQ(j["error"], "ERR_RTC_STOP");

    // Two data bytes give len 1, and frame holds the whole wire form. No error byte is named, so
    // the error key is absent.
    r = runTavctl({"frame", "encode", "--json", "--dst", "1", "--cmd", "0x66", "--data", "00 01"});
    ASSERT_EQ(r.status, 0) << r.err;
    j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["opt"], 0x80);
    EXPECT_EQ(j["src"], 3);
    EXPECT_EQ(j["len"], 1);
    EXPECT_EQ(j["data"], "00 01");
    EXPECT_EQ(j["crc"], 0xEB);
    EXPECT_EQ(j["valid"], true);
    EXPECT_EQ(j["frame"], "80 01 03 66 01 00 01 EB");
    EXPECT_FALSE(j.contains("error"));
}

// Every case is a usage error: status 2, nothing on stdout, and the given part on stderr.
TEST(TavctlFrame, BadInputIsAUsageError) {
    // 257 bytes, one over the 256 allowed.
    const std::string tooManyData(257 * 2, 'A');
    std::string tooLong;
    // 263 bytes, one over the 262 of the longest frame.
    for (int i = 0; i < 263; ++i) tooLong += "00 ";
    struct Case {
        std::vector<std::string> args;
        std::string message;  // part of the message on stderr
    };
    // In "80 01 03 66 01 00 E9", Len 01 asks for two data bytes, so the seven bytes given are one
    // short.
    const Case cases[] = {
        {{"frame", "decode", "80 01 03 66 00 00 E"}, "odd number of hex digits"},
        {{"frame", "decode", "80 01 03 66 00 00 G9"}, "not a hex digit"},
        {{"frame", "decode", tooLong}, "too long"},
        {{"frame", "decode", "80 01 03 66"}, "incomplete"},
        {{"frame", "decode", "80 01 03 66 01 00 E9"}, "incomplete"},
        {{"frame", "decode", "80 01 03 66 00 00 E9 80"}, "after the end of the frame"},
        {{"frame", "decode"}, "bytes is required"},
        {{"frame", "encode", "--dst", "256", "--cmd", "1"}, "out of range 0..255"},
        {{"frame", "encode", "--dst", "1", "--cmd", "-1"}, "not a number"},
        {{"frame", "encode", "--dst", "1", "--cmd", "0x100"}, "out of range 0..255"},
        {{"frame", "encode", "--dst", "0x", "--cmd", "1"}, "not a number"},
        {{"frame", "encode", "--dst", "1", "--cmd", "1", "--src", "99999999999999999999"},
         "out of range 0..255"},
        {{"frame", "encode", "--dst", "1", "--cmd", "1", "--opt", "12a"}, "not a number"},
        {{"frame", "encode", "--dst", "1", "--cmd", "1", "--data", tooManyData}, "at most 256"},
        {{"frame", "encode", "--dst", "1", "--cmd", "1", "--data", ""}, "at least one"},
        {{"frame", "encode", "--dst", "1", "--cmd", "1", "--data", "0 1"}, "odd number"},
        {{"frame", "encode", "--cmd", "1"}, "--dst is required"},
        {{"frame"}, "subcommand is required"},
        {{}, "subcommand is required"},
        {{"nonsense"}, "nonsense"},
        {{"frame", "nonsense"}, "nonsense"},
        {{"--home", "/nonexistent/tav", "frame", "encode", "--dst", "1", "--cmd", "1"},
         "/nonexistent/tav"},
    };
    for (const auto& c : cases) {
        const auto r = runTavctl(c.args);
        // Labels each case by its last argument, cut to 40 characters, since tooLong runs to 789.
        SCOPED_TRACE(c.args.empty() ? "(no arguments)" : c.args.back().substr(0, 40));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// Help must mention frame, both global options and the exit statuses; version prints the built
// TAV_VERSION.
TEST(Tavctl, HelpAndVersion) {
    auto r = runTavctl({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("frame"), std::string::npos);
    EXPECT_NE(r.out.find("--home"), std::string::npos);
    EXPECT_NE(r.out.find("--trace"), std::string::npos);
    EXPECT_NE(r.out.find("Exit status: 0 success, 1 nothing found or the operation failed"),
              std::string::npos);
    EXPECT_NE(r.out.find("2 usage, input or port error, 130 stopped by Ctrl+C"), std::string::npos);

    r = runTavctl({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("tavctl ") + TAV_VERSION + "\n");
}

TEST(Tavctl, TraceSwitchHoldsForOneRun) {
    // A private folder from mkdtemp becomes the state folder for the trace file, and trace must be
    // off before the run.
    std::string tmpl = (fs::temp_directory_path() / "tavctl-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path dir = tmpl;
    tav::paths::setStateOverride(dir);
    ASSERT_FALSE(tav::trace::enabled());

    auto r = runTavctl(
        {"--home", dir.string(), "--trace", "frame", "encode", "--dst", "1", "--cmd", "0x66"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Both settings were given for this run only and must be back to their defaults.
    EXPECT_FALSE(tav::trace::enabled()) << "trace switch left on after the run";
    EXPECT_NE(tav::paths::programFolder(), dir) << "--home left in place after the run";

    // Without --trace nothing is added.
    r = runTavctl({"frame", "encode", "--dst", "2", "--cmd", "0x66"});
    EXPECT_EQ(r.status, 0) << r.err;

    std::ifstream in(dir / "TAVViewTrace.txt");
    std::stringstream text;
    text << in.rdbuf();
    // The file holds only the block from the traced run with Dst 01, not the untraced run with Dst
    // 02.
    EXPECT_EQ(text.str(),
              "\n####################################################################\n"
              "###### SendeCmd tavctl Set |Opt=80|Dst=01|Src=03|Cmd=66]___Len=00|Dta=[00 ]|CRC=E9\n"
              "####################################################################\n\n");

    // Resets the state folder before removing it, so later tests do not use it.
    tav::paths::setStateOverride({});
    fs::remove_all(dir);
}

// Runs the built binary through /bin/sh. pclose and system return a wait status, which is read
// with WIFEXITED and WEXITSTATUS.
TEST(Tavctl, BinaryRunsFromTheShell) {
    const std::string cmd = std::string(TAVCTL_PATH) + " frame encode --dst 0x01 --cmd 0x66";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    const int status = ::pclose(p);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(out, "80 01 03 66 00 00 E9\n");

    // Two bytes make an incomplete frame, a usage error with status 2; stderr is discarded.
    const std::string bad = std::string(TAVCTL_PATH) + " frame decode 80 01 2>/dev/null";
    const int badStatus = std::system(bad.c_str());
    ASSERT_TRUE(WIFEXITED(badStatus));
    EXPECT_EQ(WEXITSTATUS(badStatus), 2);
}

}  // namespace
