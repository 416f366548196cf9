#include "veltrine/detail/addon_loop.h"

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "veltrine/logging.h"

namespace oru::veltrine::detail {

void AddonLoop::start(const char* started) {
    thread_ = std::thread([this, started] {
        if (started) LOG_INFO("%s", started);
        boost::system::error_code ec;
        io.run(ec);
        if (ec) throw boost::system::system_error(ec);
    });
}

void AddonLoop::tear_down(std::function<void()> on_loop) {
    if (torn_down_.exchange(true)) return;
    auto stop = [this, on_loop = std::move(on_loop)] {
        if (on_loop) on_loop();
        guard_.reset();
        io.stop();
    };
    if (thread_.get_id() == std::this_thread::get_id()) {
        // The loop ends after the handler that called this one.
        stop();
        thread_.detach();
        return;
    }
    boost::asio::post(io, stop);
    thread_.join();
}

}  // namespace oru::veltrine::detail
