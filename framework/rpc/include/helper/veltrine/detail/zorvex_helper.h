#pragma once

// The registry helper "ZorvexHelper": announces the serving port (rpc.port)
// to the cluster's registry controller and withdraws it, and keeps rpc.ready.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "veltrine/common.h"
#include "veltrine/logging.h"
#include "veltrine/mutex.h"
#include "veltrine/property.h"

namespace oru::veltrine {

// A query parameter value: RFC 3986 unreserved characters stay, every other
// byte becomes %XX, so no value can add parameters or break the request line.
std::string query_encode(std::string_view text);

// The port text read as strtol does in base 10; 0 when it does not begin
// with a number.
long port_number(const std::string& text);

// What an update reaches outside the helper; tests replace the call and
// shorten the pauses.
struct ControllerCalls {
    // (host, port, path, body) -> 200, another status, or -1 when the call failed.
    std::function<int(const std::string&, const std::string&, const std::string&, const std::string&)> post;
    std::chrono::milliseconds retry_pause{500};
    std::chrono::milliseconds interface_pause{30000};
};
ControllerCalls default_controller_calls();

// Listens to network.gateway, network.zorvex_controller,
// network.zorvex_controller_port, rpc.port and model.model_name. Every value
// of rpc.port is queued by its writer (under the store's lock) and carried
// out on the helper's own thread, one at a time and in order; with gateway
// "zorvex" the controller is called until it answers 200, with any other
// gateway only rpc.ready follows the port. A newer value, or the helper's
// end, stops the retries of the running update after its current attempt.
//
// Lock order: the store's lock, then mutex_; mutex_ is never held across a
// request, a pause or a store call.
class ZorvexHelperImpl : public noncopyable {
public:
    explicit ZorvexHelperImpl(ControllerCalls calls = default_controller_calls());
    // Ends the retries, joins the thread (at most one controller call long).
    ~ZorvexHelperImpl();

    void set_gateway_type(std::string value) VELTRINE_EXCLUDES(mutex_);
    void set_controller_addr(std::string value) VELTRINE_EXCLUDES(mutex_);
    void set_controller_port(std::string value) VELTRINE_EXCLUDES(mutex_);
    void set_service_name(std::string value) VELTRINE_EXCLUDES(mutex_);
    // Queues the value for the helper's thread; never waits.
    void start_updating_endpoint(std::string port) VELTRINE_EXCLUDES(mutex_);

private:
    struct Fields {
        std::string gateway_type, controller_addr, controller_port, service_name;
    };
    // Shared with the store's listeners, which outlive the helper: the
    // pointer is cleared under the store's lock before the helper goes.
    struct Link {
        ZorvexHelperImpl* helper VELTRINE_GUARDED_BY(default_properties()) = nullptr;
    };

    void listen();
    void run() VELTRINE_EXCLUDES(mutex_);
    void update_endpoint(const std::string& port);
    // Registers (port >= 1) or withdraws `port` until the controller answers
    // 200 (true) or a newer value or the end takes over (false). Each attempt
    // reads the fields and the environment afresh.
    bool call_controller(bool registering, long port);
    Fields fields() VELTRINE_EXCLUDES(mutex_);
    // Waits up to `wait` for a newer value or the end; true (with a log
    // line) when one is there, so the running update ends.
    bool gives_way(const std::string& port, std::chrono::milliseconds wait) VELTRINE_EXCLUDES(mutex_);
    bool superseded_locked() const VELTRINE_REQUIRES(mutex_) { return stopping_ || !pending_.empty(); }

    const ControllerCalls calls_;
    std::shared_ptr<Link> link_;
    Mutex mutex_;
    std::condition_variable wake_;
    Fields fields_ VELTRINE_GUARDED_BY(mutex_);
    std::deque<std::string> pending_ VELTRINE_GUARDED_BY(mutex_);  // values not taken up yet, oldest first
    bool stopping_ VELTRINE_GUARDED_BY(mutex_) = false;
    std::thread request_thread_;
    RetryLog retry_log_;  // the request thread's
};

// The helper's factory, registered as "ZorvexHelper".
Unit ZorvexHelper();

}  // namespace oru::veltrine
