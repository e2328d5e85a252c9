// Fault injection over the device output, and scenario errors.
#include <gtest/gtest.h>

#include <fstream>

#include "sim/device_test_util.h"
#include "tavsim/faults.h"

using namespace simtest;

namespace {
// The request sent in every test and the answer an undisturbed device gives to it, as spaced hex
// bytes.
const char* kPing = "80 80 03 66 00 00 68";
const char* kPong = "80 03 80 66 01 66 01 D0";
// A scenario with a single controller at address 128, which is also the first address.
const char* kAwake =
    R"({"firstAddress": 128, "controllers": [{"address": 128, "ident": "10 01 80 01 02 03"}]})";

// Builds a fresh device from kAwake with the given fault text, so every case starts from the
// device's initial state.
std::unique_ptr<tavsim::SimDevice> awake(const std::string& fault) {
    std::string error;
    tavsim::SimOptions o;
    o.fault = fault;
    auto d = tavsim::createDeviceFromJson(kAwake, "test", o, error);
    EXPECT_TRUE(d) << error;
    return d;
}
}  // namespace

// Every case checks that the parse succeeds exactly when no error is expected, and that the error
// contains the expected text. With an empty expected text, find("") returns 0, so the second check
// also holds for valid specs.
TEST(DeviceFaults, SpecTextIsCheckedWithAClearError) {
    struct Case {
        const char* spec;
        const char* error;  // empty: valid
    } cases[] = {
        {"", ""},
        {"split=3,foreign,silence=2,drop=0.01", ""},
        {"status=0xFF,cmd=0x1B,count=1", ""},
        {"drop=2", "expected a probability"},
        {"split=0", "chunk count"},
        {"status=256", "up to 255"},
        {"status=0,refuse=25", "exclude each other"},
        {"teleport", "unknown fault \"teleport\""},
        {"foreign=1", "unknown fault"},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto spec = tavsim::FaultSpec::parse(c.spec, error);
        EXPECT_EQ(spec.has_value(), *c.error == 0) << c.spec;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.spec << ": " << error;
    }
}

// Each case uses a new device and sends three Pings in a row, so faults limited by a count or by
// silence show in the order of the answers.
TEST(DeviceFaults, FrameFaultsChangeTheAnswerAsAsked) {
    struct Case {
        const char* spec;
        std::vector<std::string> answers;  // to three Pings
    } cases[] = {
        {"silence=2", {"", "", kPong}},
        {"status=0,count=1", {"80 03 80 66 01 66 00 CF", kPong, kPong}},
        // Refusal: Cmd 0x81, data byte 0 the request, byte 6 the error code (25).
        {"refuse=25",
         {"80 03 80 81 01 66 19 03", "80 03 80 81 01 66 19 03", "80 03 80 81 01 66 19 03"}},
        {"status=0xFF,cmd=0x1B", {kPong, kPong, kPong}},
    };
    // With "silence=2", the first two Pings get no answer and the third gets the normal pong. With
    // "status=0xFF,cmd=0x1B", the fault is tied to another command, and all three answers stay
    // unchanged.
    for (const auto& c : cases) {
        auto dev = awake(c.spec);
        Line l{*dev};
        for (const auto& want : c.answers) EXPECT_EQ(l.send(kPing), want) << c.spec;
    }
}

TEST(DeviceFaults, ForeignAndBrokenFramesComeBeforeTheAnswer) {
    auto dev = awake("foreign,badcrc");
    Line l{*dev};
    const auto f = frames(l.send(kPing));
    ASSERT_EQ(f.size(), 3u);
    EXPECT_NE(f[0][2], 0x80) << "from another controller";
    // The checksum over all bytes but the last must equal the last byte in the foreign frame. It
    // must not equal it in the broken frame.
    EXPECT_EQ(f[0].back(), tavsim::frameChecksum(std::span(f[0]).first(f[0].size() - 1)));
    EXPECT_NE(f[1].back(), tavsim::frameChecksum(std::span(f[1]).first(f[1].size() - 1)));
    EXPECT_EQ(tavsim::toHex(f[2]), kPong);
}

