/*
 * Exits 0 after printing usage when help is asked for, even alongside a bad argument. It exits 2
 * on a command-line error and 1 when starting or running fails.
 */
#include <cstdio>

#include "config.h"
#include "sim.h"

int main(int argc, char** argv) {
    ulbarsim::Config config;
    bool help = false;
    std::string err = ulbarsim::parseCommandLine(argc, argv, config, help);
    if (help) {
        fputs(ulbarsim::kUsage, stdout);
        return 0;
    }
    if (!err.empty()) {
        fprintf(stderr, "ulbar-sim: %s (see --help)\n", err.c_str());
        return 2;
    }
    ulbarsim::Simulator sim(std::move(config));
    if (err = sim.start(); !err.empty()) {
        fprintf(stderr, "ulbar-sim: %s\n", err.c_str());
        return 1;
    }
    return sim.run() ? 0 : 1;
}
