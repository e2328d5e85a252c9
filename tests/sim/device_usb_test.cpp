// The logger over its USB pipes: "USBC" command blocks with status blocks, and the 64-byte
// packet form of vendor 0x1DBB product 0x0101.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/device_test_util.h"

using namespace simtest;

namespace {

// Builds a 31-byte command block: the "USBC" signature, a fixed tag, the transfer length
// little-endian in bytes 8 to 11, 0x80 in byte 12 for data from the device, a command length of 12
// in byte 14, the operation in byte 15 and any extra bytes from 16 on; a length of 512 is written
// as 00 02 00 00.
Bytes commandBlock(uint8_t op, uint32_t length, bool fromDevice,
                   std::initializer_list<uint8_t> more = {}) {
    Bytes b(31, 0);
    std::memcpy(b.data(), "USBC", 4);
    b[4] = 0x11;  // tag
    for (int i = 0; i < 4; ++i) b[8 + size_t(i)] = uint8_t(length >> (8 * i));
    b[12] = fromDevice ? 0x80 : 0x00;
    b[14] = 12;
    b[15] = op;
    size_t at = 16;
    for (uint8_t m : more) b[at++] = m;
    return b;
}

struct Usb {
    tavsim::SimDevice& d;
    uint64_t now = 2000;
    // Command, data phase, status; returns the data read (from-device operations).
    Bytes run(uint8_t op, const Bytes& toDevice, uint32_t readLen, uint8_t& status,
              std::initializer_list<uint8_t> more = {}) {
        // An empty toDevice selects a read data phase of readLen bytes; otherwise toDevice is
        // written and readLen is ignored.
        const bool in = toDevice.empty();
        EXPECT_TRUE(d.bulkWrite(
            0, commandBlock(op, in ? readLen : uint32_t(toDevice.size()), in, more), now));
        Bytes data;
        if (in)
            EXPECT_TRUE(d.bulkRead(1, readLen, now, data));
        else
            EXPECT_TRUE(d.bulkWrite(0, toDevice, now));
        Bytes st;
        EXPECT_TRUE(d.bulkRead(1, 16, now, st));
        EXPECT_EQ(st.size(), 16u);
        // Byte 12 of the 16-byte status block holds the status; 0xEE marks a block too short to
        // hold it.
        status = st.size() > 12 ? st[12] : 0xEE;
        return data;
    }
};

}  // namespace

TEST(DeviceUsb, FramesGoInWithD2AndComeBackFromTheD3Buffer) {
    auto dev = make("lg7");
    Usb u{*dev};
    uint8_t st = 0xEE;
    // Wake first: power-mode broadcast from the USB address 0x26.
    u.run(0xD2, tavsim::parseHex("80 FF 26 A6 02 01 00 00 4D"), 0, st);
    EXPECT_EQ(st, 0);
    u.now += 1000;
    u.run(0xD2, tavsim::parseHex("80 7E 26 1B 00 00 3E"), 0, st);
    EXPECT_EQ(st, 0);
    // D1 reads one byte that counts the frames waiting in the D3 buffer.
    EXPECT_EQ(u.run(0xD1, {}, 1, st), Bytes{1}) << "one frame waits";
    const Bytes buf = u.run(0xD3, {}, 512, st);
    EXPECT_EQ(st, 0);
    // The buffer starts with a big-endian length, here 0x000E = 14, the size of the Len 7 frame
    // that follows.
    EXPECT_EQ(tavsim::toHex(buf), "00 0E 80 26 7E 1B 07 1B 01 10 01 7E 01 02 03 F6");
    EXPECT_EQ(tavsim::toHex(u.run(0xD3, {}, 512, st)), "00 00") << "nothing left";
    // A data phase that is no good frame fails in the status block.
    u.run(0xD2, tavsim::parseHex("80 7E 26 1B 00 00 3F"), 0, st);
    EXPECT_EQ(st, 1);
}

