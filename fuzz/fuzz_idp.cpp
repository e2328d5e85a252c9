// Project files (".idp") with their controller files. The input holds the project and the
// controller files, separated by lines "#FILE"; the files are written as c1.idc, c2.idc, ...
// beside the project, which names them (relative names resolve in that folder).
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_files.h"
#include "fuzz_devices.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const auto folder = fuzz::scratch() / "idp";
    std::filesystem::create_directories(folder);
    if (::chdir(folder.c_str()) != 0) fuzz::fail("cannot enter " + folder.string());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    constexpr std::string_view kSeparator = "\n#FILE\n";
    std::vector<std::string_view> parts;
    for (size_t pos = 0;;) {
        const size_t next = all.find(kSeparator, pos);
        parts.push_back(all.substr(pos, next == std::string_view::npos ? next : next - pos));
        if (next == std::string_view::npos) break;
        pos = next + kSeparator.size();
    }
    // Names that leave the folder would read whatever the machine holds.
    if (parts.front().find('/') != std::string_view::npos) return -1;
    if (parts.size() > 9) return -1;

    const auto folder = fuzz::scratch() / "idp";
    fuzz::clearFolder(folder);
    const auto project = folder / "project.idp";
    auto bytes = [](std::string_view s) {
        return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    };
    fuzz::writeFile(project, bytes(parts.front()));
    for (size_t i = 1; i < parts.size(); ++i)
        fuzz::writeFile(folder / ("c" + std::to_string(i) + ".idc"), bytes(parts[i]));

    tav::DeviceConfig device = fuzz::logger();
    (void)tav::LoadConfigurationFile(device, project, nullptr);
    const tav::DeviceConfig fresh = fuzz::logger();
    for (size_t c = 0; c < device.controllers.size(); ++c)
        for (size_t s = 0; s < device.controllers[c].structures.size(); ++s)
            fuzz::check(device.controllers[c].structures[s].data.size() ==
                            fresh.controllers[c].structures[s].data.size(),
                        "a load changed the size of a structure");
    if (const auto files = tav::ReadProjectFile(project))
        for (const auto& f : *files) fuzz::check(!f.empty(), "an empty controller file name");
    return 0;
}
