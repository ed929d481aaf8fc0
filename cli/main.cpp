// corvanectl: list and change the mappings, control the daemon and manage the
// certificates, all through the same routines the tray application uses.
#include <algorithm>
#include <iostream>

#include "AppLog.h"
#include "Cli.h"

namespace corvane::cli {
namespace {

// Set by the log sink in main to the text of the latest Error-level message; empty until one is
// logged.
std::string lastError;

const char* kUsage =
    "usage: corvanectl COMMAND [OPTIONS]\n"
    "\n"
    "Commands:\n"
    "  list                       the mappings in effect and the daemon's state\n"
    "  add ADDRESS                map serial ports of a device server\n"
    "  remove NAME...             remove mappings\n"
    "  set NAME                   change one mapping\n"
    "  start | stop               restart or stop the daemon\n"
    "  cert show                  the local certificate\n"
    "  cert regenerate            make a new local key and certificate\n"
    "  cert export DIR            copy the local certificate into DIR\n"
    "  cert trust list            the trusted device certificates\n"
    "  cert trust add FILE...     trust device certificates\n"
    "  cert trust remove NAME...  stop trusting device certificates\n"
    "  search                     find the device servers on the local networks\n"
    "  attach ADDRESS|MAC...      map every serial port of found device servers\n"
    "\n"
    "Run 'corvanectl COMMAND --help' for a command's options, 'corvanectl --version'\n"
    "for the version.\n"
    "Files live in $CORVANE_HOME: " CORVANE_DEFAULT_HOME " for root and for users who\n"
    "can write it, ~/.local/share/Corvane for everyone else.\n";

bool parseArgs(const std::vector<std::string>& args, const Command& command, ParsedArgs& out,
               std::string& error) {
    bool optionsDone = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" and anything after "--" count as positional arguments; any other text that
        // starts with '-' is treated as an option.
        if (optionsDone || arg.size() < 2 || arg[0] != '-') {
            out.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsDone = true;
            continue;
        }
        // Supports both "--port=950" and "--port 950". Only the part before the first '=' is
        // matched against the command's options.
        const auto eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        const OptionSpec* known = nullptr;
        for (const auto& option : command.options)
            if (option.name == name) known = &option;
        if (known == nullptr) {
            error = "unknown option " + name + " for '" + command.name + "'";
            return false;
        }
        if (!known->takesValue) {
            if (eq != std::string::npos) {
                error = name + " takes no value";
                return false;
            }
            out.flags.insert(name);
        } else if (eq != std::string::npos) {
            // A value option given more than once keeps its last value; a repeated flag is simply
            // stored once in the set.
            out.values[name] = arg.substr(eq + 1);
        } else if (i + 1 < args.size()) {
            // The next argument is taken as the value even when it starts with '-'. For example,
            // "--address --json" makes "--json" the address.
            out.values[name] = args[++i];
        } else {
            error = name + " needs a value";
            return false;
        }
    }
    return true;
}

// The words of a command's name: "cert trust add" -> cert, trust, add.
std::vector<std::string> wordsOf(const std::string& name) {
    std::vector<std::string> parts;
    // The `<=` lets the last word be taken after the final space. For example, "cert trust add"
    // gives end 4, 10 and 14 (npos capped to the size), and the loop stops once start passes 14.
    for (size_t start = 0; start <= name.size();) {
        size_t end = name.find(' ', start);
        if (end == std::string::npos) end = name.size();
        parts.push_back(name.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The command whose words start the arguments, the longest match first.
const Command* findCommand(const std::vector<std::string>& args, size_t& words) {
    const Command* best = nullptr;
    for (const auto* list : {&mappingCommands(), &certCommands(), &searchCommands(), &attachCommands()}) {
        for (const Command& command : *list) {
            std::vector<std::string> parts = wordsOf(command.name);
            // Skips names longer than the arguments, and names no longer than the best match so
            // far, so on a tie the earlier command in list order is kept.
            if (parts.size() > args.size() || (best && parts.size() <= words)) continue;
            // Compares the command's words with the first arguments, word for word.
            if (std::equal(parts.begin(), parts.end(), args.begin())) {
                best = &command;
                words = parts.size();
            }
        }
    }
    return best;
}

// The commands of a group ("cert", "cert trust") that the leading words of
// the arguments name, or none.
std::vector<const Command*> groupCommands(const std::vector<std::string>& args, std::string& group) {
    std::vector<std::string> given;
    for (const auto& arg : args) {
        // Only the words before the first option count as the group. For example, "cert trust
        // --help" gives the group "cert trust".
        if (arg.empty() || arg[0] == '-') break;
        given.push_back(arg);
    }
    std::vector<const Command*> found;
    // Only the mapping and certificate lists are searched, so search and attach never show up as
    // members of a group.
    for (const auto* list : {&mappingCommands(), &certCommands()})
        for (const Command& command : *list) {
            std::vector<std::string> parts = wordsOf(command.name);
            // A member must have more words than were given and begin with all of them, so "cert"
            // matches "cert show" but not "certs".
            if (!given.empty() && parts.size() > given.size() && std::equal(given.begin(), given.end(), parts.begin()))
                found.push_back(&command);
        }
    // The group text is built even when there are no members, so the unknown-command message can
    // repeat what was typed.
    for (const auto& word : given) group += (group.empty() ? "" : " ") + word;
    return found;
}

// Whether --help (or -h) stands among the options, before any "--".
bool helpAsked(const std::vector<std::string>& args) {
    for (const auto& arg : args) {
        // After "--", a "--help" is plain data, such as a file name, and is not a request for
        // help.
        if (arg == "--") return false;
        if (arg == "--help" || arg == "-h") return true;
    }
    return false;
}

}  // namespace

int fail(int status, const std::string& message) {
    std::string line = message;
    // Keeps the message on a single line. For example, "a\n  b" becomes "a b" once runs of spaces
    // are collapsed below.
    for (char& c : line)
        if (c == '\n') c = ' ';
    std::string collapsed;
    for (char c : line)
        if (!(c == ' ' && !collapsed.empty() && collapsed.back() == ' ')) collapsed += c;
    std::cerr << "corvanectl: " << collapsed << "\n";
    return status;
}

// Falls back to pointing at the system log when nothing has been logged at Error level yet.
std::string lastLoggedError() { return lastError.empty() ? "see the system log" : lastError; }

void printTable(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> widths;
    // Each column is as wide as its widest cell, header included.
    for (const auto& h : headers) widths.push_back(h.size());
    for (const auto& row : rows)
        for (size_t i = 0; i < row.size() && i < widths.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    auto print = [&](const std::vector<std::string>& cells) {
        std::string line;
        for (size_t i = 0; i < cells.size(); ++i) {
            line += cells[i];
            // Every cell except the last is padded to its column width plus two spaces. Trailing
            // spaces are then trimmed, so an empty last column leaves no padding behind.
            if (i + 1 < cells.size()) line += std::string(widths[i] - cells[i].size() + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        std::cout << line << "\n";
    };
    print(headers);
    for (const auto& row : rows) print(row);
}

}  // namespace corvane::cli

int main(int argc, char** argv) {
    using namespace corvane::cli;
    // Diagnostics still go to the system log; the latest error is kept so a
    // failure message can say why.
    corvane::setLogSink([](corvane::LogLevel level, const std::string& text) {
        corvane::writeToSystemLog(level, text);
        if (level == corvane::LogLevel::Error) lastError = text;
    });
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return fail(kBadInput, "no command given; run 'corvanectl --help'");
    // Top-level help and version are checked only as the first argument; further down, --help
    // applies to a single command.
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        std::cout << kUsage;
        return kOk;
    }
    if (args[0] == "--version" || args[0] == "-V") {
        std::cout << "corvanectl " CORVANECTL_VERSION "\n";
        return kOk;
    }
    size_t words = 0;
    const Command* command = findCommand(args, words);
    if (command == nullptr) {
        std::string group;
        // No full command matched. If the leading words name a group, its members are either
        // listed as help or named in an error.
        const std::vector<const Command*> members = groupCommands(args, group);
        if (members.empty()) return fail(kBadInput, "unknown command '" + group + "'; run 'corvanectl --help'");
        if (!helpAsked(args)) {
            std::string names;
            for (const Command* member : members) names += (names.empty() ? "" : ", ") + member->name;
            return fail(kBadInput, "'" + group + "' needs a subcommand: " + names);
        }
        std::cout << "Commands of 'corvanectl " << group << "':\n";
        for (const Command* member : members) std::cout << "\n" << member->usage;
        return kOk;
    }
    // Everything after the command's own words is passed on, for example "x --json" after "cert
    // trust add".
    const std::vector<std::string> rest(args.begin() + static_cast<long>(words), args.end());
    // Checked before parsing, because --help appears in no command's option list and parseArgs
    // would reject it as unknown.
    if (helpAsked(rest)) {
        std::cout << command->usage;
        return kOk;
    }
    ParsedArgs parsed;
    std::string error;
    if (!parseArgs(rest, *command, parsed, error))
        return fail(kBadInput, error + "; run 'corvanectl " + command->name + " --help'");
    return command->run(parsed);
}
