#include "veltrine/detail/zorvex_helper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "veltrine/core.h"
#include "veltrine/property.h"

using namespace oru::veltrine;
using namespace std::chrono_literals;

namespace {

using clock_type = std::chrono::steady_clock;

PropertyStorage& store() { return default_properties(); }

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
    const auto deadline = clock_type::now() + limit;
    while (!pred()) {
        if (clock_type::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A door the fake controller's answers can wait at.
class Gate {
public:
    void open() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Stands in for the controller call: records each path, answers by script.
class FakeController {
public:
    explicit FakeController(std::function<int(const std::string&)> answer) : answer_(std::move(answer)) {}

    ControllerCalls calls(std::chrono::milliseconds retry, std::chrono::milliseconds interface = 20s) {
        ControllerCalls c;
        c.retry_pause = retry;
        c.interface_pause = interface;
        c.post = [this](const std::string& host, const std::string& port, const std::string& path,
                        const std::string& body) {
            {
                std::lock_guard<std::mutex> guard(mutex_);
                paths_.push_back(path);
                targets_.push_back(host + ":" + port + "|" + body);
            }
            return answer_(path);
        };
        return c;
    }
    std::vector<std::string> paths() {
        std::lock_guard<std::mutex> guard(mutex_);
        return paths_;
    }
    std::vector<std::string> targets() {
        std::lock_guard<std::mutex> guard(mutex_);
        return targets_;
    }
    size_t count() { return paths().size(); }

private:
    std::function<int(const std::string&)> answer_;
    std::mutex mutex_;
    std::vector<std::string> paths_, targets_;
};

std::string reg(const std::string& port, const std::string& model = "m1") {
    return "/zorvex/endpoint?podName=pod-1&namespace=ns-1&port=" + port + "&serviceName=" + model;
}
std::string del(const std::string& port) {
    return "/zorvex/delete/endpoint?podName=pod-1&namespace=ns-1&port=" + port + "&serviceName=m1";
}
bool has(const std::string& path, const std::string& port) {
    return path.find("&port=" + port + "&") != std::string::npos;
}

// Runs `write` and returns how long it took.
std::chrono::milliseconds timed(const std::function<void()>& write) {
    const auto start = clock_type::now();
    write();
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start);
}

class ZorvexHelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        // No helper thread runs while the environment changes.
        setenv("POD_NAME", "pod-1", 1);
        setenv("NAMESPACE", "ns-1", 1);
        unsetenv("ENI_NAME");
        store().put<const char*>("network.gateway", "zorvex");
        store().put<const char*>("network.zorvex_controller", "127.0.0.9");
        store().put<const char*>("network.zorvex_controller_port", "4711");
        store().put<const char*>("model.model_name", "m1");
        // Standing when a helper starts: in zorvex mode the empty port does nothing.
        store().put<const char*>("rpc.port", "");
        store().put<int>("rpc.ready", 0);
    }
    void TearDown() override { unsetenv("ENI_NAME"); }

    static int ready() { return store().get_integer("rpc.ready", -1); }
};

TEST(ZorvexQuery, ValuesArePercentEncodedExceptUnreservedCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"AZaz09-._~", "AZaz09-._~"},
        {"", ""},
        {"pod a", "pod%20a"},
        {"a&b=c#d%e", "a%26b%3Dc%23d%25e"},
        {"+?/:@!$'()*,;[]", "%2B%3F%2F%3A%40%21%24%27%28%29%2A%2C%3B%5B%5D"},
        {"x\r\nHost: evil", "x%0D%0AHost%3A%20evil"},
        {std::string("a\0b", 3), "a%00b"},
        {"\x7f\xc3\xbc\xff", "%7F%C3%BC%FF"},
    };
    for (const auto& [text, encoded] : cases) EXPECT_EQ(query_encode(text), encoded) << text;
}

TEST(ZorvexQuery, PortTextReadsAsItsLeadingNumber) {
    const std::pair<const char*, long> cases[] = {
        {"50123", 50123},  {"50123x", 50123}, {" 50123", 50123},
        {"+50123", 50123}, {"-1", -1},        {"", 0},
        {"x50123", 0},     {"0", 0},          {"99999999999", 99999999999L},
    };
    for (const auto& [text, number] : cases) EXPECT_EQ(port_number(text), number) << text;
}

