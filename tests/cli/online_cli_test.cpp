// tavctl online against tavsim running as a child process on a pseudo-terminal.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/cli_harness.h"

namespace {

namespace fs = std::filesystem;

// Splits each line of text at every sep, with no quoting rules. For example, "a\tb\t" gives {"a",
// "b", ""}, and a line without sep gives one field. This is how the printed table is compared with
// the CSV.
std::vector<std::vector<std::string>> splitRows(const std::string& text, char sep) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        size_t start = 0;
        for (size_t pos; (pos = line.find(sep, start)) != std::string::npos; start = pos + 1)
            fields.push_back(line.substr(start, pos - start));
        fields.push_back(line.substr(start));
        rows.push_back(fields);
    }
    return rows;
}

// Returns the CSV rows as Python's csv module reads them, as a JSON array of string arrays. A
// failed popen or a non-zero Python exit gives null, and unparseable output gives a discarded
// value; either one fails the is_array check.
nlohmann::json pythonCsv(const fs::path& file) {
    const std::string cmd =
        "python3 -c \"import csv,json,sys; "
        "print(json.dumps(list(csv.reader(open(sys.argv[1],newline='',encoding='utf-8'),"
        "delimiter=';'))))\" '" +
        file.string() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return nullptr;
    std::string out;
    char buf[4096];
    // Uses fread rather than fgets, so output is appended whatever its line lengths.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (::pclose(p) != 0) return nullptr;
    return nlohmann::json::parse(out, nullptr, false);
}

// One second of the sgw stream is printed as a tab table and saved as CSV. Both must hold the same
// rows cell for cell, including the UTF-8 header Länge.
TEST(OnlineCli, PrintsTheStreamAndSavesTheSameRowsAsCsv) {
    tavtest::TavsimLink sim("sgw");
    const fs::path csv =
        fs::temp_directory_path() / ("online_cli_" + std::to_string(::getpid()) + ".csv");
    std::string out, err;
    ASSERT_EQ(
        tavtest::runTavctl(
            {"online", "--port", sim.link(), "--seconds", "1", "--csv", csv.string()}, out, err),
        0)
        << err;
    const auto rows = splitRows(out, '\t');
    ASSERT_GE(rows.size(), 4u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"Nr", "Zeitstempel", "Kanal", "Länge", "Daten"}));
    EXPECT_EQ(rows[1][2], "CAN");
    EXPECT_EQ(rows[1][4], "E 00000123 8 [11 22 33 44 55 66 77 88 ]");
    EXPECT_EQ(rows[2][2], "AD1");
    EXPECT_EQ(rows[3][2], "Digital");

    const nlohmann::json saved = pythonCsv(csv);
    // Removed before the assertions so that a failing check does not leave the file behind.
    fs::remove(csv);
    ASSERT_TRUE(saved.is_array());
    ASSERT_EQ(saved.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(saved[i], rows[i]) << i;
}

// Each usage error exits 2 with a message containing the given part, and the last argument labels
// the case.
TEST(OnlineCli, BadInputAndSilentDevices) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* errorPart;
    } cases[] = {
        {{"online", "--port", "/dev/tav-no-such-port", "--seconds", "1"}, 2, "does not exist"},
        {{"online", "--port", "/dev/null", "--seconds", "0"}, 2, "--seconds"},
        {{"online", "--port", "/dev/null", "--seconds", "-3"}, 2, "--seconds"},
        {{"online", "--port", "/dev/null", "--seconds", "abc"}, 2, "--seconds"},
        {{"online", "--seconds", "1"}, 2, "--port"},
        {{"online", "--port", "/dev/null", "--seconds", "1", "--csv", "/nonexistent/dir/x.csv"},
         2,
         "--csv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[c.args.size() - 1]);
        std::string out, err;
        EXPECT_EQ(tavtest::runTavctl(c.args, out, err), c.status);
        EXPECT_NE(err.find(c.errorPart), std::string::npos) << err;
    }
    // A framed-protocol logger has no online stream: it is named, status 1.
    tavtest::TavsimLink sim("lg7");
    std::string out, err;
    EXPECT_EQ(tavtest::runTavctl({"online", "--port", sim.link(), "--seconds", "0.3"}, out, err),
              1);
    EXPECT_NE(err.find("is a logger of the framed protocol, not a converter"), std::string::npos)
        << err;
}

}  // namespace
