// libFuzzer target for the C16x loader's HEX reader: any text gives either an image with at
// least one marked byte inside the loader's address range, or a refusal with a message; the
// sector mask names only sectors of the table, and only marked bytes lie in marked sectors.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "firmware/c16x_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    tav::C16xImage image;
    std::string error;
    bool tooBig = false;
    const int code = tav::ParseC16xHex(text, image, error, tooBig);
    if (code != 0) {
        if (code != tav::c16x::kCodeInputFile || error.empty()) __builtin_trap();
        return 0;
    }
    if (tooBig || !image.anyMarked()) __builtin_trap();
    if (image.data.size() != tav::c16x::kImageSize || image.marked.size() != tav::c16x::kImageSize)
        __builtin_trap();
    const uint32_t mask = image.sectorMask();
    if (mask >> tav::c16x::kSectors.size()) __builtin_trap();
    for (size_t n = 0; n < tav::c16x::kSectors.size(); ++n) {
        if (mask & (1u << n)) continue;
        for (uint32_t a = tav::c16x::kSectors[n].first; a <= tav::c16x::kSectors[n].last; ++a)
            if (image.marked[a]) __builtin_trap();
    }
    return 0;
}
