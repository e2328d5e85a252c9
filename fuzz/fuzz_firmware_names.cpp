// Firmware file names as the update manager reads them: the version in characters 10 to 13,
// the release number of a bundle's name, and the choice of a controller's file among the
// members of a bundle. The input is a six-byte identification record followed by member names,
// one a line; the file found must be the first of the highest version among the names that
// carry the controller's prefix and extension.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "bundle/bundle.h"
#include "common/ui.h"
#include "firmware/update_manager.h"
#include "fuzz_support.h"

namespace fs = std::filesystem;

namespace {

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::scratch();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    std::array<uint8_t, 6> ident{};
    std::copy(data, data + 6, ident.begin());
    std::vector<std::string> names;
    std::string line;
    for (size_t i = 6; i < size && names.size() < 64; ++i) {
        if (data[i] == '\n') {
            names.push_back(line);
            line.clear();
        } else if (line.size() < 300) {
            line += char(data[i]);
        }
    }
    if (!line.empty()) names.push_back(line);

    std::vector<tav::BundleMemberData> members;
    for (const auto& n : names) {
        const auto v = tav::FirmwareFileVersion(n);
        if (v) fuzz::check(n.size() >= 14, "a version from a short name");
        (void)tav::BundleReleaseNumber(n);
        if (n.size() < tav::kBundleNameCapacity && tav::CheckMemberName(n).empty())
            members.push_back({n, {}, {1}});
    }
    const fs::path folder = fuzz::scratch() / "firmware_names";
    fs::create_directories(folder);
    const fs::path bundle = folder / "TAVview_0001.imz";
    const auto bytes = tav::BuildBundle(1, members);
    fuzz::writeFile(bundle, bytes);

    tav::SilentUi ui;
    tav::FirmwareSearch where;
    where.bundle = bundle;
    tav::FirmwareFile found;
    const int r = tav::FindFirmwareFile(ident, where, ui, found);

    // The expected choice, worked out directly.
    const auto ext = tav::FirmwareExtension(ident[2]);
    const std::string prefix = upper(tav::FirmwarePrefix(ident));
    std::string best;
    uint16_t bestVersion = 0;
    for (const auto& m : members) {
        if (!ext || m.name.size() < 14 || upper(m.name.substr(0, 9)) != prefix) continue;
        if (*ext != "." && upper(m.name.substr(m.name.size() - ext->size())) != upper(*ext))
            continue;
        const auto v = tav::FirmwareFileVersion(m.name);
        if (v && *v > bestVersion) {
            bestVersion = *v;
            best = m.name;
        }
    }
    fuzz::check(r == (bestVersion > 0 ? 1 : 0), "found or not found wrongly");
    if (r) {
        fuzz::check(found.name == best, "another file than the first of the highest version");
        fuzz::check(found.version == bestVersion, "the version differs from the name's");
        fuzz::check(found.inBundle, "a bundle member not marked as such");
    }
    return 0;
}
