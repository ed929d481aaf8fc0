// The dotted-path JSON getters and the records filled from the documents.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "search/SdsciJson.h"
#include "search/SdsciRest.h"

using namespace corvane::search;

namespace {

// All values sit under "data". "huge" lies beyond the int32 range. "dotted.key" cannot be reached
// because a path always splits on dots.
const char* kDoc = R"({"data":{"name":"ULB","n":4.9,"neg":-2.5,"huge":1e300,"t":true,"one":1,"f":false,
  "s":"4","arr":["a",2,"c"],"obj":{"deep":{"x":"y"}},"dotted.key":"no"}})";

}  // namespace

TEST(SdscJson, StringGetter) {
    struct Case {
        const char* json;
        const char* path;
        bool found;
        // Non-string values and missing paths inside an object document return an empty buffer. A
        // non-object root, a failed parse, or a null document or path leaves the buffer untouched.
        // A leading UTF-8 BOM is skipped.
        const char* text;  // null: the buffer keeps "keep"
    } cases[] = {
        {kDoc, "data.name", true, "ULB"},
        {kDoc, "data.obj.deep.x", true, "y"},
        {kDoc, "data.n", true, ""},          // not text
        {kDoc, "data.missing", false, ""},  // object document, path leads nowhere
        {kDoc, "data.name.more", false, ""},
        {kDoc, "data.dotted.key", false, ""},  // dots always separate names
        {"\xEF\xBB\xBF{\"a\":\"bom\"}", "a", true, "bom"},
        {"[\"a\"]", "a", false, nullptr},  // root not an object
        {"{\"a\":", "a", false, nullptr},  // does not parse
        {nullptr, "a", false, nullptr},
        {kDoc, nullptr, false, nullptr},
    };
    for (const Case& c : cases) {
        // Reset for each case, so a case that writes nothing still shows "keep".
        char buf[16] = "keep";
        EXPECT_EQ(sdsc_JsonGetString(c.json, c.path, buf, sizeof buf), c.found) << (c.path ? c.path : "null");
        EXPECT_STREQ(buf, c.text ? c.text : "keep") << (c.path ? c.path : "null");
    }
    char small[4];
    // A value longer than the buffer is cut to fit with its zero and still counts as found:
    // "abcdef" becomes "abc".
    EXPECT_TRUE(sdsc_JsonGetString(kDoc, "data.obj.deep.x", small, sizeof small));
    EXPECT_TRUE(sdsc_JsonGetString(R"({"a":"abcdef"})", "a", small, sizeof small));
    EXPECT_STREQ(small, "abc");
}

TEST(SdscJson, NumberAndBooleanGetters) {
    struct Case {
        const char* path;
        bool found;
        int32_t number;
        uint8_t flag;
    } cases[] = {
        {"data.n", true, 4, 0},      {"data.neg", true, -2, 0},    {"data.huge", true, INT32_MAX, 0},
        {"data.t", true, 0, 1},      {"data.one", true, 1, 0},     {"data.f", true, 0, 0},
        {"data.s", true, 0, 0},      {"data.missing", false, 99, 99},
    };
    for (const Case& c : cases) {
        int32_t number = 99;
        uint8_t flag = 99;
        EXPECT_EQ(sdsc_JsonGetInt(kDoc, c.path, &number), c.found) << c.path;
        EXPECT_EQ(sdsc_JsonGetBool(kDoc, c.path, &flag), c.found) << c.path;
        EXPECT_EQ(number, c.number) << c.path;
        EXPECT_EQ(flag, c.flag) << c.path;
    }
}

TEST(SdscJson, ArrayGetters) {
    int count = -1;
    EXPECT_TRUE(sdsc_JsonGetArrayCount(kDoc, "data.arr", &count));
    EXPECT_EQ(count, 3);
    count = -1;
    // On a non-array the count is not written.
    EXPECT_FALSE(sdsc_JsonGetArrayCount(kDoc, "data.name", &count));
    EXPECT_EQ(count, -1);
    struct Case {
        const char* path;
        int index;
        bool found;
        const char* text;
    } cases[] = {
        {"data.arr", 0, true, "a"}, {"data.arr", 1, true, ""},        {"data.arr", 3, true, ""},
        {"data.arr", -1, true, ""}, {"data.name", 0, false, "keep"}, {"data.none", 0, false, "keep"},
    };
    for (const Case& c : cases) {
        char buf[8] = "keep";
        EXPECT_EQ(sdsc_JsonGetArrayString(kDoc, c.path, c.index, buf, sizeof buf), c.found) << c.path << c.index;
        EXPECT_STREQ(buf, c.text) << c.path << c.index;
    }
}

TEST(SdscJson, ApiInformationRecord) {
    std::string many;
    // Builds "v0","v1",…,"v69": seventy entries.
    for (int i = 0; i < 70; ++i) many += (i ? ",\"v" : "\"v") + std::to_string(i) + "\"";
    std::string longName(60, 'M');
    std::string doc = R"({"data":{"apiInfo":{"currentVersion":"/api/v2","availableVersion":[)" + many +
                      R"(]},"deviceInfo":{"modelName":")" + longName + R"(","configProtocol":"sdsci","ipv4Address_Lan2":7}}})";
    SdsciApiInfo info;
    // The 70-entry list reaches at least index 63, the model name is cut to 39 characters, and a
    // numeric LAN2 address leaves that field empty.
    sdscFillApiInfo(doc.c_str(), info);
    EXPECT_STREQ(info.currentVersion, "/api/v2");
    EXPECT_STREQ(info.availableVersion[0], "v0");
    EXPECT_STREQ(info.availableVersion[63], "v63");
    EXPECT_STREQ(info.deprecatedVersion[0], "");  // absent list: no entries
    EXPECT_EQ(std::string(info.modelName), longName.substr(0, 39));
    EXPECT_STREQ(info.configProtocol, "sdsci");
    EXPECT_STREQ(info.ipv4Address_Lan2, "");

    SdsciApiInfo three;
    // Entries past the end of a three-element list stay empty.
    sdscFillApiInfo(R"({"data":{"apiInfo":{"availableVersion":["a","b","c"]}}})", three);
    EXPECT_STREQ(three.availableVersion[2], "c");
    EXPECT_STREQ(three.availableVersion[3], "");
}

TEST(SdscJson, ServiceInformationRecord) {
    struct Case {
        const char* doc;
        int32_t ports;
        uint8_t restart;
    } cases[] = {
        {R"({"data":{"serialPortNum":4.0,"deviceRestart":true}})", 4, 1},
        {R"({"data":{"serialPortNum":"4","deviceRestart":1}})", 0, 0},
        {R"({"data":{}})", 12, 7},  // absent: as the caller set them
    };
    for (const Case& c : cases) {
        SdsciServiceInfo info;
        info.serialPortNum = 12;
        info.deviceRestart = 7;
        sdscFillServiceInfo(c.doc, info);
        EXPECT_EQ(info.serialPortNum, c.ports) << c.doc;
        EXPECT_EQ(info.deviceRestart, c.restart) << c.doc;
    }
}
