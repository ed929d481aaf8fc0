// list, add, remove, set, start, stop.

#include <cstdlib>
#include <iostream>

#include "AppLog.h"
#include "Cli.h"
#include "ConfigFile.h"
#include "HomeLock.h"
#include "MappingApply.h"
#include "PCH.h"
#include "Paths.h"
#include "StateLog.h"
#include "TableReport.h"
#include "UiHelpers.h"

namespace corvane::cli {

// The mappings in effect; false (with the message printed) when the file is
// present but cannot be read, so nothing gets written over it.
bool loadTable(std::vector<TtyPortItem>& rows, int& status) {
    ConfigStatus config{};
    rows = readTtyConfig(&config);
    if (config != ConfigStatus::Unreadable) return true;
    status = fail(kBadInput, "cannot read the mapping table " + configFilePath() + " (" + lastLoggedError() +
                                 "); nothing written");
    return false;
}

// loadTable for a change, which rewrites the whole file: lines the rewrite
// would drop are named on stderr and need --force. The caller holds the lock.
bool loadForChange(const ParsedArgs& args, std::vector<TtyPortItem>& rows, int& status) {
    // The check runs on the raw file text, not on the parsed rows. A line the parser skipped would
    // vanish when the rows are written back, so it has to be named here. For example, a line that
    // is not a mapping makes the command stop with kRefused unless --force is given.
    if (!loadTable(rows, status)) return false;
    const std::vector<TableLine> lost = linesLostOnRewrite(readTableText());
    // Only --force lets the rewrite go ahead; without it, each lost line is named with its number
    // before the refusal.
    if (lost.empty() || args.has("--force")) return true;
    for (const TableLine& line : lost)
        std::cerr << "corvanectl: line " << line.number << " of " << configFilePath() << " would be dropped: "
                  << line.text << "\n";
    status = fail(kRefused, "the mapping table holds lines that a rewrite would drop (above); use --force to "
                            "write it anyway; nothing written");
    return false;
}

// Refuses rows the daemon would drop or change (with --force too: the daemon
// would not serve them) and notes the ones it serves differently.
bool checkDaemonLimits(const std::vector<TtyPortItem>& rows, const std::vector<TtyPortItem>& fileRows,
                       int& status) {
    // Unlike loadForChange, --force is not looked at here. Notes are printed whether the check
    // passes or not.
    const ServableCheck check = checkServable(rows, fileRows);
    for (const std::string& note : check.notes) std::cerr << "corvanectl: note: " << note << "\n";
    if (check.passed) return true;
    // Builds a list such as " (ttys001, ttys004)" from the offending indexes, which point into
    // `rows`; it stays empty when the check names no rows.
    std::string offending;
    for (size_t i : check.offending) offending += (offending.empty() ? " (" : ", ") + rows[i].ttyName;
    if (!offending.empty()) offending += ")";
    // A refusal tied to particular rows is treated as bad input (kBadInput); a refusal without
    // named rows is a clash (kRefused).
    status = fail(check.offending.empty() ? kRefused : kBadInput,
                  "refused: " + check.reason + offending + "; nothing written");
    return false;
}

std::string rowText(const TtyPortItem& row) {
    return row.ttyName + " " + row.ttyIp + " " + std::to_string(row.ttyPort);
}

// Applies the change through the core and turns its outcome into an exit status.
int applyChange(const std::vector<TtyPortItem>& rows, const std::vector<TtyPortItem>& fileRows,
                const ParsedArgs& args) {
    // The core writes the file and restarts the daemon unless --no-restart is given; the outcome
    // enum picks the exit status.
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
            // Here the file has already been written, so the change is on disk even though the
            // exit status is kFailed.
            return fail(kFailed, "mappings written, but ulbard could not be started: " + lastLoggedError());
    }
    // Reached only for an outcome value outside the four cases above.
    return kFailed;
}

Json rowJson(const TtyPortItem& row) {
    // Gives both the numeric SSL mode and its text, so JSON readers need not map the numbers
    // themselves.
    return {{"tty", row.ttyName}, {"address", row.ttyIp}, {"port", row.ttyPort}, {"ssl", row.ttySSL},
            {"ssl_text", sslModeText(row.ttySSL)}};
}

