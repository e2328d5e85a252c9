// libFuzzer target for the firmware readers: the bytes are written to a file and loaded as
// HEX into the general image, as HEX into the boot image, as a bit stream and as a
// description file. Nothing may crash, hang or write outside the images.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "common/paths.h"
#include "common/ui.h"
#include "firmware/hex_data.h"

namespace {

std::string fileWithSuffix(const std::string& suffix) {
    auto p = tav::paths::createTempFile("fuzz_hex_", suffix);
    return p ? p->string() : std::string();
}

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string hex = fileWithSuffix(".hex");
    static const std::string bst = fileWithSuffix(".bst");
    static const std::string imt = fileWithSuffix(".imt");
    tav::SilentUi ui;
    for (const auto& [file, board] :
         {std::pair{hex, -1}, std::pair{hex, 0x10}, std::pair{bst, -1}, std::pair{imt, -1}}) {
        if (file.empty()) continue;
        writeFile(file, data, size);
        tav::CHexData h;
        std::string name = file;
        int kind = 0, replaced = 0;
        h._ParseHexFile_(name, kind, replaced, board, ui);
    }
    return 0;
}
