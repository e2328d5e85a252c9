#pragma once
// Send and receive engine of the framed protocol: writes a CommandFrame over the link and
// collects the AnswerFrame, pacing itself with sleeps that grow with the attempt number.
//
// Multi-frame answers: a controller announces them with status 2 and the number of data frames
// to come (data byte 2); each data frame carries its sequence index in Opt & 0x1F and its bytes
// belong at offset index x 8. The engine assembles every data frame that arrives after the
// announcement, whatever its data bytes hold, and delivers the answer when all announced frames
// are in: the answer's data area then holds the assembled bytes from offset 0 and Len + 1 is
// the number of bytes up to the end of the furthest frame (8 x frames for the usual 8-byte
// frames, at most 32 x 8 = 256). Longer frames at high indexes can reach past 256 bytes: those
// bytes still stand in the data area (it holds 512), but Len cannot count them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/frame.h"
#include "protocol/link.h"

namespace tav {

inline constexpr size_t kEngineBuffer = 4096;

// Commands with their own rules in the engine.
inline constexpr uint8_t kCmdPing = 0x66;
inline constexpr uint8_t kCmdBlockBroadcasts = 0x49;
inline constexpr uint8_t kCmdGetCidBidSw = 0x1B;
inline constexpr uint8_t kCmdGetKonfigLen = 0x54;
inline constexpr uint8_t kCmdGoBootloader = 0x1E;
inline constexpr uint8_t kCmdRecordStatus = 0xB7;
inline constexpr uint8_t kCmdReadKonfig = 0x55;
inline constexpr uint8_t kCmdReadEeprom = 0x05;
inline constexpr uint8_t kCmdReadFlashPage = 0x21;

inline constexpr uint8_t kStatusError = 0;
inline constexpr uint8_t kStatusMulti = 2;
inline constexpr uint8_t kStatusUnknown = 0xFF;

// Writes the frame (checksum recomputed). 1 when the bytes went out, 0 otherwise (no link,
// closed port, failed write).
int SendCommandFrame(CommandFrame& request, Link& link);

// One receive of up to totalWait / step reads. 1 when an answer was taken into `answer`;
// `multiFrame` is set to 1 when an assembled multi-frame answer was delivered.
int MsgReceive2(AnswerFrame& answer, Link& link, const CommandFrame& request, int totalWait,
                int attempt, int& multiFrame, int step);

// Sends and receives with up to four attempts (one for Ping and BlockBroadCasts2RS232) and
// judges the answer. 1 on success.
int ExecuteCommand(Link& link, CommandFrame& request, AnswerFrame& answer, int totalWait,
                   const std::string& name, int step, int showMessages);

enum class NoAnswerSchedule { Short, Medium, Long };

// For commands after which the device gives no answer (resets, enumeration start): a failed
// send is retried after growing waits; a successful one is followed by a pause and a purge.
int SendWithoutAnswer(Link& link, CommandFrame& request, NoAnswerSchedule schedule);
// Src from the link and one send; always 1.
int SendOnly(Link& link, CommandFrame& request);

// Sleeps for the transfer time of 2 x length characters of 10 bits, times the multiplier;
// returns the pause in ms.
int ComputedPause(Clock& clock, uint32_t baud, int length, int multiplier);

// Reads until more than `minimum` bytes are in `buffer` (serial links). 1 when they are;
// on a link without port 1 when it is USB, else 0.
int MsgReceive_Min(Link& link, uint8_t* buffer, size_t capacity, size_t& count, size_t minimum,
                   uint8_t cmd, uint8_t address);

// Takes the first frame of `bytes` as the answer; for status 2 assembles the data frames that
// follow it (except from the interface controllers 0x01, 0x02, 0x20, 0x21, whose first frame is
// the whole answer). 1 on success; status 0 is logged to the message log with `name`.
int CollectMultiFrame(const uint8_t* bytes, size_t count, AnswerFrame& answer, uint8_t address,
                      const std::string& name);

}  // namespace tav
