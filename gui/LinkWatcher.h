// Decides when to tell the user that a port's link went down or came back:
// a port that was connected and has not been for more than 10 s is "down",
// one that is connected again is "back"; at most one notice per port per
// minute (a notice held back by that limit is given later if still true).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace corvane::gui {

class LinkWatcher {
public:
    static constexpr int64_t kDownAfterMs = 10'000;
    static constexpr int64_t kNoticeGapMs = 60'000;

    struct Notice {
        std::string name;
        bool down = false;  // false: connected again
    };

    // `connected` holds every port being watched now, by name; ports missing
    // from it are forgotten. `nowMs` is a monotonic time in milliseconds.
    std::vector<Notice> update(const std::map<std::string, bool>& connected, int64_t nowMs);

private:
    struct Port {
        bool seenConnected = false;  // nothing is said before the port was once connected
        bool connected = false;
        int64_t leftAt = 0;          // when it last left "connected"
        bool toldDown = false;       // what the user was last told
        bool told = false;           // any notice given yet
        int64_t toldAt = 0;
    };
    std::map<std::string, Port> ports_;
};

}  // namespace corvane::gui
