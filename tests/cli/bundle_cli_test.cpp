// tavctl bundle: create, list, unpack and find as a technician runs them, with their exit
// statuses; an old or hostile bundle ends the command with a message, not the program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "bundle/bundle.h"
#include "common/test_dir.h"
#include "support/cli_harness.h"

namespace {

namespace fs = std::filesystem;
using Result = tavtest::CliResult;
using tavtest::runTavctl;
using tavtest::TempDir;

// notes.doc is not a bundle member, so create takes only the other three files, and release 12
// names the bundle TAVview_0012.imz.
TEST(TavctlBundle, CreateListUnpackAndFind) {
    TempDir src;
    tavtest::writeBytes(src / "LG7.imt", "IMT-TABLE");
    tavtest::writeBytes(src / "ReadMe.txt", "release notes");
    tavtest::writeBytes(src / "0102_0304_0105.hex", ":00000001FF\r\n");
    tavtest::writeBytes(src / "notes.doc", "left out");

    auto r = runTavctl({"bundle", "create", "--folder", src.path().string(), "--release", "12"});
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path bundle = src / "TAVview_0012.imz";
    EXPECT_EQ(r.out, "IMZ-Datei erfogreich erstellt.\n" + bundle.string() + "\n");

    r = runTavctl({"bundle", "list", bundle.string(), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["release"], 12);
    EXPECT_EQ(j["format"], 1);
    ASSERT_EQ(j["members"].size(), 3u);
    EXPECT_EQ(j["members"][0]["name"], "0102_0304_0105.hex");
    // The first member starts at 6 * 512 = 3072; 13, 9 and 13 are the byte counts of the hex,
    // table and ReadMe contents written above.
    EXPECT_EQ(j["members"][0]["offset"], 6 * 512);
    EXPECT_EQ(j["members"][1]["name"], "LG7.imt");
    EXPECT_EQ(j["members"][1]["size"], 9);
    EXPECT_EQ(j["size"], 6 * 512 + 13 + 9 + 13 + 13 + 4);

    r = runTavctl({"bundle", "list", bundle.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The plain listing pads the release to four digits, and the 9-byte table shows as 0 KB.
    EXPECT_TRUE(r.out.starts_with("Release 0012, 3 members\nFilename\tSize\tDate\n")) << r.out;
    EXPECT_NE(r.out.find("\nLG7.imt\t0 KB\t"), std::string::npos) << r.out;

    TempDir out;
    // --only-txt extracts ReadMe.txt alone, so LG7.imt must not appear in the target folder.
    r = runTavctl({"bundle", "unpack", bundle.string(), "--to", out.path().string(), "--only-txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "UnZip successful!\n" + (out / "ReadMe.txt").string() + "\n");
    EXPECT_EQ(tavtest::readBytes(out / "ReadMe.txt"), "release notes");
    EXPECT_FALSE(fs::exists(out / "LG7.imt"));

    // find looks in the program folder's newest bundle, chosen by number.
    TempDir home;
    fs::copy_file(bundle, home / "TAVview_0012.imz");
    // Release 9 is built with 5-byte "OLDER" contents, so a reported size of 9 proves the member
    // came from release 12.
    tavtest::writeBytes(src / "LG7.imt", "OLDER");
    ASSERT_EQ(
        runTavctl({"bundle", "create", "--folder", src.path().string(), "--release", "9"}).status,
        0);
    fs::copy_file(src / "TAVview_0009.imz", home / "TAVview_0009.imz");
    // The lower-case name still finds LG7.imt, and the answer names the member as stored.
    r = runTavctl({"--home", home.path().string(), "bundle", "find", "lg7.IMT", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto f = nlohmann::json::parse(r.out);
    EXPECT_EQ(f["bundle"], (home / "TAVview_0012.imz").string());
    EXPECT_EQ(f["name"], "LG7.imt");
    EXPECT_EQ(f["size"], 9);

    r = runTavctl({"--home", home.path().string(), "bundle", "find", "missing.hex"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no member \"missing.hex\""), std::string::npos) << r.err;
    // That folder holds only the unpacked ReadMe.txt and no bundle at all, which gives a different
    // message from a missing member.
    r = runTavctl({"--home", out.path().string(), "bundle", "find", "LG7.imt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no settings bundle"), std::string::npos) << r.err;
}

TEST(TavctlBundle, BadInputEndsTheCommandWithAStatus) {
    TempDir dir;
    // An old bundle: the message of the desktop program, but tavctl only fails the command.
    std::string old(2000, '\0');
    tavtest::writeBytes(dir / "old.imz", old);
    // A hostile bundle: nothing may be written beside the target.
    const auto hostile =
        tav::BuildBundle(1, {{"../x", {}, {'b', 'a', 'd'}}, {"ok.txt", {}, {'o', 'k'}}});
    tavtest::writeBytes(dir / "hostile.imz", std::string(hostile.begin(), hostile.end()));
    fs::create_directory(dir / "to");
    // A pipe in place of a bundle must not block the command.
    ASSERT_EQ(::mkfifo((dir / "pipe.imz").c_str(), 0600), 0);

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // Unreadable or unacceptable bundle files end with status 1, and bad arguments with status 2.
    const Case cases[] = {
        {{"bundle", "list", (dir / "old.imz").string()}, 1, std::string(tav::kOldBundleText)},
        {{"bundle", "unpack", (dir / "old.imz").string(), "--to", (dir / "to").string()},
         1,
         std::string(tav::kOldBundleText)},
        {{"bundle", "unpack", (dir / "hostile.imz").string(), "--to", (dir / "to").string()},
         1,
         "\"../x\": the name has a folder part"},
        {{"bundle", "list", (dir / "none.imz").string()}, 1, "cannot open"},
        {{"bundle", "list", (dir / "pipe.imz").string()}, 1, "cannot open"},
        {{"bundle", "create", "--folder", dir.path().string(), "--release", "0"},
         2,
         "Ungültige Release Nummer: 0000"},
        {{"bundle", "create", "--folder", dir.path().string(), "--release", "twelve"}, 2, ""},
        {{"bundle", "create", "--folder", (dir / "missing").string(), "--release", "1"}, 2, ""},
        {{"bundle"}, 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto r = runTavctl(c.args);
        EXPECT_EQ(r.status, c.status);
        // An empty expected text always matches, because find("") returns 0, so those cases check
        // only the status.
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // The target folder stays empty even of the hostile bundle's ok.txt, so no member is written
    // once one name is refused; release 0 must not leave a bundle file behind either.
    EXPECT_TRUE(fs::is_empty(dir / "to"));
    EXPECT_FALSE(fs::exists(dir / "x"));
    EXPECT_FALSE(fs::exists(dir / "TAVview_0000.imz"));
}

}  // namespace
