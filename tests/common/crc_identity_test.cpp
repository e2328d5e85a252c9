/*
 * Pins the checksums and record layouts from common. CRC-16/XMODEM and reflected CRC-32 must give
 * the catalogue check values for "123456789", and must give the same result when a partial result
 * is passed on as the start value. IdentificationRecord and DataFormatVersion must pack, unpack
 * and format their fields in a fixed byte order. bytes() turns text into the byte vector these
 * functions take.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "common/crc.h"
#include "common/identity.h"

namespace {
std::vector<uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}
}  // namespace

TEST(Crc16Xmodem, CatalogueCheckValueAndSplitComputation) {
    const auto data = bytes("123456789");
    EXPECT_EQ(tav::crc16Xmodem(data), 0x31C3);
    // Continuing over a split buffer gives the same result as one pass.
    const uint16_t first = tav::crc16Xmodem(std::span(data).first(4));
    EXPECT_EQ(tav::crc16Xmodem(std::span(data).subspan(4), first), 0x31C3);
}

// With a start value of 0, a run of zero bytes keeps the CRC at 0. A single 0x01 byte yields
// 0x1021, and a null pointer with a length of 5 yields 0, the same as empty input.
TEST(Crc16Xmodem, ZeroInitialValueMeansErasedBootImageGivesZero) {
    // The 0x1BFFE bytes of an empty boot image (erased to 0x00) must checksum to 0.
    const std::vector<uint8_t> zeros(0x1BFFE, 0x00);
    EXPECT_EQ(tav::crc16Xmodem(zeros), 0);
    const std::vector<uint8_t> one{0x01};
    EXPECT_EQ(tav::crc16Xmodem(one), 0x1021);
    EXPECT_EQ(tav::crc16Xmodem(nullptr, 5), 0);
}

TEST(Crc32, ReflectedCatalogueValueAndContinuation) {
    const auto data = bytes("123456789");
    EXPECT_EQ(tav::crc32(data), 0xCBF43926u);
    // The CRC of the first three bytes becomes the start value for the remaining six, which gives
    // the same value as one pass.
    const uint32_t first = tav::crc32(std::span(data).first(3));
    EXPECT_EQ(tav::crc32(std::span(data).subspan(3), first), 0xCBF43926u);
    EXPECT_EQ(tav::crc32(std::span<const uint8_t>{}), 0u);
}

// Bytes 0 to 3 map to board id, board revision, controller id and controller number; bytes 4 and 5
// form the version high byte first, so 0x03, 0x0A gives 0x030A and "03.0A". The trailing 0xEE is
// ignored, and five bytes are too few.
TEST(IdentificationRecord, ByteOrderRoundTripAndShortInput) {
    const std::vector<uint8_t> raw{0x10, 0x02, 0x21, 0x01, 0x03, 0x0A, 0xEE};
    const auto id = tav::IdentificationRecord::fromBytes(raw);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->boardId, 0x10);
    EXPECT_EQ(id->boardRevision, 0x02);
    EXPECT_EQ(id->controllerId, 0x21);
    EXPECT_EQ(id->controllerNumber, 0x01);
    EXPECT_EQ(id->softwareVersion(), 0x030A);
    EXPECT_EQ(id->softwareVersionText(), "03.0A");
    const auto back = id->toBytes();
    EXPECT_TRUE(std::equal(back.begin(), back.end(), raw.begin()));
    EXPECT_FALSE(tav::IdentificationRecord::fromBytes(std::span(raw).first(5)));
}

// make puts major in the top byte, minor in the next and build in the low 16 bits: 01, 02, 0003
// gives 0x01020003 and "01.02.0003". known() is false only for the value 0.
TEST(DataFormatVersion, PacksAndFormatsFields) {
    struct Case {
        uint8_t major, minor;
        uint16_t build;
        uint32_t value;
        const char* text;
    };
    for (const Case& c :
         {Case{0x01, 0x02, 0x0003, 0x01020003u, "01.02.0003"},
          Case{0xAB, 0xCD, 0xEF12, 0xABCDEF12u, "AB.CD.EF12"}, Case{0, 0, 0, 0u, "00.00.0000"}}) {
        const auto v = tav::DataFormatVersion::make(c.major, c.minor, c.build);
        EXPECT_EQ(v.value, c.value);
        EXPECT_EQ(v.major(), c.major);
        EXPECT_EQ(v.minor(), c.minor);
        EXPECT_EQ(v.build(), c.build);
        EXPECT_EQ(v.text(), c.text);
        EXPECT_EQ(v.known(), c.value != 0);
    }
}
