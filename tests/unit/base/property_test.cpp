/*
 * Pins down the observable behaviour of PropertyStorage, a tree of texts addressed by dotted
 * paths. Each test builds its own store, writes through put, update, merge or load, then checks
 * typed reads, listener calls and dumps. The store keeps its own records in the same tree:
 * defaults used go under "_defaults_" and listener counts under "_callback_", so reading or
 * listening can change what a dump has to print. Because dump() returns an empty string when the
 * tree can't be written as JSON, several tests end by requiring a non-empty dump.
 */
#include "veltrine/property.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/property_tree/exceptions.hpp>

#include "veltrine/core.h"

using namespace oru::veltrine;

namespace {

// Wraps the JSON in a stream because load() and merge() take a plain string as a file name. The
// result is false when the text is rejected.
bool load_text(PropertyStorage& store, const std::string& json) {
    std::istringstream in(json);
    return store.load(in);
}

bool merge_text(PropertyStorage& store, const std::string& json) {
    std::istringstream in(json);
    return store.merge(in);
}

// A typed read must consume the whole text, apart from surrounding blanks, or it returns the
// fallback: " 42 " reads as 42 but "42abc" as -1. "99999999999" overflows int and falls back
// there, yet is a valid double.
TEST(Property, TypedReadsOfWholeTexts) {
    PropertyStorage store;
    struct Case {
        const char* text;
        int as_int;        // fallback -1
        double as_double;  // fallback -1
    };
    const Case cases[] = {
        {" 42 ", 42, 42},  {"42abc", -1, -1}, {"4.2", -1, 4.2}, {"", -1, -1},    {"+7", 7, 7},
        {"1e3", -1, 1000}, {"0x10", -1, -1},  {"inf", -1, -1},  {"nan", -1, -1}, {"99999999999", -1, 99999999999.0},
        {"-5", -5, -5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        store.put<const char*>("v", c.text);
        EXPECT_EQ(store.get_integer("v", -1), c.as_int);
        EXPECT_DOUBLE_EQ(store.get_double("v", -1), c.as_double);
    }
    // A minus sign is not an error for the unsigned read: "-1" wraps to the largest size_t instead
    // of giving the fallback 3.
    store.put<const char*>("u", "-1");
    EXPECT_EQ(store.get_size_t("u", 3), static_cast<size_t>(-1));
    store.put<const char*>("big", "9000000000");
    EXPECT_EQ(store.get_int64("big", 0), 9000000000LL);
    // 9000000000 does not fit an int, so the narrower read yields its fallback although get_int64
    // succeeds on the same text.
    EXPECT_EQ(store.get_integer("big", 9), 9);
    EXPECT_EQ(store.get_string("missing", "fb"), "fb");
    EXPECT_EQ(store.get("missing", "c"), "c");
    EXPECT_EQ(store.get<int>("missing", 3), 3);
}

// In this table only "0" and "false" turn a true fallback into false. Matching is exact: "False"
// and "no" leave true standing, and " 0 " with its blanks reads as true even when the fallback is
// false.
TEST(Property, BooleanReading) {
    PropertyStorage store;
    struct Case {
        const char* text;  // nullptr: missing
        bool fallback;
        bool expected;
    };
    const Case cases[] = {
        {"yes", false, true}, {"Off", false, false},  {nullptr, false, false}, {"no", true, true},
        {"0", true, false},   {"false", true, false}, {"true", false, true},   {"1", false, true},
        {" 0 ", false, true}, {"TRUE", false, true},  {"on", false, true},     {"", true, true},
        {"", false, false},   {"False", true, true},  {"2", false, true},      {nullptr, true, true},
    };
    int i = 0;
    for (const auto& c : cases) {
        // Every case gets its own path, so the two nullptr cases (b2 and b15) really are missing
        // instead of seeing an earlier case's text.
        std::string path = "b" + std::to_string(i++);
        if (c.text) store.put<const char*>(path, c.text);
        EXPECT_EQ(store.get_boolen(path, c.fallback), c.expected)
            << (c.text ? c.text : "(missing)") << " fallback " << c.fallback;
    }
}

// The stored text and the text a listener gets can differ: put<double> stores enough digits to
// restore the value, while the Any passed on formats with six significant digits. For bool the
// pair is "true" and "1".
TEST(Property, SetterTextsAndWhatListenersSee) {
    PropertyStorage store;
    std::vector<std::string> seen;
    // The callbacks append to a local vector by reference. That works because put() runs its
    // listeners before it returns, and store, declared first, makes no calls after the test body
    // ends.
    for (const char* p : {"i", "u", "d", "b", "s"})
        store.listen(
            p, [&seen](Any v) { seen.push_back(v.as_string()); }, EDGE);
    store.put<int>("i", -12);
    store.put<unsigned long>("u", 18446744073709551615UL);
    store.put<double>("d", 0.1);
    store.put<bool>("b", true);
    store.put<std::string>("s", "text");
    EXPECT_EQ(store.get_string("i", ""), "-12");
    EXPECT_EQ(store.get_string("u", ""), "18446744073709551615");
    EXPECT_EQ(store.get_string("d", ""), "0.10000000000000001");
    EXPECT_EQ(store.get_string("b", ""), "true");
    EXPECT_EQ(store.get_string("s", ""), "text");
    EXPECT_EQ(seen, (std::vector<std::string>{"-12", "18446744073709551615", "0.1", "1", "text"}));

    store.put<double>("d", 2.5);
    EXPECT_EQ(store.get_string("d", ""), "2.5");
    store.put<double>("d", 1e20);
    EXPECT_EQ(store.get_string("d", ""), "1e+20");
    store.put<double>("d", 1234567.0);
    EXPECT_EQ(store.get_string("d", ""), "1234567");
    // 1234567 has seven digits, so the listener's six-digit form rounds it to 1.23457e+06 while
    // the tree keeps 1234567.
    EXPECT_EQ(seen.back(), "1.23457e+06");

    // put_many joins prefix and key with a dot and stores the Any's own text, so 0.1 stays "0.1"
    // here, unlike the 17-digit text from put<double>.
    store.put_many("m", {{"d", Any(0.1)}, {"n", Any(7)}});
    EXPECT_EQ(store.get_string("m.d", ""), "0.1");
    EXPECT_EQ(store.get_string("m.n", ""), "7");
}

// A read that ends in its fallback counts under "_defaults_.", followed by the path, "=" and the
// fallback's text. An empty fallback leaves the key ending in "=", and two such reads give "2".
TEST(Property, FallbackBookkeeping) {
    PropertyStorage store;
    store.get_string("rpc.token", "");
    store.get_string("rpc.token", "");
    EXPECT_EQ(store.get_string("_defaults_.rpc.token=", "?"), "2");
    EXPECT_EQ(store.get_string("_defaults_.rpc.token=", "?"), "2");  // reading bookkeeping adds none

    // The dots inside this fallback split into further path levels. The lookup on the following
    // line splits the same way, so it still finds the count.
    store.get_string("rpc.endpoint", "0.0.0.0:8080");
    EXPECT_EQ(store.get_string("_defaults_.rpc.endpoint=0.0.0.0:8080", "?"), "1");
    store.get_integer("rpc.port", 8080);
    store.get_double("r", 0.5);
    store.get_boolen("flag", true);
    EXPECT_EQ(store.get_string("_defaults_.rpc.port=8080", "?"), "1");
    EXPECT_EQ(store.get_string("_defaults_.r=0.5", "?"), "1");
    // The fallback is spelled as a number in the bookkeeping key, "flag=1", although put<bool>
    // stores "true".
    EXPECT_EQ(store.get_string("_defaults_.flag=1", "?"), "1");
    // A non-numeric count restarts at 1.
    store.put<const char*>("_defaults_.rpc.port=8080", "junk");
    store.get_integer("rpc.port", 8080);
    EXPECT_EQ(store.get_string("_defaults_.rpc.port=8080", "?"), "1");
}

TEST(Property, TokenFallbacksAndDumpsAreMasked) {
    PropertyStorage store;
    // The fallback text becomes part of a bookkeeping key, so masking the values alone would still
    // print it in the dump.
    store.get_string("rpc.private_token", "SECRET-DEFAULT");
    store.put<const char*>("rpc.token", "live-secret");
    store.put<const char*>("rpc.port", "80");
    std::string all = store.dump();
    EXPECT_EQ(all.find("SECRET-DEFAULT"), std::string::npos) << all;
    EXPECT_EQ(all.find("live-secret"), std::string::npos) << all;
    // An ordinary neighbour must stay in clear text, which shows that masking depends on the key
    // and does not blank the whole subtree.
    EXPECT_NE(all.find("\"port\": \"80\""), std::string::npos) << all;
    std::string rpc = store.dump("rpc", false);
    EXPECT_EQ(rpc.find("live-secret"), std::string::npos) << rpc;
    // The value itself stays readable for the components that need it.
    EXPECT_EQ(store.get_string("rpc.token", ""), "live-secret");
}

// LEVEL calls back at once if a value exists, EDGE registers for later writes, and LEVEL_EDGE does
// both. "_callback_." plus the path counts registrations, so a pure LEVEL listener leaves no
// entry.
TEST(Property, ListenerModesAndCounts) {
    PropertyStorage store;
    int level_calls = 0;
    store.listen<int>(
        "missing", [&](int) { ++level_calls; }, LEVEL);
    EXPECT_EQ(level_calls, 0);
    EXPECT_EQ(store.get_string("_callback_.missing", "none"), "none");

    store.put<const char*>("five", "5");
    int got = 0;
    store.listen<int>(
        "five",
        [&](int v) {
            got = v;
            ++level_calls;
        },
        LEVEL);
    EXPECT_EQ(got, 5);
    EXPECT_EQ(level_calls, 1);
    store.put<int>("five", 6);  // LEVEL alone does not register
    EXPECT_EQ(level_calls, 1);

    std::vector<int> order;
    store.listen<int>(
        "a.b", [&](int) { order.push_back(1); }, EDGE);
    // Nothing is stored at a.b yet, so LEVEL_EDGE makes no immediate call and the order vector
    // starts empty. Each write then runs the listeners in registration order.
    store.listen<int>(
        "a.b", [&](int) { order.push_back(2); }, LEVEL_EDGE);
    EXPECT_EQ(store.get_string("_callback_.a.b", ""), "2");
    store.put<int>("a.b", 1);
    store.put<int>("a.b", 1);  // the same value again calls again
    EXPECT_EQ(order, (std::vector<int>{1, 2, 1, 2}));
    // Parent and child paths and other spellings do not fire.
    store.put<int>("a", 1);
    store.put<int>("a..b", 1);
    EXPECT_EQ(order.size(), 4u);

    store.listen(
        "x", [](Any) {}, 7);  // unknown mode: nothing
    EXPECT_EQ(store.get_string("_callback_.x", "none"), "none");
}

// A handler_exception with ERR_HANDLER_INVALID is the listener's way to unsubscribe. With another
// code it is swallowed and the listener stays. Other exception types pass through put() to the
// writer.
TEST(Property, RemovalByCode2000AndOtherErrors) {
    PropertyStorage store;
    int first = 0, second = 0;
    store.listen(
        "a.b",
        [&](Any) {
            ++first;
            throw handler_exception(ERR_HANDLER_INVALID, "done");
        },
        EDGE);
    store.listen(
        "a.b",
        [&](Any) {
            ++second;
            throw handler_exception(ERR_EXCUTE_FAILED, "kept");
        },
        EDGE);
    store.put<int>("a.b", 1);
    store.put<int>("a.b", 2);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
    // The count records registrations, not live listeners: it stays at 2 after the first one has
    // been removed.
    EXPECT_EQ(store.get_string("_callback_.a.b", ""), "2");

    int after = 0;
    store.listen(
        "p", [](Any) { throw std::runtime_error("boom"); }, EDGE);
    store.listen(
        "p", [&](Any) { ++after; }, EDGE);
    // The value is stored before listeners run, so it survives the throw. Listeners later in the
    // list are skipped for that write.
    EXPECT_THROW(store.put<int>("p", 1), std::runtime_error);
    EXPECT_EQ(store.get_string("p", ""), "1");
    EXPECT_EQ(after, 0);
}

TEST(Property, ListenersMayReenterTheStore) {
    PropertyStorage store;
    int self_writes = 0, late = 0;
    store.listen<int>(
        "k",
        [&](int v) {
            if (v < 3) {
                ++self_writes;
                store.put<int>("k", v + 1);  // writes its own key
                store.listen<int>(
                    "k", [&](int) { ++late; }, EDGE);  // registers others
            }
        },
        EDGE);
    // Traced: 0 triggers a nested put of 1, that one 2, that one 3, where the recursion stops. The
    // three late listeners are added as the calls unwind, and the outer puts must not pick them
    // up, so each put has to work on the list as it was when it started.
    store.put<int>("k", 0);
    EXPECT_EQ(store.get_integer("k", -1), 3);
    EXPECT_EQ(self_writes, 3);
    EXPECT_EQ(late, 0);  // registered during the writes, called from the next one
    store.put<int>("k", 5);
    EXPECT_EQ(late, 3);
}

TEST(Property, LevelFailureReachesCaller) {
    PropertyStorage store;
    store.put<int>("v", 1);
    int edge_calls = 0;
    // Unlike put(), listen() lets a handler_exception out, because the immediate call belongs to
    // the caller who is registering.
    EXPECT_THROW(store.listen(
                     "v",
                     [&](Any) {
                         ++edge_calls;
                         throw handler_exception(401, "x");
                     },
                     LEVEL_EDGE),
                 handler_exception);
    store.put<int>("v", 2);
    EXPECT_EQ(edge_calls, 1);  // the failed registration was not kept
}

TEST(Property, UpdateAssignments) {
    PropertyStorage store;
    // Blanks around the path and the value are trimmed, while those inside the value stay.
    EXPECT_TRUE(store.update(" a.b = c d "));
    EXPECT_EQ(store.get_string("a.b", ""), "c d");
    EXPECT_FALSE(store.update("a.b"));
    // The split is at the first "=", so a value may contain more of them.
    EXPECT_TRUE(store.update("e=b=c"));
    EXPECT_EQ(store.get_string("e", ""), "b=c");
    // Trimming covers spaces only; tabs belong to the value.
    EXPECT_TRUE(store.update("t=\tx\t"));
    EXPECT_EQ(store.get_string("t", ""), "\tx\t");
    // Writes that would break every later dump are refused.
    EXPECT_FALSE(store.update(" = v"));
    EXPECT_FALSE(store.update("a.=v"));
    EXPECT_NE(store.dump(), "");
}

TEST(Property, MergeOrderAndArrays) {
    PropertyStorage store;
    store.put<const char*>("x.w", "keep");
    // Writing a node's own text leaves its children in place, so x.w must still read "keep" at the
    // end.
    store.put<const char*>("x", "");
    std::vector<std::string> xz, xy;
    int x_calls = 0;
    store.listen<std::string>(
        "x.z", [&](std::string v) { xz.push_back(v); }, EDGE);
    store.listen<std::string>(
        "x.y", [&](std::string v) { xy.push_back(v); }, EDGE);
    store.listen<std::string>(
        "x", [&](std::string) { ++x_calls; }, EDGE);
    // Array elements have no names of their own, so each is written to the array's path: listeners
    // on x.z see 3, then 4, and the last one remains. An object is not written as a value, hence
    // no call for x. Numbers, true and null are kept as their JSON spelling.
    EXPECT_TRUE(merge_text(store, R"({"x": {"y": 1, "z": [3, 4]}, "t": true, "n": null})"));
    EXPECT_EQ(xy, (std::vector<std::string>{"1"}));
    EXPECT_EQ(xz, (std::vector<std::string>{"3", "4"}));
    EXPECT_EQ(x_calls, 0);
    EXPECT_EQ(store.get_string("x.z", ""), "4");
    EXPECT_EQ(store.get_string("x.w", ""), "keep");
    EXPECT_EQ(store.get_string("t", ""), "true");
    EXPECT_EQ(store.get_string("n", ""), "null");

    // Invalid JSON and non-object roots change nothing.
    EXPECT_FALSE(merge_text(store, "{\"x\": "));
    EXPECT_FALSE(merge_text(store, "[1, 2]"));
    EXPECT_FALSE(merge_text(store, "\"text\""));
    EXPECT_EQ(store.get_string("x.z", ""), "4");
}

// Listeners are held apart from the tree, so replacing it neither drops nor calls them. The next
// put() on "a" reaches the listener registered before the load.
TEST(Property, LoadReplacesTreeButKeepsListeners) {
    PropertyStorage store;
    int calls = 0;
    store.listen(
        "a", [&](Any) { ++calls; }, EDGE);
    store.put<int>("old", 1);
    EXPECT_TRUE(load_text(store, R"({"a": "1"})"));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(store.get_string("old", "gone"), "gone");
    store.put<int>("a", 2);
    EXPECT_EQ(calls, 1);
    // A broken file leaves the running configuration as it was.
    EXPECT_FALSE(load_text(store, "{broken"));
    EXPECT_EQ(store.get_string("a", ""), "2");
    EXPECT_FALSE(store.load("/nonexistent/defaults.properties"));
    EXPECT_FALSE(store.merge(std::string("/nonexistent/x.json")));
}

TEST(Property, DumpForms) {
    PropertyStorage store;
    store.put<const char*>("rpc.port", "8080");
    EXPECT_THROW(store.dump("no.such", true), boost::property_tree::ptree_bad_path);
    testing::internal::CaptureStderr();
    // A node with just a text is not a JSON document, so the writer refuses it. dump() turns that
    // into an empty string and a warning on stderr, whereas an unknown path throws.
    EXPECT_EQ(store.dump("rpc.port", true), "");
    EXPECT_EQ(store.dump("rpc.port", false), "");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[WARN] write_json(rpc.port) error: "), std::string::npos) << err;
    // The second argument chooses between one line and four-space indentation. Both forms end with
    // a newline.
    EXPECT_EQ(store.dump("rpc", false), "{\"port\":\"8080\"}\n");
    EXPECT_EQ(store.dump("rpc", true), "{\n    \"port\": \"8080\"\n}\n");

    // EDGE listeners on "a" and "a.b" give a bookkeeping node with a text and
    // a child, which the writer refuses.
    store.listen(
        "a", [](Any) {}, EDGE);
    store.listen(
        "a.b", [](Any) {}, EDGE);
    testing::internal::CaptureStderr();
    EXPECT_EQ(store.dump(), "");
    err = testing::internal::GetCapturedStderr();
    // rfind with position 0 tests for a prefix. A failed dump of the whole tree names no path in
    // its warning.
    EXPECT_EQ(err.rfind("[WARN] write_json error: ", 0), 0u) << err;
}

TEST(Property, CommandLineDefines) {
    PropertyStorage store;
    const char* args[] = {"prog", "-D", "a.b=1", "--define", "c = two ", "-Dd=3", "--bogus", nullptr};
    // getopt keeps its position in process-wide globals, so it is reset to the first argument
    // here. With opterr at 0 getopt prints no message of its own.
    optind = 1;
    opterr = 0;
    testing::internal::CaptureStdout();
    // Seven counts the program name but not the closing nullptr. The unknown option is reported on
    // stdout as '?', octal 077, and does not make merge() fail.
    EXPECT_TRUE(store.merge(7, const_cast<char**>(args)));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(store.get_string("a.b", ""), "1");
    EXPECT_EQ(store.get_string("c", ""), "two");
    EXPECT_EQ(store.get_string("d", ""), "3");
    EXPECT_EQ(out, "?? getopt returned character code 077 ??\n");
}

// Writes, reads, registrations and removals run at once from eight threads. The exact total
// requires that a listener which unsubscribes is never entered a second time by another thread's
// write.
TEST(Property, ConcurrentWritersAndSelfRemovingListeners) {
    PropertyStorage store;
    std::atomic<int> calls{0};
    for (int i = 0; i < 50; ++i)
        store.listen(
            "hot",
            [&calls, i](Any) {
                ++calls;
                if (i % 2) throw handler_exception(ERR_HANDLER_INVALID, "bye");
            },
            EDGE);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&store, t] {
            for (int n = 0; n < 200; ++n) {
                store.put<int>("hot", n);
                store.get_integer("hot", t);
                // Registers at n = 0, 50, 100 and 150 in each thread, so the listener list grows
                // while other threads walk it. These callbacks do not touch the counter.
                if (n % 50 == 0)
                    store.listen(
                        "hot", [](Any) {}, LEVEL_EDGE);
            }
        });
    for (auto& th : threads) th.join();
    // 25 listeners go away after their first call; 25 stay for all 1600 writes.
    EXPECT_EQ(calls.load(), 25 + 25 * 1600);
}

