// Error-table records from the device: 15-byte records and their row texts.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "displays/error_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<tav::ErrorRecord> records;
    // The input is cut into whole records and any shorter tail is ignored; with 15-byte records,
    // 40 bytes give two records.
    for (size_t at = 0; at + tav::kErrorRecordSize <= size; at += tav::kErrorRecordSize) {
        const auto r =
            tav::ErrorRecord::fromBytes(std::span<const uint8_t>(data + at, tav::kErrorRecordSize));
        // A refused record traps, and so does one whose encoding changes after being decoded and
        // encoded again.
        if (!r || r->toBytes() != tav::ErrorRecord::fromBytes(r->toBytes())->toBytes())
            __builtin_trap();
        records.push_back(*r);
    }
    const auto d = tav::ErrorDescriptions::FromSources("259=x\n", "/nonexistent/ErrorCodes.ini");
    (void)tav::ErrorTableCsv(tav::ErrorTableRows(records, d));
    return 0;
}
