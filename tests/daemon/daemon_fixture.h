// A private installation of ulbard for one test: its own directory (which
// holds the binary, log/ and the -f files) doubles as CORVANE_HOME, and the
// published TTY names go to a private dev directory.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport.h"

class DaemonHome {
public:
    DaemonHome();
    ~DaemonHome();

    const std::string& home() const { return dir_.path(); }
    std::string devDir() const { return devDir_.empty() ? dir_ / "dev" : devDir_; }
    // Publishes the TTY names in `dir` (which must exist) instead of <home>/dev.
    void setDevDir(const std::string& dir) { devDir_ = dir; }
    std::string logDir() const { return dir_ / "log"; }
    std::string ttyPath(int n) const;
    static std::string ttyName(int n);

    // One mapping-table line: ttysNNN, address, data port, SSL mode.
    std::string mapping(int n, const std::string& addr, int port, int ssl = 0) const;
    void writeConfig(const std::string& content, const std::string& name = "tolvattyd.cf");
    // Maps one port to `addr`:`port`, starts the daemon and waits for the
    // connection; returns the port's number (failures are recorded).
    int startOnePort(const std::string& addr, int port = 9950, int ssl = 0);
    // An extra environment variable for the daemons started from now on.
    void setEnv(const std::string& name, const std::string& value) { extraEnv_[name] = value; }
    // Starts the daemon; returns the exit status of the first process (the
    // parent exits 0 as soon as it detaches). With a table that has no entry
    // the daemon does not detach: use startForeground() then.
    int start(const std::vector<std::string>& args = {});
    testsupport::Process startForeground(const std::vector<std::string>& args = {});
    // The detached daemon's process id, or -1.
    pid_t pid() const;
    void signal(int sig) const;

    std::string eventLog() const;
    std::string stateLog(int index) const;
    // The newest state log (the one the running daemon writes).
    std::string currentStateLog() const;
    // The state log line of one port, e.g. "<dev>/ttys205 state=9 ...", or "".
    std::string portLine(int n) const;
    int portState(int n) const;
    bool waitPortState(int n, int state, int seconds = 20) const;
    bool waitEventLog(const std::string& needle, int count = 1, int seconds = 20) const;

private:
    testsupport::TempDir dir_;
    std::string devDir_;
    std::map<std::string, std::string> extraEnv_;
    std::map<std::string, std::string> env() const;
};

// The local ports of a process's UDP sockets, found through its descriptors
// and the kernel's table.
std::vector<int> udpPorts(pid_t pid);

// Free kernel pty numbers to configure: a run of `count` numbers above every
// pty in use now.
int pickTtyBase(int count);
