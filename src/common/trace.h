#pragma once
// Diagnostic trace log: switched on once at start-up by a marker file beside the program.
// Every record opens the file for appending, writes and closes it again, so records of
// different threads interleave whole and a crash never loses what was written before.
#include <cstdarg>
#include <filesystem>
#include <string_view>

namespace tav::trace {

// Set once at start-up before any worker thread exists; read from every thread afterwards.
void setEnabled(bool on);
bool enabled();

// File that records go to (default: "TAVViewTrace.txt" in the state folder).
void setPath(const std::filesystem::path& path);
std::filesystem::path path();

// Appends text as it is (callers put their own "\n"). Silent when the file cannot be opened.
void write(std::string_view text);
// printf-style record; formatting is skipped entirely while tracing is off.
void writef(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tav::trace
