#include "veltrine/detail/mirror_impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "veltrine/detail/token_mask.h"
#include "veltrine/logging.h"

using namespace oru::veltrine;

namespace {

using Target = std::tuple<std::string, std::string, int>;  // target, token, ratio

struct Parsed {
    std::vector<Target> targets;
    std::string log;
};

Parsed parse(const std::string& text) {
    testing::internal::CaptureStderr();
    std::vector<MirrorImpl::MirrorObj> objs = MirrorImpl::parse(text);
    Parsed out;
    out.log = testing::internal::GetCapturedStderr();
    for (const auto& obj : objs) out.targets.emplace_back(obj.target, obj.token, obj.ratio);
    return out;
}

std::string one(const std::string& member) { return R"({"enable":true,"spec":[{"target":"t")" + member + "}]}"; }

TEST(MirrorConfig, TargetsTokensAndRatios) {
    const int level = current_loglevel();
    set_current_loglevel(4);
    struct Case {
        const char* label;
        std::string text;
        std::vector<Target> targets;
        std::string logged;  // a line the parse writes, "" for none to check
    };
    const Case cases[] = {
        {"names, tokens and order",
         R"({"enable":true,"spec":[{"target":"svc_a_b","token":"T0k","ratio":100},
                                     {"target":"b"}]})",
         {{"svc-a-b", "T0k", 100}, {"b", "", 10}},
         "[INFO] mirror target: svc-a-b; token: ******; ratio 100\n[INFO] mirror target: b; token: ; ratio 10\n"},
        {"enable as 1", R"({"enable":1,"spec":[{"target":"a"}]})", {{"a", "", 10}}, ""},
        {"enable false", R"({"enable":false,"spec":[{"target":"a"}]})", {}, ""},
        {"enable 0 without spec", R"({"enable":0})", {}, ""},
        {"ratio 0", one(R"(,"ratio":0)"), {{"t", "", 0}}, ""},
        {"ratio over 100", one(R"(,"ratio":250)"), {{"t", "", 250}}, ""},
        {"ratio negative", one(R"(,"ratio":-5)"), {{"t", "", -5}}, ""},
        {"ratio with a fraction", one(R"(,"ratio":12.5)"), {{"t", "", 10}}, "ratio 10\n"},
        {"ratio as a word", one(R"(,"ratio":"many")"), {{"t", "", 10}}, ""},
        {"ratio as digits in a string", one(R"(,"ratio":"50")"), {{"t", "", 50}}, ""},
        {"ratio beyond int", one(R"(,"ratio":2147483648)"), {{"t", "", 10}}, ""},
        {"ratio as an object", one(R"(,"ratio":{"x":1})"), {{"t", "", 10}}, ""},
        {"empty, missing and object targets skipped",
         R"({"enable":true,"spec":[{"target":""},{"token":"x"},{"target":{"a":1}},{"target":"c"}]})",
         {{"c", "", 10}},
         ""},
        {"token with a line break",
         one(R"(,"token":"a\r\nb")"),
         {},
         "[WARN] mirror target t skipped: its token has control characters\n"},
        {"token with a tab", one(R"(,"token":"a\tb")"), {}, "skipped: its token has control characters"},
        {"token with DEL", one(",\"token\":\"a\x7f\""), {}, "skipped: its token has control characters"},
        {"not JSON", "enable=true", {}, "[WARN] read mirror info excetion: <unspecified file>(1): "},
        {"empty text", "", {}, "[WARN] read mirror info excetion: "},
        {"nested too deep",
         "{\"enable\":true,\"spec\":" + std::string(200, '[') + std::string(200, ']') + "}",
         {},
         "[WARN] read mirror info excetion: nesting deeper than 128\n"},
        {"no enable",
         R"({"spec":[{"target":"a"}]})",
         {},
         "[WARN] parser mirror info excetion: No such node (enable)\n"},
        {"an array", "[1,2]", {}, "[WARN] parser mirror info excetion: No such node (enable)\n"},
        {"enable not a boolean",
         R"({"enable":"yes","spec":[{"target":"a"}]})",
         {},
         "[WARN] parser mirror info excetion: conversion of data to type"},
        {"no spec", R"({"enable":true})", {}, "[WARN] parser mirror info excetion: No such node (spec)\n"},
        {"control bytes in a name are shown escaped",
         R"({"enable":true,"spec":[{"target":"a\nb"}]})",
         {{"a\nb", "", 10}},
         "[INFO] mirror target: a\\x0ab; token: ; ratio 10\n"},
    };
    for (const auto& c : cases) {
        Parsed got = parse(c.text);
        EXPECT_EQ(got.targets, c.targets) << c.label;
        if (!c.logged.empty()) {
            EXPECT_NE(got.log.find(c.logged), std::string::npos) << c.label << "\n" << got.log;
        }
        // A token never reaches the log.
        for (const char* secret : {"T0k", "a\r\nb", "a\\r\\nb"})
            EXPECT_EQ(got.log.find(secret), std::string::npos) << c.label;
    }
    set_current_loglevel(level);
}

