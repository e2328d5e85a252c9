// Description tables (".imt"): the reader, then everything the views do with a table that
// loaded: the value lists, every row of every structure over data of the declared length,
// the grid of table structures, and storing each shown text back.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "config/config_model.h"
#include "config/description.h"
#include "config/items.h"
#include "fuzz_support.h"

using namespace tav::config;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::scratch();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DescriptionTable table;
    std::string error;
    const bool ok = ParseDescriptionTable(table, {data, size}, error);
    if (!ok) fuzz::check(!error.empty(), "a refused table without a message");
    const NamedValueLists lists = CollectNamedValueLists(table);
    (void)table.GetDataFormatVersion();

    for (auto& s : table.structures) {
        (void)s.name();
        (void)s.label();
        // Data as a device would give it (an image holds at most 4096 bytes), from the input.
        s.data.resize(std::min<size_t>(s.declaredLength(), 4096));
        for (size_t i = 0; i < s.data.size(); ++i) s.data[i] = data[i % size];
        const std::vector<uint8_t> read = s.data;
        (void)ChooseView(&table, s.label());
        (void)BuildStructureView(s, lists, "LGW", read);
        for (const auto& p : s.parameters) {
            const RowValue v = ReadRow(s, p, lists);
            if (v.hasValue) {
                StoreResult r = StoreRow(s, p, v.text, lists);
                (void)r;
            }
        }
        const GridGeometry g = ComputeGrid(s, s.data.size());
        const size_t rows = std::min<size_t>(g.records, 32);
        for (size_t row = 0; row < rows; ++row)
            for (size_t c = 0; c < g.columnOffsets.size(); ++c)
                (void)FormatCell(s.data, s.columns[c], row * g.rowWidth + g.columnOffsets[c],
                                 lists);
        if (rows > 0 && !g.columnOffsets.empty()) {
            (void)ReadCell(s, rows - 1, 0, lists);
            (void)StoreCell(s, rows - 1, 0, "1", lists);
        }
        (void)DiffStructure(s, read, s.data, lists);
    }
    return 0;
}
