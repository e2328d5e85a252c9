#pragma once
// printf-style formatting into a std::string: the program's message and trace texts are
// printf formats ("No response in %s [CID=0x%2.2X] nRepeat=%d"), kept as they are.
#include <cstdarg>
#include <string>

namespace tav {

std::string strformat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vstrformat(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));

}  // namespace tav
