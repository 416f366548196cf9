#include "veltrine/channel.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <stdexcept>
#include <utility>
#include <vector>

#include <concurrentqueue/blockingconcurrentqueue.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "veltrine/any.h"
#include "veltrine/core.h"
#include "veltrine/detail/endpoint_text.h"
#include "veltrine/detail/session_impl.h"
#include "veltrine/detail/uri.h"
#include "veltrine/event_loops.h"
#include "veltrine/logging.h"
#include "veltrine/mutex.h"

namespace oru::veltrine {

namespace {

constexpr int kDefaultPoolSize = 32;
const char* const kNoConnection = "cannot establish connection";
const char* const kStopped = "channel context is stopped";

// One request's outcome. Whoever claims it first (the connection that
// carried the request, or the context's stop) runs exactly one callback.
struct Call {
    Call(MsgHandler cb, Channel::ErrorCallback err) : callback(std::move(cb)), error_callback(std::move(err)) {}

    bool claim() { return !claimed.exchange(true, std::memory_order_acq_rel); }

    MsgHandler callback;
    Channel::ErrorCallback error_callback;
    std::shared_ptr<const std::string> shown;  // the endpoint for texts, without user-info
    int code = 0;                              // a reported failure
    std::string text;
    // The channel's own blocking wait: its callback only wakes the caller,
    // so the slot goes back first and the caller's next request finds it.
    bool release_first = false;
    std::atomic<bool> claimed{false};
};

// A callback that throws must not take the slot or the loop with it.
template <typename F>
void run_callback(F&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        LOG_ERROR("channel callback failed: %s", e.what());
    } catch (...) {
        LOG_ERROR("channel callback failed with an unknown exception");
    }
}

void fail(const Call& call, int code, const std::string& text) {
    run_callback([&] { call.error_callback(code, text); });
}

struct Settings {
    int pool_size = kDefaultPoolSize;
    int timeout = 0;
    std::string token;
};

// Numbers are read like any configured integer: the leading decimal number.
int read_pool_size(const std::string& text) {
    const int n = Any(text).as_integer();
    if (n >= 1) return n;
    LOG_WARN("pool_size below 1 or not a number, using %d", kDefaultPoolSize);
    return kDefaultPoolSize;
}

int read_timeout(const std::string& text) {
    const int n = Any(text).as_integer();
    if (n >= 0) return n;
    LOG_WARN("negative timeout, using 0");
    return 0;
}

Settings read_options(const std::map<std::string, std::string>& opt) {
    Settings s;
    if (auto it = opt.find("pool_size"); it != opt.end()) s.pool_size = read_pool_size(it->second);
    if (auto it = opt.find("timeout"); it != opt.end()) s.timeout = read_timeout(it->second);
    if (auto it = opt.find("token"); it != opt.end()) {
        // The token goes out as a header value: no line breaks or other control bytes.
        if (has_control_bytes(it->second)) throw std::invalid_argument("channel token holds control characters");
        s.token = it->second;
    }
    return s;
}

// One pooled connection; touched only by the request that holds its slot
// and, through the completion, by its session. The request under way on it
// is the channel's (Channel::Impl::calls_), under the channel's lock.
class Connection {
public:
    Connection(EventLoops& ctx, const std::string& token, int32_t timeout)
        : ctx_(ctx), timeout_(timeout), token_(token) {}

    bool connect();
    bool is_open() const { return session_ && session_->is_open(); }
    void async_request(std::string body, MsgHandler completion);

    EventLoops& ctx_;
    int32_t timeout_;
    std::shared_ptr<SessionImpl> session_;
    std::string path_ = "/";
    std::string endpoint_ = ":";
    std::string token_;
    std::shared_ptr<const std::string> shown_;  // endpoint_ without user-info
};

bool Connection::connect() {
    // No reconnect hook: a request that finds the socket closed on the loop
    // thread fails as closed (a blocking connect there would stall every
    // connection of the loop), and the next request reconnects here.
    auto session = std::static_pointer_cast<SessionImpl>(SessionImpl::create(ctx_, ConnectionHandler(), true));
    session_ = session;
    URI uri;
    parse_uri(endpoint_, uri);
    const std::string port = uri.port.empty() ? "80" : uri.port;
    path_ = uri.path;
    shown_ = std::make_shared<const std::string>(without_user_info(endpoint_));
    if (!session->connect(uri.host, port)) {
        session_.reset();
        return false;
    }
    session->signaling("_upgrade_", "http");
    session->signaling("_host_", uri.host);
    if (!token_.empty()) session->signaling("_auth_", token_);
    session->start();
    return true;
}

void Connection::async_request(std::string body, MsgHandler completion) {
    // The path goes to the codec on the session's strand, right before the
    // send, never beside a read the strand may still be finishing.
    auto session = session_;
    session->post([session, path = path_, body = std::move(body), completion = std::move(completion),
                   timeout = timeout_]() mutable {
        session->signaling("_request_", path);
        session->request(std::move(body), std::move(completion), timeout);
    });
}

}  // namespace

