#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "veltrine/common.h"
#include "veltrine/export.h"

namespace oru::veltrine {

class EventLoops;

// Calls another HTTP service over a fixed pool of keep-alive connections,
// one request per connection at a time. A connection is opened by the first
// request that needs it, through the endpoint function, and reopened when a
// later request finds it closed. Callbacks run on the worker thread of the
// connection's event loop (a Context's), never on the caller's; the
// connection returns to the pool after its callback has returned, so a
// callback must not wait for a connection of the same channel.
//
// Options ("pool_size", "timeout", "token"; URI parameters in the URI form):
// "pool_size" connections (default 32), "timeout" ms without a byte from the
// peer before a request fails (0: the connection's own 5000 ms), "token" the
// Authorization value sent with every request (none when empty).
class VELTRINE_API Channel : public DependencyContainer<Channel>, public noncopyable {
public:
    using ErrorCallback = std::function<void(int, const std::string&)>;

    // "scheme://user@host:port/path;pool_size=N;timeout=MS": the user name
    // is the token; a missing port is 80 and a missing path "/".
    Channel(EventLoops& ctx, const std::string& uri);
    // The endpoint function is asked at every connect and may be called by
    // several threads at once.
    Channel(EventLoops& ctx, std::function<std::string()> set_prefered_request_endpoint,
            const std::map<std::string, std::string>& options);
    Channel(EventLoops& ctx, const std::string& endpoint, const std::map<std::string, std::string>& options);
    // Requests still under way complete; their callbacks run all the same.
    // The channel must go before its context.
    ~Channel();

    // Hands the body to a free connection (waiting for one, and connecting
    // it on this thread when needed). 0: exactly one of the callbacks will
    // run, `callback` with the body of a 200 response, `error_callback` with
    // the status and body of any other response, 1 and a text when the
    // connection failed or timed out, -1 once the context is stopped (on
    // this thread for a request made after the stop, on the stopping thread
    // for one under way). 1: no connection could be made and neither runs.
    // An empty body is sent as a GET, any other as a POST.
    int async_request(std::string msg_content, MsgHandler callback, ErrorCallback error_callback);
    // The response body of a 200 response; otherwise throws
    // handler_exception with the code and text the error callback would get
    // (1 "cannot establish connection" when no connection could be made).
    // Must not be called on a worker thread of the channel's context.
    std::string request(const std::string& msg_content);
    // As request(), handing the response body to `take` (on a worker
    // thread, before this returns) instead of copying it out; an exception
    // from `take` is thrown here with code -1.
    void request_into(std::string msg_content, const std::function<void(const std::string&)>& take);

    // Calls error_callback(code, text) the way a request's failure arrives:
    // on a worker thread of the context, on this thread once it is stopped.
    void report_failure(ErrorCallback error_callback, int code, const std::string& text);

    size_t pool_size() const;
    int timeout() const;

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace oru::veltrine
