// The built-in handlers that reach into the Lua plug-in: monitor calls the
// current interpreter's `monitor`, orutool evaluates console lines on its
// worker and pushes each reply to the session that sent the line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scratch_dir.h"
#include "veltrine/builtin.h"
#include "veltrine/handlers.h"
#include "veltrine/lua_plugin.h"
#include "veltrine/property.h"
#include "veltrine/session.h"

namespace oru::veltrine {
namespace {

PropertyStorage& store() { return default_properties(); }

// A connection that keeps what is written to it.
class FakeSession : public Session {
public:
    FakeSession() : Session(false) {}

    void start() override {}
    void start(MsgHandler&) override {}
    void stop() override {}
    bool signaling(const std::string&, const std::string&) override { return false; }
    bool signaling(SignalCode, int64_t) override { return false; }
    bool is_open() override { return true; }
    void write(std::string rsp) override {
        std::lock_guard<std::mutex> lock(mutex_);
        writes_.push_back(std::move(rsp));
        changed_.notify_all();
    }
    void write(std::string rsp, int) override { write(std::move(rsp)); }
    bool connect(const std::string&, const std::string&) override { return false; }

    // The first n writes, waiting up to 10 s for them.
    std::vector<std::string> wait_for(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return writes_.size() >= n; });
        return writes_;
    }

    std::vector<std::string> writes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return writes_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> writes_;
};

std::string call(const std::string& name, const std::string& body) { return builtin_registry().at(name)(body); }

// Sends a console line as the request of `session`.
std::string send(const std::shared_ptr<Session>& session, const std::string& line) {
    Session* previous = Session::current(session.get(), 1);
    std::string reply = call("orutool", line);
    Session::current(previous, 1);
    return reply;
}

class ScriptHandlersTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = make_scratch_dir("script_handlers_test");
        ASSERT_FALSE(dir_.empty());
        {
            std::ofstream script(dir_ + "/console.lua");
            script << "function monitor(arg) return 'lines:' .. arg end\n";
        }
        ctx_ = std::make_shared<LuaContext>(dir_ + "/console.lua");
        ASSERT_TRUE(ctx_->init());
    }

    void TearDown() override {
        ctx_->set_status(LuaContext::STATUS_INVLAID);
        ctx_.reset();
        if (!remove_scratch_dir(dir_)) ADD_FAILURE() << "cannot remove " << dir_;
    }

    std::string dir_;
    std::shared_ptr<LuaContext> ctx_;
};

TEST_F(ScriptHandlersTest, RegisteredAndMarked) {
    for (const char* name : {"monitor", "orutool"}) {
        EXPECT_TRUE(builtin_registry().count(name)) << name;
        EXPECT_EQ(store().get_string(std::string("rpc.handlers.builtins.") + name, ""), "1") << name;
    }
}

TEST_F(ScriptHandlersTest, MonitorCallsTheCurrentInterpreter) {
    EXPECT_EQ(call("monitor", "x"), "lines:x");
    std::string ignored;
    EXPECT_EQ(ctx_->exec_chunk("monitor = nil", ignored), 0);
    EXPECT_EQ(call("monitor", "x"), "") << "no function: empty answer";
}

TEST_F(ScriptHandlersTest, ConsoleAnswersEachLineWithAPrompt) {
    struct Case {
        const char* line;
        std::string reply;  // a prefix when `prefix_only`
        bool prefix_only;
    };
    const Case cases[] = {
        {"1+1", "2\n> ", false},
        {"", "> ", false},
        {"local x = 1", "> ", false},
        {"nil, 3", "nil\t3\n> ", false},
        {"console_value = 7", "> ", false},
        {"console_value", "7\n> ", false},  // globals stay between lines
        {"nil + 1", "stdin:1: attempt to perform arithmetic on a nil value", true},
        {"x = = 1", "stdin:1: ", true},
    };
    auto session = std::make_shared<FakeSession>();
    size_t n = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(send(session, c.line), "") << "answered at once, empty: " << c.line;
        auto writes = session->wait_for(++n);
        ASSERT_EQ(writes.size(), n) << c.line;
        if (c.prefix_only) {
            EXPECT_EQ(writes.back().rfind(c.reply, 0), 0u) << c.line << ": " << writes.back();
            EXPECT_EQ(writes.back().substr(writes.back().size() - 3), "\n> ") << c.line;
        } else {
            EXPECT_EQ(writes.back(), c.reply) << c.line;
        }
    }
}

