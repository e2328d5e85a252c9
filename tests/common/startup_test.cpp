/*
 * Checks the startup helpers: how the single command-line argument is classified, which
 * device-tree sections the hardware-info switch hides, the autostart and hardware-info settings,
 * and the single-instance lock. It also covers the trace log that a marker file in the program
 * folder switches on, emptying the message log, new temporary files and the files collected from
 * the program folder. The trace tests share a fixture that points the trace file into a temporary
 * folder before each test, then switches tracing off and restores its state-file path afterwards.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <thread>

#include "common/paths.h"
#include "common/profile.h"
#include "common/startup.h"
#include "common/test_dir.h"
#include "common/trace.h"

namespace su = tav::startup;
using su::ArgumentAction;
using tavtest::readBytes;
using tavtest::writeBytes;

TEST(CommandLine, ClassifiesWithExactCaseAndExtensionFirst) {
    struct Case {
        const char* arg;
        ArgumentAction action;
    };
    // Keywords match only in exact case and without trimming. The '.imz' test runs first, in exact
    // case, and looks only at the very end of the argument. So 'Zip.imz' and a bare '.imz' are
    // bundles, while 'a.imz.bak', 'flash.IMZ' and paths through a 'dir.imz' folder are not.
    const Case cases[] = {
        {"", ArgumentAction::None},
        {"Zip", ArgumentAction::Zip},
        {"flash", ArgumentAction::Flash},
        {"FLASH", ArgumentAction::None},
        {"Flash", ArgumentAction::None},
        {"flash ", ArgumentAction::None},
        {"ConfigAll", ArgumentAction::ConfigAll},
        {"configall", ArgumentAction::None},
        {"Experte", ArgumentAction::Experte},
        {"FlashLG7", ArgumentAction::FlashLG7},
        {"FlashCGW", ArgumentAction::FlashCGW},
        {"Konfig", ArgumentAction::Konfig},
        {"Konfiguration", ArgumentAction::None},
        {"flash.imz", ArgumentAction::Bundle},  // the extension test comes first
        {"flash.IMZ", ArgumentAction::None},
        {"/home/u/TAVview_0003.imz", ArgumentAction::Bundle},
        {"C:\\Daten\\TAVview_0003.imz", ArgumentAction::Bundle},
        {".imz", ArgumentAction::Bundle},
        {"a.imz.bak", ArgumentAction::None},
        {"dir.imz/file", ArgumentAction::None},
        {"dir.imz\\file", ArgumentAction::None},
        {"Zip.imz", ArgumentAction::Bundle},
    };
    for (const auto& c : cases)
        EXPECT_EQ(su::classifyArgument(c.arg), c.action) << "'" << c.arg << "'";
}

TEST(DeviceTree, HardwareSectionsFollowShowHwInfoInExactCase) {
    struct Case {
        const char* name;
        bool shownWhenOff;
    };
    // Only these four names, in exact case and with nothing after them, are hidden while the
    // switch is off; HW_INFO2, other case and a trailing space stay shown, and with the switch on
    // every name is shown.
    const Case cases[] = {
        {"HW_INFO", false}, {"HW_INFO1", false}, {"BSH_INFO", false}, {"SW_INFO", false},
        {"hw_info", true},  {"Hw_Info1", true},  {"HW_INFO2", true},  {"SW_INFO ", true},
        {"CONTROL", true},  {"", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(su::isSectionShown(c.name, false), c.shownWhenOff) << c.name;
        EXPECT_TRUE(su::isSectionShown(c.name, true)) << c.name;
    }
}

TEST(Settings, DefaultsStoredValuesAndMissingStore) {
    tavtest::TempDir dir;
    tav::Profile profile(dir / "TAVview.ini");
    // With nothing stored, autostart defaults to on and the hardware-info switch to off.
    EXPECT_TRUE(su::readAutostart(&profile));
    EXPECT_FALSE(su::readShowHwInfo(&profile));
    ASSERT_TRUE(su::writeAutostart(&profile, false));
    ASSERT_TRUE(su::writeShowHwInfo(&profile, true));
    EXPECT_FALSE(su::readAutostart(&profile));
    EXPECT_TRUE(su::readShowHwInfo(&profile));
    // Both settings are kept as integers 0 or 1, autostart under section Setting and the switch
    // under Sonstige.
    EXPECT_EQ(profile.getInt("Setting", "Autostart", -1), 0);
    EXPECT_EQ(profile.getInt("Sonstige", "ShowHWINFO", -1), 1);

    // A null profile reads as the defaults and refuses writes; a profile with an empty path
    // behaves the same way.
    EXPECT_TRUE(su::readAutostart(nullptr));
    EXPECT_FALSE(su::readShowHwInfo(nullptr));
    EXPECT_FALSE(su::writeAutostart(nullptr, true));
    tav::Profile unavailable{std::filesystem::path()};
    EXPECT_TRUE(su::readAutostart(&unavailable));
    EXPECT_FALSE(su::writeAutostart(&unavailable, false));
}

TEST(SingleInstance, SecondCopyIsRefusedUntilTheFirstEnds) {
    tavtest::TempDir dir;
    auto first = su::acquireSingleInstance(dir.path());
    ASSERT_EQ(first.status, su::InstanceStatus::Acquired) << first.error;
    EXPECT_TRUE(first.guard.held());
    EXPECT_TRUE(std::filesystem::exists(dir / "TAVlin.lock"));

    // The result is a temporary whose guard goes at once, yet the name stays refused because the
    // first guard still holds it.
    EXPECT_EQ(su::acquireSingleInstance(dir.path()).status, su::InstanceStatus::AlreadyRunning);

    // Another process (forked, so it shares nothing but the file) is refused as well.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit code, 0 only when it was refused, and leaves with _exit
    // so that no exit handlers run in it.
    if (pid == 0) {
        const auto r = su::acquireSingleInstance(dir.path());
        ::_exit(r.status == su::InstanceStatus::AlreadyRunning ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // Moving the guard keeps the lock; dropping it frees the name for the next copy.
    su::SingleInstanceGuard moved = std::move(first.guard);
    EXPECT_FALSE(first.guard.held());
    EXPECT_EQ(su::acquireSingleInstance(dir.path()).status, su::InstanceStatus::AlreadyRunning);
    moved = su::SingleInstanceGuard();
    EXPECT_EQ(su::acquireSingleInstance(dir.path()).status, su::InstanceStatus::Acquired);
}

TEST(SingleInstance, MissingFolderIsReportedNotMistakenForASecondCopy) {
    tavtest::TempDir dir;
    const auto r = su::acquireSingleInstance(dir / "missing");
    EXPECT_EQ(r.status, su::InstanceStatus::Unavailable);
    EXPECT_FALSE(r.guard.held());
    // The error text contains the missing folder's name.
    EXPECT_NE(r.error.find("missing"), std::string::npos);
}

namespace {
class TraceLog : public ::testing::Test {
protected:
    tavtest::TempDir program;
    tavtest::TempDir state;
    std::filesystem::path traceFile = state / "TAVViewTrace.txt";
    void SetUp() override { tav::trace::setPath(traceFile); }
    // Tracing is switched off and pointed back at its state-file path, so later tests do not trace
    // into this fixture's removed folder.
    void TearDown() override {
        tav::trace::setEnabled(false);
        tav::trace::setPath(tav::paths::stateFile("TAVViewTrace.txt"));
    }
};
}  // namespace

TEST_F(TraceLog, WithoutMarkerTheOldFileIsGoneAndNothingIsWritten) {
    writeBytes(traceFile, "old run\n");
    // Without TessaroDebug.txt in the program folder, the start returns false and deletes the
    // previous trace file; writes made while tracing is disabled create nothing.
    EXPECT_FALSE(su::startTraceLog(program.path()));
    EXPECT_FALSE(tav::trace::enabled());
    tav::trace::write("record\n");
    tav::trace::writef("%d\n", 5);
    EXPECT_FALSE(std::filesystem::exists(traceFile));
}

TEST_F(TraceLog, EmptyMarkerGivesExactlyTheHeaderLine) {
    writeBytes(traceFile, "old run\n");
    writeBytes(program / "TessaroDebug.txt", "");
    EXPECT_TRUE(su::startTraceLog(program.path()));
    // An empty marker still switches tracing on. The old content is replaced by exactly
    // kTraceHeader, and later records are appended after it, with '%2.2X' turning 0x1B into '1B'.
    EXPECT_EQ(readBytes(traceFile), su::kTraceHeader);
    tav::trace::writef("Cmd=%2.2X\n", 0x1B);
    EXPECT_EQ(readBytes(traceFile), std::string(su::kTraceHeader) + "Cmd=1B\n");
}

TEST_F(TraceLog, MarkerMustBeAFileNotAFolder) {
    std::filesystem::create_directory(program / "TessaroDebug.txt");
    // A folder with the marker's name does not switch tracing on, and a missing program folder
    // gives false rather than failing.
    EXPECT_FALSE(su::startTraceLog(program.path()));
    EXPECT_FALSE(std::filesystem::exists(traceFile));
    EXPECT_FALSE(su::startTraceLog(program / "no-such-folder"));
}

TEST_F(TraceLog, RecordsOfConcurrentWritersStayWhole) {
    tav::trace::setEnabled(true);
    constexpr int kThreads = 6;
    constexpr int kRecords = 30;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kRecords; ++i) {
                // Sizes well beyond a stdio buffer, so a split write would show.
                const size_t len = static_cast<size_t>((i * 7919 + t * 104729) % 20000);
                std::string rec = std::to_string(t) + ":" + std::to_string(len) + ":";
                rec.append(len, static_cast<char>('a' + t));
                rec += '\n';
                tav::trace::write(rec);
            }
        });
    for (auto& th : threads) th.join();

    std::istringstream in(readBytes(traceFile));
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        const size_t a = line.find(':');
        const size_t b = line.find(':', a + 1);
        // A record that was cut short or mixed with another may lack its second colon, so b is
        // checked before parsing.
        ASSERT_NE(b, std::string::npos) << "broken record " << count;
        const int t = std::stoi(line.substr(0, a));
        const size_t len = std::stoul(line.substr(a + 1, b - a - 1));
        const std::string body = line.substr(b + 1);
        // Thread t always writes the letter 'a' + t, so a body of the wrong length or letter means
        // bytes of another record landed inside it.
        ASSERT_TRUE(body == std::string(len, static_cast<char>('a' + t)))
            << "record " << count << " was split by another record";
    }
    EXPECT_EQ(count, kThreads * kRecords);
}

TEST(MessageLog, EmptiedAtStart) {
    tavtest::TempDir state;
    tav::paths::setStateOverride(state.path());
    writeBytes(state / "TAVViewTLVLog.hex", "previous run");
    // The log in the overridden state folder is truncated to zero bytes, not deleted; EXPECT
    // rather than ASSERT lets the override reset below always run.
    EXPECT_TRUE(su::emptyMessageLog());
    EXPECT_EQ(std::filesystem::file_size(state / "TAVViewTLVLog.hex"), 0u);
    tav::paths::setStateOverride({});
}

TEST(Paths, TemporaryFilesAreAlwaysNew) {
    tavtest::TempDir dir;
    const auto first = tav::paths::createTempFile("KonfigurationLoadTemp", ".txt", dir.path());
    ASSERT_TRUE(first);
    writeBytes(*first, "keep");
    std::set<std::filesystem::path> seen{*first};
    for (int i = 0; i < 200; ++i) {
        const auto p = tav::paths::createTempFile("KonfigurationLoadTemp", ".txt", dir.path());
        ASSERT_TRUE(p);
        // Each of 200 further calls yields a name not seen before and an existing empty file in
        // the given folder, and leaves the first file's content alone.
        EXPECT_TRUE(seen.insert(*p).second) << *p;
        EXPECT_EQ(std::filesystem::file_size(*p), 0u);
        EXPECT_EQ(p->parent_path(), dir.path());
    }
    EXPECT_EQ(readBytes(*first), "keep");
    // A missing folder gives an empty result rather than a path.
    EXPECT_FALSE(tav::paths::createTempFile("x", "", dir / "missing"));
}

TEST(ProgramFolder, CollectsFirmwareAndConfigurationFiles) {
    tavtest::TempDir dir;
    for (const char* name : {"b.hex", "A.HEX", "lg7.imt", "cfg.idc", "x.hexx", "readme.txt",
                             "noext", "TessaroDebug.txt"})
        writeBytes(dir / name, "");
    std::filesystem::create_directory(dir / "folder.hex");
    const auto files = su::collectProgramFiles(dir.path());
    // Extensions match regardless of case but must be exactly hex, imt or idc, so 'x.hexx' is left
    // out, as is the folder 'folder.hex'; a missing folder gives three empty lists.
    EXPECT_EQ(files.hex, (std::vector<std::string>{"A.HEX", "b.hex"}));
    EXPECT_EQ(files.imt, (std::vector<std::string>{"lg7.imt"}));
    EXPECT_EQ(files.idc, (std::vector<std::string>{"cfg.idc"}));
    const auto none = su::collectProgramFiles(dir / "missing");
    EXPECT_TRUE(none.hex.empty() && none.imt.empty() && none.idc.empty());
}
