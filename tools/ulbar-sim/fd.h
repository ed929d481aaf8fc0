// Descriptor ownership and the byte queue every connection and bridge uses.
#pragma once

#include "unique_fd.h"

#include <cstddef>
#include <vector>

namespace ulbarsim {

using ::UniqueFd;

// FIFO of bytes; consumed bytes are dropped lazily so partial writes stay cheap.
class ByteQueue {
public:
    const char* data() const { return bytes_.data() + start_; }
    size_t size() const { return bytes_.size() - start_; }
    bool empty() const { return size() == 0; }
    void append(const char* p, size_t n) { bytes_.insert(bytes_.end(), p, p + n); }
    void consume(size_t n) {
        start_ += n;
        if (start_ == bytes_.size()) {
            bytes_.clear();
            start_ = 0;
        } else if (start_ >= bytes_.size() / 2) {
            bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(start_));
            start_ = 0;
        }
    }
    void clear() {
        bytes_.clear();
        start_ = 0;
    }

private:
    std::vector<char> bytes_;
    size_t start_ = 0;
};

// A connection stops reading while this many bytes wait to be sent on its behalf.
constexpr size_t kBackpressureBytes = 64 * 1024;

}  // namespace ulbarsim
