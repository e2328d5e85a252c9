#pragma once
// Message format of the USB socket between the program's USB link and the device simulator.
// It stands in for the EZ-USB driver requests: a Unix stream socket carries one request at a
// time and the server sends one reply to each.
//
//   request: op (1 byte) | pipe (1 byte) | length (4 bytes, little-endian) | payload
//   reply:   status (1 byte, 0 = success) | length (4 bytes, little-endian) | payload
//
//   op 1 BulkWrite      payload = bytes written to `pipe`          reply payload empty
//   op 2 BulkRead       length = most bytes wanted from `pipe`     reply payload = bytes read
//   op 3 ResetPipe      no payload                                 reply payload empty
//   op 4 DeviceDescr    no payload                                 reply payload = 18 bytes
//   op 5 PipeInfo       no payload                                 reply payload = interface info
//
// Only BulkWrite carries a payload; for BulkRead the length is the most bytes wanted and no
// payload follows; ResetPipe, DeviceDescr and PipeInfo send length 0.
// Reply status: 0 success, 1 the device failed the transfer. A failed request is what a
// driver error is: the caller resets pipes.
// The server serves one client at a time (others wait in the listen queue). An unknown op,
// a length above kMaxPayload or a non-zero length where none belongs is a protocol error:
// the server closes that connection and accepts the next client.
#include <cstddef>
#include <cstdint>

namespace tav::usbwire {

enum Op : uint8_t {
    BulkWrite = 1,
    BulkRead = 2,
    ResetPipe = 3,
    DeviceDescriptor = 4,
    PipeInfo = 5,
};

inline constexpr size_t kRequestHeader = 6;
inline constexpr size_t kReplyHeader = 5;
inline constexpr uint32_t kMaxPayload = 1u << 20;

inline void putLe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline uint32_t getLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace tav::usbwire