TEST(Property, LockGuardIsReentrant) {
    PropertyStorage store;
    // One thread holds the guard twice and then writes and reads through the store. With a lock
    // that is not recursive this would hang.
    PropertyStorage::Lock outer(store);
    PropertyStorage::Lock inner(store);
    store.put<int>("z", 1);
    EXPECT_EQ(store.get_integer("z", 0), 1);
}

// Documents and keys nested without bound would overflow the stack of the
// parser and of every recursive walk of the tree (copy, dump, destruction).
TEST(Property, NestingIsBounded) {
    PropertyStorage store;
    store.put<const char*>("keep", "1");
    const size_t limit = 128;  // names in a path
    // Repeats the opening text, adds the leaf and closes as often, so levels is the exact nesting
    // depth the pieces add.
    auto nested = [](size_t levels, const std::string& open, const std::string& close, const std::string& leaf) {
        std::string text;
        for (size_t i = 0; i < levels; ++i) text += open;
        text += leaf;
        for (size_t i = 0; i < levels; ++i) text += close;
        return text;
    };
    struct Case {
        std::string doc;
        bool merged;
    };
    // Array levels count towards the bound although they add no name to the path: the object
    // around "f" plus 127 arrays makes 128 and passes, while 128 arrays make 129 and fail.
    const Case cases[] = {
        {"{\"a\":" + nested(200000, "[", "]", "1") + "}", false},
        {nested(200000, "{\"b\":", "}", "1"), false},
        {"{\"a\":" + nested(200000, "[", "]", "\"x\"") + "}", false},
        // Brackets inside strings do not nest.
        {"{\"s\":\"" + std::string(100000, '[') + "\\\"{\"}", true},
        // The deepest document whose paths the tree holds.
        {nested(limit, "{\"d\":", "}", "\"deep\""), true},
        {nested(limit + 1, "{\"e\":", "}", "\"deep\""), false},
        {"{\"f\":" + nested(limit - 1, "[", "]", "\"x\"") + "}", true},
        {"{\"f\":" + nested(limit, "[", "]", "\"x\"") + "}", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(merge_text(store, c.doc), c.merged) << c.doc.substr(0, 40);
        // The same document also goes through load() into a fresh store, since both entry points
        // must apply the same bound.
        std::istringstream in(c.doc);
        PropertyStorage other;
        EXPECT_EQ(other.load(in), c.merged);
    }
    // The value holds an escaped quote before its brace. A depth scan that took this quote for the
    // end of the string would count the brace as nesting.
    EXPECT_EQ(store.get_string("s", ""), std::string(100000, '[') + "\"{");
    std::string deep = "d";
    for (size_t i = 1; i < limit; ++i) deep += ".d";
    EXPECT_EQ(store.get_string(deep, ""), "deep");
    EXPECT_EQ(store.get_string("f", ""), "x");

    // Keys: too many names are refused, reads of them record nothing.
    std::string long_key = "k";
    for (size_t i = 0; i < 300000; ++i) long_key += ".k";
    // 300001 names is far past the limit. put() returns nothing to report it, so the refusal shows
    // in the reads and the dump below.
    store.put<const char*>(long_key, "v");
    EXPECT_FALSE(store.update(long_key + "=v"));
    EXPECT_EQ(store.get_string(long_key, "none"), "none");
    // Leaves open whether merge() rejects the document or skips the key; the value just must not
    // end up in the tree.
    EXPECT_FALSE(merge_text(store, "{\"" + long_key + "\": \"v\"}") && store.get_string(long_key, "") == "v");
    store.listen<std::string>(
        long_key, [](std::string) {}, EDGE);
    const std::string dumped = store.dump();
    EXPECT_NE(dumped, "");
    // Neither the fallback read nor the listen() call above may have left a bookkeeping entry,
    // since such an entry would contain a "k" key.
    EXPECT_EQ(dumped.find("\"k\""), std::string::npos);
    EXPECT_EQ(store.get_string("keep", ""), "1");
    // substr(2) drops one leading "d.", leaving 127 names, so the added x reaches the limit
    // exactly.
    EXPECT_TRUE(store.update(deep.substr(2) + ".x=y"));  // 128 names
    EXPECT_FALSE(store.update(deep + ".x=y"));           // 129 names
}

// A path with a trailing '.' names a new child with an empty name but an
// existing node itself; writing such paths left nodes with both a text and
// children, and no dump after that.
TEST(Property, TrailingDotsNeverBreakTheDump) {
    PropertyStorage store;
    // Repetition matters: the first read creates the bookkeeping node for a key ending in a dot,
    // and the later ones meet it as an existing node.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(store.get_string("k", "x."), "x.");
        EXPECT_EQ(store.get_string("k", "."), ".");
    }
    EXPECT_TRUE(merge_text(store, R"({"m.": {"n": "1"}})"));
    EXPECT_TRUE(merge_text(store, R"({"m.": {"n": "2"}})"));
    // The key "m." means a child with an empty name below m, so the value is read back with two
    // dots. The second merge must overwrite that same node.
    EXPECT_EQ(store.get_string("m..n", ""), "2");
    store.listen<std::string>(
        "cb.", [](std::string) {}, EDGE);
    store.listen<std::string>(
        "cb.", [](std::string) {}, EDGE);
    EXPECT_NE(store.dump(), "");
}