// With "split=3,splitgap=4", the 8-byte answer to a Ping received at time 100 is cut into three
// chunks, due at 100, 104 and 108.
TEST(DeviceFaults, SplitAnswersBecomeDueOneAfterAnother) {
    auto dev = awake("split=3,splitgap=4");
    tavsim::OutputQueue q;
    dev->onSerialBytes(tavsim::parseHex(kPing), 115200, 100, q);
    Bytes out;
    std::vector<size_t> sizes;
    // Each takeDue call appends only the chunks due by time t, so the growth per call gives the
    // chunk sizes 3, 3 and 2.
    for (uint64_t t : {100, 104, 108}) {
        const size_t before = out.size();
        q.takeDue(t, out);
        sizes.push_back(out.size() - before);
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{3, 3, 2}));
    EXPECT_EQ(tavsim::toHex(out), kPong);
}

// With "disconnect=1", the device answers one frame, then reports itself disconnected and stays
// silent.
TEST(DeviceFaults, DisconnectAfterNFramesSilencesTheDevice) {
    auto dev = awake("disconnect=1");
    Line l{*dev};
    EXPECT_FALSE(dev->disconnected());
    EXPECT_EQ(l.send(kPing), kPong);
    EXPECT_TRUE(dev->disconnected());
    EXPECT_EQ(l.send(kPing), "");
}

// Two devices built with the same seed must produce the same text over five Pings.
TEST(DeviceFaults, SameSeedSameCorruption) {
    std::string a, b;
    for (std::string* s : {&a, &b}) {
        auto dev = awake("corrupt=0.3,drop=0.1,seed=7");
        Line l{*dev};
        for (int i = 0; i < 5; ++i) *s += l.send(kPing) + "|";
    }
    EXPECT_EQ(a, b);
    // At least one character must fall outside those that occur in kPong and '|'. This shows that
    // the corruption actually changed the output.
    EXPECT_NE(a.find_first_not_of(std::string(kPong) + "|"), std::string::npos);
}

// Each bad scenario fails, and its error starts with the file name and ends with the field and the
// problem.
TEST(DeviceScenario, BadScenariosNameThePlaceAndTheProblem) {
    struct Case {
        const char* json;
        const char* error;
    } cases[] = {
        {"{", "not valid JSON"},
        {R"({"kind": "toaster"})", "kind must be"},
        {R"({"controllers": [{"address": 1, "idnet": "00"}]})",
         "controllers[0].idnet: unknown field"},
        {R"({"controllers": [{"address": 1, "ident": "10 01"}]})",
         "controllers[0].ident: expected 6 bytes"},
        {R"({"controllers": [{"address": 1}, {"address": 1}]})", "given twice"},
        {R"({"controllers": []})", "at least one controller"},
        {R"({"baud": "fast", "controllers": [{}]})", "baud: \"fast\" is no number"},
        {R"({"kind": "converter", "forms": ["morse"]})", "forms are"},
        {R"({"controllers": [{"config": {"structures": [{"name": "A#B"}]}}]})",
         "without '*' or '#'"},
        {R"({"controllers": [{"logbook": {"fault": "endBeforStart"}}]})",
         "controllers[0].logbook: unknown logbook fault \"endBeforStart\""},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(tavsim::createDeviceFromJson(c.json, "x.json", {}, error)) << c.json;
        EXPECT_NE(error.find("x.json: "), std::string::npos) << error;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    std::string error;
    // A scenario path that does not exist is named in the error. A fault text that will not parse
    // makes even a named built-in device fail, and the error quotes that text.
    EXPECT_FALSE(tavsim::createDevice("/nonexistent/s.json", {}, error));
    EXPECT_NE(error.find("/nonexistent/s.json"), std::string::npos);
    tavsim::SimOptions bad;
    bad.fault = "split=x";
    EXPECT_FALSE(tavsim::createDevice("lg7", bad, error));
    EXPECT_NE(error.find("split=x"), std::string::npos);
}

// The scenario is written to a file and loaded by path. The 9600 given to make replaces the
// scenario's rate, and a line at 9600 gets the normal answer.
TEST(DeviceScenario, ScenarioFileAndBaudOverride) {
    const std::string path = ::testing::TempDir() + "/device_scenario.json";
    std::ofstream(path) << kAwake;
    auto dev = make(path, "", 9600);
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->baudRate(), 9600u);
    Line l{*dev, 9600};
    EXPECT_EQ(l.send(kPing), kPong);
}
