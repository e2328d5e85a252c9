// Private-profile (INI) files as configuration files and settings come: parse, look up every
// key, edit, and the structure values (hex digits plus a checksum byte). Unchanged documents
// must write back byte for byte, and an edit must read back the same after a write.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ini.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::scratch();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    tav::IniDocument doc = tav::IniDocument::parse(text);
    fuzz::check(doc.serialize() == text, "an unchanged document does not write back as read");

    std::vector<std::pair<std::string, std::string>> keys;
    for (const auto& s : doc.sections()) {
        for (const auto& k : doc.keys(s)) {
            const auto v = doc.get(s, k);
            fuzz::check(v.has_value(), "a listed key has no value");
            if (keys.size() < 64) keys.emplace_back(s, k);
            if (const auto bytes = tav::ini::decodeStruct(*v))
                fuzz::check(tav::ini::decodeStruct(tav::ini::encodeStruct(*bytes)) == bytes,
                            "structure value does not survive a write");
            (void)tav::ini::decodeStruct(*v, v->size() / 2 > 0 ? v->size() / 2 - 1 : 0);
        }
    }
    const auto bytes = tav::ini::decodeStruct(tav::ini::encodeStruct({data, size}), size);
    fuzz::check(bytes && bytes->size() == size && std::equal(bytes->begin(), bytes->end(), data),
                "structure of the input does not read back");
    if (keys.empty()) return 0;

    // The file functions, as the settings and configuration files use them.
    const auto file = fuzz::scratch() / "input.ini";
    fuzz::writeFile(file, {data, size});
    const auto& [section0, key0] = keys.front();
    fuzz::check(tav::ini::readString(file, section0, key0, "", 8) ==
                    tav::ini::readString(file, section0, key0, "", 0).substr(0, 7),
                "a read into a buffer is not the value cut");
    (void)tav::ini::readInt(file, section0, key0, -1);
    (void)tav::ini::readStruct(file, section0, key0, 4);
    fuzz::check(tav::ini::sectionNames(file) == doc.sections(), "sections differ from the file");
    (void)tav::ini::keyNames(file, section0);
    if (tav::ini::writeString(file, section0, key0, "17"))
        fuzz::check(tav::ini::readInt(file, section0, key0, -1) == 17, "a written number");
    (void)tav::ini::removeKey(file, section0, key0);
    (void)tav::ini::removeSection(file, section0);

    // Edit: the first key takes the text of the last line as its value, and a new key goes
    // into the first section; everything else must read as before.
    const std::string value(text.substr(text.find_last_of('\n') + 1));
    const std::vector<std::pair<std::string, std::string>> edits = {
        keys.front(), {keys.front().first, "FuzzNewKey"}};
    for (const auto& [section, key] : edits) {
        std::vector<std::optional<std::string>> before;
        for (const auto& [s, k] : keys) before.push_back(doc.get(s, k));
        if (!doc.set(section, key, value)) continue;
        const auto got = doc.get(section, key);
        fuzz::check(got.has_value(), "a key that was set is missing");
        const tav::IniDocument again = tav::IniDocument::parse(doc.serialize());
        fuzz::check(again.get(section, key) == got, "a set value reads back differently");
        for (size_t i = 0; i < keys.size(); ++i) {
            const auto& [s, k] = keys[i];
            const auto now = again.get(s, k);
            if (doc.get(s, k) == got && now == got) continue;  // the edited key itself
            fuzz::check(now == before[i], "an edit changed another key: [" + s + "] " + k);
        }
        doc = tav::IniDocument::parse(doc.serialize());
    }
    return 0;
}
