// A serial program's side of a port: the published TTY name opened raw.
#pragma once

#include <string>

#include "unique_fd.h"

class Port {
public:
    explicit Port(const std::string& path);

    bool ok() const { return fd_.valid(); }
    bool writeAll(const std::string& data);
    // Reads until `count` bytes arrived or `seconds` passed.
    std::string read(size_t count, int seconds = 30);
    // Writes `data` while reading the same amount back (an echo device),
    // so neither direction's buffers stall the other.
    std::string roundTrip(const std::string& data, int seconds = 120);

private:
    UniqueFd fd_;
};

