#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>

#include "veltrine/detail/edge_read.h"
#include "veltrine/detail/loop_strand.h"
#include "veltrine/detail/transport.h"
#include "veltrine/session.h"
#include "veltrine/wire.h"

namespace oru::veltrine {

class EventLoops;
class HangupWatch;
class IdleDeadlines;
class ReadBuffers;

// A socket connection, server or client side: reads in pieces of at most
// 8192 bytes (a body of known length straight into its own buffer), decodes
// through its wire, calls the handler, writes replies in order and closes
// idle connections. All state is touched on the session's strand. A
// connection that waits for input holds no read buffer.
class VELTRINE_API SessionImpl : public Session, public Transport, private EdgeRead::Owner {
public:
    using socket_type = StreamSocket;
    using strand_type = LoopStrand;

    SessionImpl(std::shared_ptr<socket_type> socket, size_t timeout, KeepAliveSettings keepalive);
    ~SessionImpl() override;

    // A client session on the next loop, not connected yet; `conn_handler`
    // reconnects it when a request finds its socket closed.
    static std::shared_ptr<Session> create(EventLoops& loops, ConnectionHandler conn_handler, bool async);

    void start() override;
    void start(MsgHandler& handler) override;
    void stop() override;
    bool signaling(const std::string& key, const std::string& value) override;
    bool signaling(SignalCode code, int64_t value) override;
    bool is_open() override;
    void write(std::string rsp) override { write(std::move(rsp), false, 0); }
    void write(std::string rsp, int status_code) override { write(std::move(rsp), false, status_code); }
    void write(std::string rsp, bool raw, int status_code = 0);
    void request(std::string msg, MsgHandler handler, int deadline) override;
    bool connect(const std::string& address, const std::string& port) override;
    bool closed() override { return cancelled(); }
    void signal_later(SignalCode code, int64_t value) override;
    // One hand-over to the strand carries the dequeue stamp and the reply.
    // With `direct`, a connection that waits for nothing but this reply is
    // answered from the calling thread: encoded, sent and read on from there
    // (see Hand), which spares its loop a wake-up and the work.
    void answer(std::string_view msg, int status_code, int64_t dequeued_us, bool direct) override;
    void answer_owned(std::string msg, int status_code, int64_t dequeued_us) override;
    std::string take_message(const std::string& msg) override;
    // The loop's own idle checks, one per loop, stand for the loop.
    LoopKey loop() const override { return reinterpret_cast<LoopKey>(&deadlines_); }
    void post_to_loop(std::function<void()> work) override;
    size_t unsent_bytes() const override { return shared_.posted_bytes.load() + shared_.outbox_bytes.load(); }

    // Transport, for codecs that answer from other threads.
    void send_raw(std::string bytes) override { write(std::move(bytes), true, 0); }
    void post(std::function<void()> work) override;
    bool alive() const override { return !cancelled(); }
    bool on_own_thread() const override { return strand_.running_in_this_thread(); }
    // Claims the socket the strand offered (kOfferedWrite) for one send.
    bool send_now(std::string& bytes) override;

    static std::string default_handler(const std::string&) { return ""; }
    // Keeps `what` as long as the session lives: state its handler and hook
    // use, so that they need not hold it themselves.
    void attach(std::shared_ptr<void> what) { attached_ = std::move(what); }

    // The peer closed its sending side; on the loop's thread.
    void peer_hung_up();
    // The deadline armed as `stamp` is due; on the loop's thread.
    void deadline_due(uint32_t stamp);

    Wire& wire() { return protocol_; }
    strand_type& strand() { return strand_; }
    socket_type& socket() { return socket_; }
    // Stopped, or its codec took over an idle time-out; safe from any thread.
    bool cancelled() const { return shared_.cancel.load(); }

    // Replies may queue up to this many bytes before reading pauses, and a
    // session whose queue grows past the hard limit (a peer that never
    // reads) is dropped.
    static constexpr size_t kOutboxHigh = 4 * 1024 * 1024;
    static constexpr size_t kOutboxLimit = 256 * 1024 * 1024;
    // The most one read of a small request takes.
    static constexpr size_t kReadSize = 8192;
    // Bodies from this size on are written after their head without being
    // joined to it.
    static constexpr size_t kScatterAbove = 4096;
    // Messages from this size on are handed over rather than copied.
    static constexpr size_t kTakeFrom = 1024;

private:
    // Who may touch the connection's state: its strand, or one host thread
    // that took a connection the strand offered: paused for its reply with
    // nothing in flight (kOffered, taken by answer), or reading with nothing
    // else under way, for a codec that writes from other threads
    // (kOfferedWrite, taken by send_now). Every strand handler first takes
    // the connection back; while a host thread holds it, the handler is
    // parked (kHostParked) and runs once the host thread gives it back.
    enum Hand { kStrand = 0, kOffered = 1, kHost = 2, kOfferedWrite = 3, kHostParked = 4 };
    bool take_back();
    // On the strand: true when the caller holds the connection and may go
    // on; otherwise the work `make()` returns is parked and runs, in order,
    // once the host thread gives the connection back (never a retry loop
    // that spins the loop while the host thread is held up).
    template <typename Make>
    bool claim(Make&& make) {
        if ((!parked_ || parked_->empty() || running_parked_) && take_back()) return true;
        park(std::function<void()>(make()));
        return false;
    }
    void park(std::function<void()> work);
    // At the head of the strand's own work: the strand runs it, or the host
    // thread that holds the connection. Checked in debug and sanitizer
    // builds; nothing in the others.
#if !defined(NDEBUG) || defined(VELTRINE_DEBUG_CHECKS)
    void assert_on_strand(const char* where = __builtin_FUNCTION()) const;
#else
    void assert_on_strand() const {}
#endif
    void run_parked();
    // On the host thread that holds the connection: gives it back, as
    // `next` (kStrand, or kOfferedWrite to let writes go on from outside)
    // unless strand work was parked meanwhile.
    void release_hand(int next = kStrand);
    void offer_if_idle();
    void offer_writes_if_idle();
    void count_direct_writes();
    bool answer_here(std::string_view msg, int status_code, int64_t dequeued_us);
    // A reply from any thread, to be delivered on the strand in turn.
    void hand_to_strand(std::string rsp, bool raw, int status_code, int64_t dequeued_us);
    void deliver_on_strand(std::string rsp, bool raw, int status_code, int64_t dequeued_us);
    void stop_on_strand();
    void resume_after_reply();
    struct Outgoing;
    void send_rest(Outgoing rest);

