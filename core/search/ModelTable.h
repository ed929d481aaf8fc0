// The model table: device class and model code of a search reply to model
// name and serial port count.
#pragma once

#include <cstdint>
#include <span>

namespace corvane::search {

struct DscModel {
    uint32_t deviceClass;  // 0 matches any class
    uint16_t modelCode;
    int32_t ports;
    const char* name;      // at most 39 characters
};

std::span<const DscModel> dsc_Models();

// The first row with this model code whose class is 0 or `deviceClass`.
const DscModel* dsc_FindModel(uint32_t deviceClass, uint16_t modelCode);

}  // namespace corvane::search
