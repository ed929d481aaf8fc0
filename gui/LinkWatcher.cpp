/*
 * Keeps each port's state between calls and turns changes into notices. Example: a port
 * disconnected at 5 000 ms gives a down notice at 15 001 ms, since 15 001 − 5 000 > 10 000. If it
 * reconnects at 30 000 ms, the back notice waits until 75 001 ms, 60 000 ms after the last notice.
 */
#include "LinkWatcher.h"

namespace corvane::gui {

std::vector<LinkWatcher::Notice> LinkWatcher::update(const std::map<std::string, bool>& connected, int64_t nowMs) {
    std::erase_if(ports_, [&](const auto& entry) { return !connected.contains(entry.first); });
    std::vector<Notice> notices;
    for (const auto& [name, isConnected] : connected) {
        Port& port = ports_[name];
        if (port.seenConnected && port.connected && !isConnected) port.leftAt = nowMs;
        port.connected = isConnected;
        port.seenConnected = port.seenConnected || isConnected;
        if (!port.seenConnected) continue;

        const bool down = !isConnected && nowMs - port.leftAt > kDownAfterMs;
        if (down == port.toldDown) continue;
        if (port.told && nowMs - port.toldAt < kNoticeGapMs) continue;
        port.toldDown = down;
        port.told = true;
        port.toldAt = nowMs;
        notices.push_back({name, down});
    }
    return notices;
}

}  // namespace corvane::gui
