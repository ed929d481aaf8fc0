#include "sim_device.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

using namespace testsupport;

SimDevice::SimDevice(const std::string& workDir, const std::vector<std::string>& args) {
    static int serial = 0;
    std::string tag = std::to_string(::getpid()) + "." + std::to_string(serial++);
    std::string ready = workDir + "/sim." + tag + ".ready";
    control_ = workDir + "/sim." + tag + ".ctl";
    std::vector<std::string> argv{ULBAR_SIM_PATH, "--ready-file", ready, "--control", control_};
    argv.insert(argv.end(), args.begin(), args.end());
    proc_ = Process(argv);
    ready_ = waitFor([&] { return !readFile(ready).empty() || !proc_.running(); }) && proc_.running();
}

std::string SimDevice::command(const std::string& line) const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "error socket";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", control_.c_str());
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        std::string text = line + "\n";
        if (::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
            char c;
            while (::read(fd, &c, 1) == 1 && c != '\n') answer += c;
        }
    }
    ::close(fd);
    return answer;
}

long long SimDevice::stat(const std::string& cmd, const std::string& key) const {
    std::string answer = command(cmd);
    auto at = answer.find(" " + key + "=");
    if (at == std::string::npos) return -1;
    return std::atoll(answer.c_str() + at + key.size() + 2);
}
