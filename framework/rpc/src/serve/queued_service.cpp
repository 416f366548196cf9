#include "veltrine/queued_service.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include <concurrentqueue/blockingconcurrentqueue.h>

#include "veltrine/core.h"
#include "veltrine/detail/builtin_counter.h"
#include "veltrine/detail/reply_now.h"
#include "veltrine/detail/turn_lock.h"
#include "veltrine/logging.h"
#include "veltrine/mirror.h"
#include "veltrine/mutex.h"
#include "veltrine/property.h"
#include "veltrine/rate_limiter.h"
#include "veltrine/service.h"
#include "veltrine/session.h"
#include "veltrine/utils.h"

namespace oru::veltrine {

namespace {

// A reader spins this many rounds (about 5 us here, against about 2.5 us by
// default) before it sleeps on the semaphore: host threads that take
// batches one after the other then wait for the next request awake, and
// the network thread's enqueue wakes nobody. Longer spins keep host threads
// on cores the loops need: HTTP/2's p99 doubled at four times this.
struct QueueTraits : moodycamel::ConcurrentQueueDefaultTraits {
    static const int MAX_SEMA_SPINS = 20000;
};

const char* const kUnexpectedRead =
    "Unexpected read operation, requests must be responded with write/error before next read operation.";

struct request {
    std::shared_ptr<Session> session;
    std::string msg;
    // When a reader took it (system clock, microseconds); the stamp travels
    // to the connection with the answer.
    int64_t dequeued_us = 0;
};

// The requests this thread read and has not answered yet, whichever queued
// service they came from.
thread_local std::vector<request> pending_requests;

// Answering from the host thread itself pays only when several host threads
// read: with one, every send of every connection would land on that thread.
// Set once the second reading thread of the process has shown up.
std::atomic<bool> g_answer_directly{false};
std::atomic<int> g_reading_threads{0};

void note_reading_thread() {
    thread_local bool counted = false;
    if (counted) return;
    counted = true;
    if (g_reading_threads.fetch_add(1, std::memory_order_relaxed) + 1 >= 2)
        g_answer_directly.store(true, std::memory_order_relaxed);
}

bool is_closed(const request& r) { return r.session->closed(); }

void mark_dequeued(request& r) {
    note_reading_thread();
    r.dequeued_us = static_cast<int64_t>(get_timestamp_us());
}

bool answer_directly() { return g_answer_directly.load(std::memory_order_relaxed); }

// Writes the answer of `r` with its status (0: success).
void answer(request& r, std::string_view text, int status) {
    std::shared_ptr<Session> session = std::move(r.session);
    session->answer(text, status, r.dequeued_us, answer_directly());
}

void drop(const std::shared_ptr<Session>& session, const char* what) {
    // Counted here: the tracker ignores CNT_REQUESTS_FAIL. A host thread's
    // counters take part in the metrics fold like a worker's.
    local_builtin_counter().failed_requests += 1;
    session->signal_later(CNT_REQUESTS_FAIL, 1);
    LOG_WARN("drop %s from closed connection", what);
}

// A signed bound widened with its sign: a negative one refuses nothing.
uint64_t widen_bound(int value) { return static_cast<uint64_t>(static_cast<int64_t>(value)); }

// Longest single wait of a batch read; longer time-outs wait in turns.
constexpr int64_t kMaxWaitMs = 3600 * 1000;

// What the network threads and the host threads share. The service's handler
// holds it, so a connection never reaches freed state, whatever the order
// in which the service and the queued service go.
class QueuedServiceState {
public:
    moodycamel::BlockingConcurrentQueue<request, QueueTraits> queue;
    Mutex mutex_;
    std::atomic<uint64_t> max_size_;
    TokenBucketRateLimter rate_limiter_;
    int64_t id_ VELTRINE_GUARDED_BY(mutex_) = 0;
    std::map<int64_t, request> id_requests VELTRINE_GUARDED_BY(mutex_);
    // Serialises unsequenced batch reads. Not a checked capability: a read
    // takes it or brings its own token, which the analysis cannot follow.
    TurnLock batch_turn_;
    // Bulk takes without a token always start at the same network thread's
    // requests, so while the queue stays full the other threads' wait.
    // With a token the takes move on from thread to thread.
    moodycamel::ConsumerToken batch_token_{queue};  // under batch_turn_

