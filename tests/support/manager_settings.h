#pragma once
// Settings for a connection manager under test: every port is searched, nothing is stored.
#include <string>

#include "devices/connection_manager.h"

namespace tavtest {

inline tav::ManagerSettings searchEveryPort() {
    return {[](const std::string&, const std::string&, int) { return 1; },
            [](const std::string&, const std::string&, int) {}};
}

}  // namespace tavtest