void printRows(const std::vector<TtyPortItem>& rows, bool json) {
    if (json) {
        Json list = Json::array();
        for (const auto& row : rows) list.push_back(rowJson(row));
        // Prints a single JSON array of row objects, indented by two spaces.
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
    // Only plain decimal digits are accepted, so a sign, a space, an empty string or a hex prefix
    // all fail. At most 9 digits (at most 999999999) means atol cannot leave the range of a 32-bit
    // long.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::atol(text.c_str());
    // The bounds are inclusive; for example, "998" with max 998 passes.
    return value >= min && value <= max;
}

// Checks the values of --address, --port, --ssl and --name when given.
bool validateFields(const ParsedArgs& args, int& status) {
    struct Field {
        const char* option;
        bool (*valid)(const std::string&);
        const char* what;
    };
    // The checks run in this order and stop at the first bad option, so only one message is
    // printed.
    for (const Field& f : {Field{"--address", isValidIpAddress, "is not an IPv4 address"},
                           Field{"--port", isValidPort, "is not a data port (0 to 65535)"},
                           Field{"--ssl", isValidSslMode, "is not an SSL mode (0, 1 or 2)"},
                           Field{"--name", isValidTtyName, "is not a TTY name (ttys000 to ttys999)"}}) {
        // An option given with an empty value fails before its validator runs; an option that is
        // not given is not checked at all.
        if (args.has(f.option) && (args.value(f.option).empty() || !f.valid(args.value(f.option)))) {
            status = fail(kBadInput, std::string(f.option) + " \"" + args.value(f.option) + "\" " + f.what);
            return false;
        }
    }
    return true;
}

const char* readerText(RowReader reader) {
    switch (reader) {
        case RowReader::Both: return "both";
        case RowReader::DaemonOnly: return "ulbard";
        case RowReader::ApplicationOnly: return "corvanectl";
    }
    // Used only for a value outside the three enumerators.
    return "";
}

std::string sslText(int mode) {
    const std::string text = sslModeText(mode);
    // An SSL mode with no text of its own is still shown, with its number. For example, mode 3
    // gives "mode 3 (TLS, unverified)".
    return text.empty() ? strprintf("mode %d (TLS, unverified)", mode) : text;
}

int runList(const ParsedArgs& args) {
    if (!args.positional.empty()) return fail(kBadInput, "list takes no arguments");
    // Read-only, so there is no lock and no lost-line check. Only an unreadable table is an error;
    // the problems the report finds are printed as warnings.
    const TableReport listing = readTableReport();
    if (listing.status == ConfigStatus::Unreadable)
        return fail(kBadInput, "cannot read the mapping table " + configFilePath() + " (" + lastLoggedError() + ")");
    // An empty result means the process table was unreadable, which is not the same as no daemon
    // running. `running` is false in both cases.
    auto processes = homeDaemons();
    // The newest state log under the home's log directory; it can still exist after the daemon has
    // stopped.
    auto snapshot = readNewestStateLog(corvaneHome() + "/log");
    const bool running = processes && !processes->empty();

    // A row has a state only when a snapshot exists and it holds an entry for that TTY name;
    // otherwise the lookup returns null.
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
        for (const auto& listed : listing.rows) {
            Json item = rowJson(listed.row);
            // Replaces the ssl_text from rowJson, so that a mode with no name still gets readable
            // text.
            item["ssl_text"] = sslText(listed.row.ttySSL);
            item["line"] = listed.line;
            item["read_by"] = readerText(listed.readBy);
            const PortState* state = portState(listed.row);
            // The state is JSON null when no state is known for the row, and an object with code,
            // text and seconds otherwise.
            item["state"] = state ? Json{{"code", state->state}, {"text", portStateText(state->state)},
                                         {"seconds", state->seconds}}
                                  : Json(nullptr);
            mappings.push_back(item);
        }
        Json out{{"daemon", {{"running", running}, {"pids", pids}}},
                 {"state_log", snapshot ? Json(snapshot->path) : Json(nullptr)},
                 {"mappings", mappings},
                 {"problems", listing.problems}};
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
    // Also added when the process table was unreadable, because `running` is false in that case
    // too.
    if (snapshot && !running) daemon += " (states from its last run)";
    std::cout << daemon << "\n";
    std::vector<std::vector<std::string>> cells;
    for (const auto& listed : listing.rows) {
        const TtyPortItem& row = listed.row;
        const PortState* state = portState(row);
        const std::string note = listed.readBy == RowReader::DaemonOnly        ? "served by ulbard only"
                                 : listed.readBy == RowReader::ApplicationOnly ? "not served by ulbard"
                                                                               : "";
        cells.push_back({row.ttyName, row.ttyIp, std::to_string(row.ttyPort), sslText(row.ttySSL),
                         state ? portStateText(state->state) : "-",
                         state ? std::to_string(state->seconds) + " s" : "-", note});
    }
    printTable({"TTY", "ADDRESS", "PORT", "SSL", "STATE", "SINCE", "NOTE"}, cells);
    // Problems go to stderr after the table, so stdout holds only the listing.
    for (const std::string& problem : listing.problems) std::cerr << "corvanectl: warning: " << problem << "\n";
    return kOk;
}

int runAdd(const ParsedArgs& args) {
    // Every check up to the lock uses only the arguments, so bad input fails before any file is
    // touched.
    if (args.positional.size() != 1) return fail(kBadInput, "add needs exactly one ADDRESS");
    const std::string address = args.positional[0];
    if (!isValidIpAddress(address)) return fail(kBadInput, "\"" + address + "\" is not an IPv4 address");
    int status = kOk;
    if (!validateFields(args, status)) return status;
    long count = 0;
    // When --count is absent the default "1" is checked, so an absent count always passes.
    if (!validNumber(args.value("--count", "1"), 1, 998, count))
        return fail(kBadInput, "--count \"" + args.value("--count") + "\" is not a number from 1 to 998");
    // --port has already passed validateFields when it was given; otherwise the first port is 950.
    const long firstPort = std::atol(args.value("--port", "950").c_str());
    // The last port must fit. For example, --port 65530 --count 10 would reach 65539 and is
    // refused.
    if (firstPort + count - 1 > 65535) return fail(kBadInput, "the data ports would pass 65535");
    // A single --name can name only one row.
    if (args.has("--name") && count != 1) return fail(kBadInput, "--name works with --count 1 only");

    // Done before the lock is taken, since the lock presumably lives in that directory; a failure
    // here is kFailed, not bad input.
    if (!prepareHome()) return fail(kFailed, "cannot create the install directory " + corvaneHome() + ": " +
                                             lastLoggedError());
    HomeLock lock;  // from reading the table to writing it, and the daemon's restart
    std::vector<TtyPortItem> fileRows;
    if (!loadForChange(args, fileRows, status)) return status;
    std::vector<std::string> names{args.value("--name")};
    if (!args.has("--name")) {
        // Asks for `count` unused names in one call; failing to get them all stops the command
        // before anything is written.
        auto spare = allocateSpareNames(fileRows, static_cast<size_t>(count));
        if (!spare) return fail(kFailed, "no free TTY name left; nothing written");
        names = *spare;
    }
    std::vector<TtyPortItem> rows = fileRows, added;
    for (long i = 0; i < count; ++i) {
        // Ports count up from firstPort. Every new row gets the same address and SSL mode, 0
        // unless --ssl is given.
        added.push_back({names[static_cast<size_t>(i)], address, static_cast<int>(firstPort + i),
                         std::atoi(args.value("--ssl", "0").c_str())});
        rows.push_back(added.back());
    }
    // The whole new table is checked against the file's rows, so clashes with existing mappings
    // are caught as well as limits.
    if (!checkDaemonLimits(rows, fileRows, status)) return status;
    if (int applied = applyChange(rows, fileRows, args); applied != kOk) return applied;
    // On success only the new rows are printed, not the whole table.
    printRows(added, args.has("--json"));
    return kOk;
}

// The position of the row named `name` in `rows`, or -1 (with the message).
long findRow(const std::vector<TtyPortItem>& rows, const std::string& name, int& status) {
    // The name's format is checked before the rows are searched, so a malformed name and a missing
    // name give different messages.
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
    HomeLock lock;
    std::vector<TtyPortItem> fileRows;
    int status = kOk;
    if (!loadForChange(args, fileRows, status)) return status;
    std::vector<bool> drop(fileRows.size(), false);
    // Every name must be found before anything is dropped, so one unknown name aborts the whole
    // command. A name given twice simply marks the same row twice.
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
    // Only options that take a value count here, so "set ttys001 --force" alone is rejected.
    if (args.values.empty()) return fail(kBadInput, "set needs --address, --port, --ssl or --name");
    int status = kOk;
    if (!validateFields(args, status)) return status;
    HomeLock lock;
    std::vector<TtyPortItem> fileRows;
    if (!loadForChange(args, fileRows, status)) return status;
    long i = findRow(fileRows, args.positional[0], status);
    if (i < 0) return status;
    std::vector<TtyPortItem> rows = fileRows;
    TtyPortItem& row = rows[static_cast<size_t>(i)];
    // Each field keeps its current value unless its option was given; fields were already
    // validated before the lock was taken.
    row.ttyIp = args.value("--address", row.ttyIp);
    row.ttyName = args.value("--name", row.ttyName);
    if (args.has("--port")) row.ttyPort = std::atoi(args.value("--port").c_str());
    if (args.has("--ssl")) row.ttySSL = std::atoi(args.value("--ssl").c_str());
    // A copy of the edited row, which is printed after a successful apply.
    const TtyPortItem changed = row;
    if (!checkDaemonLimits(rows, fileRows, status)) return status;
    if (int applied = applyChange(rows, fileRows, args); applied != kOk) return applied;
    printRows({changed}, args.has("--json"));
    return kOk;
}

int runStart(const ParsedArgs& args) {
    if (!args.positional.empty()) return fail(kBadInput, "start takes no arguments");
    HomeLock lock;
    std::vector<TtyPortItem> rows;
    int status = kOk;
    // Only loadTable is used, not loadForChange, because start does not rewrite the table.
    if (!loadTable(rows, status)) return status;
    // With no mappings the home directory is not prepared; the restart below then only stops the
    // daemon.
    if (!rows.empty() && !prepareHome())
        return fail(kFailed, "cannot prepare the install directory " + corvaneHome() + ": " + lastLoggedError());
    if (!restartUlbard()) return fail(kFailed, "ulbard could not be restarted: " + lastLoggedError());
    std::cout << (rows.empty() ? "no mappings: ulbard stopped and not started\n" : "ulbard started\n");
    return kOk;
}

int runStop(const ParsedArgs& args) {
    if (!args.positional.empty()) return fail(kBadInput, "stop takes no arguments");
    // Takes no lock and does not read the table; it only stops the daemon.
    if (!terminateUlbard()) return fail(kFailed, "ulbard could not be stopped: " + lastLoggedError());
    std::cout << "ulbard stopped\n";
    return kOk;
}

}  // namespace

