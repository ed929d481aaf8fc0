/*
 * Builds NetLab's namespaces by running the iproute2 ip command as a child process and tears them
 * down the same way. Every created namespace is appended to namespaces_, and the destructor
 * deletes them in reverse, which also removes the interfaces inside them. Names are the prefix,
 * the process id and a per-process counter, so a later lab can find and delete namespaces left by
 * processes that no longer exist. A failing command stores itself and its stderr in error_, which
 * the constructor turns into the skip reason.
 */
#include "netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "testsupport.h"
#include "unique_fd.h"

namespace testsupport {

namespace {

constexpr const char* kPrefix = "cvlab-";

// The first executable candidate; "" when none is found, which makes the lab unusable.
std::string ipPath() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (::access(p, X_OK) == 0) return p;
    }
    return "";
}

// Namespaces left by a test process that died before its labs were torn down.
void removeStaleNamespaces(const std::string& ip) {
    std::string list;
    if (run({ip, "netns", "list"}, &list) != 0) return;
    std::istringstream in(list);
    for (std::string line; std::getline(in, line);) {
        // The name is the text before the first space of each list line.
        const std::string name = line.substr(0, line.find(' '));
        if (name.rfind(kPrefix, 0) != 0) continue;
        // For "cvlab-4242-0-sw" atol reads 4242 and stops at '-'; kill with signal 0 fails when no
        // such process exists, and only then is the namespace deleted.
        const pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + std::char_traits<char>::length(kPrefix)));
        if (owner > 0 && ::kill(owner, 0) != 0) run({ip, "netns", "del", name});
    }
}

}  // namespace

NetLab::NetLab() {
    // Shared by all labs in the process, so each lab gets distinct names.
    static std::atomic<int> counter{0};
    if (::geteuid() != 0) {
        skipReason_ = "not running as root";
        return;
    }
    if (ipPath().empty()) {
        skipReason_ = "the ip command (iproute2) is not installed";
        return;
    }
    removeStaleNamespaces(ipPath());
    prefix_ = kPrefix + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    switch_ = prefix_ + "-sw";
    host_ = prefix_ + "-host";
    // Namespaces made before a failing step are already recorded and are deleted by the
    // destructor; forward_delay 0 lets bridge ports forward at once.
    if (!addNamespace(switch_) || !addNamespace(host_) ||
        !ip({"-n", switch_, "link", "add", "br0", "type", "bridge", "forward_delay", "0"}) ||
        !ip({"-n", switch_, "link", "set", "br0", "up"})) {
        skipReason_ = "cannot make network namespaces: " + error_;
    }
}

NetLab::~NetLab() {
    // Deleting a namespace removes its interfaces and their veth peers.
    for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) run({ipPath(), "netns", "del", *it});
}

bool NetLab::ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv{ipPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    // stdin is /dev/null and output is captured, so ip never waits for input.
    RunResult r = runCaptured(argv);
    if (r.status == 0) return true;
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    // The message is the full command line followed by stderr, or by the exit status when stderr
    // was empty (-1 after a signal).
    error_ = cmd + ": " + (r.err.empty() ? "exit status " + std::to_string(r.status) : r.err);
    return false;
}

bool NetLab::addNamespace(const std::string& name) {
    // Recorded before lo is brought up, so a failing later step still gets the namespace deleted.
    if (!ip({"netns", "add", name})) return false;
    namespaces_.push_back(name);
    return ip({"-n", name, "link", "set", "lo", "up"});
}

// Makes a veth pair with `ifname` in `ns` and its peer on the bridge.
bool NetLab::joinBridge(const std::string& ns, const std::string& ifname, const std::vector<std::string>& addresses) {
    // Appended rather than "p" + ...: GCC 12 warns falsely (-Wrestrict) on that at -O3.
    std::string peer = "p";
    // links_ makes peer names p0, p1, … unique inside the switch namespace.
    peer += std::to_string(links_++);
    // The veth is made in ns with its peer moved into the switch namespace, then the peer is
    // attached to br0 and brought up.
    if (!ip({"-n", ns, "link", "add", ifname, "type", "veth", "peer", "name", peer, "netns", switch_}) ||
        !ip({"-n", switch_, "link", "set", peer, "master", "br0", "up"}))
        return false;
    for (const auto& address : addresses) {
        if (!ip({"-n", ns, "addr", "add", address, "dev", ifname})) return false;
    }
    return ip({"-n", ns, "link", "set", ifname, "up"});
}

bool NetLab::addHostInterface(const std::string& address) {
    // Interfaces are named eth0, eth1, … in order of the calls.
    return usable() && joinBridge(host_, "eth" + std::to_string(hostInterfaces_++), {address});
}

std::string NetLab::addDevice(const std::vector<std::string>& addresses) {
    if (!usable()) return "";
    // Subtracting 2 discounts the switch and host namespaces, so the first device is
    // "<prefix>-d0".
    const std::string name = prefix_ + "-d" + std::to_string(namespaces_.size() - 2);
    return addNamespace(name) && joinBridge(name, "eth0", addresses) ? name : "";
}

bool NetLab::runIn(const std::string& ns, const std::function<void()>& fn) const {
    bool joined = false;
    // setns changes only the calling thread's network namespace, so a fresh thread joins it and
    // the caller's thread stays where it was.
    std::thread worker([&] {
        UniqueFd fd(::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd || ::setns(fd.get(), CLONE_NEWNET) != 0) return;
        joined = true;
        fn();
    });
    // joined is read only after join(), so the thread's write is complete.
    worker.join();
    return joined;
}

std::vector<std::string> NetLab::inNamespace(const std::string& ns, const std::vector<std::string>& argv) {
    std::vector<std::string> full{ipPath(), "netns", "exec", ns};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

}  // namespace testsupport