// Writers only queue; a newer value ends the running update after its
// current attempt, never before, and every value gets its turn in order.
TEST_F(ZorvexHelperTest, NewerValuesEndRetriesAfterTheCurrentAttemptInOrder) {
    Gate gate;
    FakeController controller([&](const std::string& path) {
        if (has(path, "50001")) {
            gate.wait();
            return 500;
        }
        return has(path, "50003") ? 200 : 503;
    });
    ZorvexHelperImpl helper(controller.calls(20s));
    EXPECT_LT(timed([] { store().put<const char*>("rpc.port", "50001"); }), 1s);
    ASSERT_TRUE(eventually([&] { return controller.count() == 1; }));
    // The attempt for 50001 hangs: the writers still return at once.
    EXPECT_LT(timed([] { store().put<const char*>("rpc.port", "50002"); }), 1s);
    EXPECT_LT(timed([] { store().put<const char*>("rpc.port", "50003"); }), 1s);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(controller.count(), 1u);

    const auto opened = clock_type::now();
    gate.open();
    ASSERT_TRUE(eventually([] { return ready() == 1; }));
    // No 20 s pause was waited through.
    EXPECT_LT(clock_type::now() - opened, 10s);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(controller.paths(), (std::vector<std::string>{reg("50001"), reg("50002"), reg("50003")}));
    EXPECT_EQ(controller.targets()[0], "127.0.0.9:4711|");
}

// A 200 for a value that a newer one has overtaken still counts: its update
// ends as registered, then the newer value runs.
TEST_F(ZorvexHelperTest, SuccessOfAnOvertakenValueCompletesItsUpdate) {
    Gate gate;
    // Under the store's lock; the listener drops itself after the test.
    struct Seen {
        bool active = true;
        std::vector<int> values;
    };
    auto seen = std::make_shared<Seen>();
    store().listen<int>(
        "rpc.ready",
        [seen](int v) {
            if (!seen->active) throw handler_exception(ERR_HANDLER_INVALID, "test is over");
            seen->values.push_back(v);
        },
        EDGE);
    FakeController controller([&](const std::string& path) {
        if (has(path, "50001")) gate.wait();
        return 200;
    });
    {
        ZorvexHelperImpl helper(controller.calls(20s));
        store().put<const char*>("rpc.port", "50001");
        ASSERT_TRUE(eventually([&] { return controller.count() == 1; }));
        store().put<const char*>("rpc.port", "-1");
        gate.open();
        ASSERT_TRUE(eventually([&] { return controller.count() == 2 && ready() == 0; }));
    }
    EXPECT_EQ(controller.paths(), (std::vector<std::string>{reg("50001"), del("-1")}));
    PropertyStorage::Lock lock(store());
    EXPECT_EQ(seen->values, (std::vector<int>{1, 0}));
    seen->active = false;
}

// Both pauses give way at once to a newer value: the 0.5 s retry pause and
// the long one while the interface has no address.
TEST_F(ZorvexHelperTest, PausesGiveWayToANewerValue) {
    struct Case {
        const char* label;
        const char* eni;      // null: unset
        size_t calls_before;  // calls made for 50001 before the newer value
    };
    for (const Case& c : {Case{"retry pause", nullptr, 1}, Case{"interface pause", "veltrine-none0", 0}}) {
        SCOPED_TRACE(c.label);
        store().put<const char*>("rpc.port", "");
        store().put<int>("rpc.ready", 7);
        if (c.eni) setenv("ENI_NAME", c.eni, 1);
        FakeController controller([](const std::string& path) { return has(path, "-1") ? 200 : 500; });
        {
            ZorvexHelperImpl helper(controller.calls(20s, 20s));
            store().put<const char*>("rpc.port", "50001");
            if (c.calls_before > 0) {
                ASSERT_TRUE(eventually([&] { return controller.count() == c.calls_before; }));
            } else {
                std::this_thread::sleep_for(300ms);  // the interface look-up has failed by now
            }
            std::this_thread::sleep_for(100ms);
            const auto written = clock_type::now();
            store().put<const char*>("rpc.port", "-1");
            ASSERT_TRUE(eventually([&] { return ready() == 0 && controller.count() == c.calls_before + 1; }));
            EXPECT_LT(clock_type::now() - written, 10s);
        }
        std::vector<std::string> expected(c.calls_before, reg("50001"));
        expected.push_back(del("-1"));
        EXPECT_EQ(controller.paths(), expected);
        unsetenv("ENI_NAME");
    }
}

