/*
 * Converts search results into SearchedUlbar records and keeps them in one process-wide vector
 * inside a function-local static, which the static members reset, read, append to and query by
 * MAC.
 */
#include "SearchedUlbar.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "AppLog.h"

namespace corvane::gui {
namespace {
std::vector<SearchedUlbar>& list() {
    static std::vector<SearchedUlbar> items;
    return items;
}
}  // namespace

SearchedUlbar SearchedUlbar::fromFound(const search::FoundDevice& device) {
    SearchedUlbar item;
    item.ulbarModel = device.model;
    in_addr addr{};
    // inet_pton writes the address in network order, so the four bytes land in dotted order; an
    // unparsable address leaves 0.0.0.0.
    if (inet_pton(AF_INET, device.address.c_str(), &addr) == 1) std::memcpy(item.ulbarIp.data(), &addr, 4);
    unsigned m[6] = {};
    // The MAC is copied only when all six fields parse; otherwise it stays zero-filled.
    if (std::sscanf(device.mac.c_str(), "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) == 6)
        for (size_t i = 0; i < 6; ++i) item.ulbarMac[i] = static_cast<uint8_t>(m[i]);
    item.ulbarPortNo = device.ports;
    return item;
}

std::string SearchedUlbar::ipText() const {
    return strprintf("%d.%d.%d.%d", ulbarIp[0], ulbarIp[1], ulbarIp[2], ulbarIp[3]);
}

std::string SearchedUlbar::macText() const {
    return strprintf("%02X:%02X:%02X:%02X:%02X:%02X", ulbarMac[0], ulbarMac[1], ulbarMac[2], ulbarMac[3], ulbarMac[4],
                     ulbarMac[5]);
}

std::vector<SearchedUlbar>& SearchedUlbar::initSearchedUlbar() {
    // Assigning an empty vector clears the list and hands it back for the caller to fill.
    list() = {};
    return list();
}

std::vector<SearchedUlbar>& SearchedUlbar::getSearchedUlbar() { return list(); }

void SearchedUlbar::addSearchedUlbar(const SearchedUlbar& item) { list().push_back(item); }

bool SearchedUlbar::isSearchedUlbarExist(const std::array<uint8_t, 6>& mac) {
    // A match needs all six MAC bytes equal.
    return std::any_of(list().begin(), list().end(), [&](const SearchedUlbar& s) { return s.ulbarMac == mac; });
}

void SearchedUlbar::cleanSearchedUlbar() { list().clear(); }

size_t SearchedUlbar::getSearchedUlbarCount() { return list().size(); }

}  // namespace corvane::gui
