// tavctl flash --c16x against tavsim's XC164 in bootstrap mode on a pseudo-terminal, in real
// time: the JSON result of a flashed and verified controller, the loader's texts on stdout,
// a verification difference as exit status 1, and the options that cannot go together.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "common/test_dir.h"
#include "support/cli_harness.h"

namespace {

using nlohmann::json;

std::string record(uint8_t type, uint16_t address, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> b{uint8_t(data.size()), uint8_t(address >> 8), uint8_t(address), type};
    b.insert(b.end(), data.begin(), data.end());
    unsigned sum = 0;
    std::string line = ":";
    char hex[3];
    for (uint8_t x : b) {
        std::snprintf(hex, sizeof hex, "%02X", x);
        line += hex;
        sum += x;
    }
    std::snprintf(hex, sizeof hex, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
    return line + hex + "\n";
}

// 64 bytes at 0x0200 and 16 at 0x6000: two runs, sectors 0 and 5.
std::string firmware(const std::filesystem::path& dir) {
    std::string text;
    for (uint16_t at = 0x0200; at < 0x0240; at += 16) {
        std::vector<uint8_t> d(16);
        for (size_t i = 0; i < d.size(); ++i) d[i] = uint8_t(at + i * 3 + 1);
        text += record(0, at, d);
    }
    text += record(0, 0x6000, std::vector<uint8_t>(16, 0x5A));
    text += record(1, 0, {});
    const auto file = dir / "cgw.hex";
    std::ofstream(file) << text;
    return file.string();
}

TEST(C16xCli, FlashesAndVerifiesTheControllerOnItsPort) {
    tavtest::TempDir dir;
    tavtest::TavsimLink sim("c16x");
    ASSERT_TRUE(sim.ready());
    const std::string file = firmware(dir.path());

    const auto r =
        tavtest::runTavctl({"flash", "--c16x", "--port", sim.link(), "--file", file, "--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const json j = json::parse(r.out);
    EXPECT_EQ(j["status"], "ready");
    EXPECT_EQ(j["blocks"], 2);
    EXPECT_EQ(j["runs"], 2);
    EXPECT_EQ(j["erase_mask"], 0x21);
    EXPECT_EQ(j["verified"], true);
    // With --json the loader's texts go to stderr.
    EXPECT_NE(r.err.find("Bitte Schalter auf Update-Stellungen setzen!"), std::string::npos);
    EXPECT_NE(r.err.find("\nErasing Flash Bank 0 Sector: 0 \nErasing Flash Bank 1 Sector: 5 \n"),
              std::string::npos)
        << r.err;

    // Again, without --json and with --verbose, on a controller fresh from its reset (the
    // simulator sees a reset only as the port being closed, which a quick reopen can hide).
    tavtest::TavsimLink again("c16x");
    ASSERT_TRUE(again.ready());
    const auto t = tavtest::runTavctl(
        {"flash", "--c16x", "--port", again.link(), "--file", file, "--verbose"});
    ASSERT_EQ(t.status, 0) << t.out << t.err;
    EXPECT_NE(t.out.find("Download to address 00200\nDownload to address 06000\n"),
              std::string::npos)
        << t.out;
    EXPECT_NE(t.out.find("Flashen erfolgreich."), std::string::npos);
    EXPECT_NE(t.out.find("verified"), std::string::npos);
}

TEST(C16xCli, AVerificationDifferenceFailsWithTheAddress) {
    tavtest::TempDir dir;
    const auto scenario = dir.path() / "stuck.json";
    std::ofstream(scenario) << R"({"kind": "c16x", "faults": {"stuckAddress": "0x6003",
                                   "stuckValue": "0x12"}})";
    const auto link = dir.path() / "c16x.tty";
    tavtest::TavsimProcess sim({"--scenario", scenario.string(), "--link", link.string()}, link);
    ASSERT_TRUE(sim.ready());
    const auto r = tavtest::runTavctl(
        {"flash", "--c16x", "--port", link.string(), "--file", firmware(dir.path())});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("ERROR at address: 06003 - Actual Data: 12 - Expected Data: 5A\n"
                         "ERROR: Verification procedure failed\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("Flashen fehlerhaft."), std::string::npos) << r.err;
    // The loader's own line says it; the message box of the same text is not printed again.
    const std::string all = r.out + r.err;
    const auto first = all.find("Verification procedure failed");
    EXPECT_EQ(all.find("Verification procedure failed", first + 1), std::string::npos) << all;
}

TEST(C16xCli, OptionsThatCannotGoTogether) {
    tavtest::TempDir dir;
    const std::string file = firmware(dir.path());
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"flash", "--c16x", "--usb", "auto", "--file", file},
             {"flash", "--c16x", "--file", file},
             {"flash", "--c16x", "--port", (dir.path() / "missing").string(), "--file", file},
             {"flash", "--port", (dir.path() / "missing").string(), "--file", file}}) {
        const auto r = tavtest::runTavctl(args);
        EXPECT_EQ(r.status, 2) << args.back() << r.err;
        EXPECT_FALSE(r.err.empty());
    }
}

}  // namespace
