// The dotted-path JSON getters on arbitrary text: the device records filled
// from it, and every getter on a path taken from the input's first line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "search/SdsciJson.h"
#include "search/SdsciRest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t newline = input.find('\n');
    std::string path = newline == std::string::npos ? "data.x" : input.substr(0, newline);
    std::string text = newline == std::string::npos ? input : input.substr(newline + 1);

    corvane::search::SdsciApiInfo api;
    corvane::search::sdscFillApiInfo(text.c_str(), api);
    corvane::search::SdsciServiceInfo service;
    corvane::search::sdscFillServiceInfo(text.c_str(), service);

    char small[3];
    int32_t number;
    uint8_t flag;
    int count;
    corvane::search::sdsc_JsonGetString(text.c_str(), path.c_str(), small, sizeof small);
    corvane::search::sdsc_JsonGetInt(text.c_str(), path.c_str(), &number);
    corvane::search::sdsc_JsonGetBool(text.c_str(), path.c_str(), &flag);
    corvane::search::sdsc_JsonGetArrayCount(text.c_str(), path.c_str(), &count);
    corvane::search::sdsc_JsonGetArrayString(text.c_str(), path.c_str(), 1, small, sizeof small);
    return 0;
}