TEST(DeviceUsb, ConfigurationReadComesAsHeaderAndOneDataFrame) {
    auto dev = make("lg7");
    auto& lg = dynamic_cast<tavsim::LoggerDevice&>(*dev);
    Usb u{*dev};
    uint8_t st = 0;
    u.run(0xD2, tavsim::parseHex("80 FF 26 A6 02 01 00 00 4D"), 0, st);
    u.now += 1000;
    u.run(0xD2, tavsim::parseHex("80 7E 26 55 02 00 00 FF 79"), 0, st);
    const Bytes buf = u.run(0xD3, {}, 512, st);
    const auto f = frames(tavsim::toHex(Bytes(buf.begin() + 2, buf.end())));
    ASSERT_EQ(f.size(), 2u);
    // The two-byte prefix counts the 9-byte header frame and the 262-byte data frame, whose Len
    // 0xFF means 256 data bytes.
    EXPECT_EQ((buf[0] << 8 | buf[1]), 9 + 262);
    EXPECT_EQ(tavsim::toHex(f[0]), "80 26 7E 55 02 55 02 01 D2");
    EXPECT_EQ(f[1][3], 0x55) << "data frames keep the command code";
    EXPECT_EQ(f[1][4], 0xFF);
    const Bytes image = lg.configImage(0x7E);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), f[1].begin() + 5));
}

TEST(DeviceUsb, CapacityOfTheEmptyDiskAndDescriptor) {
    auto dev = make("lg7");
    Usb u{*dev};
    uint8_t st = 0xEE;
    // The last block is 0x7FF = 2047, so there are 2048 blocks of 0x200 = 512 bytes.
    EXPECT_EQ(tavsim::toHex(u.run(0x25, {}, 8, st)), "00 00 07 FF 00 00 02 00");  // 2048 blocks
    EXPECT_EQ(st, 0);
    // The extra bytes put block address 0x10 = 16 in bytes 17 to 20 of the command block and block
    // count 1 in byte 23; the next read asks for 0x0800 = 2048.
    const Bytes block = u.run(0x28, {}, 512, st, {0, 0, 0, 0, 0x10, 0, 0, 1});
    EXPECT_EQ(st, 0);
    EXPECT_EQ(block, Bytes(512, 0));
    u.run(0x28, {}, 512, st, {0, 0, 0, 0x08, 0x00, 0, 0, 1});  // block 2048 lies beyond
    EXPECT_EQ(st, 1);
    const Bytes desc = dev->deviceDescriptor();
    ASSERT_EQ(desc.size(), 18u);
    // Vendor and product ids sit little-endian at offsets 8 and 10 of the 18-byte standard device
    // descriptor.
    EXPECT_EQ(desc[8] | desc[9] << 8, 0x0547);
    EXPECT_EQ(desc[10] | desc[11] << 8, 0x1002);
}

TEST(DeviceUsb, PacketFamilyCarriesFramesInSixtyFourBytePackets) {
    std::string error;
    auto dev = tavsim::createDeviceFromJson(
        R"({"usb": {"vendor": "0x1DBB", "product": "0x0101"}, "firstAddress": 1,
            "controllers": [{"address": 1, "ident": "10 01 01 01 02 03"}]})",
        "test", {}, error);
    ASSERT_TRUE(dev) << error;
    // 7-byte frame in one packet: 2, 7 + 2, first and last, 0xFF, data.
    Bytes p{2, 9, 0xC0, 0xFF};
    const Bytes frame = tavsim::parseHex("80 01 26 1B 00 00 C1");
    p.insert(p.end(), frame.begin(), frame.end());
    EXPECT_TRUE(dev->bulkWrite(0, p, 0));
    Bytes in;
    ASSERT_TRUE(dev->bulkRead(1, 64, 0, in));
    ASSERT_EQ(in.size(), 64u);
    EXPECT_EQ(in[0], 2);
    // The 14-byte identification answer plus two.
    EXPECT_EQ(in[1], 14 + 2);
    EXPECT_EQ(in[2] & 0xC0, 0xC0);
    EXPECT_EQ(tavsim::toHex(Bytes(in.begin() + 4, in.begin() + 18)),
              "80 26 01 1B 07 1B 01 10 01 01 01 02 03 FC");
    ASSERT_TRUE(dev->bulkRead(1, 64, 0, in));
    // A read with nothing queued still returns a packet, with length byte 0.
    EXPECT_EQ(in[1], 0) << "nothing pending";
}
