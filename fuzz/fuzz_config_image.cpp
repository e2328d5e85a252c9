// A controller's configuration image as the device sends it: the structure directory is split
// into named structures, and the write image is built from them again.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "config/transfer.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::scratch();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Returning -1 tells libFuzzer to keep this input out of the corpus, so over-long images are
    // never mutated further.
    if (size > tav::kConfigImageMax) return -1;  // a device sends at most one buffer
    tav::ControllerConfig c;
    c.image.assign(data, data + size);
    c.configLength = uint32_t(size);
    // A leading 0xFF byte moves the image one byte on: structure offsets count from after it, so
    // with data[0]=0xFF a structure at start 2 is compared from data[3].
    const size_t base = size > 0 && data[0] == 0xFF ? 1 : 0;
    if (!tav::ParseConfigImage(c.image, c.structures, tav::DeviceKind::Logger)) {
        fuzz::check(c.structures.empty(), "a refused image left structures");
    }
    // The first structure must start at offset 2 and each next one right after the previous one's
    // data; for example, lengths 6 and 10 give starts 2 and 8.
    size_t next = 2;
    for (const auto& s : c.structures) {
        fuzz::check(s.data.size() <= tav::kStructureDataMax, "structure longer than allowed");
        fuzz::check(s.start == next, "structures do not follow each other");
        fuzz::check(base + s.start + s.data.size() <= size, "structure beyond the image");
        fuzz::check(std::equal(s.data.begin(), s.data.end(), data + base + s.start),
                    "structure bytes differ from the image");
        next += s.data.size();
        (void)s.label();
    }
    (void)c.name();
    if (const auto image = tav::GetConfigData(c)) {
        fuzz::check(image->size() <= tav::kConfigImageMax, "write image beyond 4096 bytes");
        // The first two bytes are the little-endian length of the whole write image; for example,
        // 0x10 0x00 requires a 16-byte image.
        fuzz::check(size_t((*image)[0] | (*image)[1] << 8) == image->size(),
                    "write image length field");
        // Only checked when the image parsed into structures: the rebuilt bytes after the length
        // field must equal the input from offset base+2 on.
        if (!c.structures.empty())
            fuzz::check(std::equal(image->begin() + 2, image->end(), data + base + 2),
                        "write image differs from the bytes read");
    }
    return 0;
}
