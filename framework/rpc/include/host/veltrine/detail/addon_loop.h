#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace oru::veltrine::detail {

// An event loop on a thread of its own, for the process add-ons (signals,
// the metrics timer). Never freed by its owners: the loop may run until exit.
class AddonLoop {
public:
    boost::asio::io_context io;

    // Runs the loop; `started` is logged on the loop thread first.
    void start(const char* started = nullptr);
    // Ends the loop after `on_loop` ran on it (cancelling what belongs to
    // the loop's thread). Called from the loop's own thread (a listener),
    // the thread is left to end by itself; otherwise it is joined. Later
    // calls do nothing.
    void tear_down(std::function<void()> on_loop);

private:
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_{
        boost::asio::make_work_guard(io)};
    std::thread thread_;
    std::atomic<bool> torn_down_{false};
};

}  // namespace oru::veltrine::detail
