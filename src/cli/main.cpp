/*
 * Entry point that hands the arguments to tav::cli::run and returns its result as the exit status.
 */
#include "cli/tavctl.h"

int main(int argc, char** argv) {
    return tav::cli::run(argc, argv);
}