    QueuedServiceState() : max_size_(widen_bound(default_properties().get_integer("rpc.max_queue_size", 32))) {}

    // Runs on the network thread for every request body. The body the
    // connection read is taken over, not copied.
    std::string fetch(const std::string& msg) { return fetch(msg, nullptr); }
    // The same for a body of the caller's own (a transform's result).
    std::string fetch(std::string&& body) { return fetch(body, &body); }

    // Blocks until a request of a live connection is there.
    request take_live() {
        request r;
        for (;;) {
            queue.wait_dequeue(r);
            if (!is_closed(r)) return r;
            drop(r.session, "request");
        }
    }

private:
    std::string fetch(const std::string& msg, std::string* own) {
        Session* current = Session::current();
        if (!current) throw handler_exception(500, "internal error");

        const uint64_t waiting = queue.size_approx();
        if (waiting > max_size_.load(std::memory_order_relaxed)) throw handler_exception(450, "server busy");
        // Mirrored before the rate limit: a request refused by it is still copied.
        MirrorData::capture(msg);
        if (!rate_limiter_.acquire()) throw handler_exception(450, "upto ratelimit");

        current->signaling(TIME_QUEUE_SIZE, static_cast<int64_t>(queue.size_approx()));
        current->signaling(TIME_REQUEST_EQ, 0);
        std::string body = own ? std::move(*own) : current->take_message(msg);
        queue.enqueue(request{current->shared_from_this(), std::move(body), 0});
        return std::string();
    }
};

}  // namespace

class QueuedService::Impl {
public:
    std::shared_ptr<QueuedServiceState> state_ = std::make_shared<QueuedServiceState>();

