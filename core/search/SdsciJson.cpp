/*
 * Reads one value from a JSON text by a dotted member path, using nlohmann::json without
 * exceptions. Every getter goes through withValue: parseObject parses the text, follow walks the
 * path, and the getter's lambda converts what it finds, or receives null when the path leads
 * nowhere. A parse error or a document that is not an object makes the getter return false and
 * leaves its output untouched.
 */
#include "search/SdsciJson.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

namespace corvane::search {

namespace {

using nlohmann::json;

// The parsed document when it is an object; nullopt otherwise.
std::optional<json> parseObject(const char* text) {
    if (!text) return std::nullopt;
    std::string_view view(text);
    // A leading UTF-8 byte order mark is skipped so that it does not fail the parse.
    if (view.starts_with("\xEF\xBB\xBF")) view.remove_prefix(3);
    // The false argument turns a parse error into a discarded value instead of an exception.
    json doc = json::parse(view, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    return doc;
}

// Follows the member names of `path` through nested objects.
const json* follow(const json& doc, const char* path) {
    // Example: "data.apiInfo.currentVersion" looks up "data", then "apiInfo", then
    // "currentVersion"; a missing member, or a value on the way that is not an object, gives null.
    const json* node = &doc;
    std::string_view rest(path);
    while (true) {
        size_t dot = rest.find('.');
        std::string_view name = rest.substr(0, dot);
        if (!node->is_object()) return nullptr;
        auto it = node->find(name);
        if (it == node->end()) return nullptr;
        node = &*it;
        if (dot == std::string_view::npos) return node;
        rest.remove_prefix(dot + 1);
    }
}

void copyText(const json& value, char* out, size_t size) {
    if (size == 0) return;
    const std::string* text = value.is_string() ? value.get_ptr<const std::string*>() : nullptr;
    // Text longer than size - 1 is cut, and a value that is not a string yields an empty buffer.
    size_t n = text ? std::min(text->size(), size - 1) : 0;
    if (n) memcpy(out, text->data(), n);
    out[n] = '\0';
}

// Runs `use` on the value at `path`; false when the text, the path or the value is missing.
template <class Use>
bool withValue(const char* text, const char* path, Use&& use) {
    if (!path) return false;
    std::optional<json> doc = parseObject(text);
    if (!doc) return false;
    const json* value = follow(*doc, path);
    // use receives null when the path leads nowhere, so each getter decides itself what its output
    // holds in that case.
    return use(value);
}

}  // namespace

bool sdsc_JsonGetString(const char* json, const char* path, char* out, size_t size) {
    if (!out) return false;
    return withValue(json, path, [&](const nlohmann::json* value) {
        if (!value) {
            if (size) out[0] = '\0';
            return false;
        }
        copyText(*value, out, size);
        return true;
    });
}

bool sdsc_JsonGetInt(const char* json, const char* path, int32_t* out) {
    if (!out) return false;
    return withValue(json, path, [&](const nlohmann::json* value) {
        if (!value) return false;
        // Example: 3.9 becomes 3, -2.5 becomes -2, and 1e12 saturates to 2147483647; a value that
        // is not a number gives 0 and still returns true.
        double number = value->is_number() ? value->get<double>() : 0.0;
        constexpr double lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
        // Out-of-range numbers would make the cast undefined.
        *out = std::isnan(number) ? 0 : static_cast<int32_t>(std::clamp(std::trunc(number), lo, hi));
        return true;
    });
}

bool sdsc_JsonGetBool(const char* json, const char* path, uint8_t* out) {
    if (!out) return false;
    return withValue(json, path, [&](const nlohmann::json* value) {
        if (!value) return false;
        *out = value->is_boolean() && value->get<bool>() ? 1 : 0;
        return true;
    });
}

bool sdsc_JsonGetArrayCount(const char* json, const char* path, int* count) {
    if (!count) return false;
    return withValue(json, path, [&](const nlohmann::json* value) {
        if (!value || !value->is_array()) return false;
        *count = static_cast<int>(std::min<size_t>(value->size(), std::numeric_limits<int>::max()));
        return true;
    });
}

bool sdsc_JsonGetArrayString(const char* json, const char* path, int index, char* out, size_t size) {
    if (!out) return false;
    return withValue(json, path, [&](const nlohmann::json* value) {
        if (!value || !value->is_array()) return false;
        // An index outside the array empties the buffer and still returns true.
        if (index >= 0 && static_cast<size_t>(index) < value->size()) copyText((*value)[static_cast<size_t>(index)], out, size);
        else if (size) out[0] = '\0';
        return true;
    });
}

}  // namespace corvane::search
