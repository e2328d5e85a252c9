#pragma once
// The wire of the C16x (XC164) bootstrap loader dialogue: what the controller's loader expects
// after the baud-rate detection, in one place.
//
// OUR ASSUMPTION. The controller maker's loader documentation is not at hand, so the layouts,
// command bytes, block length, address regions, sector table and verifier image below are
// our own choice, made consistent with everything that is known of the dialogue (one answer
// byte per frame, 0x55 for success, XOR checksum as last byte, the verifier as six pieces of
// 32 bytes and one of 24). The loader (c16x_loader.cpp) and the simulator (c16x_device.cpp)
// both take their bytes from here, so replacing this header is all it takes to follow the
// real loader. To be confirmed on real hardware before a production run:
//  - the command bytes and layouts of the start, erase, data, closing and read frames, and
//    which bytes the XOR checksum covers (here: every byte before it, command included);
//  - the content of the 10-byte '<' start frame, which six bytes its checksum adds up, and
//    the meaning of the 9-byte answer beyond its second byte (0x55);
//  - the block length (128 here) and whether a data frame carries its length byte;
//  - the flash sector table of the XC164 variant on the board (sizes, banks, bit order of the
//    erase mask) and the device addresses the file's 16-bit addresses map to;
//  - where the XRAM lies, the verifier's bytes (the two tables here are placeholders: they
//    identify themselves to the simulator but are not XC164 code) and how the verifier
//    reads flash back (a read frame answered by 0x55, the bytes and their XOR here);
//  - the error codes the controller itself sends (0xE1..0xE3 here) and the erase time;
//  - how a one-wire line echoes the zero bytes sent at half the rate.
#include <array>
#include <cstddef>
#include <cstdint>