    void listen_bound() {
        std::weak_ptr<QueuedServiceState> weak = state_;
        default_properties().listen<int>(
            "rpc.max_queue_size",
            [weak](int value) {
                auto state = weak.lock();
                // Gone: ask the store to drop this listener.
                if (!state) throw handler_exception(ERR_HANDLER_INVALID, "queued service released");
                state->max_size_.store(widen_bound(value), std::memory_order_relaxed);
            },
            EDGE);
    }
};

namespace {

// The answers of a batch: request i gets text(i) with status(i). Answered
// directly, each from this thread where its connection allows; otherwise the
// replies for the connections of one event loop reach it in one hand-over,
// in the batch's order.
template <typename Text, typename Status>
void answer_batch(std::vector<request>& batch, Text text, Status status) {
    const bool direct = answer_directly();
    struct Owned {
        std::shared_ptr<Session> session;
        std::string msg;
        int status_code;
        int64_t dequeued_us;
    };
    using Group = std::vector<Owned>;
    std::vector<std::pair<Session::LoopKey, std::shared_ptr<Group>>> groups;
    for (size_t i = 0; i < batch.size(); ++i) {
        request& r = batch[i];
        if (is_closed(r)) {
            drop(r.session, "response");
            continue;
        }
        const Session::LoopKey loop = direct ? nullptr : r.session->loop();
        if (!loop) {
            r.session->answer(text(i), status(i), r.dequeued_us, direct);
            continue;
        }
        auto it = std::find_if(groups.begin(), groups.end(), [loop](const auto& g) { return g.first == loop; });
        if (it == groups.end()) it = groups.insert(groups.end(), {loop, std::make_shared<Group>()});
        it->second->push_back({std::move(r.session), std::string(text(i)), status(i), r.dequeued_us});
    }
    for (auto& [loop, group] : groups) {
        std::shared_ptr<Session> carrier = group->front().session;
        carrier->post_to_loop([group = std::move(group)] {
            for (Owned& a : *group) a.session->answer_owned(std::move(a.msg), a.status_code, a.dequeued_us);
        });
    }
}

// Answers every pending request with a status and a text and clears the list.
void answer_all(std::vector<request>& pending, int code, const std::string& text) {
    std::vector<request> batch;
    batch.swap(pending);
    answer_batch(
        batch, [&](size_t) { return std::string_view(text); }, [code](size_t) { return code; });
}

}  // namespace

QueuedService::QueuedService(Service& srv) : impl_(std::make_unique<Impl>()), srv_(srv) {
    srv_.set_async(true);
    impl_->listen_bound();
    auto state = impl_->state_;
    srv_.run(MsgHandler([state](const std::string& body) { return state->fetch(body); }));
}

QueuedService::QueuedService(Service& srv, MsgHandler transform) : impl_(std::make_unique<Impl>()), srv_(srv) {
    srv_.set_async(true);
    impl_->listen_bound();
    auto state = impl_->state_;
    srv_.run(MsgHandler([state, transform = std::move(transform)](const std::string& body) {
        return transform ? state->fetch(transform(body)) : state->fetch(body);
    }));
}

QueuedService::QueuedService(Service& srv, Initializer initializer) : impl_(std::make_unique<Impl>()), srv_(srv) {
    srv_.set_async(true);
    impl_->listen_bound();
    auto state = impl_->state_;
    srv_.run(Initializer([state, initializer = std::move(initializer)]() -> std::pair<MsgHandler, SigHook> {
        std::pair<MsgHandler, SigHook> made;
        if (initializer) made = initializer();
        MsgHandler inner = std::move(made.first);
        MsgHandler handler = [state, inner](const std::string& body) -> std::string {
            try {
                return inner ? state->fetch(inner(body)) : state->fetch(body);
            } catch (const handler_exception& e) {
                // The status travels with the reply, on the connection's strand.
                if (Session* session = Session::current()) reply_now(*session, e.what(), e.code());
                return std::string();
            }
        };
        return {std::move(handler), std::move(made.second)};
    }));
}

QueuedService::~QueuedService() {
    auto& state = *impl_->state_;
    {
        MutexLock lock(state.mutex_);
        state.id_requests.clear();
    }
    state.rate_limiter_.stop();
    // Requests still waiting are released without an answer; later ones
    // wait for a reader that never comes and meet the queue bound.
    request r;
    while (state.queue.try_dequeue(r)) r = request();
}

std::string QueuedService::read() {
    if (!pending_requests.empty()) throw std::runtime_error(kUnexpectedRead);
    auto state = impl_->state_;
    request r = state->take_live();
    mark_dequeued(r);
    pending_requests.push_back(std::move(r));
    return pending_requests.back().msg;
}

std::string QueuedService::read(int64_t& id) {
    auto state = impl_->state_;
    request r = state->take_live();
    // Stamped before it is parked, so an answer from another thread cannot
    // reach the connection ahead of the stamp.
    mark_dequeued(r);
    std::string body = r.msg;
    {
        MutexLock lock(state->mutex_);
        id = state->id_++;
        state->id_requests.emplace(id, std::move(r));
    }
    return body;
}

std::vector<std::string> QueuedService::read_upto(int64_t numb, int64_t timeout, bool seq) {
    if (!pending_requests.empty()) throw std::runtime_error(kUnexpectedRead);
    const size_t want = static_cast<size_t>(std::clamp<int64_t>(numb, 1, kMaxBatch));
    auto state = impl_->state_;
    std::unique_lock<TurnLock> serial(state->batch_turn_, std::defer_lock);
    if (!seq) serial.lock();

    // Sequenced reads run concurrently: each brings its own token.
    std::optional<moodycamel::ConsumerToken> own_token;
    if (seq) own_token.emplace(state->queue);
    moodycamel::ConsumerToken& token = seq ? *own_token : state->batch_token_;

    std::vector<request> items(want);
    size_t count = state->queue.wait_dequeue_bulk(token, items.begin(), 1);
    const auto t0 = std::chrono::system_clock::now();
    int64_t remaining = timeout;
    if (want > 1) {
        for (;;) {
            const int64_t usecs = remaining < 0 ? -1 : std::min(remaining, kMaxWaitMs) * 1000;
            count += state->queue.wait_dequeue_bulk_timed(token, items.begin() + static_cast<std::ptrdiff_t>(count),
                                                          want - count, usecs);
            const int64_t elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - t0).count();
            if (elapsed >= timeout) break;
            remaining = timeout - elapsed;
            if (count >= want) break;
        }
    }

