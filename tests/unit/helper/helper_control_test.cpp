#include "veltrine/helper.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "veltrine/logging.h"
#include "veltrine/property.h"

using namespace oru::veltrine;

namespace {

PropertyStorage& store() { return default_properties(); }

// Factory calls by helper name, and which handles are still alive.
struct Probe {
    std::map<std::string, int> calls;
    std::map<std::string, std::weak_ptr<int>> states;

    CTRLFUNC factory(const std::string& name) {
        return [this, name] {
            ++calls[name];
            auto state = std::make_shared<int>(0);
            states[name] = state;
            return Unit([state] {});
        };
    }
    bool alive(const std::string& name) const {
        auto it = states.find(name);
        return it != states.end() && !it->second.expired();
    }
};

// Every test names helpers of its own: started helpers stay started for the
// whole process, and so does every registration.
TEST(HelperControl, ListsStartEachRegisteredNameOnce) {
    struct Case {
        const char* label;
        std::vector<std::string> writes;   // values of rpc.helpers, in order; X stands for the case's prefix
        std::map<std::string, int> calls;  // expected factory calls after the last write
    };
    // Registered per case: XA, XB, XC and " XB" (a name with a leading blank).
    const Case cases[] = {
        {"adjacent separators", {"XA;;XB"}, {{"XA", 1}, {"XB", 1}}},
        {"leading blank stays part of the name", {"XA; XB"}, {{"XA", 1}, {" XB", 1}}},
        {"a name twice", {"XA;XA"}, {{"XA", 1}}},
        {"trailing separator", {"XA;"}, {{"XA", 1}}},
        {"separators only", {";;;"}, {}},
        {"unknown names", {"XZ;xa;XA "}, {}},
        {"later values start only new names", {"XA;XB", "XB", "XA;XB;XC"}, {{"XA", 1}, {"XB", 1}, {"XC", 1}}},
        {"left out is not stopped", {"XA", "XB"}, {{"XA", 1}, {"XB", 1}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string prefix = "list" + std::to_string(n++) + ".";
        auto name = [&](std::string text) {
            for (size_t at; (at = text.find('X')) != std::string::npos;) text.replace(at, 1, prefix);
            return text;
        };
        Probe probe;
        for (const char* base : {"XA", "XB", "XC", " XB"})
            HelperControl().regist(name(base), probe.factory(name(base)));
        for (const auto& value : c.writes) store().put<std::string>("rpc.helpers", name(value));
        std::map<std::string, int> expected;
        for (const auto& [base, count] : c.calls) expected[name(base)] = count;
        EXPECT_EQ(probe.calls, expected) << c.label;
        for (const auto& [started, count] : expected) EXPECT_TRUE(probe.alive(started)) << c.label << " " << started;
    }
}

TEST(HelperControl, FirstRegistrationWins) {
    Probe first, second;
    HelperControl().regist("FirstWins", first.factory("FirstWins"));
    HelperControl().regist("FirstWins", second.factory("FirstWins"));
    HelperControl().enable("FirstWins");
    EXPECT_EQ(first.calls["FirstWins"], 1);
    EXPECT_TRUE(second.calls.empty());
}

TEST(HelperControl, FailingFactoryIsLoggedAndRetriedWhileTheRestGoesOn) {
    Probe probe;
    int attempts = 0;
    bool broken = true;
    HelperControl().regist("Fails", [&]() -> Unit {
        ++attempts;
        if (broken) throw std::runtime_error("socket in the way");
        return probe.factory("Fails")();
    });
    HelperControl().regist("FailsOdd", []() -> Unit { throw 7; });
    HelperControl().regist("AfterFails", probe.factory("AfterFails"));

    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(store().put<std::string>("rpc.helpers", "Fails;FailsOdd;AfterFails"));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[ERROR] helper Fails failed to start: socket in the way\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[ERROR] helper FailsOdd failed to start: unknown exception\n"), std::string::npos) << err;
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(probe.calls["AfterFails"], 1);

    // Unrecorded, so the next write tries it again; the started one stays as it is.
    broken = false;
    store().put<std::string>("rpc.helpers", "Fails;AfterFails");
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(probe.calls["Fails"], 1);
    EXPECT_EQ(probe.calls["AfterFails"], 1);
    store().put<std::string>("rpc.helpers", "Fails");
    EXPECT_EQ(attempts, 2);
}

TEST(HelperControl, FactoriesWriteReadAndListenToTheStore) {
    std::vector<std::string> seen;
    HelperControl().regist("UsesStore", [&]() -> Unit {
        // Writes with listeners of their own, new listeners (a LEVEL one is
        // called at once), and a read: all on the writing thread, under the
        // store's lock that the delivery holds.
        store().put<std::string>("helpertest.used.first", "1");
        store().listen<std::string>(
            "helpertest.used.first", [&](std::string v) { seen.push_back("level:" + v); }, LEVEL);
        store().listen<std::string>(
            "helpertest.used.watched", [&](std::string v) { seen.push_back("edge:" + v); }, EDGE);
        seen.push_back("read:" + store().get_string("helpertest.used.first", ""));
        return [] {};
    });
    store().put<std::string>("rpc.helpers", "UsesStore");
    store().put<std::string>("helpertest.used.watched", "later");
    EXPECT_EQ(seen, (std::vector<std::string>{"level:1", "read:1", "edge:later"}));
}

// The controller is a static of the process: its teardown is seen at exit.
TEST(HelperControlDeathTest, ExitReleasesHandlesBeforeFactories) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Marker {
        explicit Marker(const char* t) : text(t) {}
        ~Marker() { std::fprintf(stderr, "%s\n", text); }
        const char* text;
    };
    EXPECT_EXIT(
        {
            set_current_loglevel(5);
            auto factory_state = std::make_shared<Marker>("factory released");
            HelperControl().regist("AtExit", [factory_state]() -> Unit {
                auto state = std::make_shared<Marker>("helper released");
                return [state] {};
            });
            store().put<std::string>("rpc.helpers", "AtExit");
            factory_state.reset();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "\\[DEBUG\\] destroy helper controller\n.*helper released\n.*factory released\n");
}

}  // namespace
