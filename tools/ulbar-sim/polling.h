// The device side of the two UDP polling protocols: async-server polling on
// UDP 1029 and Ulbar polling on UDP 4800.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "loop.h"
#include "poll_datagrams.h"

namespace ulbarsim {

class Simulator;
struct Device;

constexpr uint16_t kAsyncPollPort = corvane::poll::kAsyncPort;
constexpr uint16_t kUlbarPollPort = corvane::poll::kUlbarPort;

bool isPollCommand(const std::string& word);

class PollResponder : public Handler {
public:
    PollResponder(Simulator& sim, const Device& device);
    bool bind(std::string& err);
    void onEvents(uint32_t events) override;
    // words: command, address, arguments...; one answer line.
    std::string command(const std::vector<std::string>& words);

private:
    enum class Reset { Off, Once, Always };
    enum class Malformed { Off, Truncate, Length };

    // The answer to one request datagram; nullopt when it is not a request.
    std::optional<std::vector<uint8_t>> answer(const uint8_t* req, size_t n);
    std::vector<uint8_t> asyncReply(bool identify, uint32_t stamp);
    std::vector<uint8_t> ulbarIdentifyReply() const;
    std::vector<uint8_t> ulbarStatusReply(uint32_t stamp);
    uint32_t echoedStamp(uint32_t stamp);
    uint8_t portStatus(size_t index);
    std::string portCommand(const std::vector<std::string>& words);

    Simulator& sim_;
    const Device& device_;
    bool async_;
    UniqueFd fd_;
    std::optional<Watch> watch_;
    std::optional<sockaddr_in> lastPeer_;
    // Async: two 16-bit identity words. Ulbar: 32-bit identity and 16-bit second value.
    uint32_t id1_;
    uint32_t id2_;
    std::vector<Reset> reset_;
    std::vector<bool> leave_;
    bool silent_ = false;
    bool stale_ = false;
    Malformed malformed_ = Malformed::Off;
    std::optional<uint32_t> previousStamp_;
    uint64_t asyncIdentify_ = 0, asyncAlive_ = 0, ulbarIdentify_ = 0, ulbarStatus_ = 0, invalid_ = 0;
};

}  // namespace ulbarsim
