/*
 * Checks the frame layer against byte sequences worked out by hand: the checksum, the building and
 * serialising of command frames, the parsing of received byte runs into AnswerFrame records, the
 * trace lines, and hex text. Each wire frame is five header bytes (Opt, Dst, Src, Cmd, Len), then
 * Len+1 data bytes, then the checksum, so its length is Len plus seven. Parsing reports a state, a
 * frame length and validity, so a caller can wait for more bytes or step past one frame to the
 * next.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "protocol/frame.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A failing setData is recorded as a test failure, but the frame is still returned.
tav::CommandFrame makeFrame(uint8_t opt, uint8_t dst, uint8_t src, uint8_t cmd, const Bytes& data) {
    tav::CommandFrame f;
    f.Opt = opt;
    f.Dst = dst;
    f.Src = src;
    f.Cmd = cmd;
    EXPECT_TRUE(f.setData(data));
    return f;
}

TEST(FrameChecksum, IsSumMinusOneModulo256) {
    struct Case {
        Bytes frame;  // header and data, without the checksum
        uint8_t crc;
    };
    // Worked checksums: 0x80+0x01+0x03+0x66 = 0xEA, minus one gives 0xE9;
    // 0x80+0xFF+0xFF+0x10+0x01+0x12+0x34 = 0x2D5, low byte 0xD5 minus one gives 0xD4.
    const Case cases[] = {
        {{0x80, 0x01, 0x03, 0x66, 0x00, 0x00}, 0xE9},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 0xFF},  // sums to 0: wraps to FF
        {{0x80, 0x7F, 0x01, 0x00, 0x00, 0x00}, 0xFF},  // sums to 0x100
        {{0x80, 0xFF, 0xFF, 0x10, 0x01, 0x12, 0x34}, 0xD4},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, 0x00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(tav::hexString(c.frame));
        EXPECT_EQ(tav::frameChecksum(c.frame[0], c.frame[1], c.frame[2], c.frame[3], c.frame[4],
                                     c.frame.data() + 5),
                  c.crc);
        // Computes the same checksum a second way, through CommandFrame, with the bytes after the
        // fifth as its data.
        const auto f = makeFrame(c.frame[0], c.frame[1], c.frame[2], c.frame[3],
                                 Bytes(c.frame.begin() + 5, c.frame.end()));
        EXPECT_EQ(f.computeChecksum(), c.crc);
    }
}

TEST(CommandFrame, SerialisesHeaderDataAndChecksum) {
    auto f = makeFrame(0x80, 0x01, 0x03, 0x66, {0x00});
    EXPECT_EQ(f.serialize(), (Bytes{0x80, 0x01, 0x03, 0x66, 0x00, 0x00, 0xE9}));
    EXPECT_EQ(f.crc, 0xE9);

    // The checksum is recomputed on every send, after the frame was changed.
    f.Dst = 0x02;
    EXPECT_EQ(f.serialize(), (Bytes{0x80, 0x02, 0x03, 0x66, 0x00, 0x00, 0xEA}));
}

TEST(CommandFrame, DataLengthBounds) {
    tav::CommandFrame f;
    // Len holds the data count minus one, so an empty payload still goes out as one zero data
    // byte: 5 + 1 + 1 = 7 bytes.
    EXPECT_TRUE(f.setData({}));  // no parameters: still one zero data byte
    EXPECT_EQ(f.Len, 0);
    EXPECT_EQ(f.serialize().size(), 7u);

    // 256 bytes is the largest payload: Len becomes 255, and the frame on the wire is 255 + 7 =
    // 262 bytes.
    Bytes full(256);
    std::iota(full.begin(), full.end(), uint8_t{0});
    ASSERT_TRUE(f.setData(full));
    EXPECT_EQ(f.Len, 255);
    const auto wire = f.serialize();
    ASSERT_EQ(wire.size(), 262u);
    EXPECT_EQ(Bytes(wire.begin() + 5, wire.end() - 1), full);

    // 257 bytes do not fit: refused, the frame keeps what it had.
    EXPECT_FALSE(f.setData(Bytes(257, 0xAA)));
    EXPECT_EQ(f.Len, 255);
    // The refused 257-byte payload changes nothing. data[256] stays zero, and data[0] keeps the 0
    // from the iota fill, not 0xAA.
    EXPECT_EQ(f.data[256], 0);
    EXPECT_EQ(f.data[0], 0);

    // A shorter payload after a longer one leaves no old bytes behind.
    ASSERT_TRUE(f.setData(Bytes{0x11, 0x22}));
    EXPECT_EQ(f.Len, 1);
    // data[2] held 2 from the 256-byte payload; setData must clear it.
    EXPECT_EQ(f.data[2], 0);
}

TEST(ParseFrame, JudgesByteRuns) {
    // Its checksum: 0x80+0x01+0x03+0x66+0x01+0x66+0x01 = 0x152, low byte 0x52 minus one gives
    // 0x51.
    const Bytes valid = {0x80, 0x01, 0x03, 0x66, 0x01, 0x66, 0x01, 0x51};
    Bytes corrupt = valid;
    // Flipping one bit of the second data byte leaves the length intact, so the frame is still
    // complete but fails its checksum.
    corrupt[6] ^= 0x10;
    struct Case {
        const char* what;
        Bytes bytes;
        tav::ParseState state;
        size_t length;
        bool valid;
    };
    // Below five bytes the state is TooShort with length 0. From five bytes on, the Len byte fixes
    // the length (0xFF gives 262), and the state stays Incomplete until that many bytes are
    // present.
    const Case cases[] = {
        {"empty", {}, tav::ParseState::TooShort, 0, false},
        {"four bytes are never judged",
         {0x80, 0x01, 0x03, 0x66},
         tav::ParseState::TooShort,
         0,
         false},
        {"five bytes announce the length",
         {0x80, 0x01, 0x03, 0x66, 0xFF},
         tav::ParseState::Incomplete,
         262,
         false},
        {"one byte missing", Bytes(valid.begin(), valid.end() - 1), tav::ParseState::Incomplete, 8,
         false},
        {"complete and valid", valid, tav::ParseState::Complete, 8, true},
        {"complete, corrupted data", corrupt, tav::ParseState::Complete, 8, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tav::AnswerFrame a;
        const auto r = tav::parseFrame(c.bytes, a);
        EXPECT_EQ(r.state, c.state);
        EXPECT_EQ(r.frameLength, c.length);
        EXPECT_EQ(r.valid, c.valid);
        // judgeFrame judges the same run without filling a record, and must agree on state and
        // validity.
        const auto j = tav::judgeFrame(c.bytes);
        EXPECT_EQ(j.state, r.state);
        EXPECT_EQ(j.valid, r.valid);
        if (c.state != tav::ParseState::Complete) {
            // A frame that is not complete must leave the record untouched, so Cmd keeps its
            // default of 0.
            EXPECT_EQ(a.Cmd, 0) << "record touched";
        }
    }
}

TEST(ParseFrame, FillsAnswerAndLeavesFollowingBytesAlone) {
    // A status answer followed by the first bytes of the next frame on the line.
    Bytes run = {0x05, 0x03, 0x01, 0x66, 0x02, 0x66, 0x02, 0x04};
    // The checksum covers the first eight bytes, so the run begins with a valid 9-byte frame (Len
    // 2, plus seven).
    run.push_back(tav::frameChecksum(run[0], run[1], run[2], run[3], run[4], run.data() + 5));
    const Bytes next = {0x80, 0x03, 0x01};
    run.insert(run.end(), next.begin(), next.end());

    tav::AnswerFrame a;
    a.data[3] = 0x77;  // left over from an earlier, longer answer
    const auto r = tav::parseFrame(run, a);
    ASSERT_EQ(r.state, tav::ParseState::Complete);
    EXPECT_TRUE(r.valid);
    // frameLength tells the caller where the next frame starts; the three following bytes must be
    // neither consumed nor copied.
    EXPECT_EQ(r.frameLength, 9u);
    EXPECT_EQ(a.Opt, 0x05);
    EXPECT_EQ(a.Dst, 0x03);
    EXPECT_EQ(a.Src, 0x01);
    EXPECT_EQ(a.Cmd, 0x66);
    EXPECT_EQ(a.Len, 2);
    EXPECT_EQ(a.data[0], 0x66);
    EXPECT_EQ(a.data[1], 0x02);
    EXPECT_EQ(a.data[2], 0x04);
    // Parsing clears the data beyond the new answer, so a shorter answer cannot carry over bytes
    // from a longer one.
    EXPECT_EQ(a.data[3], 0) << "stale byte of an earlier answer";
    // statusCopy mirrors data byte 1, the status place of an answer.
    EXPECT_EQ(a.statusCopy, 0x02);
    EXPECT_EQ(a.codeCopy, 0) << "only USB answers fill the code copy";
    EXPECT_EQ(a.crc, run[8]);
    EXPECT_TRUE(a.checksumValid());
    EXPECT_EQ(Bytes(run.begin() + 9, run.end()), next);
}

TEST(ParseFrame, LongestFrameRoundTrips) {
    Bytes data(256);
    std::iota(data.begin(), data.end(), uint8_t{0x40});
    // Fills 256 data bytes counting up from 0x40 and wrapping past 0xFF, so every position holds a
    // distinct value.
    auto f = makeFrame(0x80, 0x10, 0x26, 0x21, data);
    const auto wire = f.serialize();
    tav::AnswerFrame a;
    const auto r = tav::parseFrame(wire, a);
    ASSERT_EQ(r.state, tav::ParseState::Complete);
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(r.frameLength, 262u);
    EXPECT_EQ(Bytes(a.data.begin(), a.data.begin() + 256), data);
    EXPECT_EQ(a.data[256], 0);
}

TEST(FrameTrace, LinesAreExactlyAsWritten) {
    auto f = makeFrame(0x80, 0x01, 0x03, 0x66, {0x00, 0xAB});
    f.name = "CLG7_API_Ping";
    // The text is compared verbatim, banner lines and words included. CRC=95 comes from
    // 0x80+0x01+0x03+0x66+0x01+0x00+0xAB = 0x196, low byte 0x96 minus one.
    EXPECT_EQ(tav::traceSent(f),
              "\n####################################################################\n"
              "###### SendeCmd CLG7_API_Ping Set |Opt=80|Dst=01|Src=03|Cmd=66]___Len=01|Dta=[00 AB "
              "]|CRC=95\n"
              "####################################################################\n\n");

    const Bytes rx = {0x80, 0x03, 0x01, 0x66, 0x01, 0x66, 0x01, 0x51};
    // The received line lists every byte, each followed by a space, including the last.
    EXPECT_EQ(tav::traceReceived(rx), "Empfang: 80 03 01 66 01 66 01 51 \n");

    tav::AnswerFrame a;
    ASSERT_EQ(tav::parseFrame(rx, a).state, tav::ParseState::Complete);
    // The evaluated line is built from the parsed record, so Len and the data reflect what
    // parseFrame filled in.
    EXPECT_EQ(tav::traceEvaluated(a, "CLG7_API_Ping"),
              "---> Ausgewertet CLG7_API_Ping Get "
              "|Opt=80|Dst=03|Src=01|Cmd=66]___Len=01|Dta=[66 01 ]|CRC=51\n");
}

TEST(Hex, FormatsAndParses) {
    EXPECT_EQ(tav::hexString(Bytes{0x80, 0x0a, 0xff}), "80 0A FF");
    EXPECT_EQ(tav::hexString(Bytes{}), "");

    struct Case {
        const char* text;
        bool ok;
        Bytes bytes;
    };
    // Spaces are optional and lowercase is accepted; blank text gives no bytes. An odd digit
    // count, a one-digit group, a non-hex character and a 0x prefix are rejected.
    const Case cases[] = {
        {"80 01 e9", true, {0x80, 0x01, 0xE9}},
        {"8001E9", true, {0x80, 0x01, 0xE9}},
        {"  ", true, {}},
        {"800", false, {}},
        {"8 01", false, {}},
        {"80 0G", false, {}},
        {"0x80", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Bytes out;
        std::string error;
        EXPECT_EQ(tav::parseHex(c.text, out, &error), c.ok);
        if (c.ok)
            EXPECT_EQ(out, c.bytes);
        else
            EXPECT_FALSE(error.empty());
    }
}

}  // namespace
