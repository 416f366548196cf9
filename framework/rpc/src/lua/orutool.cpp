// orutool: the script console. Each request body is one line of Lua; the
// request is answered at once with the empty text, and one worker evaluates
// the lines in arrival order in the current interpreter and pushes the
// result with a prompt to the connection that sent the line.
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include <concurrentqueue/blockingconcurrentqueue.h>

#include "veltrine/builtin.h"
#include "veltrine/common.h"
#include "veltrine/logging.h"
#include "veltrine/lua_plugin.h"
#include "veltrine/session.h"

namespace oru::veltrine {

namespace {

// Lines beyond this many waiting ones are dropped.
constexpr int kMaxWaitingLines = 1024;
// A line runs under the store's lock: one that runs longer is stopped, so
// that it cannot hold the configuration (and the metrics) up for good.
constexpr int kLineLimitSeconds = 5;
// How long the worker waits for a line before it looks at `enable_` again.
constexpr auto kWait = std::chrono::milliseconds(100);

class OruTool : private noncopyable {
public:
    OruTool() {
        // The current-context slot must outlive the worker, which reads it
        // until the destructor has joined it.
        LuaContext::current();
        worker_ = std::make_unique<std::thread>([this] { run(); });
    }

    ~OruTool() {
        if (!worker_) return;
        enable_.store(false);
        worker_->join();
        worker_.reset();
    }

    // Queues the line with its connection. The connection is held weakly:
    // one that closes before its line comes up is gone, and its line with it.
    void parser(Session* session, const std::string& line) {
        std::weak_ptr<Session> owner;
        if (session != nullptr) owner = session->weak_from_this();
        if (owner.expired()) throw std::bad_weak_ptr();
        if (waiting_.fetch_add(1) >= kMaxWaitingLines) {
            waiting_.fetch_sub(1);
            LOG_WARN("orutool: %d lines are waiting, line dropped", kMaxWaitingLines);
            return;
        }
        msg_queue_.enqueue(Line{std::move(owner), line});
    }

private:
    struct Line {
        std::weak_ptr<Session> session;
        std::string text;
    };

    void run() {
        while (enable_.load()) {
            Line line;
            if (!msg_queue_.wait_dequeue_timed(line, kWait)) continue;
            waiting_.fetch_sub(1);
            try {
                answer(line);
            } catch (const std::exception& e) {
                LOG_WARN("orutool: answering a line failed: %s", e.what());
            }
        }
    }

    // The session is held only while its line is evaluated and answered.
    static void answer(const Line& line) {
        std::shared_ptr<Session> session = line.session.lock();
        if (!session) return;
        std::string result;
        if (!line.text.empty()) {
            // An error text is shown like a result.
            if (std::shared_ptr<LuaContext> lc = LuaContext::current())
                lc->exec_chunk(line.text, result, kLineLimitSeconds);
        }
        result += result.empty() ? "> " : "\n> ";
        session->write(std::move(result));
    }

    moodycamel::BlockingConcurrentQueue<Line> msg_queue_;
    std::atomic<int> waiting_{0};
    std::unique_ptr<std::thread> worker_;
    std::atomic<bool> enable_{true};
};

std::string orutool_handler(const std::string& body) {
    static OruTool tool;
    tool.parser(Session::current(), body);
    return "";
}

}  // namespace

VELTRINE_REGISTER_BUILTIN_HANDLER(orutool, orutool_handler)

}  // namespace oru::veltrine
