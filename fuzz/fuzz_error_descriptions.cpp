// The "code=text" lines of a bundle's error descriptions.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "displays/error_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& [code, description] : tav::ErrorDescriptions::ParseMember(text)) {
        // Each parsed description must stay within one line; a newline in it traps, which
        // libFuzzer reports as a crash.
        if (description.find('\n') != std::string::npos) __builtin_trap();
        (void)code;
    }
    return 0;
}
