// The pacing setting "Verbindung"/"Pacing" and where a connection takes it from.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "common/profile.h"
#include "devices/connection.h"

namespace {

namespace fs = std::filesystem;

TEST(PacingSetting, ReadFromTheProfileOnlyOneMeansResponsive) {
    // mkdtemp fills in the XXXXXX in place and creates a new directory. As a result, no existing
    // TAVview.ini is read, and the first read finds no value.
    std::string tmpl = (fs::temp_directory_path() / "tavpacing-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path dir = tmpl;
    tav::Profile profile(dir / "TAVview.ini");
    EXPECT_EQ(tav::PacingSetting(profile), tav::Pacing::Classic) << "no value";
    struct Case {
        int value;
        tav::Pacing pacing;
    };
    // Only the value 1 gives Responsive; 0, 2 and -1 all fall back to Classic.
    for (const Case c : {Case{0, tav::Pacing::Classic}, Case{1, tav::Pacing::Responsive},
                         Case{2, tav::Pacing::Classic}, Case{-1, tav::Pacing::Classic}}) {
        ASSERT_TRUE(profile.setInt("Verbindung", "Pacing", c.value));
        EXPECT_EQ(tav::PacingSetting(profile), c.pacing) << c.value;
    }
    // A new connection takes the program's setting.
    ASSERT_TRUE(profile.setInt("Verbindung", "Pacing", 1));
    // The global profile is set only while the record is built, then reset so that nothing keeps
    // pointing at this local profile.
    tav::Profile::setGlobal(&profile);
    tav::ConnectionRecord record("/dev/null", "Serial", 3);
    tav::Profile::setGlobal(nullptr);
    EXPECT_EQ(record.m_Pacing, tav::Pacing::Responsive);
    fs::remove_all(dir);
}

}  // namespace
