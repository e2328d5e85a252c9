/*
 * Formats printf-style into a std::string in two passes, first measuring the length and then
 * writing. strformat is the variadic front end and vstrformat serves callers that already hold a
 * va_list.
 */
#include "common/strformat.h"

#include <cstdarg>
#include <cstdio>

namespace tav {

std::string vstrformat(const char* fmt, va_list args) {
    va_list copy;
    // The measuring pass consumes a va_list, so it uses a copy and the writing pass uses the
    // original.
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out;
    // A length of 0 or a negative result from an encoding error both yield an empty string.
    if (n > 0) {
        // One extra byte for the terminating NUL that vsnprintf writes, trimmed afterwards: "%d"
        // with 42 gives n 2, a 3-byte buffer and "42".
        out.resize(size_t(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, args);
        out.resize(size_t(n));
    }
    return out;
}

std::string strformat(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string out = vstrformat(fmt, args);
    va_end(args);
    return out;
}

}  // namespace tav
