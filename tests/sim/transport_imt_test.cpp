// Description tables written for the simulated devices: the bytes land at the offsets the
// program reads them from.
#include <gtest/gtest.h>

#include <cstring>

#include "tavsim/imt_writer.h"

using tavsim::Bytes;

namespace {

// Uses at() so an offset past the end throws std::out_of_range and fails the test instead of
// reading beyond the buffer.
uint32_t le16(const Bytes& b, size_t at) {
    return uint32_t(b.at(at)) | uint32_t(b.at(at + 1)) << 8;
}
uint32_t le32(const Bytes& b, size_t at) {
    return le16(b, at) | le16(b, at + 2) << 16;
}
// Reads the zero-terminated text that starts at the offset.
std::string text(const Bytes& b, size_t at) {
    return std::string(reinterpret_cast<const char*>(&b.at(at)));
}

}  // namespace

TEST(ImtWriter, PlacesHeaderEmbeddedFilesStructuresAndGroups) {
    tavsim::ImtDescription d;
    d.versionMajor = 0x02;
    d.versionMinor = 0x11;
    d.versionBuild = 0x0345;
    // 70000 is more than 65535, so its length needs a high half: 70000 = 0x11170, with low half
    // 0x1170 at offset 16 and high half 1 at offset 285.
    d.firmwareHex = std::string(70000, 'A');  // needs the high half of the length
    d.configFile = {'[', 'X', ']', '\r', '\n'};
    tavsim::ImtParameter mode{"Mode", 4, 1, true, 0, 0, 0, 200, {}};
    mode.attributes = {{7, "Aus"}, {9, "Ein"}};
    tavsim::ImtParameter rate{"Rate", 0, 5, false, 0, 0, 0, 512, {}};
    rate.attributes = {{0, "", -10, 250, 2, 3}};
    d.structures = {{"HW_INFO", "Hardware", 16, false, {mode, rate}, {}},
                    {"CHANNELS", "Kanäle", 64, true, {}, {rate}}};

    Bytes b;
    std::string error;
    ASSERT_TRUE(tavsim::buildImt(d, b, error)) << error;

    // Header.
    EXPECT_EQ(le16(b, 3), 2u);
    EXPECT_EQ(le16(b, 16) | le16(b, 285) << 16, 70000u);
    EXPECT_EQ(b[288], 0x02);
    EXPECT_EQ(b[289], 0x11);
    EXPECT_EQ(le16(b, 290), 0x0345u);
    EXPECT_EQ(le16(b, 304), 5u);
    // The header is 512 bytes, followed by the firmware text and then the 5-byte configuration
    // file.
    size_t at = 512 + 70000;
    EXPECT_EQ(b[at], '[');
    at += 5;

    // First structure, its two groups: "Mode" with two 200-byte choices, "Rate" with one.
    EXPECT_EQ(text(b, at + 3), "HW_INFO");
    EXPECT_EQ(text(b, at + 99), "Hardware");
    EXPECT_EQ(le16(b, at + 195), 16u);
    EXPECT_EQ(le16(b, at + 197), 2u);
    EXPECT_EQ(le16(b, at + 199), 0u);
    EXPECT_EQ(b[at + 201], 0);
    at += 512;
    EXPECT_EQ(le16(b, at + 3), 4u);
    EXPECT_EQ(le16(b, at + 5), 1u);
    EXPECT_EQ(le16(b, at + 7), 200u);
    EXPECT_EQ(le16(b, at + 9), 2u);
    EXPECT_EQ(b[at + 11], 1);
    EXPECT_EQ(text(b, at + 32), "Mode");
    at += 512;
    EXPECT_EQ(le32(b, at + 16), 7u);
    EXPECT_EQ(text(b, at + 21), "Aus");
    EXPECT_EQ(le32(b, at + 200 + 16), 9u);
    at += 400;
    EXPECT_EQ(text(b, at + 32), "Rate");
    EXPECT_EQ(b[at + 11], 0);
    at += 512;
    // Read back as int32, the two's-complement bytes give −10.
    EXPECT_EQ(int32_t(le32(b, at + 129)), -10);
    EXPECT_EQ(le32(b, at + 133), 250u);
    EXPECT_EQ(b[at + 249], 2);
    EXPECT_EQ(b[at + 250], 3);
    at += 512;

    // The table structure carries its group as a column.
    EXPECT_EQ(text(b, at + 99), "Kanäle");
    EXPECT_EQ(le16(b, at + 197), 0u);
    EXPECT_EQ(le16(b, at + 199), 1u);
    EXPECT_EQ(b[at + 201], 1);
    // The table structure is followed by its one column group and that group's 512-byte attribute
    // record.
    EXPECT_EQ(b.size(), at + 512 + 512 + 512);
}

TEST(ImtWriter, RefusesWhatDoesNotFitTheLayout) {
    struct Case {
        const char* what;
        tavsim::ImtDescription description;
    };
    tavsim::ImtDescription longName;
    // The name field runs from offset 3 to 99, 96 bytes, which a 96-character name fills with no
    // room for a terminating zero.
    longName.structures = {{std::string(96, 'N'), "x", 0, false, {}, {}}};
    tavsim::ImtDescription bigConfig;
    // 65536 does not fit the 16-bit configuration length kept at offset 304.
    bigConfig.configFile.assign(65536, 0);
    tavsim::ImtDescription badLength;
    badLength.structures = {{"S", "S", 0, false, {{"P", 0, 0, true, 0, 0, 0, 2, {}}}, {}}};
    for (const Case& c : {Case{"structure name", longName}, Case{"configuration", bigConfig},
                          Case{"attribute record length", badLength}}) {
        Bytes b;
        std::string error;
        EXPECT_FALSE(tavsim::buildImt(c.description, b, error));
        // The error text must name the part that did not fit.
        EXPECT_NE(error.find(c.what), std::string::npos) << error;
    }
}

TEST(ImtWriter, IntelHexTextHasChecksumsAndSegmentSteps) {
    // Checksum FB is the two's complement of 02 + 00 + 00 + 00 + 01 + 02 = 05, and the end record
    // follows.
    EXPECT_EQ(tavsim::intelHexText(Bytes{0x01, 0x02}), ":020000000102FB\r\n:00000001FF\r\n");
    const std::string big = tavsim::intelHexText(Bytes(0x10010, 0x00));
    // 0x10010 bytes pass 64 KiB, so a type-02 record with segment 0x1000 (0x1000 × 16 = 0x10000)
    // comes before data that restarts at address 0000; its checksum is 0x100 − (02 + 02 + 10 + 00)
    // = 0xEC.
    EXPECT_NE(big.find(":020000021000EC\r\n:10000000"), std::string::npos);
    EXPECT_EQ(big.substr(big.size() - 13), ":00000001FF\r\n");
}