    // A reply on its way out: the codec's bytes and, when they were not
    // joined, the body that follows them.
    struct Outgoing {
        std::string head;
        std::string body;
        size_t size() const { return head.size() + body.size(); }
    };

    // EdgeRead::Owner
    char* read_place(size_t& size, bool& drained) override;
    void read_unused(char* place) override;
    void read_complete(const boost::system::error_code& ec, size_t n) override;
    void read_abandoned() override;
    void start_read();
    void release_read_buffer();
    // Makes the reactor look at the socket again, past a short read that
    // was taken for drained, so the peer's close is read.
    void reread_after_hangup();
    void note_hangup();
    bool probe_read();

    void do_read();
    void on_read(const boost::system::error_code& ec, size_t n);
    void drain();
    void after_drain();
    void handle_message(std::string& msg);
    void deliver(std::string& rsp, bool raw, int status_code);
    // The codec's bytes before a body that goes out unjoined after them;
    // false for a small body or a codec that frames bodies otherwise.
    bool encode_split(std::string_view body, std::string& head);
    void enqueue(Outgoing out);
    void do_write();
    void on_write(const boost::system::error_code& ec, size_t n);
    void arm_timer();
    void check();
    void begin_close();
    void linger();
    void do_stop();
    // Opens the socket for `target` and connects it within `wait_ms`.
    boost::system::error_code connect_one(const boost::asio::generic::stream_protocol::endpoint& target, int wait_ms);
    bool writes_pending() const { return !outbox_.empty() || shared_.pending_writes.load() > 0; }

    // What other threads touch: host threads answering or writing through
    // send_now, channels asking is_open(), anyone asking unsent_bytes().
    // Everything else belongs to the strand (or the host thread holding
    // the connection, see Hand).
    struct Shared {
        std::atomic<size_t> outbox_bytes{0};
        std::atomic<size_t> posted_bytes{0};  // replies on their way to the strand
        std::atomic<size_t> direct_sent{0};   // octets send_now wrote, not counted yet
        std::atomic<int> hand{kStrand};
        std::atomic<int> pending_writes{0};
        std::atomic<bool> direct_writes{false};  // a codec asked for send_now
        std::atomic<bool> cancel{false};
        // Whether the connection is usable for a next request; the strand
        // clears it whenever it stops being so.
        std::atomic<bool> open{false};
        std::atomic<bool> closing{false};  // close once the outbox has drained
    };
    Shared shared_;

    std::shared_ptr<void> attached_;  // before the handler and hook that use it: freed after them
    MsgHandler handler_;
    Wire protocol_;
    socket_type socket_;  // moved in from the one the session was made with
    strand_type strand_;
    ReadBuffers& read_buffers_;
    HangupWatch& hangups_;
    IdleDeadlines& deadlines_;  // the loop's idle checks
    EdgeRead reader_;
    // Held while a read is pending: the read keeps its session alive.
    std::shared_ptr<SessionImpl> read_self_;
    char* read_buf_ = nullptr;  // the read buffer, while input in it is being decoded
    char* place_ = nullptr;     // a frame that the pending read fills directly
    size_t place_room_ = 0;
    std::string* handling_ = nullptr;  // the message whose handler runs now
    // Written front to back, the front one being written. A list: nothing
    // to allocate while empty, and entries stay put while being written.
    std::list<Outgoing> outbox_;
    size_t timeout_;
    std::chrono::steady_clock::time_point activity_timestamp_;
    std::chrono::steady_clock::time_point deadline_at_;
    // Strand work waiting for the host thread; made when first needed.
    std::unique_ptr<std::vector<std::function<void()>>> parked_;
    size_t linger_drained_ = 0;  // input discarded while lingering
    size_t read_len_ = 0;
    long noted_write_ = 0;
    long noted_start_ = 0;

    // The small fields together, so the connection carries no padding.
    int watched_fd_ = -1;          // the descriptor the hang-up watch knows, -1 = none
    uint32_t deadline_stamp_ = 0;  // the armed deadline; older ones are void
    bool has_handler_ = false;
    bool watch_hangups_ = true;  // server side: a client session reconnects on other threads
    bool hung_up_ = false;       // the peer closed its side; reads must not wait for an edge
    bool deadline_live_ = false;
    bool running_parked_ = false;
    bool stopped_ = false;
    bool reading_ = false;       // a read is in flight
    bool paused_ = false;        // decoding waits for the reply of a delivered request
    bool read_blocked_ = false;  // reading waits for the outbox to drain
    bool lingering_ = false;     // write side shut, discarding input until the peer closes
    bool first_decode_ = false;
};

}  // namespace oru::veltrine
