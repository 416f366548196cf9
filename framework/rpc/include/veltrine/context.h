#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "veltrine/common.h"
#include "veltrine/export.h"

namespace boost::asio {
class io_context;
}

namespace oru::veltrine {

// A fixed set of event loops, one worker thread each.
class VELTRINE_API Context : public DependencyContainer<Context>, public noncopyable {
public:
    explicit Context(size_t num_threads);
    ~Context();

    void run();
    void stop();
    void apply(std::function<void()> func);

    // The next loop in round-robin order; every call advances the choice.
    boost::asio::io_context& next_io();
    // The first loop, where listening acceptors live.
    boost::asio::io_context& first_io();
    size_t size() const;

    class Impl;

private:
    Impl* impl_;
};

}  // namespace oru::veltrine
