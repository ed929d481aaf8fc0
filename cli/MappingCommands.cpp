// list, add, remove, set, start, stop.

#include <cstdlib>
#include <iostream>

#include "Cli.h"
#include "ConfigFile.h"
#include "MappingApply.h"
#include "PCH.h"
#include "Paths.h"
#include "StateLog.h"
#include "UiHelpers.h"

namespace corvane::cli {

// The mappings in effect; false (with the message printed) when the file is
// present but cannot be read, so nothing gets written over it.
bool loadTable(std::vector<TtyPortItem>& rows, int& status) {
    ConfigStatus config{};
    rows = getTtyConfig(&config);
    if (config != ConfigStatus::Unreadable) return true;
    status = fail(kBadInput, "cannot read the mapping table " + configFilePath() + " (" + lastLoggedError() +
                                 "); nothing written");
    return false;
}

std::string rowText(const TtyPortItem& row) {
    return row.ttyName + " " + row.ttyIp + " " + std::to_string(row.ttyPort);
}

// Applies the change through the core and turns its outcome into an exit status.
int applyChange(const std::vector<TtyPortItem>& rows, const std::vector<TtyPortItem>& fileRows,
                const ParsedArgs& args) {
    const ApplyResult result = corvane::applyChange(rows, fileRows, !args.has("--no-restart"));
    switch (result.outcome) {
        case ApplyOutcome::Applied: return kOk;
        case ApplyOutcome::Refused: {
            std::string offending;
            for (size_t i : result.check.offending) offending += (offending.empty() ? "" : ", ") + rowText(rows[i]);
            return fail(kRefused, result.check.message + " Offending rows: " + offending + ". Nothing written.");
        }
        case ApplyOutcome::WriteFailed:
            return fail(kFailed, "cannot write " + configFilePath() + ": " + lastLoggedError());
        case ApplyOutcome::DaemonFailed:
            return fail(kFailed, "mappings written, but ulbard could not be started: " + lastLoggedError());
    }
    return kFailed;
}

Json rowJson(const TtyPortItem& row) {
    return {{"tty", row.ttyName}, {"address", row.ttyIp}, {"port", row.ttyPort}, {"ssl", row.ttySSL},
            {"ssl_text", sslModeText(row.ttySSL)}};
}

void printRows(const std::vector<TtyPortItem>& rows, bool json) {
    if (json) {
        Json list = Json::array();
        for (const auto& row : rows) list.push_back(rowJson(row));
        std::cout << list.dump(2) << "\n";
        return;
    }
    std::vector<std::vector<std::string>> cells;
    for (const auto& row : rows)
        cells.push_back({row.ttyName, row.ttyIp, std::to_string(row.ttyPort), sslModeText(row.ttySSL)});
    printTable({"TTY", "ADDRESS", "PORT", "SSL"}, cells);
}

namespace {

bool validNumber(const std::string& text, long min, long max, long& value) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::atol(text.c_str());
    return value >= min && value <= max;
}

// Checks the values of --address, --port, --ssl and --name when given.
bool validateFields(const ParsedArgs& args, int& status) {
    struct Field {
        const char* option;
        bool (*valid)(const std::string&);
        const char* what;
    };
    for (const Field& f : {Field{"--address", isValidIpAddress, "is not an IPv4 address"},
                           Field{"--port", isValidPort, "is not a data port (0 to 65535)"},
                           Field{"--ssl", isValidSslMode, "is not an SSL mode (0, 1 or 2)"},
                           Field{"--name", isValidTtyName, "is not a TTY name (ttys000 to ttys999)"}}) {
        if (args.has(f.option) && (args.value(f.option).empty() || !f.valid(args.value(f.option)))) {
            status = fail(kBadInput, std::string(f.option) + " \"" + args.value(f.option) + "\" " + f.what);
            return false;
        }
    }
    return true;
}

int runList(const ParsedArgs& args) {
    if (!args.positional.empty()) return fail(kBadInput, "list takes no arguments");
    std::vector<TtyPortItem> rows;
    int status = kOk;
    if (!loadTable(rows, status)) return status;
    auto processes = getBSDProcessListWithTarget("ulbard");
    auto snapshot = readNewestStateLog(corvaneHome() + "/log");
    const bool running = processes && !processes->empty();

    auto portState = [&](const TtyPortItem& row) -> const PortState* {
        if (!snapshot) return nullptr;
        auto it = snapshot->ports.find(row.ttyName);
        return it == snapshot->ports.end() ? nullptr : &it->second;
    };

    if (args.has("--json")) {
        Json pids = Json::array();
        if (processes)
            for (const auto& p : *processes) pids.push_back(std::atoi(p.pid.c_str()));
        Json mappings = Json::array();
        for (const auto& row : rows) {
            Json item = rowJson(row);
            const PortState* state = portState(row);
            item["state"] = state ? Json{{"code", state->state}, {"text", portStateText(state->state)},
                                         {"seconds", state->seconds}}
                                  : Json(nullptr);
            mappings.push_back(item);
        }
        Json out{{"daemon", {{"running", running}, {"pids", pids}}},
                 {"state_log", snapshot ? Json(snapshot->path) : Json(nullptr)},
                 {"mappings", mappings}};
        std::cout << out.dump(2) << "\n";
        return kOk;
    }

    std::string daemon = "ulbard: ";
    if (!processes)
        daemon += "unknown (process table unreadable)";
    else if (!running)
        daemon += "not running";
    else
        for (size_t i = 0; i < processes->size(); ++i)
            daemon += (i == 0 ? "running, pid " : ", ") + (*processes)[i].pid;
    if (snapshot && !running) daemon += " (states from its last run)";
    std::cout << daemon << "\n";
    std::vector<std::vector<std::string>> cells;
    for (const auto& row : rows) {
        const PortState* state = portState(row);
        cells.push_back({row.ttyName, row.ttyIp, std::to_string(row.ttyPort), sslModeText(row.ttySSL),
                         state ? portStateText(state->state) : "-",
                         state ? std::to_string(state->seconds) + " s" : "-"});
    }
    printTable({"TTY", "ADDRESS", "PORT", "SSL", "STATE", "SINCE"}, cells);
    return kOk;
}

int runAdd(const ParsedArgs& args) {
    if (args.positional.size() != 1) return fail(kBadInput, "add needs exactly one ADDRESS");
    const std::string address = args.positional[0];
    if (!isValidIpAddress(address)) return fail(kBadInput, "\"" + address + "\" is not an IPv4 address");
    int status = kOk;
    if (!validateFields(args, status)) return status;
    long count = 0;
    if (!validNumber(args.value("--count", "1"), 1, 998, count))
        return fail(kBadInput, "--count \"" + args.value("--count") + "\" is not a number from 1 to 998");
    const long firstPort = std::atol(args.value("--port", "950").c_str());
    if (firstPort + count - 1 > 65535) return fail(kBadInput, "the data ports would pass 65535");
    if (args.has("--name") && count != 1) return fail(kBadInput, "--name works with --count 1 only");

    std::vector<TtyPortItem> fileRows;
    if (!loadTable(fileRows, status)) return status;
    clearTtySet();
    for (const auto& row : fileRows) addTtySet(row.ttyName);

    std::vector<TtyPortItem> rows = fileRows, added;
    for (long i = 0; i < count; ++i) {
        std::string name = args.value("--name");
        if (name.empty()) {
            auto spare = getTtySetAnySpare();
            if (!spare) return fail(kFailed, "no free TTY name left; nothing written");
            name = *spare;
        }
        addTtySet(name);
        added.push_back({name, address, static_cast<int>(firstPort + i), std::atoi(args.value("--ssl", "0").c_str())});
        rows.push_back(added.back());
    }
    if (int applied = applyChange(rows, fileRows, args); applied != kOk) return applied;
    printRows(added, args.has("--json"));
    return kOk;
}

// The position of the row named `name` in `rows`, or -1 (with the message).
long findRow(const std::vector<TtyPortItem>& rows, const std::string& name, int& status) {
    if (!isValidTtyName(name)) {
        status = fail(kBadInput, "\"" + name + "\" is not a TTY name (ttys000 to ttys999)");
        return -1;
    }
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].ttyName == name) return static_cast<long>(i);
    status = fail(kBadInput, "no mapping named " + name + "; nothing written");
    return -1;
}

