// tavctl against simulated converters of the single-byte protocol in-process, on virtual
// time: writing a configuration file, the honest answer to reading one back, and the online
// stream until Ctrl+C, with control bytes shown escaped and a silent stream explained.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "cli/session.h"
#include "common/clock.h"
#include "common/ini.h"
#include "common/paths.h"
#include "common/test_dir.h"
#include "firmware/boot_rig.h"
#include "firmware/update_boot.h"
#include "support/cli_harness.h"
#include "tavsim/converter.h"
#include "tavsim/pty_server.h"
#include "tavsim/runner.h"
#include "tavsim/scenario.h"

namespace {

using nlohmann::json;

struct Converter {
    explicit Converter(std::unique_ptr<tavsim::SimDevice> d) {
        tav::paths::setStateOverride(dir / "state");
        EXPECT_TRUE(d);
        device = dynamic_cast<tavsim::ConverterDevice*>(d.get());
        serial = std::make_unique<tavsim::InProcessSerial>(std::move(d));
        serial->attach(clock);
        tav::setDefaultClock(&clock);
    }
    static std::unique_ptr<tavsim::SimDevice> named(const std::string& name) {
        std::string error;
        return tavsim::createDevice(name, {}, error);
    }
    ~Converter() {
        serial->detach();
        tav::setDefaultClock(nullptr);
        tav::paths::setStateOverride({});
    }
    int tavctl(std::vector<std::string> args) {
        return tavtest::runTavctl(std::move(args), out, err);
    }
    std::string port() const { return serial->slavePath(); }

    tavtest::TempDir dir;
    tav::VirtualClock clock;
    tavsim::ConverterDevice* device = nullptr;
    std::unique_ptr<tavsim::InProcessSerial> serial;
    std::string out, err;
};

// The block write reads the acknowledgement in real time, so this device runs on its own
// thread on the real clock.
struct ThreadedConverter {
    ThreadedConverter() {
        std::string error;
        device = Converter::named("sgw");
        pty = std::make_unique<tavsim::PtyEndpoint>(*device, nullptr);
        EXPECT_TRUE(pty->open({}, error)) << error;
        runner.add(*pty);
        EXPECT_TRUE(runner.start(error)) << error;
    }
    ~ThreadedConverter() { runner.stop(); }
    tavsim::ConverterDevice& converter() { return dynamic_cast<tavsim::ConverterDevice&>(*device); }

    std::unique_ptr<tavsim::SimDevice> device;
    std::unique_ptr<tavsim::PtyEndpoint> pty;
    tavsim::Runner runner;
};

TEST(ConverterCli, WriteSendsEachItemOfASingleDeviceFileAsABlock) {
    tavtest::TempDir dir;
    ThreadedConverter sgw;
    const auto file = dir / "sgw.idc";
    const std::vector<uint8_t> a{0x02, 0x00, 0x10, 0x27}, b{0x4E, 0x45, 0x55, 0x00};
    std::ofstream(file) << "[Head]\nVersion=10\nDevice=SGW\nNumberOfEntries=2\n"
                        << "[Item0]\nName=BUS\nNumberOfBytes=4\nData=" << tav::ini::encodeStruct(a)
                        << "\n[Item1]\nName=NAME\nNumberOfBytes=4\nData="
                        << tav::ini::encodeStruct(b) << "\n";
    std::string out, err;
    ASSERT_EQ(tavtest::runTavctl({"config", "write", "--from", file.string(), "--port",
                                  sgw.pty->slavePath(), "--yes", "--json"},
                                 out, err),
              0)
        << err;
    const json j = json::parse(out);
    EXPECT_EQ(j["acknowledged"], 2);
    const auto writes = sgw.converter().blockWrites();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].id, 1);
    EXPECT_EQ(writes[0].data, tavsim::Bytes(a.begin(), a.end()));
    EXPECT_EQ(writes[1].id, 2);
    EXPECT_EQ(writes[1].data, tavsim::Bytes(b.begin(), b.end()));
    EXPECT_EQ(sgw.converter().writesClosed(), 1);
}