// The dump is JSON whatever bytes keys and values hold: bytes that are not
// UTF-8 are shown as U+FFFD, so the dump still parses (the prop handler and
// scripts read it back).
TEST(Property, DumpIsJsonForAnyBytes) {
    PropertyStorage store;
    // The literal is split because a hex escape takes every hex digit that follows: joined up,
    // \x80b would be read as one escape.
    store.put<const char*>("bin",
                           "a\xff\xfe\x80"
                           "b");
    store.put<const char*>("k\xa6y.x", "v");
    store.put<const char*>("ok", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    // Two well-shaped but invalid sequences: an overlong two-byte form and an encoded surrogate. A
    // check of lead and continuation bytes alone would let them through.
    store.put<const char*>("overlong", "\xc0\xaf\xed\xa0\x80");
    EXPECT_EQ(store.get_string("bin", ""),
              "a\xff\xfe\x80"
              "b");  // stored as given
    // Runs for the indented and the compact form; both must load again with the same texts.
    for (const std::string& text : {store.dump(), store.dump("", false)}) {
        PropertyStorage back;
        std::istringstream in(text);
        ASSERT_TRUE(back.load(in)) << text;
        const std::string bad = "\xef\xbf\xbd";
        EXPECT_EQ(back.get_string("bin", ""), "a" + bad + bad + bad + "b");
        EXPECT_EQ(back.get_string("k" + bad + "y.x", ""), "v");
        EXPECT_EQ(back.get_string("ok", ""), "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
        // Replacement works byte by byte, not per sequence: the two bytes and the three bytes give
        // five U+FFFD.
        EXPECT_EQ(back.get_string("overlong", ""), bad + bad + bad + bad + bad);
    }
}

}  // namespace