int runRemove(const ParsedArgs& args) {
    if (args.positional.empty()) return fail(kBadInput, "remove needs at least one TTY name");
    std::vector<TtyPortItem> fileRows;
    int status = kOk;
    if (!loadTable(fileRows, status)) return status;
    std::vector<bool> drop(fileRows.size(), false);
    for (const auto& name : args.positional) {
        long i = findRow(fileRows, name, status);
        if (i < 0) return status;
        drop[static_cast<size_t>(i)] = true;
    }
    std::vector<TtyPortItem> rows;
    for (size_t i = 0; i < fileRows.size(); ++i)
        if (!drop[i]) rows.push_back(fileRows[i]);
    return applyChange(rows, fileRows, args);
}

int runSet(const ParsedArgs& args) {
    if (args.positional.size() != 1) return fail(kBadInput, "set needs exactly one TTY name");
    if (args.values.empty()) return fail(kBadInput, "set needs --address, --port, --ssl or --name");
    int status = kOk;
    if (!validateFields(args, status)) return status;
    std::vector<TtyPortItem> fileRows;
    if (!loadTable(fileRows, status)) return status;
    long i = findRow(fileRows, args.positional[0], status);
    if (i < 0) return status;
    std::vector<TtyPortItem> rows = fileRows;
    TtyPortItem& row = rows[static_cast<size_t>(i)];
    row.ttyIp = args.value("--address", row.ttyIp);
    row.ttyName = args.value("--name", row.ttyName);
    if (args.has("--port")) row.ttyPort = std::atoi(args.value("--port").c_str());
    if (args.has("--ssl")) row.ttySSL = std::atoi(args.value("--ssl").c_str());
    const TtyPortItem changed = row;
    if (int applied = applyChange(rows, fileRows, args); applied != kOk) return applied;
    printRows({changed}, args.has("--json"));
    return kOk;
}

