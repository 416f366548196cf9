#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "veltrine/builtin.h"
#include "veltrine/core.h"
#include "veltrine/handlers.h"
#include "veltrine/property.h"

using namespace oru::veltrine;

VELTRINE_REGISTER_BUILTIN_HANDLER(registrytestecho, [](const std::string& body) { return "echo:" + body; })

namespace {

namespace pt = boost::property_tree;

std::string run(const std::string& name, const std::string& body) {
    auto it = builtin_registry().find(name);
    if (it == builtin_registry().end()) throw std::runtime_error("no handler " + name);
    return it->second(body);
}

// The status and text of a handler failure, or {0, reply} when it answered.
std::pair<int, std::string> outcome(const std::string& name, const std::string& body) {
    try {
        return {0, run(name, body)};
    } catch (const handler_exception& e) {
        return {e.code(), e.what()};
    }
}

pt::ptree parse(const std::string& json) {
    pt::ptree tree;
    std::istringstream in(json);
    pt::read_json(in, tree);
    return tree;
}

// What the handler wrote to standard error while running.
std::string logged(const std::function<void()>& fn) {
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

TEST(BuiltinHandlers, RegisteredByNameAndMarkedInTheStore) {
    for (const char* name : {"call", "ping", "prop", "tell"}) {
        EXPECT_TRUE(builtin_registry().count(name)) << name;
        EXPECT_EQ(default_properties().get_string(std::string("rpc.handlers.builtins.") + name, ""), "1") << name;
    }
    // The dump carries the marks too.
    pt::ptree dump = parse(run("prop", ""));
    auto marks = dump.get_child("rpc.handlers.builtins");
    for (const char* name : {"call", "ping", "prop", "tell"}) EXPECT_EQ(marks.get<std::string>(name), "1");
}

TEST(BuiltinHandlers, PingAnswersPongOrEchoes) {
    const std::pair<std::string, std::string> cases[] = {
        {"ping", "pong"},   {"pong", "pong"}, {"", ""},
        {"ping ", "ping "}, {"PING", "PING"}, {"hello world", "hello world"},
    };
    for (const auto& [body, reply] : cases) EXPECT_EQ(run("ping", body), reply) << "body '" << body << "'";
}

TEST(BuiltinHandlers, CallRunsAFunctionOfTheProcessByName) {
    struct Case {
        std::string body;
        int code;  // 0: an ordinary answer
        std::string text;
    };
    // atoi and strnlen are found in the global scope and take (text, size).
    const Case cases[] = {
        {"atoi 0", 0, ""},
        {"atoi 200", 0, ""},
        {"atoi -404", 404, "function failed"},
        {"atoi 503", 503, "function failed"},
        {"atoi -2147483648", INT_MAX, "function failed"},  // no overflow for the most negative result
        {"strnlen hello world", 11, "function failed"},    // the data keeps its blanks; size is its length
        {"strnlen ", 0, ""},                               // empty data, size 0
        {"no_such_function_anywhere 1", 400, "function not found: no_such_function_anywhere"},
        {" data", 400, "function not found: "},
        {"atoi", 0, "bad request, expected format: func_name<space>data"},
        {"", 0, "bad request, expected format: func_name<space>data"},
    };
    for (const Case& c : cases) {
        auto [code, text] = outcome("call", c.body);
        EXPECT_EQ(code, c.code) << c.body;
        EXPECT_EQ(text, c.text) << c.body;
    }
}

TEST(BuiltinHandlers, PropReadsKeysAndDumpsTheTree) {
    PropertyStorage& store = default_properties();
    store.put<const char*>("test.prop.plain", "visible");
    store.put<int>("test.prop.number", 42);
    EXPECT_EQ(run("prop", "test.prop.plain"), "visible");
    EXPECT_EQ(run("prop", "test.prop.number"), "42");
    EXPECT_EQ(run("prop", "test.prop.absent"), "");
    EXPECT_EQ(run("prop", "test.prop"), "") << "an inner node has no value";
    pt::ptree dump = parse(run("prop", ""));
    EXPECT_EQ(dump.get<std::string>("test.prop.plain"), "visible");
    // The read of an absent key was counted in the bookkeeping.
    EXPECT_TRUE(dump.get_child_optional(pt::ptree::path_type("_defaults_|test|prop|absent=", '|')));
}

TEST(BuiltinHandlers, PropNeverShowsTokens) {
    PropertyStorage& store = default_properties();
    const std::string secrets[] = {"tok-public-1", "tok-private-2", "tok-assist-3", "tok-mirror-4", "tok-fallback-5"};
    store.put<const char*>("rpc.token", secrets[0].c_str());
    store.put<const char*>("rpc.private_token", secrets[1].c_str());
    store.put<const char*>("rpc.private_assistant_token", secrets[2].c_str());
    store.put<std::string>(
        "rpc.mirror", R"({"enable":true,"spec":[{"target":"svc_a","token":")" + secrets[3] + R"(","ratio":100}]})");
    // A read with a real fallback leaves a bookkeeping record.
    store.get_string("rpc.private_assistant_token", secrets[4]);

    EXPECT_EQ(run("prop", "rpc.token"), "******");
    EXPECT_EQ(run("prop", "rpc.private_token"), "******");
    EXPECT_EQ(run("prop", "rpc.private_assistant_token"), "******");
    const std::string mirror = run("prop", "rpc.mirror");
    EXPECT_EQ(mirror, R"({"enable":true,"spec":[{"target":"svc_a","token":"******","ratio":100}]})");

    const std::string dump = run("prop", "");
    for (const std::string& s : secrets) EXPECT_EQ(dump.find(s), std::string::npos) << s << " in\n" << dump;
    pt::ptree tree = parse(dump);
    EXPECT_EQ(tree.get<std::string>("rpc.token"), "******");
    EXPECT_EQ(tree.get<std::string>("rpc.private_token"), "******");
    EXPECT_EQ(tree.get<std::string>("rpc.private_assistant_token"), "******");
    EXPECT_NE(tree.get<std::string>("rpc.mirror").find(R"("token":"******")"), std::string::npos);
    EXPECT_NE(tree.get<std::string>("rpc.mirror").find("svc_a"), std::string::npos) << "the rest stays";

    // The mirror written as a subtree, and a token fallback that a store
    // other than the masking one recorded as is.
    store.put<const char*>("rpc.mirror", "");
    store.put<const char*>("rpc.mirror.spec.token", "tok-subtree-6");
    store.put<const char*>("_defaults_.rpc.token=tok-record-7", "3");
    const std::string again = run("prop", "");
    EXPECT_EQ(again.find("tok-subtree-6"), std::string::npos);
    EXPECT_EQ(again.find("tok-record-7"), std::string::npos);
    EXPECT_EQ(run("prop", "rpc.mirror.spec.token"), "******");
    pt::ptree records = parse(again).get_child(pt::ptree::path_type("_defaults_|rpc", '|'));
    EXPECT_TRUE(records.get_child_optional(pt::ptree::path_type("token=******", '|')));

    for (const char* key :
         {"rpc.token", "rpc.private_token", "rpc.private_assistant_token", "rpc.mirror", "rpc.mirror.spec.token"})
        store.put<const char*>(key, "");
}

// Mirror settings whose tokens the mirror's JSON reader finds whatever the
// spelling; `secret` must show nowhere. Broken: the reader refuses the text.
struct MirrorSpelling {
    const char* name;
    std::string text;
    std::string secret;
    bool broken = false;
};

std::vector<MirrorSpelling> mirror_spellings() {
    return {
        {"escaped member name", R"({"enable":true,"spec":[{"target":"svc_a","tok\u0065n":"tok-esc-1","ratio":100}]})",
         "tok-esc-1"},
        {"escaped first letter", R"({"spec":[{"\u0074oken":"tok-esc-2"}]})", "tok-esc-2"},
        {"array value", R"({"spec":[{"target":"a","token":["tok-arr-3","x"]}]})", "tok-arr-3"},
        {"object value", R"({"spec":[{"token":{"inner":"tok-obj-4"}}]})", "tok-obj-4"},
        {"control characters", R"({"spec":[{"token":"tok-ctl-5\u0001\n"}]})", "tok-ctl-5"},
        {"escaped value", R"({"spec":[{"token":"\u0074ok-val-6"}]})", "ok-val-6"},
        {"number", R"({"spec":[{"token":987654321}]})", "987654321"},
        {"twice", R"({"spec":[{"token":"tok-dup-7a","token":"tok-dup-7b"}]})", "tok-dup-7"},
        {"blanks around", "{ \"spec\" : [ { \"tok\\u0065n\" :\n \"tok-ws-8\" } ] }", "tok-ws-8"},
        {"broken, escaped", R"({"spec":[{"tok\u0065n":"tok-broken-9")", "tok-broken-9", true},
    };
}

TEST(BuiltinHandlers, MirrorTokensAreMaskedHoweverTheyAreSpelled) {
    PropertyStorage& store = default_properties();
    for (const MirrorSpelling& c : mirror_spellings()) {
        store.put<const std::string&>("rpc.mirror", c.text);
        const std::string shown = run("prop", "rpc.mirror");
        EXPECT_EQ(shown.find(c.secret), std::string::npos) << c.name << ": " << shown;
        if (!c.broken) {
            // Still the setting, with its other members as written.
            pt::ptree tree;
            EXPECT_NO_THROW(tree = parse(shown)) << c.name << ": " << shown;
            if (c.text.find("svc_a") != std::string::npos) {
                EXPECT_NE(shown.find("\"svc_a\""), std::string::npos) << shown;
            }
        }
        const std::string dump = run("prop", "");
        EXPECT_EQ(dump.find(c.secret), std::string::npos) << c.name;

        // The tell line, for the setting as a JSON string and as key=value.
        pt::ptree doc;
        doc.put("rpc.mirror", c.text);
        std::ostringstream body;
        pt::write_json(body, doc, false);
        for (const std::string& tell : {body.str(), "rpc.mirror=" + c.text}) {
            const std::string line = logged([&] { run("tell", tell); });
            EXPECT_NE(line.find("[INFO] tell: "), std::string::npos) << line;
            EXPECT_EQ(line.find(c.secret), std::string::npos) << c.name << ": " << line;
        }
        EXPECT_EQ(store.get_string("rpc.mirror", ""), c.text) << "the value itself is kept";
    }
    store.put<const char*>("rpc.mirror", "");
}

TEST(BuiltinHandlers, TellMasksTokenKeysHoweverTheDocumentSpellsThem) {
    struct Case {
        std::string body;
        std::string key;
        std::string secret;
    };
    const Case cases[] = {
        {R"({"rpc":{"tok\u0065n":"tell-esc-1"}})", "rpc.token", "tell-esc-1"},
        {R"({"rpc.private_\u0074oken":"tell-esc-2"})", "rpc.private_token", "tell-esc-2"},
        {R"({"rpc":{"private_assistant_token":["tell-arr-3a","tell-arr-3b"]}})", "rpc.private_assistant_token",
         "tell-arr-3"},
        {R"({"rpc":{"token":12345678}})", "rpc.token", "12345678"},
        {R"({"rpc":{"mirror":{"spec":[{"tok\u0065n":"tell-sub-5"}]}}})", "rpc.mirror.spec.token", "tell-sub-5"},
    };
    PropertyStorage& store = default_properties();
    for (const Case& c : cases) {
        const std::string line = logged([&] { run("tell", c.body); });
        EXPECT_NE(line.find("[INFO] tell: "), std::string::npos) << line;
        EXPECT_EQ(line.find(c.secret), std::string::npos) << line;
        EXPECT_NE(store.get_string(c.key, ""), "") << "written: " << c.key;
        EXPECT_EQ(run("prop", c.key), "******") << c.key;
        store.put<const char*>(c.key.c_str(), "");
    }
}

TEST(BuiltinHandlers, TellMergesJsonDocuments) {
    PropertyStorage& store = default_properties();
    store.put<const char*>("test.tell.keep", "kept");
    EXPECT_EQ(run("tell", R"({"test":{"tell":{"a":"1","b":{"c":"deep"}}}})"), "");
    EXPECT_EQ(store.get_string("test.tell.a", ""), "1");
    EXPECT_EQ(store.get_string("test.tell.b.c", ""), "deep");
    EXPECT_EQ(store.get_string("test.tell.keep", ""), "kept");
    // A value holding '=' inside a document is not taken for an assignment.
    EXPECT_EQ(run("tell", R"({"test.tell.eq":"x=y"})"), "");
    EXPECT_EQ(store.get_string("test.tell.eq", ""), "x=y");
    EXPECT_EQ(store.get_string("{\"test.tell.eq\":\"x", "none"), "none");
}

TEST(BuiltinHandlers, TellRefusesDocumentsNestedTooDeep) {
    PropertyStorage& store = default_properties();
    // Without a bound the parser overflows the stack long before this size.
    std::string body = "{\"test.tell.deep\":" + std::string(300000, '[') + std::string(300000, ']') + "}";
    EXPECT_EQ(run("tell", body), "");
    EXPECT_EQ(store.get_string("test.tell.deep", "untouched"), "untouched");
    EXPECT_EQ(run("tell", R"({"test.tell.deep":[["ok"]]})"), "");
    EXPECT_EQ(store.get_string("test.tell.deep", ""), "ok");
}

TEST(BuiltinHandlers, PropDumpsAfterBytesThatAreNotUtf8) {
    PropertyStorage& store = default_properties();
    EXPECT_EQ(run("tell", "test.prop.bin=\xff\xfe"), "");
    EXPECT_EQ(store.get_string("test.prop.bin", ""), "\xff\xfe");
    const std::string dumped = run("prop", "");
    EXPECT_NE(dumped.find("\"bin\": \"\xef\xbf\xbd\xef\xbf\xbd\""), std::string::npos) << dumped.substr(0, 200);
    store.put<const char*>("test.prop.bin", "");
}

TEST(BuiltinHandlers, TellFallsBackToOneAssignment) {
    PropertyStorage& store = default_properties();
    EXPECT_EQ(run("tell", "  test.tell.kv  =  spaced value  "), "");
    EXPECT_EQ(store.get_string("test.tell.kv", ""), "spaced value");
    EXPECT_EQ(run("tell", "test.tell.kv2=a=b"), "");
    EXPECT_EQ(store.get_string("test.tell.kv2", ""), "a=b");
    // Neither form: nothing changes, an empty answer.
    EXPECT_EQ(run("tell", "not an assignment"), "");
    EXPECT_EQ(run("tell", "[1,2]"), "");
}

TEST(BuiltinHandlers, TellReportsFailuresOfTheStoreAsBadRequest) {
    PropertyStorage& store = default_properties();
    store.listen<std::string>(
        "test.tell.throws",
        [](std::string v) {
            if (v == "boom") throw std::runtime_error("listener failed");
        },
        EDGE);
    for (const char* body : {R"({"test":{"tell":{"throws":"boom"}}})", "test.tell.throws=boom"}) {
        auto [code, text] = outcome("tell", body);
        EXPECT_EQ(code, 400) << body;
        EXPECT_EQ(text, "bad request") << body;
    }
    EXPECT_EQ(outcome("tell", "test.tell.throws=calm").first, 0);
}

TEST(BuiltinHandlers, TellMasksTokensInItsLogLine) {
    struct Case {
        std::string body;
        std::string secret;
        std::string shown;  // a part of the line that must remain
    };
    const Case cases[] = {
        {R"({"rpc":{"token":"tell-secret-1"}})", "tell-secret-1", R"("token":"******")"},
        {R"({"rpc.private_token":"tell-secret-2"})", "tell-secret-2", "rpc.private_token"},
        {"rpc.private_assistant_token = tell-secret-3", "tell-secret-3", "rpc.private_assistant_token =******"},
        {R"({"rpc":{"mirror":"{\"enable\":false,\"spec\":[{\"target\":\"t\",\"token\":\"tell-secret-4\"}]}"}})",
         "tell-secret-4", "enable"},
        {R"(rpc.mirror={"enable":false,"spec":[{"token":"tell-secret-5"}]})", "tell-secret-5", R"("token":"******")"},
        {R"({"rpc.token":"tell-secret-6")", "tell-secret-6", "tell: "},  // broken document
    };
    for (const Case& c : cases) {
        std::string line = logged([&] { run("tell", c.body); });
        EXPECT_NE(line.find("[INFO] tell: "), std::string::npos) << line;
        EXPECT_EQ(line.find(c.secret), std::string::npos) << line;
        EXPECT_NE(line.find(c.shown), std::string::npos) << line;
    }
    // Bodies without tokens are logged as sent.
    std::string plain = logged([] { run("tell", "test.tell.log=visible"); });
    EXPECT_NE(plain.find("tell: test.tell.log=visible"), std::string::npos) << plain;
    // The tokens were still written.
    EXPECT_EQ(default_properties().get_string("rpc.token", ""), "tell-secret-1");
    for (const char* key : {"rpc.token", "rpc.private_token", "rpc.private_assistant_token", "rpc.mirror"})
        default_properties().put<const char*>(key, "");
}

TEST(BuiltinHandlers, LaterRegistrationOfANameReplacesTheHandler) {
    register_builtin_handler("test_twice", [](const std::string&) { return std::string("first"); });
    register_builtin_handler("test_twice", [](const std::string&) { return std::string("second"); });
    EXPECT_EQ(run("test_twice", ""), "second");
    EXPECT_EQ(default_properties().get_string("rpc.handlers.builtins.test_twice", ""), "1");
}

TEST(BuiltinRegistry, RegistrarMarksAndReplaces) {
    auto& reg = builtin_registry();
    ASSERT_EQ(reg.count("registrytestecho"), 1u);
    EXPECT_EQ(reg["registrytestecho"]("x"), "echo:x");
    EXPECT_EQ(default_properties().get_string("rpc.handlers.builtins.registrytestecho", ""), "1");
    register_builtin_handler("registrytestecho", [](const std::string&) { return std::string("second"); });
    EXPECT_EQ(builtin_registry()["registrytestecho"]("x"), "second");
}

}  // namespace
