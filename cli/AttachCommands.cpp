// corvanectl attach: finds the device servers as the tray application's
// Attach does, and maps every serial port of the named ones (or of every
// unmapped one) with the same rules and clash warnings, then applies.
#include <algorithm>
#include <cctype>
#include <iostream>

#include "AttachRules.h"
#include "Cli.h"
#include "UiHelpers.h"

namespace corvane::cli {
namespace {

std::string lowered(std::string text) {
    // Each char is cast to unsigned char because tolower of a negative char is undefined.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool names(const search::FoundDevice& device, const std::string& target) {
    // The address must match exactly; the target is lowered before it is compared with the
    // device's MAC as stored.
    return device.address == target || device.mac == lowered(target);
}

int runAttach(const ParsedArgs& args) {
    const bool all = args.has("--all");
    // Exactly one of --all and a list of targets is required, so both together or neither is
    // refused.
    if (all == !args.positional.empty()) return fail(kBadInput, "attach needs device addresses or MACs, or --all");
    const std::string ssl = args.value("--ssl", "0");
    if (!isValidSslMode(ssl)) return fail(kBadInput, "--ssl wants 0, 1 or 2, not '" + ssl + "'");
    int status = kOk;
    int timeoutMs = 1000;
    if (!parseSearchTimeout(args, timeoutMs, status)) return status;

    std::vector<TtyPortItem> fileRows;
    if (!loadTable(fileRows, status)) return status;
    clearTtySet();
    // The TTY-name set is rebuilt from the table as loaded, before any mapping is made.
    for (const auto& row : fileRows) addTtySet(row.ttyName);

    const search::FoundDevices found = search::findDevices(timeoutMs);
    std::vector<const search::FoundDevice*> chosen;
    std::string missing;
    // A device named twice, for example by address and by MAC, is chosen once, matched by pointer.
    // Every unknown target is collected so that all of them are reported together before anything
    // is written.
    for (const std::string& target : args.positional) {
        auto it = std::find_if(found.begin(), found.end(), [&](const auto& d) { return names(d, target); });
        if (it == found.end())
            missing += (missing.empty() ? "" : ", ") + target;
        else if (std::find(chosen.begin(), chosen.end(), &*it) == chosen.end())
            chosen.push_back(&*it);
    }
    if (!missing.empty()) return fail(kRefused, "device not found: " + missing + "; nothing written");
    // --all comes with no positional targets, so this loop cannot add a device twice.
    if (all)
        for (const auto& device : found)
            if (std::none_of(fileRows.begin(), fileRows.end(), [&](const auto& r) { return r.ttyIp == device.address; }))
                chosen.push_back(&device);

    std::vector<TtyPortItem> rows = fileRows;
    bool clashed = false;
    for (const search::FoundDevice* device : chosen) {
        if (device->ports < 1) {
            std::cerr << "corvanectl: " << device->address << " reports no serial ports; nothing mapped for it\n";
            continue;
        }
        // ssl has already passed isValidSslMode before stoi reads it.
        const search::AttachOutcome outcome = search::attachDevice(rows, device->address, device->ports, std::stoi(ssl));
        // One device without a free name ends the command before anything is written, even for
        // devices already mapped earlier in the loop.
        if (outcome.noName > 0) return fail(kFailed, "no free TTY name left; nothing written");
        if (outcome.clashes > 0) {
            std::cerr << "corvanectl: " << search::clashWarning(device->model, device->address) << "\n";
            clashed = true;
        }
    }
    // attachDevice appends to rows, so the new mappings are the rows after the first
    // fileRows.size().
    const std::vector<TtyPortItem> added(rows.begin() + static_cast<long>(fileRows.size()), rows.end());
    // When nothing new was added, the command is refused if clashes caused it. Otherwise it
    // returns kOk, for example for --all with every device already mapped, or when the chosen
    // devices report no ports.
    if (added.empty()) {
        if (clashed) return fail(kRefused, "every port is already mapped; nothing written");
        std::cerr << "corvanectl: no device to attach\n";
        return kOk;
    }
    // The added rows are printed only after the change has been applied.
    if (int applied = applyChange(rows, fileRows, args); applied != kOk) return applied;
    printRows(added, args.has("--json"));
    return kOk;
}

}  // namespace

// The list is built once, on the first call, and returned by reference.
const std::vector<Command>& attachCommands() {
    static const std::vector<Command> commands{
        {"attach",
         "usage: corvanectl attach ADDRESS|MAC... [--ssl 0|1|2] [--timeout MS] [--no-restart] [--json]\n"
         "       corvanectl attach --all [--ssl 0|1|2] [--timeout MS] [--no-restart] [--json]\n"
         "Searches the local networks (DSCI, then the secure search) and maps every\n"
         "serial port of each named device (by the address it reports or its MAC):\n"
         "one mapping per port, the next free TTY names, data ports 950 onwards (966\n"
         "plus the port index from the 17th port on), SSL mode --ssl (default 0).\n"
         "Ports whose address and data port are already mapped are skipped with a\n"
         "warning. --all maps every device found that has no mapping yet. A named\n"
         "device that is not found: exit status 3, nothing written. The new table is\n"
         "applied and the daemon restarted unless --no-restart.\n",
         {{"--ssl", true}, {"--timeout", true}, {"--all", false}, kNoRestart, kJson},
         runAttach},
    };
    return commands;
}

}  // namespace corvane::cli
