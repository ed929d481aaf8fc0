// One device found by a search, as the Add-device dialog lists it, and the
// process-wide list of results that Attach reads after OK.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "FoundDevice.h"

namespace corvane::gui {

struct SearchedUlbar {
    std::string ulbarModel = "NA";
    std::array<uint8_t, 4> ulbarIp{};
    std::array<uint8_t, 6> ulbarMac{};
    int64_t ulbarPortNo = 0;
    bool isChecked = false;

    static SearchedUlbar fromFound(const search::FoundDevice& device);

    std::string ipText() const;   // "10.0.5.9"
    std::string macText() const;  // "02:55:0A:4D:00:02"

    // The class-wide list.
    static std::vector<SearchedUlbar>& initSearchedUlbar();
    static std::vector<SearchedUlbar>& getSearchedUlbar();
    static void addSearchedUlbar(const SearchedUlbar& item);
    static bool isSearchedUlbarExist(const std::array<uint8_t, 6>& mac);
    static void cleanSearchedUlbar();
    static size_t getSearchedUlbarCount();
};

}  // namespace corvane::gui
