#pragma once
#include <iosfwd>

namespace tav::cli {
// Runs tavctl with the given arguments; returns the exit status. Output goes to the streams
// given (stdout and stderr by default) so that tests can run commands in-process.
int run(int argc, char** argv);
int run(int argc, char** argv, std::ostream& out, std::ostream& err);
}  // namespace tav::cli
