#pragma once
// Description tables for the tests, written by the simulator's table writer so that the
// program's reader is checked against an independent layout.
#include <gtest/gtest.h>

#include <string>

#include "config/description.h"
#include "tavsim/imt_writer.h"

namespace cfgtest {

inline tavsim::Bytes imtBytes(const tavsim::ImtDescription& d) {
    tavsim::Bytes bytes;
    std::string error;
    EXPECT_TRUE(tavsim::buildImt(d, bytes, error)) << error;
    return bytes;
}

inline tav::config::DescriptionTable loadTable(const tavsim::ImtDescription& d) {
    tav::config::DescriptionTable table;
    std::string error;
    EXPECT_TRUE(tav::config::ParseDescriptionTable(table, imtBytes(d), error)) << error;
    return table;
}

inline tavsim::ImtParameter param(std::string name, uint16_t offset, uint16_t type,
                                  std::vector<tavsim::ImtAttribute> attributes = {},
                                  bool writable = true) {
    tavsim::ImtParameter p;
    p.name = std::move(name);
    p.offset = offset;
    p.type = type;
    p.writable = writable;
    p.attributes = std::move(attributes);
    return p;
}

// The first attribute record of a number parameter.
inline tavsim::ImtAttribute number(uint8_t format, int32_t minimum, int32_t maximum,
                                   uint8_t scale = 5) {
    tavsim::ImtAttribute a;
    a.format = format;
    a.minimum = minimum;
    a.maximum = maximum;
    a.scale = scale;
    return a;
}

inline tavsim::ImtAttribute choice(uint32_t value, std::string text) {
    tavsim::ImtAttribute a;
    a.value = value;
    a.text = std::move(text);
    return a;
}

// A one-structure table holding `parameters`, with `size` data bytes of zero.
inline tav::config::DescriptionTable oneStructure(std::vector<tavsim::ImtParameter> parameters,
                                                  size_t size) {
    tavsim::ImtDescription d;
    tavsim::ImtStructure s;
    s.name = "TEST";
    s.displayName = "Test";
    s.dataLength = uint16_t(size);
    s.parameters = std::move(parameters);
    d.structures.push_back(s);
    auto table = loadTable(d);
    if (!table.structures.empty()) table.structures[0].data.assign(size, 0);
    return table;
}

}  // namespace cfgtest