class Channel::Impl : public std::enable_shared_from_this<Channel::Impl> {
public:
    Impl(EventLoops& ctx, std::map<std::string, std::string> opt, std::function<std::string()> resolver,
         std::string endpoint, const Settings& s)
        : ctx_(ctx),
          opt_(std::move(opt)),
          endpoint_resolver_(std::move(resolver)),
          endpoint_(std::move(endpoint)),
          pool_size_(static_cast<size_t>(s.pool_size)),
          timeout_(s.timeout) {
        // Reserved once: a connection never moves (its completion refers to it).
        connections_.reserve(pool_size_);
        for (size_t i = 0; i < pool_size_; ++i) connections_.emplace_back(ctx_, s.token, s.timeout);
        calls_.resize(pool_size_);
    }

    int async_request(std::string body, MsgHandler callback, ErrorCallback error_callback, bool release_first = false)
        VELTRINE_EXCLUDES(lock_);
    void request_into(std::string body, const std::function<void(const std::string&)>& take) VELTRINE_EXCLUDES(lock_);
    void report_failure(ErrorCallback error_callback, int code, const std::string& text) VELTRINE_EXCLUDES(lock_);
    void context_stopped() VELTRINE_EXCLUDES(lock_);

    EventLoops& ctx_;
    std::map<std::string, std::string> opt_;
    std::vector<Connection> connections_;
    // Indices of the connections no request is using.
    moodycamel::BlockingConcurrentQueue<uint32_t> queue_;
    std::function<std::string()> endpoint_resolver_;
    std::string endpoint_;
    const size_t pool_size_;
    const int timeout_;

    size_t stop_hook_ = 0;
    std::atomic<bool> hook_ran_{false};

private:
    uint32_t take_slot();
    void release(uint32_t slot, const std::shared_ptr<Call>& call) VELTRINE_EXCLUDES(lock_);
    // False when the context's stop took the call over (and gave the slot back).
    bool give_back(uint32_t slot, const std::shared_ptr<Call>& call) VELTRINE_EXCLUDES(lock_);
    MsgHandler completion(uint32_t slot, std::shared_ptr<Call> call, Session* carrier);
    static void deliver(const Call& call, Session& carrier, const std::string& body);

    // A slot index joins the queue when it is first needed, so sequential
    // requests keep reusing one warm connection instead of opening every
    // connection of the pool in turn.
    std::atomic<size_t> created_{0};
    Mutex lock_;
    // Per slot, the request under way on its connection.
    std::vector<std::shared_ptr<Call>> calls_ VELTRINE_GUARDED_BY(lock_);
    // Failures posted to a loop and not reported yet.
    std::vector<std::shared_ptr<Call>> posted_ VELTRINE_GUARDED_BY(lock_);
    // Set under lock_ (no request starts after the stop), read without it too.
    std::atomic<bool> stopped_{false};
};

uint32_t Channel::Impl::take_slot() {
    uint32_t slot = 0;
    if (queue_.try_dequeue(slot)) return slot;
    size_t n = created_.load();
    while (n < pool_size_)
        if (created_.compare_exchange_weak(n, n + 1)) return static_cast<uint32_t>(n);
    queue_.wait_dequeue(slot);
    return slot;
}

void Channel::Impl::release(uint32_t slot, const std::shared_ptr<Call>& call) {
    {
        MutexLock guard(lock_);
        if (calls_[slot] == call) calls_[slot].reset();
    }
    queue_.enqueue(slot);
}

bool Channel::Impl::give_back(uint32_t slot, const std::shared_ptr<Call>& call) {
    if (!call->claim()) return false;
    release(slot, call);
    return true;
}