// At its end the helper waits for no pause, makes no further attempt, and
// the store's listeners no longer reach it.
TEST_F(ZorvexHelperTest, EndsPromptlyAndLeavesTheStore) {
    {
        FakeController controller([](const std::string&) { return 500; });
        auto helper = std::make_unique<ZorvexHelperImpl>(controller.calls(20s));
        store().put<const char*>("rpc.port", "50001");
        ASSERT_TRUE(eventually([&] { return controller.count() == 1; }));
        std::this_thread::sleep_for(100ms);  // in the retry pause
        testing::internal::CaptureStderr();
        EXPECT_LT(timed([&] { helper.reset(); }), 5s);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("[INFO] stop zorvex helper\n"), std::string::npos) << log;
        // Gone: later writes reach no freed helper and no controller.
        store().put<const char*>("rpc.port", "50002");
        store().put<const char*>("model.model_name", "m2");
        store().put<const char*>("model.model_name", "m1");
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(controller.count(), 1u);
    }
    {
        // Inside a call: the end waits for that call only.
        store().put<const char*>("rpc.port", "");
        Gate gate;
        FakeController controller([&](const std::string&) {
            gate.wait();
            return 500;
        });
        auto helper = std::make_unique<ZorvexHelperImpl>(controller.calls(20s));
        store().put<const char*>("rpc.port", "50001");
        ASSERT_TRUE(eventually([&] { return controller.count() == 1; }));
        std::thread ender([&] { helper.reset(); });
        std::this_thread::sleep_for(200ms);
        gate.open();
        ender.join();
        EXPECT_EQ(controller.paths(), std::vector<std::string>{reg("50001")});
    }
}

// A controller that keeps failing the same way is still called every pause,
// but its lines are written in full only for the first attempts.
TEST_F(ZorvexHelperTest, RepeatedFailuresAreLoggedAfterABackOff) {
    const int level = current_loglevel();
    set_current_loglevel(4);
    std::atomic<int> calls{0};
    FakeController controller([&](const std::string&) { return ++calls <= 20 ? 500 : 200; });
    testing::internal::CaptureStderr();
    {
        ZorvexHelperImpl helper(controller.calls(5ms));
        store().put<const char*>("rpc.port", "50001");
        ASSERT_TRUE(eventually([] { return ready() == 1; }));
    }
    const std::string log = testing::internal::GetCapturedStderr();
    set_current_loglevel(level);
    EXPECT_EQ(controller.count(), 21u);
    auto count = [&](const std::string& part) {
        size_t n = 0;
        for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
        return n;
    };
    // Three failed attempts and the successful one; far less than 5 s went by.
    EXPECT_EQ(count("[INFO] call Zorvex controller api to register this pod"), 4u) << log;
    EXPECT_EQ(count("[ERROR] zorvex controller http api call return failure code 500\n"), 3u) << log;
    EXPECT_EQ(count("[INFO] retry connecting to zorvex controller in 0.5 second\n"), 3u) << log;
    EXPECT_NE(log.find("[WARN] 17 more attempts failed the same way (not logged)\n[INFO] call Zorvex"),
              std::string::npos)
        << log;
    EXPECT_EQ(count("[INFO] port 50001 is registered to zorvex\n"), 1u) << log;
}

// A port standing when the helper starts is registered with the keys that
// the helper takes over after rpc.port (the model name).
TEST_F(ZorvexHelperTest, StandingPortIsRegisteredWithEveryKey) {
    store().put<const char*>("rpc.port", "50004");
    store().put<const char*>("model.model_name", "late-model");
    FakeController controller([](const std::string&) { return 200; });
    ZorvexHelperImpl helper(controller.calls(20s));
    ASSERT_TRUE(eventually([] { return ready() == 1; }));
    EXPECT_EQ(controller.paths(), std::vector<std::string>{reg("50004", "late-model")});
}

}  // namespace
