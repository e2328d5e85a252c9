// Reading description tables: every field at its place, the defaults of short attribute
// records, and clean failures for truncated or lying files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bundle/bundle.h"
#include "common/paths.h"
#include "config/description.h"
#include "config/transfer.h"
#include "table_fixture.h"

using namespace tav::config;
using cfgtest::imtBytes;
using cfgtest::param;

namespace {

namespace fs = std::filesystem;

tavsim::ImtDescription sampleDescription() {
    tavsim::ImtDescription d;
    d.versionMajor = 0x02;
    d.versionMinor = 0x11;
    d.versionBuild = 0x0345;
    d.firmwareHex = std::string(70000, 'H');  // needs the high half of the length
    d.configFile = {'[', 'H', 'e', 'a', 'd', ']', '\r', '\n'};
    auto mode = param("Mode", 4, 11, {cfgtest::choice(7, "Aus"), cfgtest::choice(9, "Ein")});
    mode.attributeLength = 200;  // every field from offset 200 on keeps its default
    auto rate = param("Rate", 0, 8, {cfgtest::number(2, -10, 250, 3)}, false);
    rate.gridColumn = 0xFF;
    rate.gridAttribute = 4;
    rate.gridMask = 0x0F;
    rate.attributes[0].floatMinimum = -1.5f;
    rate.attributes[0].floatMaximum = 2.25f;
    rate.attributes[0].fractionDigitsMinus1 = 2;
    tavsim::ImtStructure info{"HW_INFO", "Hardware", 16, false, {mode, rate}, {}};
    tavsim::ImtStructure chans{"CHANNELS", "Kanäle", 64, true, {}, {rate, rate}};
    d.structures = {info, chans};
    return d;
}

fs::path tempDir() {
    auto dir = fs::temp_directory_path() /
               ("tav_config_test_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

void writeFile(const fs::path& path, const tavsim::Bytes& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void put16(tavsim::Bytes& b, size_t at, uint32_t v) {
    b.at(at) = uint8_t(v);
    b.at(at + 1) = uint8_t(v >> 8);
}

}  // namespace

TEST(DescriptionTable, ReadsEveryFieldAtItsPlace) {
    const auto table = cfgtest::loadTable(sampleDescription());
    EXPECT_EQ(table.GetDataFormatVersion(), tav::DataFormatVersion::make(0x02, 0x11, 0x0345));
    EXPECT_EQ(table.GetDataFormatVersion().text(), "02.11.0345");
    EXPECT_EQ(table.firmwareTextLength(), 70000u);
    EXPECT_EQ(table.firmwareText.size(), 70000u);
    EXPECT_EQ(std::string(table.configFile.begin(), table.configFile.end()), "[Head]\r\n");
    ASSERT_EQ(table.structures.size(), 2u);

    const ConfigStructure& info = table.structures[0];
    EXPECT_EQ(info.name(), "HW_INFO");
    EXPECT_EQ(info.displayName(), "Hardware");
    EXPECT_EQ(info.declaredLength(), 16);
    EXPECT_FALSE(info.isTable());
    ASSERT_EQ(info.parameters.size(), 2u);
    EXPECT_TRUE(info.columns.empty());

    const ParameterDesc& mode = info.parameters[0];
    EXPECT_EQ(mode.name(), "Mode");
    EXPECT_EQ(mode.offset(), 4);
    EXPECT_EQ(mode.typeCode(), 11);
    EXPECT_TRUE(mode.writable());
    ASSERT_EQ(mode.attributes.size(), 2u);
    EXPECT_EQ(mode.attributes[1].optionValue(), 9u);
    EXPECT_EQ(mode.attributes[1].optionText(), "Ein");
    // Stored with 200 bytes: the scale exponent keeps 5, everything else from 200 on is 0.
    EXPECT_EQ(mode.attributes[1].scaleExponent(), 5);
    EXPECT_EQ(mode.attributes[1].numberFormat(), 0);
    EXPECT_EQ(mode.attributes[1].fractionDigits(), 1u);
    EXPECT_EQ(mode.attributes[1].floatMaximum(), 0.0f);

    const ParameterDesc& rate = info.parameters[1];
    EXPECT_FALSE(rate.writable());
    EXPECT_EQ(rate.gridColumn(), 0xFF);
    EXPECT_EQ(rate.gridAttribute(), 4);
    EXPECT_EQ(rate.gridMask(), 0x0F);
    const AttributeRecord& n = rate.attributes.at(0);
    EXPECT_EQ(n.numberFormat(), 2);
    EXPECT_EQ(int32_t(n.minimum()), -10);
    EXPECT_EQ(n.maximum(), 250u);
    EXPECT_EQ(n.scaleExponent(), 3);
    EXPECT_EQ(n.floatMinimum(), -1.5f);
    EXPECT_EQ(n.floatMaximum(), 2.25f);
    EXPECT_EQ(n.fractionDigits(), 3u);

    const ConfigStructure& chans = table.structures[1];
    EXPECT_EQ(chans.displayName(), "Kanäle");
    EXPECT_TRUE(chans.isTable());
    EXPECT_TRUE(chans.parameters.empty());
    EXPECT_EQ(chans.columns.size(), 2u);
    EXPECT_EQ(table.findByLabel("Kanäle*"), &chans);
    EXPECT_EQ(table.findByLabel("kanäle"), nullptr);  // exact letter case
}

TEST(DescriptionTable, EmptyTableLoads) {
    const auto table = cfgtest::loadTable(tavsim::ImtDescription{});
    EXPECT_TRUE(table.structures.empty());
    EXPECT_TRUE(table.firmwareText.empty());
}

// Every cut of a table fails with a message; nothing reads past the end.
TEST(DescriptionTable, EveryTruncationFailsCleanly) {
    auto d = sampleDescription();
    d.firmwareHex = std::string(100, 'H');
    const auto bytes = imtBytes(d);
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        DescriptionTable table;
        std::string error;
        ASSERT_FALSE(ParseDescriptionTable(table, std::span(bytes.data(), cut), error)) << cut;
        EXPECT_FALSE(error.empty()) << cut;
    }
}

TEST(DescriptionTable, LyingCountsAndLengthsFailWithAMessage) {
    auto d = sampleDescription();
    d.firmwareHex.clear();
    const auto good = imtBytes(d);
    const size_t structure0 = 512 + d.configFile.size();
    const size_t mode = structure0 + 512;
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
        const char* message;
        size_t at2 = 0;  // a second field, 0 when none
        uint32_t value2 = 0;
    };
    const Case cases[] = {
        {"structure count", 3, 0xFFFF, "65535 structures"},
        {"firmware text length, high half", 285, 0xFFFF, "embedded firmware text"},
        {"configuration file length", 304, 0xFFFF, "embedded configuration file"},
        {"parameter groups", structure0 + 197, 0xFFFF, "parameter and column groups"},
        {"attribute records", mode + 9, 0xFFFF, "65535 attribute records"},
        {"attribute length", mode + 7, 0xFFFF, "attribute records of 65535 bytes"},
        // Records of no bytes cost nothing in the file but a whole record in memory each.
        {"attribute records of length 0", mode + 7, 0, "65535 attribute records of 0 bytes",
         mode + 9, 0xFFFF},
    };
    for (const Case& c : cases) {
        auto bytes = good;
        put16(bytes, c.at, c.value);
        if (c.at2) put16(bytes, c.at2, c.value2);
        DescriptionTable table;
        std::string error;
        EXPECT_FALSE(ParseDescriptionTable(table, bytes, error)) << c.what;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
    }
}

// A newer editor's longer attribute records: the first 512 bytes are read, the rest skipped,
// and the records behind stay in step.
TEST(DescriptionTable, AttributeRecordsLongerThan512AreSkippedInStep) {
    tavsim::ImtDescription d;
    d.structures = {{"S",
                     "S",
                     4,
                     false,
                     {param("A", 0, 11, {cfgtest::choice(1, "one"), cfgtest::choice(2, "two")}),
                      param("B", 1, 7, {cfgtest::number(1, 0, 9)})},
                     {}}};
    auto bytes = imtBytes(d);
    const size_t a = 512 + 512;  // parameter record of A
    put16(bytes, a + 7, 520);
    bytes.insert(bytes.begin() + std::ptrdiff_t(a + 512 + 512), 8, 0xEE);
    bytes.insert(bytes.begin() + std::ptrdiff_t(a + 512 + 520 + 512), 8, 0xEE);
    DescriptionTable table;
    std::string error;
    ASSERT_TRUE(ParseDescriptionTable(table, bytes, error)) << error;
    const auto& params = table.structures.at(0).parameters;
    ASSERT_EQ(params.size(), 2u);
    EXPECT_EQ(params[0].attributes.at(1).optionText(), "two");
    EXPECT_EQ(params[1].name(), "B");
    EXPECT_EQ(params[1].attributes.at(0).maximum(), 9u);
}

// A table inside a bigger file (a bundle member) is read from its offset and bounded by its
// length; the file is left as it was.
TEST(DescriptionTable, LoadsFromAnOffsetWithinItsLength) {
    const auto dir = tempDir();
    const auto table = imtBytes(sampleDescription());
    tavsim::Bytes file(1000, 0xAA);
    file.insert(file.end(), table.begin(), table.end());
    file.insert(file.end(), 600, 0xBB);
    writeFile(dir / "bundle.imz", file);

    DescriptionTable loaded;
    std::string error;
    ASSERT_TRUE(LoadDescriptionTable(loaded, dir / "bundle.imz", 1000, error, table.size()))
        << error;
    EXPECT_EQ(loaded.structures.size(), 2u);
    // Bounded one byte short, the same member is truncated.
    EXPECT_FALSE(LoadDescriptionTable(loaded, dir / "bundle.imz", 1000, error, table.size() - 1));
    EXPECT_FALSE(LoadDescriptionTable(loaded, dir / "bundle.imz", int64_t(file.size()) + 1, error));
    EXPECT_NE(error.find("seek"), std::string::npos);
    EXPECT_EQ(fs::file_size(dir / "bundle.imz"), file.size());
    fs::remove_all(dir);
}

TEST(DescriptionTable, FindsTheDevicesTableInTheProgramFolder) {
    const auto dir = tempDir();
    tav::paths::setHomeOverride(dir);
    writeFile(dir / "LG7.imt", imtBytes(sampleDescription()));

    DescriptionTable table;
    FindResult found = FindDescriptionTable(table, "LG7");
    EXPECT_TRUE(found.loaded) << found.error;
    EXPECT_EQ(found.source.file, dir / "LG7.imt");
    EXPECT_EQ(found.pcFormat.text(), "02.11.0345");

    found = FindDescriptionTable(table, "LGU");
    EXPECT_FALSE(found.loaded);
    EXPECT_FALSE(found.pcFormat.known());

    // A device name is outside input: it never names a file outside the folder.
    for (const char* name : {"", "../LG7", "sub/LG7", "..", "C:LG7", "a\\b"}) {
        found = FindDescriptionTable(table, name);
        EXPECT_FALSE(found.loaded) << name;
        EXPECT_FALSE(found.error.empty()) << name;
    }
    tav::paths::setHomeOverride({});
    fs::remove_all(dir);
}

TEST(DescriptionTable, TheNewestBundleGoesBeforeThePlainFile) {
    const auto dir = tempDir();
    tav::paths::setHomeOverride(dir);
    auto plain = sampleDescription();
    plain.versionMajor = 1;
    writeFile(dir / "LG7.imt", imtBytes(plain));
    auto bundled = sampleDescription();
    bundled.versionMajor = 3;
    auto member = imtBytes(bundled);
    const auto bundle = tav::BuildBundle(12, {{"lg7.IMT", {}, member}});
    writeFile(dir / "TAVview_0012.imz", bundle);
    writeFile(dir / "TAVview_0009.imz", tav::BuildBundle(9, {}));

    DescriptionTable table;
    FindResult found = FindDescriptionTable(table, "LG7");
    ASSERT_TRUE(found.loaded) << found.error;
    EXPECT_EQ(found.source.file, dir / "TAVview_0012.imz");
    EXPECT_GT(found.source.offset, 0);
    EXPECT_EQ(found.pcFormat.major(), 3);
    EXPECT_EQ(table.structures.size(), 2u);
    EXPECT_EQ(fs::file_size(dir / "TAVview_0012.imz"), bundle.size());

    // A damaged bundle is passed over with a note; the plain table is used.
    auto broken = bundle;
    broken.back() ^= 0xFF;
    writeFile(dir / "TAVview_0012.imz", broken);
    found = FindDescriptionTable(table, "LG7");
    ASSERT_TRUE(found.loaded) << found.error;
    EXPECT_EQ(found.source.file, dir / "LG7.imt");
    EXPECT_EQ(found.pcFormat.major(), 1);
    EXPECT_FALSE(found.bundleProblem.empty());
    tav::paths::setHomeOverride({});
    fs::remove_all(dir);
}

// The device tree asks for a device's table with every row: it is read once, and again only
// when the files it may come from change.
TEST(DescriptionTable, ReadOnceAndAgainWhenItsFilesChange) {
    const auto dir = tempDir();
    tav::paths::setHomeOverride(dir);
    const auto plainPath = dir / "LG7.imt";
    auto version = [](uint8_t major) {
        auto d = sampleDescription();
        d.versionMajor = major;
        return imtBytes(d);
    };
    auto major = [] {
        tav::DeviceConfig device;
        return tav::FindTableForDevice("LG7", device).major();
    };
    writeFile(plainPath, version(1));
    EXPECT_EQ(major(), 1);

    // Rewritten behind the program's back with the same size and time: not read again.
    const auto time = fs::last_write_time(plainPath);
    writeFile(plainPath, version(2));
    fs::last_write_time(plainPath, time);
    EXPECT_EQ(major(), 1);
    EXPECT_EQ(major(), 1);

    // A new time is a changed file.
    fs::last_write_time(plainPath, time + std::chrono::seconds(10));
    EXPECT_EQ(major(), 2);

    // A bundle appears: its member goes first; damaged, the plain table is back, with a note.
    const auto bundlePath = dir / "TAVview_0012.imz";
    auto bundle = tav::BuildBundle(12, {{"LG7.imt", {}, version(3)}});
    writeFile(bundlePath, bundle);
    EXPECT_EQ(major(), 3);
    bundle.back() ^= 0xFF;
    writeFile(bundlePath, bundle);
    fs::last_write_time(bundlePath, fs::last_write_time(bundlePath) + std::chrono::seconds(10));
    tav::DeviceConfig device;
    EXPECT_EQ(tav::FindTableForDevice("LG7", device).major(), 2);
    EXPECT_NE(device.tableProblem.find("kann nicht benutzt werden"), std::string::npos)
        << device.tableProblem;
    tav::paths::setHomeOverride({});
    fs::remove_all(dir);
}
