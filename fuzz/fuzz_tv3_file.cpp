// libFuzzer target: the start of a saved recording (".TV3"): the 0x81 block, its sector
// headers and controller entries, and the configuration images they carry.
#include <cstddef>
#include <cstdint>
#include <span>

#include "disk/tv3_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const tav::Tv3Contents contents = tav::ParseTv3(std::span<const uint8_t>(data, size));
    if (contents.ok) (void)tav::Tv3DeviceConfig(contents, "fuzz.TV3", {});
    return 0;
}
