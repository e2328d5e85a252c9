// Settings bundles (".imz"): the directory, member lookup by name, member reads, the dialog's
// list, and unpacking into a folder, checking that nothing is written outside that folder and
// that an unpack that reports success wrote exactly the members' bytes.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bundle/bundle.h"
#include "common/crc.h"
#include "common/ui.h"
#include "fuzz_support.h"

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::vector<uint8_t> readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::scratch();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path folder = fuzz::scratch() / "bundle";
    const fs::path outside = folder / "out";
    const fs::path target = outside / "target";
    fs::create_directories(target);
    fuzz::clearFolder(folder);
    fs::create_directories(target);

    // Mutations would almost never keep the trailing CRC right and so never get past it: the
    // CRC is put right unless header byte 4 (zero in every bundle) asks to keep it as it is.
    std::vector<uint8_t> bytes(data, data + size);
    if (size >= 8 && bytes[4] == 0) {
        const uint32_t crc = tav::crc32(bytes.data(), size - 4);
        for (int i = 0; i < 4; ++i) bytes[size - 4 + i] = uint8_t(crc >> (8 * i));
    }
    const fs::path bundle = folder / "TAVview_0001.imz";
    fuzz::writeFile(bundle, bytes);
    fuzz::check(tav::FindNewestBundle(folder) == bundle, "the only bundle is not the newest");

    tav::SilentUi ui;
    tav::BundleDirectory dir;
    std::string error;
    const tav::BundleStatus status = tav::ReadBundleDirectory(bundle, dir, &error);
    if (status != tav::BundleStatus::Ok) {
        fuzz::check(!error.empty(), "a refused bundle without a message");
    } else {
        size_t checked = 0;
        for (const auto& m : dir.members) {
            fuzz::check(uint64_t(m.offset) + m.size <= size, "member beyond the file");
            (void)tav::MakeBundleRow(m);
            if (++checked > 16) continue;
            tav::BundleEntry e;
            fuzz::check(tav::LookupBundleMember(bundle, m.name, e) == tav::BundleStatus::Ok,
                        "a listed member is not found");
            fuzz::check(lower(e.name) == lower(m.name), "lookup found another name");
            std::vector<uint8_t> member;
            if (tav::ReadBundleMember(bundle, m, member) == tav::BundleStatus::Ok)
                fuzz::check(member.size() == m.size &&
                                std::equal(member.begin(), member.end(), bytes.begin() + m.offset),
                            "member bytes differ from the file");
        }
    }
    tav::BundleEntry none;
    (void)tav::FindBundleMember(bundle, "LG7.imt", none, ui);
    (void)tav::OpenMakeImt(ui, bundle);

    const bool onlyTxt = size > 5 && (data[5] & 1);
    const tav::BundleUnpackResult r = tav::UnpackBundle(ui, bundle, target, onlyTxt);
    if (r.ok) fuzz::check(status == tav::BundleStatus::Ok, "unpacked a refused bundle");

    // Nothing but the bundle and the target folder's plain files may exist now.
    std::set<std::string> written(r.written.begin(), r.written.end());
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path p = it->path();
        if (p == bundle || p == outside || p == target) continue;
        fuzz::check(p.parent_path() == target, "unpack wrote outside its folder: " + p.string());
        fuzz::check(it->is_regular_file() && !it->is_symlink(), "unpack made no plain file");
        fuzz::check(written.count(p.filename().string()) == 1,
                    "a file that the unpack does not report: " + p.string());
    }
    if (r.ok) {
        // The last member of a name is the one that stays.
        std::map<std::string, const tav::BundleEntry*> last;
        for (const auto& m : dir.members)
            if (!onlyTxt || lower(fs::path(m.name).extension().string()) == ".txt")
                last[m.name] = &m;
        fuzz::check(last.size() == written.size(), "unpack wrote other members than listed");
        for (const auto& [name, m] : last) {
            const auto got = readAll(target / name);
            fuzz::check(got.size() == m->size &&
                            std::equal(got.begin(), got.end(), bytes.begin() + m->offset),
                        "unpacked bytes differ: " + name);
        }
    }
    return 0;
}