namespace tav::c16x {

// ---- line and first stage ------------------------------------------------------------------

inline constexpr uint32_t kLineBaud = 57600;
inline constexpr uint8_t kProbe = 0x80;       // answered 0x55 while a loader runs
inline constexpr uint8_t kAck = 0x55;         // success of any frame
inline constexpr uint8_t kSyncSecond = 0x7D;  // follows 0x55 after the second zero byte
inline constexpr double kZeroPauseMs = 0.7;   // after each zero byte at half the rate

// The start frame: '<', the loader command, the line rate in hundreds of baud (high, low), the
// mode flag, the board id, two reserved bytes, '>', checksum. The checksum adds bytes 1 to 6
// and takes 255 off until the sum is below 256.
inline constexpr size_t kStartFrameLength = 10;
inline constexpr uint8_t kStartOpen = '<';
inline constexpr uint8_t kStartClose = '>';
inline constexpr uint8_t kStartCommand = 0x42;
inline constexpr uint8_t kBoardId = 0x16;
inline constexpr size_t kStartAnswerLength = 9;  // its second byte is kAck

inline constexpr uint8_t startChecksum(const uint8_t* frame) {
    unsigned sum = 0;
    for (size_t i = 1; i <= 6; ++i) sum += frame[i];
    while (sum > 255) sum -= 255;
    return static_cast<uint8_t>(sum);
}

inline constexpr std::array<uint8_t, kStartFrameLength> startFrame(uint8_t mode) {
    std::array<uint8_t, kStartFrameLength> f{kStartOpen,
                                             kStartCommand,
                                             uint8_t((kLineBaud / 100) >> 8),
                                             uint8_t((kLineBaud / 100) & 0xFF),
                                             mode,
                                             kBoardId,
                                             0,
                                             0,
                                             kStartClose,
                                             0};
    f[9] = startChecksum(f.data());
    return f;
}

// ---- second stage: the loader's frames -----------------------------------------------------
//
//   start  01 A2 A1 A0 X               device address of the run that follows (24 bits)
//   erase  02 M3 M2 M1 M0 X            bit n of the mask erases sector n of kSectors
//   data   03 N D[0..N-1] X            N bytes at the run's next address
//   close  04 N D[0..N-1] X            the last N bytes of the run (N may be 0); ends it
//   read   05 A2 A1 A0 N X             the verifier only: answers 55, N bytes, their XOR
//
// X is the XOR of every byte before it. Each frame is answered by one byte: kAck, or an error
// code of the controller.

inline constexpr uint8_t kCmdStart = 0x01;
inline constexpr uint8_t kCmdErase = 0x02;
inline constexpr uint8_t kCmdData = 0x03;
inline constexpr uint8_t kCmdClose = 0x04;
inline constexpr uint8_t kCmdRead = 0x05;

// Codes the controller sends instead of kAck.
inline constexpr uint8_t kNakChecksum = 0xE1;
inline constexpr uint8_t kNakCommand = 0xE2;
inline constexpr uint8_t kNakAddress = 0xE3;
inline constexpr uint8_t kNakProtected = 0xFD;  // erase refused: the flash is protected

inline constexpr size_t kBlockLength = 128;  // bytes of one data frame in the download
inline constexpr size_t kMaxPayload = 255;   // N of a data or closing frame
inline constexpr size_t kMaxRead = 128;      // N of a read frame

inline constexpr uint8_t xorOf(const uint8_t* bytes, size_t n) {
    uint8_t x = 0;
    for (size_t i = 0; i < n; ++i) x ^= bytes[i];
    return x;
}

// ---- addresses -----------------------------------------------------------------------------

// The file addresses the loader takes (16 bits, as the HEX records carry them).
inline constexpr uint32_t kImageSize = 0xC000;  // 0x0000 .. 0xBFFF

// Download regions: a run never crosses one. Flash lies at segment 0xC0 of the controller,
// the XRAM at 0xE0'0000.
struct Region {
    uint32_t first, last;  // file addresses
    uint32_t device;       // device address of `first`
    bool flash;
};
inline constexpr std::array<Region, 3> kRegions{{
    {0x0000, 0x3FFF, 0xC00000, true},
    {0x4000, 0x9FFF, 0xC04000, true},
    {0xA000, 0xBFFF, 0xE00000, false},  // XRAM: no erase, and no verification after it
}};

// Flash sectors, grouped in banks; the erase mask uses the index in this table.
struct Sector {
    int bank;
    uint32_t first, last;  // file addresses
};
inline constexpr std::array<Sector, 6> kSectors{{
    {0, 0x0000, 0x0FFF},
    {0, 0x1000, 0x1FFF},
    {0, 0x2000, 0x2FFF},
    {0, 0x3000, 0x3FFF},
    {1, 0x4000, 0x5FFF},
    {1, 0x6000, 0x9FFF},
}};

inline constexpr uint32_t kXramDevice = 0xE00000;
inline constexpr uint32_t kXramSize = 0x2000;

// ---- the verifier --------------------------------------------------------------------------

// Written to the XRAM as one run: a start frame at kVerifierAddress, six data frames of 32
// bytes and a closing frame with the last 24. Once it runs it answers the probe with kAck and
// serves read frames. Mode 0 drives the line push-pull (two wires), mode 1 releases it
// between bytes (one-wire line that echoes).
inline constexpr uint32_t kVerifierAddress = kXramDevice + 0x1E00;
inline constexpr size_t kVerifierPiece = 32;
inline constexpr size_t kVerifierPieces = 6;
inline constexpr size_t kVerifierTail = 24;
inline constexpr size_t kVerifierSize = kVerifierPiece * kVerifierPieces + kVerifierTail;

// Placeholder tables (see the top): a recognisable header and a filler that differs by mode.
inline constexpr std::array<uint8_t, kVerifierSize> verifierImage(uint8_t mode) {
    std::array<uint8_t, kVerifierSize> v{};
    const uint8_t head[] = {'T', 'V', 'V', 'E', 'R', 'I', 'F', 'Y', 0x01, mode};
    for (size_t i = 0; i < kVerifierSize; ++i)
        v[i] = i < sizeof head ? head[i] : uint8_t((i * 37 + 11 + mode * 101) & 0xFF);
    return v;
}

// Result codes of the flashing steps.
inline constexpr int kCodeOk = 0;
inline constexpr int kCodeNoAnswerData = 0xF0;     // after a data or closing frame, or answer 0
inline constexpr int kCodeInputFile = 0xF1;        // the HEX file is faulty
inline constexpr int kCodePortInit = 0xF2;         // the port could not be set up
inline constexpr int kCodeNoAnswerCommand = 0xF4;  // after a start or command frame
inline constexpr int kCodeProtected = 0xFD;        // the flash is protected

}  // namespace tav::c16x
