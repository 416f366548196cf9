#pragma once

#include <cstddef>
#include <functional>

#include "veltrine/common.h"
#include "veltrine/export.h"

namespace boost::asio {
class io_context;
}

namespace oru::veltrine {

// A fixed set of event loops, one worker thread each. Services, accepted
// connections and client sessions take a loop in turn.
class VELTRINE_API EventLoops : public noncopyable {
public:
    explicit EventLoops(size_t num_threads);
    ~EventLoops();

    // Waits for the worker threads to end.
    void run();
    void stop();
    // Posts `func` to every loop.
    void apply(std::function<void()> func);

    // The next loop in round-robin order; every call advances the choice.
    boost::asio::io_context& next_io();
    // The first loop, where listening acceptors live.
    boost::asio::io_context& first_io();
    size_t size() const;

    // Once stop() or the destructor has stopped the loops, each hook runs
    // once on the stopping thread, so that work the loops will never finish
    // can end otherwise. A hook added after that runs at once. The id
    // removes a hook that has not run.
    size_t on_stop(std::function<void()> hook);
    void remove_on_stop(size_t id);
    bool stopped() const;

    class Impl;

private:
    Impl* impl_;  // owned; deleted by the destructor
};

}  // namespace oru::veltrine
