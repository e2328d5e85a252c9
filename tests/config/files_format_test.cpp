// Configuration files: the single-device format with its time stamps, and the checks that
// refuse a controller file of another version or structure count.
#include <gtest/gtest.h>

#include "common/ini.h"
#include "common/scripted_ui.h"
#include "common/test_dir.h"
#include "config/config_files.h"

namespace {

tav::DeviceStructure structure(const std::string& name, std::vector<uint8_t> data) {
    tav::DeviceStructure s;
    s.name = s.kindText = name;
    s.data = std::move(data);
    return s;
}

tav::DeviceConfig converter() {
    tav::DeviceConfig d;
    d.kind = tav::DeviceKind::FramedConverter;
    tav::ControllerConfig c;
    c.cid = 1;
    c.structures = {structure("CONTROL", {1, 2}), structure("HW_INFO", std::vector<uint8_t>(8)),
                    structure("HW_INFO1", std::vector<uint8_t>(10)), structure("EMPTY", {})};
    c.structures[0].modified = true;
    d.controllers.push_back(c);
    d.described = {{"CONTROL", "CONTROL"}, {"HW_INFO", "HW_INFO"}, {"MISSING", "MISSING"}};
    return d;
}

TEST(SingleDeviceFile, ItemsOfBothListsAndTheStampsOfTheLoad) {
    tavtest::TempDir dir;
    const auto file = dir / "a.idc";
    auto d = converter();
    ASSERT_TRUE(tav::SaveSingleDevice(d, file, nullptr));
    EXPECT_EQ(tav::ini::readString(file, "Head", "Device", ""), "CONTROL");
    // 3 described structures, then the 3 device structures that have data.
    EXPECT_EQ(tav::ini::readInt(file, "Head", "NumberOfEntries", 0), 6);
    EXPECT_EQ(tav::ini::readString(file, "Item5", "Name", ""), "HW_INFO1");
    EXPECT_EQ(tav::ini::readString(file, "Item0", "Data", ""), "010203");

    // A file item named HW_INFO does not overwrite the load's stamp.
    tav::ini::writeStruct(file, "Item1", "Data", std::vector<uint8_t>(8, 0xAA));
    // CONTROL is in both lists (Item0 and Item3); every item of the name is taken in turn.
    tav::ini::writeStruct(file, "Item0", "Data", std::vector<uint8_t>{9, 9});
    tav::ini::writeStruct(file, "Item3", "Data", std::vector<uint8_t>{7, 8});
    auto target = converter();
    const tav::LocalStamp t{2025, 3, 10, 7, 30, 5};
    ASSERT_TRUE(tav::LoadSingleDevice(target, file, nullptr, t));
    const auto& s = target.controllers[0].structures;
    EXPECT_EQ(s[0].data, (std::vector<uint8_t>{7, 8}));
    EXPECT_FALSE(s[0].modified);
    EXPECT_EQ(s[1].data, (std::vector<uint8_t>{0xE9, 0x07, 3, 10, 7, 30, 5, 0}));
    EXPECT_EQ(s[2].data, (std::vector<uint8_t>{0, 0, 0, 10, 3, 0x07, 0xE9, 7, 30, 5}));
}

TEST(ControllerFile, OtherVersionOrCountIsRefusedAndNothingChanges) {
    struct Case {
        int version, structs;
        std::string message;
    };
    const Case cases[] = {
        {3, 3,
         "Configurationversion is unequal! The configuration will not saved into the "
         "device!\n\n[DeviceName=CONTROL]!\n\n[FileVersion=3; DeviceVersion=4]"},
        {4, 5,
         "Number of Data Structs is unequal! The configuration will not saved into the "
         "device!\n\n[DeviceName=CONTROL]!\n\n[FileVersion=4; DeviceVersion=4]\n\n"
         "[FileCnt=5; DeviceCnt=3]"},
    };
    for (const auto& c : cases) {
        tavtest::TempDir dir;
        auto d = converter();
        d.kind = tav::DeviceKind::Logger;
        d.controllers[0].configVersion = 4;
        const auto files = tav::SaveControllers(d, dir / "x.idc", nullptr);
        ASSERT_EQ(files.size(), 1u);
        tav::ini::writeString(files[0], "DATA", "ConfigVer", std::to_string(c.version));
        tav::ini::writeString(files[0], "DATA", "NumberOfStructs", std::to_string(c.structs));
        tav::ini::writeStruct(files[0], "DATA", "Struct0", std::vector<uint8_t>(8, 0x55));
        tav::ScriptedUi ui;
        EXPECT_FALSE(tav::LoadControllers(d, files, &ui));
        ASSERT_EQ(ui.texts().size(), 1u);
        EXPECT_EQ(ui.texts()[0], c.message);
        EXPECT_EQ(d.controllers[0].structures[1].data, std::vector<uint8_t>(8));
    }
}

// Device-given names that the profile reader would change (blanks around them, enclosing
// quotes) still find their structures again; a line break cannot be stored and refuses the
// save with a message instead of losing the structure's data.
TEST(SingleDeviceFile, StructureNamesLoadBackOrTheSaveIsRefused) {
    struct Case {
        std::string name;
        bool storable;
    };
    const Case cases[] = {
        {" LEAD", true},      {"TRAIL ", true},       {"\tTAB", true},
        {"\"QUOTED\"", true}, {"'SINGLE'", true},     {"\"HALF", true},
        {"PLAIN", true},      {"LINE\nBREAK", false}, {"CARRIAGE\rRETURN", false},
    };
    for (const auto& c : cases) {
        tavtest::TempDir dir;
        const auto file = dir / "n.idc";
        auto d = converter();
        d.controllers[0].structures.push_back(structure(c.name, {4, 5, 6}));
        tav::ScriptedUi ui;
        ASSERT_EQ(tav::SaveSingleDevice(d, file, &ui), c.storable) << c.name;
        if (!c.storable) {
            EXPECT_FALSE(std::filesystem::exists(file)) << c.name;
            ASSERT_EQ(ui.texts().size(), 1u) << c.name;
            EXPECT_NE(ui.texts()[0].find("Zeilenumbruch"), std::string::npos) << ui.texts()[0];
            continue;
        }
        auto target = converter();
        target.controllers[0].structures.push_back(structure(c.name, {0, 0, 0}));
        ASSERT_TRUE(tav::LoadSingleDevice(target, file, &ui)) << c.name;
        EXPECT_EQ(target.controllers[0].structures.back().data, (std::vector<uint8_t>{4, 5, 6}))
            << c.name;
        EXPECT_TRUE(ui.texts().empty()) << c.name;
    }
}

// A project that names a controller file twice is refused before anything is read; saving the
// same project again does not list a file twice.
TEST(ProjectFile, AFileNamedTwiceIsRefused) {
    tavtest::TempDir dir;
    auto d = converter();
    d.kind = tav::DeviceKind::Logger;
    auto files = tav::SaveControllers(d, dir / "p.idc", nullptr);
    ASSERT_EQ(files.size(), 1u);
    ASSERT_EQ(tav::SaveControllers(d, dir / "p.idc", nullptr).size(), 1u);
    const auto listed = tav::ReadProjectFile(dir / "p.idp");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 1u);

    tav::ini::writeStruct(files[0], "DATA", "Struct0", std::vector<uint8_t>(8, 0x55));
    tav::ScriptedUi ui;
    const std::vector<std::filesystem::path> twice = {files[0],
                                                      dir.path() / "." / files[0].filename()};
    EXPECT_FALSE(tav::LoadControllers(d, twice, &ui));
    ASSERT_EQ(ui.texts().size(), 1u);
    EXPECT_NE(ui.texts()[0].find("mehrfach"), std::string::npos) << ui.texts()[0];
    EXPECT_EQ(d.controllers[0].structures[1].data, std::vector<uint8_t>(8));
}

}  // namespace
