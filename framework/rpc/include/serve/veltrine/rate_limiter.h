#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace oru::veltrine {

class PropertyStorage;

// Caps the requests per second that a queued service admits, following
// rpc.rate_limit: 1..1000000 runs a refill thread, anything else turns the
// limit off (every request passes).
class TokenBucketRateLimter {
public:
    // The bucket: a count of tokens that never exceeds its capacity.
    class Token {
    public:
        explicit Token(uint64_t cap) : size_(0), cap_size_(cap) {}
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;

        // Adds up to `num` tokens without passing the capacity; false when
        // the bucket was already full.
        bool permit(uint64_t num);
        // Takes one token without waiting; false when there is none.
        bool acquire();
        // Empties the bucket and gives it a new capacity.
        void reset(uint64_t cap);

        uint64_t size() const { return size_.load(std::memory_order_acquire); }
        uint64_t capacity() const { return cap_size_.load(std::memory_order_acquire); }

    private:
        std::atomic<uint64_t> size_;
        std::atomic<uint64_t> cap_size_;
    };

    // permit_interval microseconds per tick, permits_every tokens per tick.
    struct Tick {
        int64_t permit_interval;
        uint64_t permits_every;
    };
    // False for rates that turn the limiter off (below 1, above 1000000).
    static bool choose_tick(int max_qps, Tick& tick);

    // Listens to rpc.rate_limit of the process-wide store (or of `store`),
    // at once when the key exists and on every later write.
    TokenBucketRateLimter();
    explicit TokenBucketRateLimter(PropertyStorage& store);
    ~TokenBucketRateLimter();
    TokenBucketRateLimter(const TokenBucketRateLimter&) = delete;
    TokenBucketRateLimter& operator=(const TokenBucketRateLimter&) = delete;

    // True when the limiter is off or a token was taken. Never waits.
    bool acquire();
    // Turns the limit off and ends the refill thread.
    void stop();
    // Applies a rate as the rpc.rate_limit listener does.
    void set_rate(int max_qps);

    bool enabled() const;
    int rate() const;
    // The current bucket (tokens waiting, capacity).
    const Token& bucket() const;

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace oru::veltrine
