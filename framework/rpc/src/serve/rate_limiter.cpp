/*
 * Limits calls to a configured rate with a token bucket: one background thread adds tokens on a
 * schedule, and acquire takes one without blocking or locking. Rate changes come from set_rate or
 * the rpc.rate_limit property and meet in Impl::apply, which joins the old refill thread before it
 * resets the bucket and starts a new one. The bucket holds at most max_qps tokens, about one
 * second's worth. While no supported rate is in force, acquire lets calls through.
 */
#include "veltrine/rate_limiter.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>

#include "veltrine/core.h"
#include "veltrine/logging.h"
#include "veltrine/mutex.h"
#include "veltrine/property.h"

namespace oru::veltrine {

// Adds up to num tokens without passing the capacity: with 45 of 50 held, permit(20) adds 5. False
// means the bucket was already full. A failed exchange reloads cur, so the room left is worked out
// again.
bool TokenBucketRateLimter::Token::permit(uint64_t num) {
    uint64_t cur = size_.load(std::memory_order_acquire);
    for (;;) {
        const uint64_t cap = cap_size_.load(std::memory_order_acquire);
        // Also keeps cap - cur from wrapping around, as both are unsigned.
        if (cur >= cap) return false;
        const uint64_t add = std::min(num, cap - cur);
        if (size_.compare_exchange_weak(cur, cur + add, std::memory_order_acq_rel, std::memory_order_acquire))
            return true;
    }
}

bool TokenBucketRateLimter::Token::acquire() {
    uint64_t cur = size_.load(std::memory_order_acquire);
    while (cur > 0) {
        if (size_.compare_exchange_weak(cur, cur - 1, std::memory_order_acq_rel, std::memory_order_acquire))
            return true;
    }
    return false;
}

void TokenBucketRateLimter::Token::reset(uint64_t cap) {
    cap_size_.store(cap, std::memory_order_release);
    size_.store(0, std::memory_order_release);
}

// Up to 10000 a tick brings one token and the interval varies: 300 gives 3333 microseconds. Above
// that the tick stays at 1 ms and the tokens are rounded to the nearest thousand per second: 12500
// gives 13 a tick. Other values, zero and negatives included, return false and leave tick alone.
bool TokenBucketRateLimter::choose_tick(int max_qps, Tick& tick) {
    if (max_qps >= 1 && max_qps <= 10000) {
        tick = {1000000 / max_qps, 1};
        return true;
    }
    if (max_qps > 10000 && max_qps <= 1000000) {
        tick = {1000, static_cast<uint64_t>((max_qps + 500) / 1000)};
        return true;
    }
    return false;
}

namespace {

// Lets a stop wake the refill thread at once instead of after its tick.
struct RefillControl {
    Mutex mu;
    std::condition_variable cv;
    bool stop VELTRINE_GUARDED_BY(mu) = false;
};

// Ticks on a fixed schedule from its start; a late wake-up (a stall) gets the
// missed ticks' tokens at once, which the bucket caps at its capacity.
void refill(TokenBucketRateLimter::Token* bucket, std::shared_ptr<RefillControl> ctl,
            TokenBucketRateLimter::Tick tick) {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const auto interval = std::chrono::microseconds(tick.permit_interval);
    int64_t done = 0;
    UniqueLock lock(ctl->mu);
    for (;;) {
        const auto next = start + interval * (done + 1);
        // A wake-up without stop waits again for the same deadline, so spurious ones add no
        // tokens.
        while (!ctl->stop && lock.wait_until(ctl->cv, next) == std::cv_status::no_timeout) {
        }
        if (ctl->stop) break;
        // Counted from start, so lateness does not add up: at 1000 microseconds a tick, waking at
        // 5300 with done at 2 gives due 5 and pays out three ticks.
        const int64_t due = (clock::now() - start) / interval;
        if (due > done) {
            bucket->permit(static_cast<uint64_t>(due - done) * tick.permits_every);
            done = due;
        }
    }
    lock.unlock();
    LOG_INFO("ratelimiter stop.");
}

}  // namespace

class TokenBucketRateLimter::Impl {
public:
    // The refill thread holds a bare pointer to token_, so it must be joined before the members
    // go.
    ~Impl() {
        MutexLock lock(mu_);
        end_thread();
    }

