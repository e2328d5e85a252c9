// tavctl scan against tavsim as a child process: the devices on pseudo-terminals and the
// logger over the USB socket, with the request bytes read back from tavsim's transcript.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "common/trace.h"
#include "support/cli_harness.h"
#include "tavsim/sim_frame.h"

namespace {

namespace fs = std::filesystem;
using tavsim::Bytes;
using tavsim::SimFrame;

// A folder of its own per test: links, socket, transcript, trace and settings.
class TempDir {
public:
    explicit TempDir(const std::string& name)
        : m_path(fs::temp_directory_path() /
                 ("tavint_" + name + "_" + std::to_string(::getpid()))) {
        fs::remove_all(m_path);
        fs::create_directories(m_path);
    }
    ~TempDir() { fs::remove_all(m_path); }
    fs::path operator/(const std::string& name) const { return m_path / name; }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// tavsim as a child process; killed when the test ends.
class Tavsim {
public:
    Tavsim(const TempDir& dir, const std::string& scenario, bool usb) {
        m_link = dir / "tty";
        m_socket = dir / "usb.sock";
        m_transcript = dir / "transcript.txt";
        std::vector<std::string> args{"--scenario",    scenario,       "--link",
                                      m_link.string(), "--transcript", m_transcript.string()};
        if (usb) {
            args.push_back("--usb-socket");
            args.push_back(m_socket.string());
        }
        m_process = std::make_unique<tavtest::TavsimProcess>(args, usb ? m_socket : m_link);
        EXPECT_TRUE(m_process->ready());
    }
    std::string link() const { return m_link.string(); }
    std::string socket() const { return m_socket.string(); }

    // Host-to-device chunks of one endpoint from the transcript file.
    std::vector<Bytes> sent(const std::string& endpoint) const {
        std::vector<Bytes> out;
        std::ifstream in(m_transcript);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string time, ep, dir;
            words >> time >> ep >> dir;
            if (ep != endpoint || dir != ">") continue;
            std::string rest;
            std::getline(words, rest);
            out.push_back(tavsim::parseHex(rest));
        }
        return out;
    }

private:
    fs::path m_link, m_socket, m_transcript;
    std::unique_ptr<tavtest::TavsimProcess> m_process;
};

// Cuts a byte stream into frames (Len at offset 4); single bytes without bit 7 at a frame
// start are the probe bytes of the port search and come out on their own.
std::vector<Bytes> cutFrames(const std::vector<Bytes>& chunks) {
    Bytes all;
    for (const auto& c : chunks) all.insert(all.end(), c.begin(), c.end());
    std::vector<Bytes> out;
    for (size_t i = 0; i < all.size();) {
        if (!(all[i] & 0x80) || all.size() - i < 5) {
            out.push_back({all[i]});
            ++i;
            continue;
        }
        const size_t n = size_t(all[i + 4]) + 7;
        if (all.size() - i < n) break;
        out.emplace_back(all.begin() + long(i), all.begin() + long(i + n));
        i += n;
    }
    return out;
}

// The frames of the USB link are the bulk writes that are not command blocks ("USBC").
std::vector<Bytes> usbFrames(const std::vector<Bytes>& chunks) {
    std::vector<Bytes> out;
    for (const auto& c : chunks) {
        if (c.size() >= 4 && c[0] == 'U' && c[1] == 'S' && c[2] == 'B' && c[3] == 'C') continue;
        out.push_back(c);
    }
    return out;
}

// A retry sends the same frame again right after the first; real-time scheduling may cause
// one, which is not what these tests are about.
std::vector<Bytes> withoutRepeats(std::vector<Bytes> frames) {
    frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
    return frames;
}

Bytes frame(uint8_t dst, uint8_t src, uint8_t cmd, Bytes data = {0}) {
    return tavsim::encodeFrame(SimFrame{0x80, dst, src, cmd, std::move(data)});
}

std::string hex(const std::vector<Bytes>& frames) {
    std::string s;
    for (const auto& f : frames) s += tavsim::toHex(f) + "\n";
    return s;
}

size_t pauseLines(const fs::path& trace) {
    std::ifstream in(trace);
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) n += line.find("Pause.Cypress.500ms") != std::string::npos;
    return n;
}

class ScanIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        // Settings of our own: no port of this machine is enabled for the search.
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        tav::trace::setPath(dir / "trace.txt");
    }
    TempDir dir{::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

// The sleeping LG7: 'W' to the probe, woken by the power-mode broadcast, 128 found by the
// Ping after the counted range, identities and configuration lengths, release number.
std::vector<Bytes> lg7Enumeration(uint8_t src, bool serial) {
    std::vector<Bytes> wake;
    if (serial) {
        wake.push_back(frame(0x01, 0x22, 0x49, {1}));
        wake.push_back(frame(0x20, 0x22, 0x49, {1}));
    } else {
        wake.push_back(frame(0xFF, 0xFF, 0xA9));
    }
    wake.push_back(frame(0xFF, 0xFF, 0xAA));
    wake.push_back(frame(0xFF, 0xFF, 0xC2));
    wake.push_back(frame(0x7E, src, 0x63));
    std::vector<Bytes> out = wake;
    out.push_back(frame(0xFF, src, 0xA6, {1, 0, 0}));
    out.insert(out.end(), wake.begin(), wake.end());
    out.push_back(frame(0x7E, src, 0x19));
    out.push_back(frame(0x80, src, 0x66));
    out.push_back(frame(0x00, src, 0x66));
    for (uint8_t a : {uint8_t(0x7E), uint8_t(0x7F), uint8_t(0x80)}) {
        out.push_back(frame(a, src, 0x1B));
        out.push_back(frame(a, src, 0x54));
    }
    out.push_back(frame(0x00, src, 0x7C, {2}));
    return out;
}

void expectLg7Controllers(const nlohmann::json& d) {
    // Reversed: 128 (joined after the counted range) first.
    ASSERT_EQ(d["controllers"].size(), 3u) << d.dump();
    const int want[3][3] = {{0x80, 0x11, 3}, {0x7F, 0x16, 2}, {0x7E, 0x10, 1}};
    for (size_t i = 0; i < 3; ++i) {
        const auto& c = d["controllers"][i];
        EXPECT_EQ(c["address"], want[i][0]);
        EXPECT_EQ(c["role"], 0);
        EXPECT_EQ(c["bid"], want[i][1]);
        EXPECT_EQ(c["cid"], want[i][0]);
        EXPECT_EQ(c["cnum"], want[i][2]);
        EXPECT_EQ(c["ident_status"], 0);
    }
    EXPECT_EQ(d["controllers"][2]["sw"], "02.03");
    EXPECT_EQ(d["release"], 1234);
}

TEST_F(ScanIntegration, Lg7OnThePseudoTerminalIsWokenWithThePauseBefore128) {
    Tavsim sim(dir, "lg7", false);
    std::string out, err;
    ASSERT_EQ(tavtest::runTavctl({"--trace", "scan", "--port", sim.link(), "--json"}, out, err), 0)
        << err;
    const auto j = nlohmann::json::parse(out);
    ASSERT_EQ(j["devices"].size(), 1u) << out;
    const auto& d = j["devices"][0];
    EXPECT_EQ(d["port"], sim.link());
    EXPECT_EQ(d["baud"], 115200);
    EXPECT_EQ(d["protocol"], "framed");
    EXPECT_EQ(d["type"], int('W'));
    expectLg7Controllers(d);

    const auto frames = withoutRepeats(cutFrames(sim.sent("serial")));
    auto want = lg7Enumeration(3, true);
    want.insert(want.begin(), Bytes{'V'});
    EXPECT_EQ(hex(frames), hex(want));
    EXPECT_EQ(pauseLines(dir / "trace.txt"), 11u);
}

TEST_F(ScanIntegration, Lg7OverTheUsbSocketHasNoPause) {
    Tavsim sim(dir, "lg7", true);
    std::string out, err;
    ASSERT_EQ(
        tavtest::runTavctl({"--trace", "scan", "--usb", "sim:" + sim.socket(), "--json"}, out, err),
        0)
        << err;
    const auto j = nlohmann::json::parse(out);
    ASSERT_EQ(j["devices"].size(), 1u) << out;
    const auto& d = j["devices"][0];
    EXPECT_EQ(d["port"], "USB");
    EXPECT_EQ(d["baud"], 0);
    EXPECT_EQ(d["protocol"], "framed");
    EXPECT_EQ(d["type"], 1);
    expectLg7Controllers(d);

    // On USB the PC's source address is 0x26; no broadcast blocking, no probe byte.
    const auto frames = withoutRepeats(usbFrames(sim.sent("usb")));
    EXPECT_EQ(hex(frames), hex(lg7Enumeration(0x26, false)));
    EXPECT_TRUE(sim.sent("serial").empty());
    EXPECT_EQ(pauseLines(dir / "trace.txt"), 0u);
}

TEST_F(ScanIntegration, LguAnswersCAndIsEnumeratedWithoutWakeUp) {
    Tavsim sim(dir, "lgu", false);
    std::string out, err;
    ASSERT_EQ(tavtest::runTavctl({"scan", "--port", sim.link(), "--json"}, out, err), 0) << err;
    const auto j = nlohmann::json::parse(out);
    ASSERT_EQ(j["devices"].size(), 1u) << out;
    const auto& d = j["devices"][0];
    EXPECT_EQ(d["baud"], 115200);
    EXPECT_EQ(d["type"], int('C'));
    // Own address 5: 5 is the interface (7), 9 = 5 + 4 (6); neither is identified.
    const int want[5][2] = {{9, 6}, {8, 0}, {7, 0}, {6, 0}, {5, 7}};
    ASSERT_EQ(d["controllers"].size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(d["controllers"][i]["address"], want[i][0]);
        EXPECT_EQ(d["controllers"][i]["role"], want[i][1]);
    }
    EXPECT_EQ(d["controllers"][0]["bid"], 0) << "role 6 is not asked for its identity";

    std::vector<Bytes> expect{
        {'V'}, frame(0xFF, 0xFF, 0xAA), frame(0xFF, 0xFF, 0xC2), frame(10, 5, 0x66)};
    for (uint8_t a : {uint8_t(6), uint8_t(7), uint8_t(8)}) {
        expect.push_back(frame(a, 5, 0x1B));
        expect.push_back(frame(a, 5, 0x54));
    }
    expect.push_back(frame(0x00, 5, 0x7C, {2}));
    EXPECT_EQ(hex(withoutRepeats(cutFrames(sim.sent("serial")))), hex(expect));
}

TEST_F(ScanIntegration, SgwAnswersVAndGetsARowWithItsTypeByte) {
    Tavsim sim(dir, "sgw", false);
    std::string out, err;
    ASSERT_EQ(tavtest::runTavctl({"scan", "--port", sim.link(), "--json"}, out, err), 0) << err;
    const auto j = nlohmann::json::parse(out);
    ASSERT_EQ(j["devices"].size(), 1u) << out;
    const auto& d = j["devices"][0];
    EXPECT_EQ(d["baud"], 115200);
    EXPECT_EQ(d["protocol"], "single-byte");
    EXPECT_EQ(d["type"], 0x21);
    EXPECT_TRUE(d["controllers"].empty());
    std::vector<Bytes> bytes = sim.sent("serial");
    Bytes all;
    for (const auto& c : bytes) all.insert(all.end(), c.begin(), c.end());
    EXPECT_EQ(all, (Bytes{'V', 'v'}));
}

}  // namespace
