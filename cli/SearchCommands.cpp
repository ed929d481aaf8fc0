// corvanectl search: the devices on the local networks, from the DSCI
// broadcast search and the secure (mDNS) search.
#include <unistd.h>

#include <charconv>
#include <iostream>

#include "Cli.h"
#include "DsciSearch.h"
#include "FoundDevice.h"
#include "SecureSearch.h"

namespace corvane::cli {
namespace {

using search::FoundDevice;
using search::FoundDevices;

struct SearchRun {
    // Used both as the DSCI silence limit and as each secure wait.
    int timeoutMs = 1000;
    bool progress = false;  // progress lines on stderr
};

// One search: appends what it found; false with `error` set when it failed.
using SearchFunction = bool (*)(const SearchRun&, FoundDevices&, std::string& error);

void reportFound(const SearchRun& run, const FoundDevice& device) {
    if (run.progress) std::cerr << "  found " << device.address << " " << device.model << "\n";
}

bool runDsci(const SearchRun& run, FoundDevices& found, std::string& error) {
    if (run.progress) std::cerr << "Searching with DSCI (UDP broadcast)...\n";
    search::DsciSearchOptions options;
    options.timeoutMs = run.timeoutMs;
    options.onFound = [&run](const FoundDevice& device) { reportFound(run, device); };
    // `found` is filled in place. onFound only prints progress lines while the search runs.
    const int rc = search::dsciSearch(options, found);
    // A broadcast search ends normally by its silence limit (-1).
    if (rc == 1 || rc == -1) return true;
    error = "the DSCI search failed (error code " + std::to_string(rc) +
            (rc == -3 ? ": no usable IPv4 interface, or a socket could not be used)" : ")");
    return false;
}

bool runSecure(const SearchRun& run, FoundDevices& found, std::string& error) {
    if (run.progress) std::cerr << "Searching with mDNS (secure devices)...\n";
    search::SecureSearchOptions options;
    options.waitMs = run.timeoutMs;
    // The secure search traces to stderr only when progress is shown, that is, when stderr is a
    // terminal.
    options.trace = run.progress ? stderr : nullptr;
    options.onFound = [&run](const FoundDevice& device) { reportFound(run, device); };
    if (search::secureSearch(options, found) == 1) return true;
    error = "the secure search failed: no usable multicast interface, or the question could not be sent";
    return false;
}

struct SearchSource {
    const char* option;  // selects only this search
    const char* name;
    SearchFunction run;  // nullptr: not in this build
};

// The order here is the order the searches run and the order their devices are added to the
// results.
const SearchSource kSources[] = {
    {"--dsci", "DSCI", runDsci},
    {"--secure", "secure", runSecure},
};

// Any protocol other than "dsci" is labelled secure.
const char* protocolLabel(const FoundDevice& device) { return device.protocol == "dsci" ? "DSCI" : "secure"; }

int runSearch(const ParsedArgs& args) {
    SearchRun run;
    // This `status` exists only inside the if statement; the one below collects the results of the
    // searches.
    if (int status = kOk; !parseSearchTimeout(args, run.timeoutMs, status)) return status;
    const bool chosen = args.has("--dsci") || args.has("--secure");
    // Progress lines appear only when stderr is a terminal, so redirected output stays free of
    // them.
    run.progress = isatty(STDERR_FILENO) != 0;
    FoundDevices found;
    int status = kOk;
    for (const SearchSource& source : kSources) {
        // With neither --dsci nor --secure both searches run; giving both flags also runs both.
        const bool wanted = !chosen || args.has(source.option);
        if (!wanted) continue;
        if (source.run == nullptr) {
            // A missing search is an error only when it was asked for by name; otherwise it is
            // skipped without a message.
            if (chosen) status = fail(kFailed, std::string("the ") + source.name + " search is not available in this build");
            continue;
        }
        std::string error;
        // A failed search does not stop the next one. Whatever was found is still printed, and the
        // exit status is kFailed if any search failed.
        if (!source.run(run, found, error)) status = fail(kFailed, error);
    }
    if (run.progress) std::cerr << found.size() << (found.size() == 1 ? " device" : " devices") << " found\n";
    if (args.has("--json")) {
        Json list = Json::array();
        for (const auto& d : found)
            list.push_back({{"protocol", d.protocol}, {"address", d.address}, {"mac", d.mac}, {"model", d.model},
                            {"ports", d.ports}, {"source", d.modelSource}});
        std::cout << list.dump(2) << "\n";
    } else {
        std::vector<std::vector<std::string>> rows;
        for (const auto& d : found)
            rows.push_back({protocolLabel(d), d.address, d.mac, d.model, std::to_string(d.ports), d.modelSource});
        printTable({"PROTOCOL", "ADDRESS", "MAC", "MODEL", "PORTS", "FROM"}, rows);
    }
    return status;
}

}  // namespace

bool parseSearchTimeout(const ParsedArgs& args, int& timeoutMs, int& status) {
    if (!args.has("--timeout")) return true;
    const std::string text = args.value("--timeout");
    // from_chars accepts no leading space or '+' sign, and reports values too large for an int as
    // out of range.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), timeoutMs);
    // The whole text must be consumed. For example, "1500ms" fails because parsing stops at 'm',
    // and "0" fails because it is below the minimum of 1.
    if (ec == std::errc() && end == text.data() + text.size() && timeoutMs >= 1 && timeoutMs <= 60000) return true;
    status = fail(kBadInput, "--timeout wants milliseconds from 1 to 60000, not '" + text + "'");
    return false;
}

const std::vector<Command>& searchCommands() {
    static const std::vector<Command> commands{
        {"search",
         "usage: corvanectl search [--timeout MS] [--json] [--dsci|--secure]\n"
         "Finds the device servers on the local networks and prints one row per device:\n"
         "protocol, address, MAC, model, serial port count and where the model came\n"
         "from (the model table, the device's information text, or its API). Both\n"
         "searches run unless --dsci or --secure picks one. The DSCI search ends MS\n"
         "milliseconds (default 1000) after the last answer; the secure search after\n"
         "three waits of MS milliseconds without an answer.\n",
         {{"--timeout", true}, kJson, {"--dsci", false}, {"--secure", false}},
         runSearch},
    };
    return commands;
}

}  // namespace corvane::cli
