#pragma once
// What every tavctl subcommand shares: the output streams, the exit statuses, the error
// types that map onto them and the checked parsers for values given on the command line.
//
// A subcommand lives in its own file with one registration function that adds its CLI11
// subcommand to the program and, in the callback, stores the work to do in Context::action.
// tavctl.cpp runs that work after the whole command line has been parsed.
#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tav::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // nothing found, or the operation failed
inline constexpr int kExitUsage = 2;   // bad command line or bad input

// Bad command line or input given by the user: message on stderr, exit status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The operation itself failed: message on stderr, exit status 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Context {
    std::ostream& out;
    std::ostream& err;
    // Set by the callback of the subcommand that was given; returns the exit status.
    std::function<int()> action;
};

using Registration = void (*)(CLI::App& app, Context& ctx);

// A byte value, decimal ("38") or hexadecimal with "0x" ("0x26"); `what` names it in errors.
uint8_t parseByteValue(const std::string& text, const std::string& what);
// Hex bytes with optional blanks ("00 01", "0001"); `what` names the input in errors.
std::vector<uint8_t> parseHexBytes(const std::string& text, const std::string& what);

// One line per subcommand file.
void addFrameCommand(CLI::App& app, Context& ctx);
void addPortsCommand(CLI::App& app, Context& ctx);
void addScanCommand(CLI::App& app, Context& ctx);
void addPingCommand(CLI::App& app, Context& ctx);
void addOnlineCommand(CLI::App& app, Context& ctx);
void addBundleCommand(CLI::App& app, Context& ctx);
void addConfigCommand(CLI::App& app, Context& ctx);
void addDiskCommand(CLI::App& app, Context& ctx);
void addTv3Command(CLI::App& app, Context& ctx);
void addFirmwareCommand(CLI::App& app, Context& ctx);
void addFlashCommand(CLI::App& app, Context& ctx);
void addUpdateCommand(CLI::App& app, Context& ctx);
void addLogbookCommand(CLI::App& app, Context& ctx);
void addErrorsCommand(CLI::App& app, Context& ctx);
void addClockCommand(CLI::App& app, Context& ctx);
void addBatteryCommand(CLI::App& app, Context& ctx);
void addRecordCommand(CLI::App& app, Context& ctx);
void addSnapshotCommand(CLI::App& app, Context& ctx);

}  // namespace tav::cli
