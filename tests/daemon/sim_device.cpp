/*
 * Runs the device simulator as a child process and talks to it over its control socket. Each
 * command() opens a new connection, sends one line and returns the answer, and stat() pulls one
 * number out of such an answer.
 */
#include "sim_device.h"

#include <unistd.h>

using namespace testsupport;

namespace {

// Several simulators may share one home: each gets its own file names.
std::string uniqueStem(const std::string& workDir) {
    // The pid plus a per-process counter keeps stems apart: two simulators started by one test get
    // serials 0 and 1, so their ready files and control sockets differ.
    static int serial = 0;
    return workDir + "/sim." + std::to_string(::getpid()) + "." + std::to_string(serial++);
}

}  // namespace

SimDevice::SimDevice(const std::string& workDir, const std::vector<std::string>& args)
    : sim_(ULBAR_SIM_PATH, uniqueStem(workDir), args, std::chrono::seconds(10)) {}

std::string SimDevice::command(const std::string& line) const {
    UniqueFd fd = connectSimControl(sim_.controlPath());
    return simCommand(fd.get(), line);
}

long long SimDevice::stat(const std::string& cmd, const std::string& key) const {
    auto value = simField(command(cmd), key);
    return value ? static_cast<long long>(*value) : -1;
}
