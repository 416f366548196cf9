#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "veltrine/common.h"
#include "veltrine/export.h"
#include "veltrine/signal_code.h"

namespace oru::veltrine {

// The reconnect hook of a client session: true when the socket is usable again.
using ConnectionHandler = std::function<bool()>;

// One connection, as handlers, the queued service and channels see it.
class VELTRINE_API Session : public std::enable_shared_from_this<Session> {
public:
    enum Status { ERROR_SUCCESS = 0, ERROR_CLOSED = 1, ERROR_PROTOCOL = 2, ERROR_INVALID = 3 };

    explicit Session(bool async) : async_(async) {}
    virtual ~Session() = default;

    virtual void start() = 0;
    virtual void start(MsgHandler& handler) = 0;
    // Ends the connection: a server connection closes once the replies already
    // handed to write are out; a waiting client request is reported closed.
    virtual void stop() = 0;
    virtual bool signaling(const std::string& key, const std::string& value) = 0;
    virtual bool signaling(SignalCode code, int64_t value) = 0;
    // Safe from any thread: false once the connection is closing or closed.
    virtual bool is_open() = 0;
    virtual void write(std::string rsp) = 0;
    // Sends an answer with the given status; the status is applied on the
    // connection's own strand together with the write, never from the caller.
    virtual void write(std::string rsp, int status_code) = 0;
    virtual void request(std::string msg, MsgHandler handler, int deadline) {
        (void)msg;
        (void)handler;
        (void)deadline;
    }
    virtual bool connect(const std::string& address, const std::string& port) = 0;

    // What a queue of requests needs of their connections, from any thread.
    // The connection stopped or gave up on its request: an answer would go nowhere.
    virtual bool closed() { return !is_open(); }
    // `code` is applied on the connection's own thread, in order with the
    // writes that follow.
    virtual void signal_later(SignalCode code, int64_t value) { signaling(code, value); }
    // The answer to a request that a reader took at `dequeued_us` (system
    // clock, 0 = not stamped), with its status (0 = success). `msg` is read
    // during the call only. `direct`: the caller may do the connection's
    // work itself, where the connection can.
    virtual void answer(std::string_view msg, int status_code, int64_t dequeued_us, bool direct = false);
    // The same, never direct, with a body the connection may keep.
    virtual void answer_owned(std::string msg, int status_code, int64_t dequeued_us);
    // The body of the message whose handler runs now: moved out of the
    // connection's own buffer when `msg` is that buffer, else a copy.
    virtual std::string take_message(const std::string& msg) { return msg; }
    // Which event loop carries the connection, as a key that tells loops
    // apart (null: none), and a way onto that loop.
    struct LoopTag;
    using LoopKey = const LoopTag*;
    virtual LoopKey loop() const { return nullptr; }
    // Any thread: bytes handed to write() that have not gone out yet (0 where
    // the connection does not keep count). Lets a producer wait for a peer
    // that reads slowly instead of piling its output up.
    virtual size_t unsent_bytes() const { return 0; }
    virtual void post_to_loop(std::function<void()> work) { work(); }

    // The session whose input is being handled on this thread. With set, the
    // slot takes the given session; the result is the one it held.
    static Session* current(Session* session = nullptr, int set = 0);

    // Names `session` the current one for the scope's life and restores the
    // one named before at its end: the only way the serving path sets it.
    class Scope {
    public:
        explicit Scope(Session* session) : previous_(current(session, 1)) {}
        ~Scope() { current(previous_, 1); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        Session* previous_;
    };

    int status() const { return status_; }
    void set_status(int status) { status_ = status; }
    int status_code() const { return status_code_; }
    void set_status_code(int code) { status_code_ = code; }
    bool async() const { return async_; }
    void set_async(bool async) { async_ = async; }

protected:
    bool async_;
    bool client_ = false;
    int status_ = ERROR_SUCCESS;
    int status_code_ = 0;
    ConnectionHandler conn_handler_;
};

}  // namespace oru::veltrine
