/*
 * Checks the frame message log. Each logged frame is appended to TAVViewTLVLog.hex in the state
 * folder as one line, "[tag] hex bytes  (name)", where the name is filled only for refusal
 * answers. The fixture points the state folder at a fresh temporary directory for every test and
 * reads the file back as bytes. Further tests check that clearing empties the file but keeps it,
 * that an unopenable file is survived quietly, and that lines written from several threads stay
 * whole.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/paths.h"
#include "protocol/message_log.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Points the state folder at a fresh temporary directory for the test.
class MessageLog : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "tavlog-XXXXXX").string();
        // mkdtemp creates the folder and overwrites the XXXXXX in place, so tmpl then names the
        // created folder.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        m_dir = tmpl;
        tav::paths::setStateOverride(m_dir);
    }
    void TearDown() override {
        // The override is reset with an empty path before the folder is removed; errors from the
        // removal are collected in ec instead of being thrown.
        tav::paths::setStateOverride({});
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    std::string content() const {
        std::ifstream in(m_dir / "TAVViewTLVLog.hex", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    fs::path m_dir;
};

TEST_F(MessageLog, LinesNameRefusedAnswers) {
    struct Case {
        const char* what;
        Bytes frame;
        std::string line;
    };
    // Byte 6 carries the code: in a refusal with two data bytes it follows the echoed
    // command; the 7-byte frame is chosen so that its only data byte and byte 6 agree.
    const Case cases[] = {
        {"refused, RTC stopped",
         {0x7C, 0x03, 0x01, 0x81, 0x00, 0x19, 0x19},
         "[E] 7C 03 01 81 00 19 19  (ERR_RTC_STOP)\n"},
        {"first name of the table",
         {0x80, 0x03, 0x01, 0x81, 0x01, 0x42, 0x02, 0x49},
         "[E] 80 03 01 81 01 42 02 49  (ERR_TIMEOUT_RS232)\n"},
        {"last name of the table",
         {0x80, 0x03, 0x01, 0x81, 0x01, 0x42, 0x1A, 0x61},
         "[E] 80 03 01 81 01 42 1A 61  (ERR_RTC_INIT)\n"},
        {"code 1 is unknown",
         {0x80, 0x03, 0x01, 0x81, 0x01, 0x42, 0x01, 0x48},
         "[E] 80 03 01 81 01 42 01 48  (?)\n"},
        {"code 27 is unknown",
         {0x80, 0x03, 0x01, 0x81, 0x01, 0x42, 0x1B, 0x62},
         "[E] 80 03 01 81 01 42 1B 62  (?)\n"},
        {"code 0 is unknown",
         {0x80, 0x03, 0x01, 0x81, 0x01, 0x42, 0x00, 0x47},
         "[E] 80 03 01 81 01 42 00 47  (?)\n"},
        {"six bytes are no error answer",
         {0x80, 0x03, 0x01, 0x81, 0x00, 0x19},
         "[E] 80 03 01 81 00 19  ()\n"},
        {"normal answer",
         {0x80, 0x03, 0x01, 0x66, 0x01, 0x66, 0x19, 0x69},
         "[E] 80 03 01 66 01 66 19 69  ()\n"},
        {"nothing received", {}, "[E]  ()\n"},
    };
    // A name appears only for Cmd 0x81 frames of at least seven bytes, looked up by byte 6. Codes
    // 0x02 to 0x1A have names, while 0, 1 and 0x1B give "?". Any other frame gets empty
    // parentheses.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tav::messageLogLine(c.frame, "E"), c.line);
    }
}

TEST_F(MessageLog, AppendsUntilCleared) {
    const Bytes sent = {0x80, 0x01, 0x03, 0x66, 0x00, 0x00, 0xE9};
    // The pointer-and-size overload and the vector overload write lines in the same format.
    tav::LogFrame(sent.data(), sent.size(), "Wurde gesendet");
    const Bytes refused = {0x80, 0x03, 0x01, 0x81, 0x01, 0x42, 0x19, 0x60};
    tav::LogFrame(refused, "CLG7_API_GetDate E1 BC_Address 0x01");
    EXPECT_EQ(content(),
              "[Wurde gesendet] 80 01 03 66 00 00 E9  ()\n"
              "[CLG7_API_GetDate E1 BC_Address 0x01] 80 03 01 81 01 42 19 60  (ERR_RTC_STOP)\n");

    // Clearing truncates the file rather than deleting it.
    tav::clearMessageLog();
    EXPECT_TRUE(fs::exists(m_dir / "TAVViewTLVLog.hex"));
    EXPECT_EQ(content(), "");
    tav::LogFrame(nullptr, 5, "null");  // a null buffer logs no bytes rather than crashing
    EXPECT_EQ(content(), "[null]  ()\n");
}

TEST_F(MessageLog, SilentWhenTheFileCannotBeOpened) {
    // With a folder at the file's path, opening fails; LogFrame and clearMessageLog must return
    // without throwing and must leave the folder in place.
    fs::create_directory(m_dir / "TAVViewTLVLog.hex");  // a folder where the file should be
    const Bytes frame = {0x80, 0x03, 0x01, 0x81, 0x00, 0x19, 0x1D};
    tav::LogFrame(frame, "x");
    tav::clearMessageLog();
    EXPECT_TRUE(fs::is_directory(m_dir / "TAVViewTLVLog.hex"));
}

TEST_F(MessageLog, LinesFromSeveralThreadsStayWhole) {
    constexpr int kThreads = 4;
    constexpr int kLines = 150;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Longest frame, so that a line is larger than a small stdio buffer.
            Bytes frame(262, static_cast<uint8_t>(0x10 + t));
            for (int i = 0; i < kLines; ++i) tav::LogFrame(frame, "T" + std::to_string(t));
        });
    }
    for (auto& th : threads) th.join();

    std::vector<std::string> expected;
    for (int t = 0; t < kThreads; ++t)
        expected.push_back(tav::messageLogLine(Bytes(262, static_cast<uint8_t>(0x10 + t)),
                                               "T" + std::to_string(t)));
    std::istringstream in(content());
    std::string line;
    // Counts whole lines per thread. A line that matches no expected line means two writes were
    // interleaved.
    std::vector<int> seen(kThreads, 0);
    while (std::getline(in, line)) {
        line += "\n";
        bool known = false;
        for (int t = 0; t < kThreads; ++t) {
            if (line == expected[t]) {
                ++seen[t];
                known = true;
            }
        }
        ASSERT_TRUE(known) << "torn line: " << line.substr(0, 40);
    }
    // Each of the 4 × 150 = 600 writes must arrive as its own whole line.
    EXPECT_EQ(seen, std::vector<int>(kThreads, kLines));
}

}  // namespace
