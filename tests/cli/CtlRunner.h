// Runs the real corvanectl and keeps its exit status, stdout and stderr.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport.h"

namespace corvane::test {

using CtlResult = testsupport::RunResult;

// The environment (CORVANE_HOME, CORVANE_DEV_DIR) is the test process's own.
inline CtlResult corvanectl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{CORVANECTL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::runCaptured(argv);
}

// Runs a command that must succeed.
inline CtlResult ok(const std::vector<std::string>& args) {
    CtlResult r = corvanectl(args);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    return r;
}

}  // namespace corvane::test
