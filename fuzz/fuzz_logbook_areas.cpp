// Logbook bytes from the device: area answers, the plan of the flash blocks, and blocks cut
// into entries with their texts. First byte picks the slot size, the rest is the input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "displays/logbook.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> in(data, size);
    if (const auto flash = tav::ParseFlashArea(in)) {
        std::string error;
        if (const auto plan = tav::PlanFlashArea(*flash, error); plan && plan->blockCount) {
            if (uint64_t(plan->blockAddress(plan->blockCount - 1)) + plan->blockSize >
                tav::kFlashAddressLimit)
                __builtin_trap();
        }
    }
    (void)tav::ParseEepromArea(in);
    if (size < 1) return 0;
    std::vector<tav::LogEntry> entries;
    tav::CollectLogBlock(in.subspan(1), data[0], entries);
    tav::CollectLogEntries(in.subspan(1), data[0], entries);
    tav::SortLogbook(entries, (data[0] & 1) != 0);
    (void)tav::LogbookCsv(entries);
    return 0;
}
