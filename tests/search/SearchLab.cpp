/*
 * Sets up the namespace lab used by the search tests. The constructor adds the host interfaces,
 * and `ready_` turns true only when all of them were added. addDevice gives each device its own
 * namespace and simulator process with a control connection, and keeps it in `devices_` only once
 * both are up. `control` sends a single command line to the device whose address matches.
 */
#include "SearchLab.h"

namespace searchtest {

// Any failure returns early and leaves `ready_` false, which the SEARCH_LAB macro then reports.
SearchLab::SearchLab(const std::vector<std::string>& hostAddresses) {
    if (!lab_.usable()) return;
    for (const auto& address : hostAddresses)
        if (!lab_.addHostInterface(address + "/24")) return;
    ready_ = true;
}

bool SearchLab::addDevice(const std::string& address, const std::vector<std::string>& args) {
    // An empty namespace name means the device namespace could not be created.
    const std::string ns = lab_.addDevice({address + "/24"});
    if (ns.empty()) return false;
    std::vector<std::string> simArgs{"--address", address};
    simArgs.insert(simArgs.end(), args.begin(), args.end());
    Device device;
    device.address = address;
    // Each simulator works under its own subdirectory of `dir_`, named after its address. It gets
    // 20 seconds to come up and runs inside the device's namespace.
    device.sim = std::make_unique<testsupport::SimProcess>(ULBAR_SIM_PATH, dir_ / address, simArgs,
                                                           std::chrono::seconds(20),
                                                           testsupport::NetLab::inNamespace(ns, {}));
    if (!device.sim->ready()) return false;
    device.control = testsupport::connectSimControl(device.sim->controlPath());
    if (!device.control) return false;
    devices_.push_back(std::move(device));
    return true;
}

std::string SearchLab::control(const std::string& address, const std::string& line) {
    // Takes the first device with this address. For an unknown address it returns a message
    // instead of failing, so callers that compare the answer with "ok" fail there.
    for (auto& device : devices_)
        if (device.address == address) return testsupport::simCommand(device.control.get(), line);
    return "no such device " + address;
}

}  // namespace searchtest
