#pragma once

#include <functional>
#include <string>
#include <utility>

#include "veltrine/detail/transport.h"

namespace oru::veltrine::test_support {

// The connection of a codec under test: everything runs on the caller's
// thread, and the bytes for the socket go to `sink`.
class TestTransport : public Transport {
public:
    explicit TestTransport(std::function<void(std::string)> sink) : sink_(std::move(sink)) {}

    void send_raw(std::string bytes) override { sink_(std::move(bytes)); }
    void post(std::function<void()> work) override { work(); }
    bool alive() const override { return alive_; }
    bool on_own_thread() const override { return true; }

    bool alive_ = true;

private:
    std::function<void(std::string)> sink_;
};

}  // namespace oru::veltrine::test_support
