#pragma once

#include <functional>
#include <string>

namespace oru::veltrine {

// What a codec needs of its connection beyond the wire's write function: a
// way to the socket that any thread may take, for codecs whose replies are
// encoded away from the connection's thread (HTTP/2). The socket session
// implements it and installs it on its wire.
class Transport {
public:
    virtual ~Transport() = default;

    // Bytes for the socket as they are, after everything sent before; on the
    // connection's own thread only.
    virtual void send_raw(std::string bytes) = 0;
    // Runs `work` on the connection's own thread, in order with the rest.
    virtual void post(std::function<void()> work) = 0;
    // Whether the connection still runs; any thread.
    virtual bool alive() const = 0;
    // Whether the caller runs on the connection's own thread.
    virtual bool on_own_thread() const = 0;
    // Any thread: writes `bytes` to the socket at once, when nothing but a
    // read is under way on the connection, and erases what went out; false
    // when the connection cannot be taken now (the bytes then go through
    // send_raw on the own thread). Asking once makes the connection offer
    // its socket whenever it waits only for input.
    virtual bool send_now(std::string& bytes) {
        (void)bytes;
        return false;
    }
};

}  // namespace oru::veltrine
