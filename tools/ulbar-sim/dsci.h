// The device side of the DSCI search on UDP 4800: the 24-byte search reply
// and the information text of command 3, with faults on demand.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "loop.h"

namespace ulbarsim {

class Simulator;
struct Device;

bool isDsciCommand(const std::string& word);

class DsciResponder : public Handler {
public:
    DsciResponder(Simulator& sim, const Device& device);
    bool bind(std::string& err);
    void onEvents(uint32_t events) override;
    // words: command, address, arguments...; one answer line.
    std::string command(const std::vector<std::string>& words);

private:
    enum class Fault { Ok, Silent, Status, Delay, Long, Short, Broadcast };
    struct Behaviour {
        Fault fault = Fault::Ok;
        uint32_t value = 0;  // status byte or delay in ms
    };
    struct Pending {
        uint64_t dueMs;
        sockaddr_in peer;
        std::vector<uint8_t> bytes;
    };

    void receive(int fd);
    std::optional<std::vector<uint8_t>> answer(const uint8_t* req, size_t n, const Behaviour*& how);
    std::vector<uint8_t> searchReply() const;
    std::vector<uint8_t> infoReply(const uint8_t* req) const;
    void send(const Behaviour& how, std::vector<uint8_t> reply, sockaddr_in peer);
    void armTimer();
    void onTimer();

    Simulator& sim_;
    const Device& device_;
    UniqueFd unicast_, broadcast_, timer_;
    FunctionHandler broadcastHandler_, timerHandler_;
    std::optional<Watch> unicastWatch_, broadcastWatch_, timerWatch_;
    uint8_t identity_[12] = {};  // class, model code and MAC as the search reply carries them
    Behaviour search_, info_;
    std::deque<Pending> pending_;
    uint64_t searches_ = 0, infos_ = 0, others_ = 0, invalid_ = 0;
};

}  // namespace ulbarsim
