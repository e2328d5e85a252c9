// The transcript: every chunk with time, endpoint and direction, in memory and in the file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tavsim/transcript.h"

using tavsim::Bytes;
using tavsim::Direction;
using tavsim::Transcript;

TEST(Transcript, KeepsChunksInOrderAndWritesOneLinePerChunk) {
    const std::string path =
        ::testing::TempDir() + "tavsim_transcript_" + std::to_string(::getpid()) + ".txt";
    Transcript t;
    std::string error;
    ASSERT_TRUE(t.openFile(path, error)) << error;
    // A request split over two reads, its answer and an unsolicited frame behind it, and
    // USB traffic that must not mix into the serial frames.
    t.record(12345.0, "serial", Direction::HostToDevice, Bytes{0x80, 0x01, 0x03});
    t.record(12345.4, "serial", Direction::HostToDevice, Bytes{0x66, 0x00, 0x00, 0xE9});
    t.record(12346.0, "usb", Direction::HostToDevice, Bytes{'U', 'S', 'B', 'C'});
    t.record(12347.0, "serial", Direction::DeviceToHost,
             Bytes{0x80, 0x03, 0x01, 0x66, 0x01, 0x66, 0x01, 0x51, 0x80, 0x03, 0x01});
    t.record(12348.0, "serial", Direction::DeviceToHost, Bytes{});  // nothing to record

    EXPECT_EQ(t.frames(Direction::HostToDevice),
              (std::vector<Bytes>{{0x80, 0x01, 0x03, 0x66, 0x00, 0x00, 0xE9}}));
    // The incomplete tail of the second answer is left out.
    EXPECT_EQ(t.frames(Direction::DeviceToHost),
              (std::vector<Bytes>{{0x80, 0x03, 0x01, 0x66, 0x01, 0x66, 0x01, 0x51}}));
    EXPECT_EQ(t.bytes(Direction::HostToDevice).size(), 11u);
    EXPECT_EQ(t.bytes(Direction::HostToDevice, "usb"), (Bytes{'U', 'S', 'B', 'C'}));
    ASSERT_EQ(t.chunks().size(), 4u);

    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_EQ(text.str(),
              "12.345 serial > 80 01 03\n"
              "12.345 serial > 66 00 00 E9\n"
              "12.346 usb > 55 53 42 43\n"
              "12.347 serial < 80 03 01 66 01 66 01 51 80 03 01\n");
    ::unlink(path.c_str());

    EXPECT_FALSE(t.openFile("/nonexistent-dir/x.txt", error));
    EXPECT_NE(error.find("/nonexistent-dir/x.txt"), std::string::npos);
}