TEST(MirrorConfig, WhatTheMirrorTakesForATokenIsMaskedInWhatIsShown) {
    // The member names and values as the mirror's reader decodes them.
    const std::pair<std::string, std::string> cases[] = {
        {one(R"(,"tok\u0065n":"m-esc-1")"), "m-esc-1"},
        {one(R"(,"\u0074\u006f\u006b\u0065\u006e":"m-esc-2")"), "m-esc-2"},
        {one(R"(,"token":"\u006d-val-3")"), "m-val-3"},
        {one(R"(,"token":"m-first-4","token":"m-second-4")"), "m-first-4"},
    };
    for (const auto& [text, secret] : cases) {
        Parsed got = parse(text);
        ASSERT_EQ(got.targets.size(), 1u) << text;
        EXPECT_EQ(std::get<1>(got.targets[0]), secret) << text;
        EXPECT_EQ(detail::mask_json_tokens(text).find(secret), std::string::npos) << text;
        EXPECT_EQ(got.log.find(secret), std::string::npos) << got.log;
    }
}

TEST(MirrorResolver, InstancesInTurnSharedByTargets) {
    MirrorResolver none;
    EXPECT_EQ(none.get_endpoint(), "");

    MirrorResolver a, b;
    a.mirror_endpoints = {{"10.0.0.1", 80, 0}, {"10.0.0.2", 81, 0}, {"10.0.0.3", -1, 0}};
    b.mirror_endpoints = {{"10.0.1.1", 90, 0}};
    // The turn is the process's: whatever the other targets took, one
    // target's consecutive picks walk its instances in order.
    std::vector<std::string> picks;
    for (int i = 0; i < 6; ++i) picks.push_back(a.get_endpoint());
    for (int i = 0; i < 6; ++i) EXPECT_NE(picks[i], picks[(i + 1) % 6]) << i;
    EXPECT_EQ(picks[0], picks[3]);
    EXPECT_EQ(b.get_endpoint(), "10.0.1.1:90");
    const std::vector<std::string> all = {"10.0.0.1:80", "10.0.0.2:81", "10.0.0.3"};
    for (const auto& p : picks) EXPECT_NE(std::find(all.begin(), all.end(), p), all.end()) << p;
}

TEST(MirrorResolver, AddressListThatDoesNotParseFails) {
    MirrorResolver r;
    // "iplist" is tested first, and the first 7 characters are skipped:
    // "endpoin" goes, "t:/iplist:..." is an entry with port "/iplist...".
    EXPECT_FALSE(r.resolve("endpoint:/iplist:127.0.0.1:80"));
    EXPECT_TRUE(r.mirror_endpoints.empty());
}

}  // namespace
