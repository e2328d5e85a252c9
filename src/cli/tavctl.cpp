#include "cli/tavctl.h"

#include <CLI/CLI.hpp>
#include <iostream>

namespace tav::cli {

int run(int argc, char** argv) {
    return run(argc, argv, std::cout, std::cerr);
}

int run(int argc, char** argv, std::ostream& out, std::ostream& err) {
    CLI::App app{"tavctl: service tool for TAVview devices"};
    app.set_version_flag("--version", std::string("tavctl ") + TAV_VERSION);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e, out, err);
    }
    return 0;
}

}  // namespace tav::cli