int Channel::Impl::async_request(std::string body, MsgHandler callback, ErrorCallback error_callback,
                                 bool release_first) {
    if (!callback || !error_callback) throw std::invalid_argument("channel callbacks must be callable");
    auto call = std::make_shared<Call>(std::move(callback), std::move(error_callback));
    call->release_first = release_first;
    if (stopped_.load()) {
        if (call->claim()) fail(*call, -1, kStopped);
        return 0;
    }
    const uint32_t slot = take_slot();
    {
        UniqueLock guard(lock_);
        if (stopped_.load()) {
            guard.unlock();
            call->claim();
            queue_.enqueue(slot);
            fail(*call, -1, kStopped);
            return 0;
        }
        calls_[slot] = call;
    }
    Connection& conn = connections_[slot];
    try {
        if (!conn.is_open()) {
            // A value of this call alone: other callers may reconnect other slots meanwhile.
            conn.endpoint_ = endpoint_resolver_();
            if (!conn.connect()) return give_back(slot, call) ? 1 : 0;
        }
    } catch (...) {
        if (!give_back(slot, call)) return 0;  // already failed by the stop
        throw;
    }
    if (call->claimed.load()) return 0;  // the context stopped meanwhile
    call->shown = conn.shown_;
    conn.async_request(std::move(body), completion(slot, call, conn.session_.get()));
    return 0;
}

MsgHandler Channel::Impl::completion(uint32_t slot, std::shared_ptr<Call> call, Session* carrier) {
    // The session calls this once, with itself alive; the channel may be
    // gone by then, the call's callbacks are not.
    return [weak = weak_from_this(), slot, call = std::move(call), carrier](const std::string& body) {
        if (!call->claim()) return std::string();
        auto self = weak.lock();
        if (self && call->release_first) self->release(slot, call);
        deliver(*call, *carrier, body);
        if (self && !call->release_first) self->release(slot, call);
        return std::string();
    };
}

void Channel::Impl::deliver(const Call& call, Session& carrier, const std::string& body) {
    switch (carrier.status()) {
        case Session::ERROR_SUCCESS:
            LOG_DEBUG("success, protocol response code is %d", carrier.status_code());
            run_callback([&] { call.callback(body); });
            break;
        case Session::ERROR_PROTOCOL:
            LOG_DEBUG("protocol error, response status code is %d", carrier.status_code());
            fail(call, carrier.status_code(), body);
            break;
        case Session::ERROR_CLOSED:
            LOG_DEBUG("request connection timeout: %p", reinterpret_cast<void*>(pthread_self()));
            fail(call, 1, "connection timeout or closed to " + (call.shown ? *call.shown : std::string()));
            break;
        default:
            LOG_ERROR("!!!unexpected session status: %d", carrier.status());
            fail(call, -1, "unknown error");
            break;
    }
}

void Channel::Impl::request_into(std::string body, const std::function<void(const std::string&)>& take) {
    struct Outcome {
        std::promise<void> promise;
        bool failed = false;
        int code = 0;
        std::string text;
    };
    auto outcome = std::make_shared<Outcome>();
    std::future<void> done = outcome->promise.get_future();
    // Exactly one callback runs, and this thread waits for it: `take` may
    // be used by reference.
    const int rc = async_request(
        std::move(body),
        [outcome, &take](const std::string& reply) {
            try {
                take(reply);
            } catch (const std::exception& e) {
                outcome->failed = true;
                outcome->code = -1;
                outcome->text = e.what();
            }
            outcome->promise.set_value();
            return std::string();
        },
        [outcome](int code, const std::string& text) {
            LOG_DEBUG("async request failed, %d, %s", code, text.c_str());
            outcome->failed = true;
            outcome->code = code;
            outcome->text = text;
            outcome->promise.set_value();
        },
        true);
    if (rc == 1) {
        LOG_ERROR("cannot establish connection");
        throw handler_exception(1, kNoConnection);
    }
    if (rc != 0) {
        LOG_ERROR("unexpected error when request");
        throw handler_exception(rc, "unexpected error happened");
    }
    done.get();
    // Every failure is thrown, also one whose code is 0 (a status line "000").
    if (outcome->failed) throw handler_exception(outcome->code, outcome->text);
}

void Channel::Impl::report_failure(ErrorCallback error_callback, int code, const std::string& text) {
    auto call = std::make_shared<Call>(MsgHandler(), std::move(error_callback));
    call->code = code;
    call->text = text;
    {
        MutexLock guard(lock_);
        if (!stopped_.load()) {
            posted_.push_back(call);
            boost::asio::post(ctx_.next_io(), [weak = weak_from_this(), call] {
                if (!call->claim()) return;
                fail(*call, call->code, call->text);
                if (auto self = weak.lock()) {
                    MutexLock guard(self->lock_);
                    auto& posted = self->posted_;
                    for (auto it = posted.begin(); it != posted.end(); ++it)
                        if (*it == call) {
                            posted.erase(it);
                            break;
                        }
                }
            });
            return;
        }
    }
    if (call->claim()) fail(*call, code, text);
}