    std::vector<std::string> result;
    result.reserve(count);
    // The batch was taken at one moment: one reading stamps it all.
    ClockScope clock;
    for (size_t i = 0; i < count; ++i) {
        request& r = items[i];
        if (is_closed(r)) {
            drop(r.session, "request");
            continue;
        }
        mark_dequeued(r);
        // The pending entry needs only the session: the body moves out.
        result.push_back(std::move(r.msg));
        pending_requests.push_back(std::move(r));
    }
    return result;
}

void QueuedService::write(const std::string& msg) {
    if (pending_requests.size() != 1) {
        answer_all(pending_requests, 400, "bad response");
        return;
    }
    request r = std::move(pending_requests.front());
    pending_requests.clear();
    if (is_closed(r))
        drop(r.session, "request");
    else
        answer(r, msg, 0);
}

void QueuedService::write(const std::vector<std::string>& responses) {
    if (responses.size() != pending_requests.size())
        throw std::runtime_error("response batch size != request batch size");
    std::vector<request> batch;
    batch.swap(pending_requests);
    answer_batch(
        batch, [&](size_t i) { return std::string_view(responses[i]); }, [](size_t) { return 0; });
}

namespace {

template <typename Texts>
void answer_codes(std::vector<request>& pending, const std::vector<int>& error_codes, const Texts& responses) {
    if (error_codes.size() != responses.size() || responses.size() != pending.size()) {
        answer_all(pending, 500, "bad processor response");
        return;
    }
    std::vector<request> batch;
    batch.swap(pending);
    answer_batch(
        batch, [&](size_t i) { return std::string_view(responses[i]); }, [&](size_t i) { return error_codes[i]; });
}

}  // namespace

void QueuedService::write(const std::vector<int>& error_codes, const std::vector<std::string>& responses) {
    answer_codes(pending_requests, error_codes, responses);
}

void QueuedService::write(const std::vector<int>& error_codes, const std::vector<std::string_view>& responses) {
    answer_codes(pending_requests, error_codes, responses);
}

void QueuedService::error(int error_code, const std::string& error_msg) {
    answer_all(pending_requests, error_code, error_msg);
}

namespace {

bool take_parked(QueuedServiceState& state, int64_t id, request& out) {
    {
        MutexLock lock(state.mutex_);
        auto it = state.id_requests.find(id);
        if (it != state.id_requests.end()) {
            out = std::move(it->second);
            state.id_requests.erase(it);
            return true;
        }
    }
    LOG_ERROR("request id (%ld) not found, please checkout the endpoint of veltrine_read and veltrine_write",
              static_cast<long>(id));
    return false;
}

}  // namespace

void QueuedService::write(const std::string& msg, int64_t& id) {
    request r;
    if (!take_parked(*impl_->state_, id, r)) return;
    if (is_closed(r))
        drop(r.session, "response");
    else
        answer(r, msg, 0);
}

void QueuedService::error(int error_code, const std::string& error_msg, int64_t& id) {
    request r;
    if (!take_parked(*impl_->state_, id, r)) return;
    if (is_closed(r))
        drop(r.session, "response");
    else
        answer(r, error_msg, error_code);
}

size_t QueuedService::max_size() { return impl_->state_->max_size_.load(std::memory_order_relaxed); }

size_t QueuedService::max_size(size_t size) {
    impl_->state_->max_size_.store(size, std::memory_order_relaxed);
    return size;
}

}  // namespace oru::veltrine