    void apply(int max_qps) VELTRINE_EXCLUDES(mu_) {
        MutexLock lock(mu_);
        if (closed_) return;
        // Quick even under the store's lock: the thread wakes on the stop.
        end_thread();
        // Stored before the check, so rate() reports an unsupported value too, with enabled()
        // false.
        rate_.store(max_qps, std::memory_order_release);
        Tick tick{};
        if (!choose_tick(max_qps, tick)) {
            enable_.store(false, std::memory_order_seq_cst);
            LOG_WARN("rate_limit is not support: %d", max_qps);
            return;
        }
        LOG_INFO("ratelimiter start: max_qps: %d, interval %lld(microseconds)", max_qps,
                 static_cast<long long>(tick.permit_interval));
        // A running limit stays in force through the switch; the new bucket
        // starts empty, tokens do not carry over.
        token_.reset(static_cast<uint64_t>(max_qps));
        // Each thread gets its own control, since the last one's stop flag stays set.
        ctl_ = std::make_shared<RefillControl>();
        try {
            thrd_ = std::thread(refill, &token_, ctl_, tick);
        } catch (...) {
            // With no thread to refill the bucket, a limit left on would soon refuse every call.
            enable_.store(false, std::memory_order_seq_cst);
            LOG_ERROR("ratelimiter thread failed to start, limit off");
            throw;
        }
        enable_.store(true, std::memory_order_seq_cst);
    }

    void stop(bool close) VELTRINE_EXCLUDES(mu_) {
        MutexLock lock(mu_);
        // Permanent: a listener call that already holds the Impl can no longer start a thread.
        if (close) closed_ = true;
        enable_.store(false, std::memory_order_seq_cst);
        end_thread();
    }

    std::atomic<int> rate_{0};
    Token token_{0};
    std::atomic<bool> enable_{false};

private:
    void end_thread() VELTRINE_REQUIRES(mu_) {
        if (!thrd_.joinable()) return;
        {
            // Setting the flag under the lock keeps the wake-up from falling between the thread's
            // check and its wait.
            MutexLock lock(ctl_->mu);
            ctl_->stop = true;
        }
        ctl_->cv.notify_all();
        // Joining with mu_ held cannot deadlock, because refill never takes it.
        thrd_.join();
    }

    Mutex mu_;  // rate changes and stops; acquire never takes it
    std::thread thrd_ VELTRINE_GUARDED_BY(mu_);
    std::shared_ptr<RefillControl> ctl_ VELTRINE_GUARDED_BY(mu_);
    bool closed_ VELTRINE_GUARDED_BY(mu_) = false;
};

TokenBucketRateLimter::TokenBucketRateLimter() : TokenBucketRateLimter(default_properties()) {}

TokenBucketRateLimter::TokenBucketRateLimter(PropertyStorage& store) : impl_(std::make_shared<Impl>()) {
    // The store keeps the listener after this limiter is gone; it then asks
    // to be removed instead of touching freed state.
    std::weak_ptr<Impl> weak = impl_;
    std::function<void(int)> listener = [weak](int max_qps) {
        auto impl = weak.lock();
        if (!impl) throw handler_exception(ERR_HANDLER_INVALID, "rate limiter gone");
        impl->apply(max_qps);
    };
    store.listen<int>("rpc.rate_limit", listener, LEVEL_EDGE);
}

TokenBucketRateLimter::~TokenBucketRateLimter() { impl_->stop(true); }

bool TokenBucketRateLimter::acquire() {
    if (!impl_->enable_.load(std::memory_order_seq_cst)) return true;
    return impl_->token_.acquire();
}

void TokenBucketRateLimter::stop() { impl_->stop(false); }

void TokenBucketRateLimter::set_rate(int max_qps) { impl_->apply(max_qps); }

bool TokenBucketRateLimter::enabled() const { return impl_->enable_.load(std::memory_order_seq_cst); }

int TokenBucketRateLimter::rate() const { return impl_->rate_.load(std::memory_order_acquire); }

const TokenBucketRateLimter::Token& TokenBucketRateLimter::bucket() const { return impl_->token_; }

}  // namespace oru::veltrine