TEST_F(ScriptHandlersTest, RepliesGoToTheSenderInLineOrder) {
    auto a = std::make_shared<FakeSession>();
    auto b = std::make_shared<FakeSession>();
    {
        // The worker waits for the store while these queue up.
        PropertyStorage::Lock hold(store());
        send(a, "'a1'");
        send(b, "'b1'");
        send(a, "'a2'");
        send(b, "");
    }
    EXPECT_EQ(a->wait_for(2), (std::vector<std::string>{"a1\n> ", "a2\n> "}));
    EXPECT_EQ(b->wait_for(2), (std::vector<std::string>{"b1\n> ", "> "}));
}

TEST_F(ScriptHandlersTest, LinesOfAClosedSessionAreDropped) {
    auto a = std::make_shared<FakeSession>();
    auto gone = std::make_shared<FakeSession>();
    std::weak_ptr<FakeSession> watch = gone;
    {
        PropertyStorage::Lock hold(store());
        send(a, "'before'");
        send(gone, "oru.veltrine_property_put('console.dropped', 'ran')");
        gone.reset();  // its connection ended before the line came up
        EXPECT_TRUE(watch.expired()) << "the console holds no session while its line waits";
        send(a, "'after'");
    }
    EXPECT_EQ(a->wait_for(2), (std::vector<std::string>{"before\n> ", "after\n> "}));
    EXPECT_EQ(store().get_string("console.dropped", ""), "");
}

TEST_F(ScriptHandlersTest, NoSessionHeldAfterItsLineIsAnswered) {
    auto a = std::make_shared<FakeSession>();
    std::weak_ptr<FakeSession> watch = a;
    send(a, "1");
    ASSERT_EQ(a->wait_for(1).size(), 1u);
    // The worker drops its handle right after the write.
    for (int i = 0; i < 200 && a.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    a.reset();
    EXPECT_TRUE(watch.expired());
}

TEST_F(ScriptHandlersTest, AtMost1024LinesWait) {
    const std::string started = dir_ + "/started";
    const std::string release = dir_ + "/release";
    auto a = std::make_shared<FakeSession>();
    // A line that holds the worker until the file `release` exists.
    send(a, "io.open('" + started + "', 'w'):close() while not io.open('" + release + "') do end");
    for (int i = 0; i < 1000 && access(started.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(access(started.c_str(), F_OK), 0) << "the worker never started the first line";

    testing::internal::CaptureStderr();
    for (int i = 0; i < 1100; ++i) send(a, std::to_string(i));
    std::string err = testing::internal::GetCapturedStderr();
    size_t dropped = 0;
    for (auto pos = err.find("[WARN] orutool: 1024 lines are waiting, line dropped\n"); pos != std::string::npos;
         pos = err.find("[WARN] orutool: 1024 lines are waiting, line dropped\n", pos + 1))
        ++dropped;
    EXPECT_EQ(dropped, 76u);

    std::ofstream(release).close();
    auto writes = a->wait_for(1 + 1024);
    ASSERT_EQ(writes.size(), 1u + 1024);
    EXPECT_EQ(writes[0], "> ");
    EXPECT_EQ(writes[1], "0\n> ");
    EXPECT_EQ(writes[1024], "1023\n> ");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(a->writes().size(), 1u + 1024) << "the dropped lines never run";
}

TEST_F(ScriptHandlersTest, ConsoleNeedsAConnection) {
    Session* previous = Session::current(nullptr, 1);
    EXPECT_THROW(call("orutool", "1"), std::bad_weak_ptr);
    Session::current(previous, 1);
}

TEST_F(ScriptHandlersTest, ConsoleUsesTheInterpreterCurrentWhenTheLineRuns) {
    auto a = std::make_shared<FakeSession>();
    send(a, "reload_marker = 1");
    ASSERT_EQ(a->wait_for(1).size(), 1u);
    auto next = std::make_shared<LuaContext>("");
    ASSERT_TRUE(next->init());  // becomes current
    send(a, "reload_marker");
    EXPECT_EQ(a->wait_for(2).back(), "nil\n> ");
    next->set_status(LuaContext::STATUS_INVLAID);
}

}  // namespace
}  // namespace oru::veltrine