const std::vector<Command>& mappingCommands() {
    // Built once, on the first call. Each command's option list is exactly what parseArgs accepts
    // for it; --help is handled in main before parsing.
    static const std::vector<Command> commands{
        {"list",
         "usage: corvanectl list [--json]\n"
         "The mappings in effect with the daemon's running state and, from its newest\n"
         "state log, each port's state and how long it has been in it.\n",
         {kJson}, runList},
        {"add",
         "usage: corvanectl add ADDRESS [--port P] [--count N] [--ssl 0|1|2] [--name ttysNNN]\n"
         "                      [--no-restart] [--force] [--json]\n"
         "Maps N serial ports (default 1) of the device server at ADDRESS to the next\n"
         "free TTY names, with data ports counting up from P (default 950).\n",
         {{"--port", true}, {"--count", true}, {"--ssl", true}, {"--name", true}, kNoRestart, kForce, kJson},
         runAdd},
        {"remove",
         "usage: corvanectl remove NAME... [--no-restart] [--force]\n"
         "Removes the mappings of the named TTYs.\n",
         {kNoRestart, kForce}, runRemove},
        {"set",
         "usage: corvanectl set NAME [--address A] [--port P] [--ssl 0|1|2] [--name ttysNNN]\n"
         "                      [--no-restart] [--force] [--json]\n"
         "Changes one mapping.\n",
         {{"--address", true}, {"--port", true}, {"--ssl", true}, {"--name", true}, kNoRestart, kForce, kJson},
         runSet},
        {"start",
         "usage: corvanectl start\n"
         "Stops the daemon of this install directory, then starts one when there are\n"
         "mappings.\n",
         {}, runStart},
        {"stop",
         "usage: corvanectl stop\n"
         "Stops the daemon of this install directory.\n",
         {}, runStop},
    };
    return commands;
}

}  // namespace corvane::cli
