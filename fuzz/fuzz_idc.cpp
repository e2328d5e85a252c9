// Configuration files (".idc") as a user loads them: as a converter's single-device file, as
// a logger's controller file, and through the load by extension. A load never changes the size
// of a structure, and what a load gave is saved and loaded again unchanged.
#include <cstdint>
#include <vector>

#include "config/config_files.h"
#include "fuzz_devices.h"
#include "fuzz_support.h"

namespace {

const tav::LocalStamp kStamp{2024, 5, 17, 12, 30, 45};

std::vector<std::vector<uint8_t>> contents(const tav::DeviceConfig& d) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& c : d.controllers)
        for (const auto& s : c.structures) out.push_back(s.data);
    return out;
}

void checkSizes(const tav::DeviceConfig& loaded, const tav::DeviceConfig& fresh) {
    const auto a = contents(loaded), b = contents(fresh);
    fuzz::check(a.size() == b.size(), "a load changed the number of structures");
    for (size_t i = 0; i < a.size(); ++i)
        fuzz::check(a[i].size() == b[i].size(), "a load changed the size of a structure");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::scratch();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto folder = fuzz::scratch() / "idc";
    std::filesystem::create_directories(folder);
    const auto file = folder / "input.idc";
    fuzz::writeFile(file, {data, size});

    tav::DeviceConfig single = fuzz::converter();
    if (tav::LoadSingleDevice(single, file, nullptr, kStamp)) {
        checkSizes(single, fuzz::converter());
        const auto again = folder / "again.idc";
        fuzz::check(tav::SaveSingleDevice(single, again, nullptr), "cannot save what was loaded");
        tav::DeviceConfig second = fuzz::converter();
        fuzz::check(tav::LoadSingleDevice(second, again, nullptr, kStamp),
                    "a saved file does not load");
        fuzz::check(contents(second) == contents(single), "save and load changed the data");
    }
    checkSizes(single, fuzz::converter());

    tav::DeviceConfig logger = fuzz::logger();
    (void)tav::LoadControllers(logger, {file}, nullptr);
    checkSizes(logger, fuzz::logger());
    tav::DeviceConfig byName = fuzz::logger();
    (void)tav::LoadConfigurationFile(byName, file, nullptr, kStamp);
    fuzz::check(contents(byName) == contents(logger), "the two loads of a controller file differ");
    return 0;
}
