/*
 * Writes the message log. Each frame becomes one text line of hex bytes behind a caption, and
 * refused answers also get the name of the error code they carry. messageLogLine builds the line,
 * the LogFrame overloads append it under a process-wide mutex, and clearMessageLog truncates the
 * file under the same mutex.
 */
#include "protocol/message_log.h"

#include <cstdio>
#include <mutex>

#include "common/paths.h"
#include "protocol/frame.h"

namespace tav {
namespace {

// Serialises writers inside this process: one open-write-close per line, never two at once,
// so that a line cannot be split by another thread's line.
std::mutex g_logMutex;

// Names of device error codes, indexed by the code minus kFirstErrorCode.
constexpr const char* kErrorNames[] = {
    "ERR_TIMEOUT_RS232",          // 2
    "ERR_STACK_OVERFLOW",         // 3
    "ERR_BUFF_OVERUN",            // 4
    "ERR_MEGA_MODE",              // 5
    "ERR_TIMEOUT_CAN",            // 6
    "ERR_NO_CAN_COMUNICATION",    // 7
    "ERR_RS232_CRC",              // 8
    "ERR_TINY_MODE",              // 9
    "ERR_TINY_TIMEOUT",           // 10
    "ERR_TINY_WRONG_MODE",        // 11
    "ERR_TINY_BROKEN_COM",        // 12
    "ERR_TINY_PROG",              // 13
    "ERR_TINY_VERIFY",            // 14
    "ERR_TINY_VERSION_ERROR",     // 15
    "ERR_TINY_UPDATE",            // 16
    "ERR_NO_TINY",                // 17
    "ERR_TINY_CURRENT_LIMIT",     // 18
    "ERR_TINY_OVERCURRENT",       // 19
    "ERR_ADS_7870",               // 20
    "ERR_OVER_TEMPERATUR_SEPIC",  // 21
    "ERR_OVER_TEMPERATUR_AKKU",   // 22
    "ERR_OVER_TEMPERATUR_INNEN",  // 23
    "ERR_CURRENT_OVERFLOW",       // 24
    "ERR_RTC_STOP",               // 25
    "ERR_RTC_INIT",               // 26
};
constexpr unsigned kFirstErrorCode = 2;

}  // namespace

std::filesystem::path messageLogPath() {
    return paths::stateFile("TAVViewTLVLog.hex");
}

const char* deviceErrorName(uint8_t code) {
    // The unsigned subtraction wraps for codes 0 and 1, so those are caught by the first test. For
    // example, code 8 gives index 6, ERR_RS232_CRC.
    const unsigned index = unsigned(code) - kFirstErrorCode;
    if (code < kFirstErrorCode || index >= std::size(kErrorNames)) return "?";
    return kErrorNames[index];
}

std::string messageLogLine(std::span<const uint8_t> bytes, const std::string& caption) {
    std::string line = "[" + caption + "] ";
    line.reserve(line.size() + bytes.size() * 3 + 32);
    for (uint8_t b : bytes) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%2.2X ", b);
        line += hex;
    }
    // A refused answer has Cmd 0x81 in byte 3 and the error code in byte 6, its second data byte.
    // The length test keeps byte 6 inside the span. The parentheses are written even when nothing
    // stands in them.
    const bool refused = bytes.size() >= kFrameMin && bytes[3] == kCmdRefused;
    line += " (";
    if (refused) line += deviceErrorName(bytes[6]);
    line += ")\n";
    return line;
}

void LogFrame(const uint8_t* bytes, size_t length, const std::string& caption) {
    // A null pointer becomes an empty span, which gives a line with only the caption.
    if (!bytes) length = 0;
    LogFrame(std::span<const uint8_t>(bytes, length), caption);
}

void LogFrame(std::span<const uint8_t> bytes, const std::string& caption) {
    const std::string line = messageLogLine(bytes, caption);
    const auto path = messageLogPath();
    std::lock_guard lock(g_logMutex);
    // The file is opened for appending and closed again for each line, so no handle stays open
    // between frames.
    std::FILE* f = std::fopen(path.c_str(), "a");
    if (!f) return;
    // One buffer for the whole line: it reaches the file in a single write.
    std::setvbuf(f, nullptr, _IOFBF, line.size() + 1);
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
}

void clearMessageLog() {
    const auto path = messageLogPath();
    std::lock_guard lock(g_logMutex);
    // Opening in "w" mode truncates the file, and nothing is written.
    if (std::FILE* f = std::fopen(path.c_str(), "w")) std::fclose(f);
}

}  // namespace tav