// A converter tells no version: the file is chosen by hand for its one row ("00"), and its
// application hands the line to its serial bootloader.
TEST(ConverterCli, UpdateFlashesTheConverterThroughItsBootloaderWithAHandChosenFile) {
    tavtest::TempDir dir;
    ThreadedConverter sgw;
    const auto image = tavtest::firmwareImage({0, 1});
    const auto file = dir / "2101_0100_0107.hex";
    tavtest::writeBytes(file, tavtest::hexOfImage(image));
    std::string out, err;
    ASSERT_EQ(tavtest::runTavctl({"update", "--port", sgw.pty->slavePath(), "--file",
                                  "00=" + file.string(), "--yes", "--json"},
                                 out, err),
              0)
        << err << out;
    const json row = json::parse(out)["devices"][0]["rows"][0];
    EXPECT_EQ(row["state"], "Ready") << row.dump();
    EXPECT_EQ(row["current"], "-");
    EXPECT_EQ(row["new"], "01.07");
    EXPECT_EQ(row["note"], tav::kUpdateNotRecordedNote);
    const auto* boot = sgw.converter().bootloader();
    ASSERT_TRUE(boot);
    EXPECT_TRUE(boot->finished()) << "the new firmware was started";
    const auto flash = boot->flash();
    for (int page : {0, 1, 445})
        EXPECT_TRUE(std::equal(flash.begin() + page * 256, flash.begin() + (page + 1) * 256,
                               image.begin() + page * 256))
            << page;
}

// A new user's converter file comes from the simulator: its blocks go back unchanged.
TEST(ConverterCli, TavsimWritesAConverterFileThatWritesBack) {
    tavtest::TempDir dir;
    const std::string command = std::string(TAVSIM_PATH) + " --scenario sgw --tables " +
                                dir.path().string() + " > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ThreadedConverter sgw;
    const auto before = sgw.converter().blocks();
    std::string out, err;
    ASSERT_EQ(tavtest::runTavctl({"config", "write", "--from", (dir / "SGW.idc").string(), "--port",
                                  sgw.pty->slavePath(), "--yes"},
                                 out, err),
              0)
        << err;
    const auto writes = sgw.converter().blockWrites();
    ASSERT_EQ(writes.size(), before.size());
    for (const auto& w : writes) EXPECT_EQ(w.data, before.at(w.id)) << int(w.id);
    EXPECT_NE(out.find("cannot be read back"), std::string::npos) << out;
}

// Files that are no single-device file, or damaged, are refused before a byte goes out.
TEST(ConverterCli, WriteRefusesFilesThatGiveNoBlocks) {
    tavtest::TempDir dir;
    ThreadedConverter sgw;
    const std::vector<std::pair<std::string, std::string>> files{
        {"[DATA]\nName=LG7\n", "is no single-device configuration file"},
        {"[Head]\nDevice=SGW\nNumberOfEntries=1\n[Item0]\nNumberOfBytes=4\nData=0102\n",
         "is damaged"},
        {"[Head]\nDevice=SGW\nNumberOfEntries=200\n", "must be 0..127"},
        {"[Head]\nDevice=SGW\nNumberOfEntries=1\n[Item0]\nNumberOfBytes=0\n",
         "holds no configuration bytes"},
    };
    for (const auto& [text, message] : files) {
        const auto file = dir / "f.idc";
        std::ofstream(file) << text;
        std::string out, err;
        EXPECT_EQ(tavtest::runTavctl({"config", "write", "--from", file.string(), "--port",
                                      sgw.pty->slavePath(), "--yes"},
                                     out, err),
                  2)
            << text;
        EXPECT_NE(err.find(message), std::string::npos) << err;
    }
    EXPECT_TRUE(sgw.converter().blockWrites().empty());
    EXPECT_EQ(sgw.converter().writesClosed(), 0);
}

