// corvanectl: the command-line front end over the application's core.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "TtyPortItem.h"

namespace corvane::cli {

// Exit statuses.
enum Exit {
    kOk = 0,
    kFailed = 1,    // the operation itself failed (I/O, daemon start)
    kBadInput = 2,  // invalid arguments or unreadable input; nothing written
    kRefused = 3,   // the change clashes with what exists; nothing written
};

struct OptionSpec {
    std::string name;  // "--port"
    bool takesValue = false;
};

struct ParsedArgs {
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
    std::vector<std::string> positional;

    bool has(const std::string& name) const { return values.count(name) || flags.count(name); }
    std::string value(const std::string& name, const std::string& fallback = "") const {
        auto it = values.find(name);
        return it == values.end() ? fallback : it->second;
    }
};

// Options that several commands share.
inline const OptionSpec kJson{"--json", false};
inline const OptionSpec kNoRestart{"--no-restart", false};
inline const OptionSpec kForce{"--force", false};

using Json = nlohmann::ordered_json;

struct Command {
    std::string name;   // "add", "cert trust add"
    std::string usage;  // the text shown by --help
    std::vector<OptionSpec> options;
    int (*run)(const ParsedArgs&);
};

// Prints "corvanectl: message" (one line) to stderr and returns `status`.
int fail(int status, const std::string& message);

// Prints rows under headers as a plain table with aligned columns.
void printTable(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows);

const std::vector<Command>& mappingCommands();
const std::vector<Command>& certCommands();
const std::vector<Command>& searchCommands();
const std::vector<Command>& attachCommands();

// The mappings in effect; false (with the message printed, `status` set) when
// the file is present but cannot be read.
bool loadTable(std::vector<TtyPortItem>& rows, int& status);
// Applies `rows` through the core (restarting the daemon unless --no-restart)
// and turns the outcome into an exit status with its message.
int applyChange(const std::vector<TtyPortItem>& rows, const std::vector<TtyPortItem>& fileRows,
                const ParsedArgs& args);
// The value of --timeout (milliseconds, 1 to 60000) into `timeoutMs` when
// given; false (with the message printed, `status` set) when it is invalid.
bool parseSearchTimeout(const ParsedArgs& args, int& timeoutMs, int& status);
// Rows as a table, or as JSON.
void printRows(const std::vector<TtyPortItem>& rows, bool json);

// The reason behind the latest failure the core logged, for messages.
std::string lastLoggedError();

}  // namespace corvane::cli