void Channel::Impl::context_stopped() {
    hook_ran_ = true;
    std::vector<std::pair<uint32_t, std::shared_ptr<Call>>> busy;
    std::vector<std::shared_ptr<Call>> posted;
    {
        MutexLock guard(lock_);
        stopped_ = true;
        for (size_t i = 0; i < calls_.size(); ++i)
            if (calls_[i]) busy.emplace_back(static_cast<uint32_t>(i), calls_[i]);
        posted.swap(posted_);
    }
    // The loops will never complete these: they fail here, on the stopping thread.
    for (auto& [slot, call] : busy) {
        if (!call->claim()) continue;
        fail(*call, -1, kStopped);
        release(slot, call);
    }
    for (auto& call : posted)
        if (call->claim()) fail(*call, call->code, call->text);
}

// ---- Channel ------------------------------------------------------------------

namespace {

std::shared_ptr<Channel::Impl> make_impl(EventLoops& ctx, std::map<std::string, std::string> opt,
                                         std::function<std::string()> resolver, std::string endpoint,
                                         const Settings& s) {
    auto impl = std::make_shared<Channel::Impl>(ctx, std::move(opt), std::move(resolver), std::move(endpoint), s);
    std::weak_ptr<Channel::Impl> weak = impl;
    impl->stop_hook_ = ctx.on_stop([weak] {
        if (auto self = weak.lock()) self->context_stopped();
    });
    return impl;
}

}  // namespace

Channel::Channel(EventLoops& ctx, const std::string& uri) {
    // The text goes into log lines and, parsed, into request lines.
    if (has_control_bytes(uri, true)) throw std::invalid_argument("channel URL holds control characters or blanks");
    LOG_INFO("creating new channel: %s", log_value(without_user_info(uri)).c_str());
    URI parsed;
    parse_uri(uri, parsed);
    Settings s;
    if (auto it = parsed.params.find("pool_size"); it != parsed.params.end()) {
        const int n = Any(it->second).as_integer();
        s.pool_size = read_pool_size(it->second);
        if (n >= 1) LOG_INFO("setting pool_size: %d", s.pool_size);
    }
    if (auto it = parsed.params.find("timeout"); it != parsed.params.end()) s.timeout = read_timeout(it->second);
    s.token = parsed.user;
    // Each connect parses the whole text again.
    impl_ = make_impl(
        ctx, {}, [uri] { return uri; }, std::string(), s);
}

Channel::Channel(EventLoops& ctx, std::function<std::string()> set_prefered_request_endpoint,
                 const std::map<std::string, std::string>& options) {
    // Without a callable function the (empty) fixed endpoint stands in, as in the endpoint form.
    if (!set_prefered_request_endpoint) set_prefered_request_endpoint = [] { return std::string(); };
    impl_ = make_impl(ctx, options, std::move(set_prefered_request_endpoint), std::string(), read_options(options));
}

Channel::Channel(EventLoops& ctx, const std::string& endpoint, const std::map<std::string, std::string>& options) {
    impl_ = make_impl(
        ctx, options, [endpoint] { return endpoint; }, endpoint, read_options(options));
}

Channel::~Channel() {
    if (!impl_->hook_ran_.load()) impl_->ctx_.remove_on_stop(impl_->stop_hook_);
}

int Channel::async_request(std::string msg_content, MsgHandler callback, ErrorCallback error_callback) {
    return impl_->async_request(std::move(msg_content), std::move(callback), std::move(error_callback));
}

std::string Channel::request(const std::string& msg_content) {
    std::string reply;
    impl_->request_into(msg_content, [&reply](const std::string& body) { reply = body; });
    return reply;
}

void Channel::request_into(std::string msg_content, const std::function<void(const std::string&)>& take) {
    impl_->request_into(std::move(msg_content), take);
}

void Channel::report_failure(ErrorCallback error_callback, int code, const std::string& text) {
    impl_->report_failure(std::move(error_callback), code, text);
}

size_t Channel::pool_size() const { return impl_->pool_size_; }

int Channel::timeout() const { return impl_->timeout_; }

}  // namespace oru::veltrine
