// The item codecs: a parameter with fuzzed type, attributes and data, and a typed entry. The
// entry parser in every mode, the shown value, storing the entry, and ticking choices; a store
// may change only the item's own bytes and only when it says so.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "config/description.h"
#include "config/items.h"
#include "fuzz_support.h"

using namespace tav::config;

namespace {

// Writes v low byte first, so 0x1234 at 5 puts 0x34 at 5 and 0x12 at 6.
void put16(Record& r, size_t at, uint16_t v) {
    r[at] = uint8_t(v);
    r[at + 1] = uint8_t(v >> 8);
}
// The same little-endian order over four bytes, from at to at + 3.
void put32(Record& r, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) r[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// Starts from the default record so that any byte not overwritten below keeps a defined value;
// each fuzzed field lands at a fixed offset.
AttributeRecord attribute(FuzzedDataProvider& in) {
    AttributeRecord a = AttributeRecord::withDefaults();
    put32(a.bytes, 16, in.ConsumeIntegral<uint32_t>());
    const std::string text = in.ConsumeRandomLengthString(40);
    std::memcpy(a.bytes.data() + 21, text.data(), std::min<size_t>(text.size(), 107));
    put32(a.bytes, 129, in.ConsumeIntegral<uint32_t>());
    put32(a.bytes, 133, in.ConsumeIntegral<uint32_t>());
    a.bytes[249] = in.ConsumeIntegralInRange<uint8_t>(0, 4);
    // Half the time byte 250 is forced to 5, so that value comes up far more often than by chance.
    a.bytes[250] = in.ConsumeBool() ? 5 : in.ConsumeIntegral<uint8_t>();
    put32(a.bytes, 251, in.ConsumeIntegral<uint32_t>());
    put32(a.bytes, 255, in.ConsumeIntegral<uint32_t>());
    a.bytes[259] = in.ConsumeIntegral<uint8_t>();
    return a;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::scratch();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider in(bytes, size);
    ParameterDesc p;
    // The type code is kept within 0 to 24.
    put16(p.record, 5, in.ConsumeIntegralInRange<uint16_t>(0, 24));
    p.record[11] = in.ConsumeBool() ? 1 : 0;
    p.record[132] = in.ConsumeIntegral<uint8_t>();
    const std::string name = in.ConsumeRandomLengthString(20);
    std::memcpy(p.record.data() + 32, name.data(), std::min<size_t>(name.size(), 95));
    const size_t attributes = in.ConsumeIntegralInRange<size_t>(0, 4);
    for (size_t i = 0; i < attributes; ++i) p.attributes.push_back(attribute(in));
    // The offset, 0 to 8, goes both into the record and into the check below of which bytes a
    // store may touch.
    const size_t offset = in.ConsumeIntegralInRange<size_t>(0, 8);
    put16(p.record, 3, uint16_t(offset));

    NamedValueLists lists;
    // lists is either empty or holds one list under the fuzzed name, built from the attributes'
    // option texts and values.
    if (in.ConsumeBool()) {
        NamedValueList list{name, {}};
        for (const auto& a : p.attributes) list.values.push_back({a.optionText(), a.optionValue()});
        lists.push_back(list);
    }
    const NamedValueList* names = FindNamedValueList(lists, p.name());

    ConfigStructure s;
    // The data is 0 to 104 bytes long, so it may end before offset plus the item width.
    s.data = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 104));
    const std::string entry = in.ConsumeRemainingBytesAsString();

    const EntryMode mode = DecideEntryMode(entry, names);
    // Every mode is tried, not only the one DecideEntryMode chose.
    for (EntryMode m : {EntryMode::Decimal, EntryMode::Hexadecimal, EntryMode::ByName})
        (void)ParseEntry(entry, m, names);
    (void)ParseEntry(entry, mode, names);
    fuzz::check(Utf8ToLatin1(Latin1ToUtf8(entry)) == entry, "Latin-1 text does not survive");
    for (size_t w : {1, 2, 3, 4})
        for (bool hex : {false, true}) (void)FormatValue(s.data, w, offset, hex, !hex, hex, 10);

    const RowValue shown = ReadRow(s, p, lists);
    // Snapshot taken before the store, so the checks below can compare against it.
    const std::vector<uint8_t> before = s.data;
    const StoreResult r = StoreRow(s, p, entry, lists);
    const size_t width = ItemWidth(p.typeCode());
    // Only bytes in [offset, offset + width) may differ: with offset 3 and width 2, only bytes 3
    // and 4.
    for (size_t i = 0; i < s.data.size(); ++i)
        if (i < offset || i >= offset + width)
            fuzz::check(s.data[i] == before[i], "a store changed bytes beyond its item");
    fuzz::check(r.changed == (s.data != before), "a store's change flag is wrong");
    if (r.status != StoreResult::Stored) fuzz::check(!r.changed, "a refused store changed data");
    if (!shown.hasValue)
        fuzz::check(r.status != StoreResult::Stored || !r.changed,
                    "a row without value was stored");
    (void)ReadRow(s, p, lists);
    // Each attribute's tick is tried with a fuzzed state, and its change flag must match whether
    // the bytes really differ.
    for (size_t c = 0; c < p.attributes.size(); ++c) {
        const std::vector<uint8_t> was = s.data;
        const StoreResult t = StoreCheck(s, p, c, in.ConsumeBool());
        fuzz::check(t.changed == (s.data != was), "a tick's change flag is wrong");
    }
    (void)FormatCell(s.data, p, offset, lists);
    return 0;
}
