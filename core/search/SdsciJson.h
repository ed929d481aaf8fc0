// Reading single values out of a device's JSON document by a dotted path
// ("data.apiInfo.currentVersion": member names through nested objects).
// Each getter parses the whole text anew; true when the value was found and
// converted.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::search {

// The text value, cut to fit `size` with its zero. The buffer becomes empty
// when the path leads nowhere (in an object document) or the value is not text.
bool sdsc_JsonGetString(const char* json, const char* path, char* out, size_t size);
// A number with its fraction dropped (saturated to the int32 range); 0 for a
// value that is not a number.
bool sdsc_JsonGetInt(const char* json, const char* path, int32_t* out);
// 1 for true, 0 for any other value.
bool sdsc_JsonGetBool(const char* json, const char* path, uint8_t* out);
// The element count; false when the value is not an array.
bool sdsc_JsonGetArrayCount(const char* json, const char* path, int* count);
// Element `index` of an array as text (empty when missing or not text); the
// buffer is left alone when the value is not an array.
bool sdsc_JsonGetArrayString(const char* json, const char* path, int index, char* out, size_t size);

}  // namespace corvane::search
