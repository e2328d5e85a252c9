#pragma once
// The description table of "--demo": the simulated LG7 has no table in the program folder,
// so that its structures show in the option tree and the grid a built-in one stands in.
#include "config/transfer.h"

namespace tavview {

// Looks for the device's table as always; when none is found for a structure name of the
// simulated LG7 the built-in demo table is used.
tav::DescriptionFinder DemoDescriptionFinder();

}  // namespace tavview
