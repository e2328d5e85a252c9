#pragma once
// The description tables of a simulated device, so that a new user sees its structures as
// named values rather than bytes: `tavsim --scenario lg7 --tables DIR`.
#include <string>
#include <vector>

#include "tavsim/scenario.h"

namespace tavsim {

// Writes one ".imt" per name the device can be known by (the first structure of each of its
// controllers: the program names a device after the first controller it lists) into
// `folder`; for a converter, which has no described structures, a single-device file
// "<NAME>.idc" with its configuration blocks instead, to try a configuration write with.
// Returns the files written; false and a message when there is nothing to write or a file
// cannot be written.
bool writeScenarioTables(const SimDevice& device, const std::string& folder,
                         std::vector<std::string>& written, std::string& error);

}  // namespace tavsim