TEST(ConverterCli, ReadingBackIsRefusedPlainly) {
    Converter sgw(Converter::named("sgw"));
    for (const std::string sub : {"show", "save"}) {
        std::vector<std::string> args{"config", sub, "--port", sgw.port()};
        if (sub == "save") args.insert(args.end(), {"--out", (sgw.dir / "x.idc").string()});
        EXPECT_EQ(sgw.tavctl(args), 1) << sub;
        EXPECT_NE(sgw.err.find("its configuration cannot be read back, only written"),
                  std::string::npos)
            << sgw.err;
    }
    EXPECT_EQ(sgw.tavctl({"config", "write", "--set", "A.B=1", "--port", sgw.port()}), 2);
    EXPECT_NE(sgw.err.find("--from FILE.idc"), std::string::npos) << sgw.err;
    EXPECT_TRUE(sgw.device->blockWrites().empty());
}

// Without --seconds the stream runs until Ctrl+C (here at 1.5 s of virtual time); then it is
// switched off and the run ends with 130. Bell, escape and line ends are shown as \xNN.
TEST(ConverterCli, OnlineRunsUntilCtrlCAndEscapesControlBytes) {
    std::string error;
    Converter c(tavsim::createDeviceFromJson(
        R"({"name": "ctl", "kind": "converter", "baud": 115200, "type": "0x21",
            "forms": ["hex"], "periodMs": 50,
            "hex": ["41 07 1B 0D 0A 42 43 44 45 46 47 48 49 4A 4B 4C"]})",
        "test", {}, error));
    c.clock.setSleepHook([&c](double now) {
        c.serial->pump(now);
        if (now > 1500) tav::cli::interruptFlag().request();
    });
    EXPECT_EQ(c.tavctl({"online", "--port", c.port()}), 130) << c.err;
    EXPECT_FALSE(c.device->streaming()) << "the stream is switched off";
    EXPECT_NE(c.out.find("41 07 1B 0D 0A 42"), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("A \\x07 \\x1B \\x0D \\x0A B"), std::string::npos) << c.out;
    for (char raw : {'\x07', '\x1B', '\r'}) EXPECT_EQ(c.out.find(raw), std::string::npos);
    EXPECT_NE(c.err.find("interrupted: the stream was switched off"), std::string::npos) << c.err;
}

// A CGW listened to at the usual 115200 baud stays silent; the rate it answers at is named.
TEST(ConverterCli, ASilentStreamSuggestsTheRateTheConverterAnswersAt) {
    Converter cgw(Converter::named("cgw"));
    EXPECT_EQ(cgw.tavctl({"online", "--port", cgw.port(), "--seconds", "3"}), 1);
    EXPECT_NE(cgw.err.find("a converter answers at 460800 baud"), std::string::npos) << cgw.err;
    EXPECT_NE(cgw.err.find("try --baud 460800"), std::string::npos);
}

// Ctrl+C during a scan of two ports: the first port's search ends, the second is not
// begun, and the output says so with status 130.
TEST(ConverterCli, ScanStopsBetweenConnectionsOnCtrlC) {
    Converter sgw(Converter::named("sgw"));
    std::string error;
    tavsim::InProcessSerial cgw(tavsim::createDevice("cgw", {}, error));
    sgw.clock.setSleepHook([&](double now) {
        sgw.serial->pump(now);
        cgw.pump(now);
        tav::cli::interruptFlag().request();
    });
    EXPECT_EQ(sgw.tavctl({"scan", "--port", sgw.port(), "--port", cgw.slavePath(), "--json"}), 130)
        << sgw.err;
    const json j = json::parse(sgw.out);
    EXPECT_EQ(j.value("interrupted", false), true);
    ASSERT_EQ(j["devices"].size(), 1u) << sgw.out;
    EXPECT_EQ(j["devices"][0]["port"], sgw.port());
    EXPECT_NE(sgw.err.find("interrupted: 1 of 2 connection(s) searched"), std::string::npos)
        << sgw.err;
}

}  // namespace
