#pragma once
// The JSON form of a configuration structure as tavctl config show prints it: name, display
// name, length and its parameters (tree or grid view of the description table), or hex lines
// when no description is known.
#include <nlohmann/json.hpp>

#include "config/transfer.h"

namespace tav::cli {

nlohmann::json structureJson(const DeviceConfig& d, const DeviceStructure& s);

}  // namespace tav::cli
