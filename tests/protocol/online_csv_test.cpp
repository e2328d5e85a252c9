// The CSV export of the online trace, read back by Python's csv module.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "common/scripted_ui.h"
#include "protocol/online_csv.h"

namespace tav {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary folder, named from the process id and the test name, so tests
// of one run and runs side by side never share files.
class OnlineCsv : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() /
                ("online_csv_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A folder of the same name left behind by an earlier run is removed first, so every test
        // starts from an empty folder.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // The rows as Python's csv reader sees them with ';' as separator.
    static nlohmann::json readWithPython(const fs::path& file) {
        // The path goes in as sys.argv[1] in single quotes, and newline='' lets the csv module
        // handle CR and LF inside quoted fields itself.
        const std::string cmd =
            "python3 -c \"import csv,json,sys; "
            "f=open(sys.argv[1],newline='',encoding='utf-8'); "
            "print(json.dumps(list(csv.reader(f,delimiter=';'))))\" '" +
            file.string() + "'";
        FILE* p = ::popen(cmd.c_str(), "r");
        // A null result stands for "python3 could not run"; callers check for an array rather than
        // for an exception.
        if (!p) return nullptr;
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        // A non-zero exit status, for example a csv error in Python, gives null instead of partial
        // output.
        if (::pclose(p) != 0) return nullptr;
        // With exceptions off, text that is not JSON parses to a discarded value, which is_array()
        // rejects.
        return nlohmann::json::parse(out, nullptr, false);
    }

    // Four records, one per case the writer has to handle: a CAN record, a Hex record whose bytes
    // include ';' and '"', an Ascii line, and a record of channel 9 with length 1, no data and no
    // time.
    static OnlineRecords records() {
        const uint8_t can[] = {0x80, 0x00, 0x01, 0x23, 0x02, 0x11, 0x22};
        const uint8_t hex[] = {'A', ';', '"', 'B'};
        const uint8_t line[] = {'x', '"', 'y', '\r', 'z', ';'};  // a lone CR inside a line
        return {CTAVlistMessage(sizeof can, 6, can, "0.050000"),
                CTAVlistMessage(sizeof hex, 255, hex, "0.100000"),
                CTAVlistMessage(sizeof line, 254, line, "TimeError"),
                CTAVlistMessage(1, 9, nullptr, nullptr)};
    }

    fs::path m_dir;
};

TEST_F(OnlineCsv, EveryRecordIsOneRowOfFiveFields) {
    const fs::path file = m_dir / "OnlineTrace.csv";
    std::string error;
    ASSERT_TRUE(WriteOnlineTraceCsv(file, records(), &error)) << error;
    const nlohmann::json rows = readWithPython(file);
    ASSERT_TRUE(rows.is_array()) << "python3 could not read the file";
    // Nr counts from 0, and channel 6 becomes "CAN". Channel 9 keeps its number, and the record
    // without data shows one zero byte "00 " with an empty time stamp.
    const nlohmann::json expected = {
        {"Nr", "Zeitstempel", "Kanal", "Länge", "Daten"},
        {"0", "0.050000", "CAN", "7", "E 00000123 2 [11 22 ]"},
        {"1", "0.100000", "Hex", "4", "41 3B 22 42  ; A ; \" B "},
        {"2", "TimeError", "Ascii", "6", "x\"y\rz;"},
        {"3", "", "9", "1", "00 "},
    };
    EXPECT_EQ(rows, expected);

    // Header and a plain line exactly as written.
    std::ifstream in(file, std::ios::binary);
    std::string header, first;
    std::getline(in, header);
    std::getline(in, first);
    EXPECT_EQ(header, "Nr;Zeitstempel;Kanal;Länge;Daten");
    EXPECT_EQ(first, "0;0.050000;CAN;7;E 00000123 2 [11 22 ]");
}

TEST_F(OnlineCsv, FailedWriteLeavesTheOldFileAndNoLeftovers) {
    // The target is a directory: it cannot be replaced by a file.
    const fs::path target = m_dir / "taken";
    fs::create_directories(target / "inside");
    std::string error;
    EXPECT_FALSE(WriteOnlineTraceCsv(target, records(), &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    // Only the directory is left in the folder: no half-written temporary file.
    size_t entries = 0;
    // The bool adds 1 for each entry other than the blocked target, so any temporary file left
    // behind makes the count non-zero.
    for (const auto& e : fs::directory_iterator(m_dir)) entries += e.path() != target;
    EXPECT_EQ(entries, 0u);
    // A parent folder that does not exist is not created; the write fails.
    EXPECT_FALSE(WriteOnlineTraceCsv(m_dir / "missing" / "x.csv", records(), &error));
}

TEST_F(OnlineCsv, SaveAsksFirstAndReportsSuccess) {
    COnlineTraceList list;
    const OnlineRecords all = records();
    std::vector<CTAVlistMessage> made(all.begin(), all.end());
    list.Append(made);
    const fs::path file = m_dir / "OnlineTrace.csv";

    ScriptedUi no(Answer::No);
    bool asked = false;
    // The path callback only sets a flag, to show that answering No ends the save before any file
    // is chosen.
    EXPECT_FALSE(SaveOnlineTrace(no, list, [&]() -> std::optional<fs::path> {
        asked = true;
        return file;
    }));
    EXPECT_FALSE(asked);
    ASSERT_EQ(no.messages().size(), 1u);
    EXPECT_EQ(no.messages()[0].text, "Wollen Sie den Online-Trace in eine CSV-Datei abspeichern?");
    EXPECT_EQ(no.messages()[0].caption, "Online-Trace abspeichern?");
    EXPECT_EQ(no.messages()[0].buttons, Buttons::YesNo);

    ScriptedUi yes(Answer::Yes);
    EXPECT_TRUE(SaveOnlineTrace(yes, list, [&] { return std::optional<fs::path>(file); }));
    // The Yes answer shows two messages: the question and then the success message.
    ASSERT_EQ(yes.messages().size(), 2u);
    EXPECT_EQ(yes.messages()[1].text, "Datei erfolgreich gespeichert.");
    EXPECT_EQ(yes.messages()[1].caption, "Status");
    // The header and the four records give 5 rows.
    EXPECT_EQ(readWithPython(file).size(), 5u);

    // A file error ends the export without a message.
    ScriptedUi again(Answer::Yes);
    EXPECT_FALSE(SaveOnlineTrace(
        again, list, [&] { return std::optional<fs::path>(m_dir / "missing" / "x.csv"); }));
    // Only the question was shown: the failed write returns false with no second message.
    EXPECT_EQ(again.messages().size(), 1u);
}

}  // namespace
}  // namespace tav
