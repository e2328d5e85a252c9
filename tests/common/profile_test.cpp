/*
 * Tests tav::Profile, a settings store kept in one INI file. Values written through one instance
 * are read back by a fresh instance on the same path, damaged entries read as defaults, a profile
 * without a path refuses writes, the default path comes from XDG_CONFIG_HOME or HOME, and the
 * process-wide instance can be swapped. The fixture puts the file two folders deep in a temporary
 * folder that does not exist yet, so the first write must create those folders. EnvVar sets or
 * removes one variable and restores its former state when it goes out of scope.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "common/profile.h"
#include "common/test_dir.h"

using tavtest::readBytes;
using tavtest::writeBytes;

namespace {
class ProfileStore : public ::testing::Test {
protected:
    tavtest::TempDir dir;
    std::filesystem::path file = dir / "Tessaro/TAVview.ini";
    tav::Profile profile{file};
};

// Sets an environment variable for the life of the object.
class EnvVar {
public:
    // The old value is saved before any change. A null value removes the variable. Only the name
    // pointer is kept, so the name must outlive the object, as the string literals used here do.
    EnvVar(const char* name, const char* value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvVar() {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};
}  // namespace

// Names are read back without regard to case, and a missing binary entry comes back as an empty
// optional.
TEST_F(ProfileStore, ValuesSurviveANewInstanceAndFolderIsCreated) {
    EXPECT_EQ(profile.getInt("Setting", "Autostart", 1), 1);
    ASSERT_TRUE(profile.setInt("Setting", "Autostart", 0));
    ASSERT_TRUE(profile.setInt("PortScan", "COM3", -7));
    const std::vector<uint8_t> placement{0x2C, 0x00, 0x00, 0x00, 0xFF};
    ASSERT_TRUE(profile.setBinary("Fenster", "Position", placement));
    ASSERT_TRUE(profile.setString("Standard", "Pfad", "/a b/c"));

    tav::Profile again(file);
    EXPECT_EQ(again.getInt("setting", "autostart", 1), 0);
    EXPECT_EQ(again.getInt("PortScan", "COM3", 0), -7);
    EXPECT_EQ(again.getBinary("Fenster", "Position"), placement);
    EXPECT_EQ(again.getString("Standard", "Pfad", ""), "/a b/c");
    EXPECT_FALSE(again.getBinary("Fenster", "Missing"));
}

TEST_F(ProfileStore, DamagedValuesReadAsDefaults) {
    std::filesystem::create_directories(file.parent_path());
    // The file starts with junk bytes before any section and has an unclosed "[Setting" header, so
    // Autostart has no section to come from.
    writeBytes(file,
               "\x01\x02garbage\r\n[Setting\r\n[Sonstige]\r\nShowHWINFO=1x\r\n"
               "Big=99999999999\r\nEmpty=\r\n[Fenster]\r\nPosition=0102FF03\r\nOdd=010\r\n");
    struct Case {
        const char* section;
        const char* key;
    };
    // Unlike ini::readInt, which reads "12abc" as 12, getInt gives the default for "1x", for a
    // value too large to fit, and for an empty value.
    for (const Case& c : {Case{"Sonstige", "ShowHWINFO"}, Case{"Sonstige", "Big"},
                          Case{"Sonstige", "Empty"}, Case{"Setting", "Autostart"}})
        EXPECT_EQ(profile.getInt(c.section, c.key, 5), 5) << c.key;
    // The checksum is wrong: 0x01 + 0x02 + 0xFF = 0x102 calls for 02, but the file holds 03.
    EXPECT_FALSE(profile.getBinary("Fenster", "Position"));  // checksum does not match
    // "010" has an odd number of hex digits.
    EXPECT_FALSE(profile.getBinary("Fenster", "Odd"));
    // Writing into a damaged file keeps what was there and adds the value.
    ASSERT_TRUE(profile.setInt("Sonstige", "ShowHWINFO", 1));
    EXPECT_EQ(profile.getInt("Sonstige", "ShowHWINFO", 0), 1);
    EXPECT_NE(readBytes(file).find("\x01\x02garbage"), std::string::npos);
}

TEST(Profile, UnavailableStoreGivesDefaultsAndRefusesWrites) {
    tav::Profile none{std::filesystem::path()};
    EXPECT_FALSE(none.available());
    EXPECT_EQ(none.getInt("Setting", "Autostart", 1), 1);
    EXPECT_FALSE(none.setInt("Setting", "Autostart", 0));
    EXPECT_FALSE(none.getBinary("Fenster", "Position"));
}

// A relative XDG_CONFIG_HOME is ignored and HOME/.config is used; with neither variable set the
// path is empty.
TEST(Profile, DefaultPathFollowsXdgThenHome) {
    {
        EnvVar x("XDG_CONFIG_HOME", "/cfg");
        EnvVar h("HOME", "/home/u");
        EXPECT_EQ(tav::Profile::defaultPath(), "/cfg/Tessaro/TAVview.ini");
    }
    {
        EnvVar x("XDG_CONFIG_HOME", "relative");
        EnvVar h("HOME", "/home/u");
        EXPECT_EQ(tav::Profile::defaultPath(), "/home/u/.config/Tessaro/TAVview.ini");
    }
    {
        EnvVar x("XDG_CONFIG_HOME", nullptr);
        EnvVar h("HOME", nullptr);
        EXPECT_TRUE(tav::Profile::defaultPath().empty());
    }
}

TEST_F(ProfileStore, GlobalInstanceCanBeReplacedForTests) {
    tav::Profile::setGlobal(&profile);
    EXPECT_EQ(&tav::Profile::global(), &profile);
    // Passing nullptr brings back an instance other than the fixture's.
    tav::Profile::setGlobal(nullptr);
    EXPECT_NE(&tav::Profile::global(), &profile);
}

// Each thread writes its own key eight times, and the last value, 7, must land for every key.
TEST_F(ProfileStore, ConcurrentSettersAllLand) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 8; ++i) profile.setInt("PortScan", "COM" + std::to_string(t), i);
        });
    for (auto& t : threads) t.join();
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(profile.getInt("PortScan", "COM" + std::to_string(t), -1), 7);
}