int runStart(const ParsedArgs& args) {
    if (!args.positional.empty()) return fail(kBadInput, "start takes no arguments");
    std::vector<TtyPortItem> rows;
    int status = kOk;
    if (!loadTable(rows, status)) return status;
    if (!restartUlbard()) return fail(kFailed, "ulbard could not be started: " + lastLoggedError());
    std::cout << (rows.empty() ? "no mappings: ulbard stopped and not started\n" : "ulbard started\n");
    return kOk;
}

int runStop(const ParsedArgs& args) {
    if (!args.positional.empty()) return fail(kBadInput, "stop takes no arguments");
    terminateUlbard();
    std::cout << "ulbard stopped\n";
    return kOk;
}

}  // namespace

const std::vector<Command>& mappingCommands() {
    static const std::vector<Command> commands{
        {"list",
         "usage: corvanectl list [--json]\n"
         "The mappings in effect with the daemon's running state and, from its newest\n"
         "state log, each port's state and how long it has been in it.\n",
         {kJson}, runList},
        {"add",
         "usage: corvanectl add ADDRESS [--port P] [--count N] [--ssl 0|1|2] [--name ttysNNN]\n"
         "                      [--no-restart] [--json]\n"
         "Maps N serial ports (default 1) of the device server at ADDRESS to the next\n"
         "free TTY names, with data ports counting up from P (default 950).\n",
         {{"--port", true}, {"--count", true}, {"--ssl", true}, {"--name", true}, kNoRestart, kJson},
         runAdd},
        {"remove",
         "usage: corvanectl remove NAME... [--no-restart]\n"
         "Removes the mappings of the named TTYs.\n",
         {kNoRestart}, runRemove},
        {"set",
         "usage: corvanectl set NAME [--address A] [--port P] [--ssl 0|1|2] [--name ttysNNN]\n"
         "                      [--no-restart] [--json]\n"
         "Changes one mapping.\n",
         {{"--address", true}, {"--port", true}, {"--ssl", true}, {"--name", true}, kNoRestart, kJson},
         runSet},
        {"start",
         "usage: corvanectl start\n"
         "Stops every running ulbard, then starts one when there are mappings.\n",
         {}, runStart},
        {"stop",
         "usage: corvanectl stop\n"
         "Stops every running ulbard.\n",
         {}, runStop},
    };
    return commands;
}

}  // namespace corvane::cli
