#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "veltrine/core.h"
#include "veltrine/detail/session_impl.h"
#include "veltrine/event_loops.h"
#include "veltrine/logging.h"

namespace oru::veltrine {

namespace asio = boost::asio;
using clock_type = std::chrono::steady_clock;

namespace {

long to_ms(clock_type::duration d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

bool quiet_read_error(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
           ec == asio::error::bad_descriptor;
}

// A lingering close waits this long for the peer to close after our FIN,
// and reads at most this much of what it still sends: enough for the last
// reply to reach it before the reset, without reading a pushing peer's
// stream for the whole wait.
constexpr long kLingerMs = 1000;
constexpr size_t kLingerDrainBytes = 256 * 1024;

// Set while a session of this thread runs its decoding loop; a reply
// delivered meanwhile resumes decoding through the queue, never nested.
thread_local bool t_draining = false;

}  // namespace

SessionImpl::SessionImpl(std::shared_ptr<socket_type> socket, size_t timeout, KeepAliveSettings keepalive)
    : Session(false),
      handler_(),
      socket_(std::move(socket)),
      strand_(asio::make_strand(static_cast<asio::io_context&>(socket_->get_executor().context()))),
      timeout_(timeout),
      activity_timestamp_(),
      timer_(socket_->get_executor()) {
    protocol_.keepalive_settings_ = keepalive;
    client_ = false;
    protocol_.write = [this](const std::string& bytes, bool raw) { write(bytes, raw, 0); };
    boost::system::error_code ec;
    if (socket_->is_open()) {
        int one = 1;
        // TCP_NODELAY only applies to TCP; Unix-domain sockets refuse it quietly.
        if (socket_->local_endpoint(ec).protocol().family() != AF_UNIX)
            ::setsockopt(socket_->native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        socket_->non_blocking(true, ec);
    } else {
        ec = asio::error::not_connected;
    }
    open_ = socket_->is_open();
    if (ec) LOG_DEBUG("set option failed: %s", ec.message().c_str());
}

SessionImpl::~SessionImpl() { timer_.cancel(); }

std::shared_ptr<Session> SessionImpl::create(EventLoops& loops, ConnectionHandler conn_handler, bool async) {
    auto socket = std::make_shared<SessionImpl::socket_type>(loops.next_io());
    auto session = std::make_shared<SessionImpl>(socket, 5000, KeepAliveSettings{5000, 10000});
    session->set_async(async);
    session->conn_handler_ = std::move(conn_handler);
    return session;
}

// ---- starting and reading -------------------------------------------------

void SessionImpl::start(MsgHandler& handler) {
    auto self = std::static_pointer_cast<SessionImpl>(shared_from_this());
    asio::dispatch(strand_, [self, handler]() mutable {
        self->handler_ = std::move(handler);
        self->has_handler_ = true;
        self->start();
    });
}

void SessionImpl::post(std::function<void()> work) {
    auto self = std::static_pointer_cast<SessionImpl>(shared_from_this());
    asio::post(strand_, [self, work = std::move(work)]() mutable {
        if (!self->take_back()) {
            self->post(std::move(work));
            return;
        }
        work();
    });
}

void SessionImpl::start() {
    auto self = std::static_pointer_cast<SessionImpl>(shared_from_this());
    if (protocol_.transport_.expired()) protocol_.transport_ = std::shared_ptr<Transport>(self, self.get());
    if (!strand_.running_in_this_thread()) {
        asio::dispatch(strand_, [self] { self->start(); });
        return;
    }
    activity_timestamp_ = clock_type::now();
    arm_timer();
    do_read();
}

void SessionImpl::do_read() {
    if (!socket_->is_open() || stopped_ || reading_ || closing_) return;
    activity_timestamp_ = clock_type::now();
    reading_ = true;
    auto self = std::static_pointer_cast<SessionImpl>(shared_from_this());
    socket_->async_read_some(asio::buffer(buffer_),
                             asio::bind_executor(strand_, [self](auto ec, size_t n) { self->on_read(ec, n); }));
}

void SessionImpl::on_read(const boost::system::error_code& ec, size_t n) {
    if (!take_back()) {
        auto self = std::static_pointer_cast<SessionImpl>(shared_from_this());
        asio::post(strand_, [self, ec, n] { self->on_read(ec, n); });
        return;
    }
    reading_ = false;
    count_direct_writes();
    signaling(CNT_TRAFFIC_IN, static_cast<int64_t>(n));
    if (lingering_) {
        // After our FIN only the peer's close matters; its input is dropped.
        linger_drained_ += n;
        if (ec || n == 0 || linger_drained_ >= kLingerDrainBytes) {
            do_stop();
            return;
        }
        reading_ = true;
        auto self = std::static_pointer_cast<SessionImpl>(shared_from_this());
        socket_->async_read_some(asio::buffer(buffer_),
                                 asio::bind_executor(strand_, [self](auto e, size_t m) { self->on_read(e, m); }));
        return;
    }
    if (ec) {
        if (ec == asio::error::eof && client_ && !cancel_) {
            // A response that the peer delimits by closing is complete now.
            if (std::string* msg = protocol_.codec->end_of_input()) {
                Session::Scope scope(this);
                handle_message(*msg);
            }
        }
        if (ec == asio::error::eof && !cancel_ && writes_pending()) {
            // The peer only shut its sending side: it still reads, so the
            // replies it asked for go out before the close.
            begin_close();
            return;
        }
        if (!quiet_read_error(ec)) LOG_INFO("close connection: %s", ec.message().c_str());
        if (!cancel_) do_stop();
        return;
    }
    if (!socket_->is_open()) {
        LOG_INFO("close connection: %s", boost::system::error_code().message().c_str());
        if (!cancel_) do_stop();
        return;
    }
    read_len_ = n;
    first_decode_ = true;
    drain();
}

void SessionImpl::drain() {
    struct Mark {
        bool outer = t_draining;
        Mark() { t_draining = true; }
        ~Mark() { t_draining = outer; }
    } mark;
    {
        Session::Scope scope(this);
        while (!protocol_.exit_ && !stopped_) {
            std::string* msg = protocol_.decode(buffer_.data(), read_len_, first_decode_);
            first_decode_ = false;
            // What decode had to answer (an interim 100, a refusal, a 101)
            // goes out before the message is handled.
            if (protocol_.has_decode_output())
                for (std::string& bytes : protocol_.take_decode_output()) deliver(bytes, true, 0);
            if (!msg) break;
            if (Session* own = protocol_.codec->message_session()) {
                Session::Scope inner(own);
                handle_message(*msg);
            } else {
                handle_message(*msg);
            }
            if (protocol_.codec->awaiting_reply()) {
                paused_ = true;
                break;
            }
        }
    }
    if (!paused_) {
        after_drain();
        return;
    }
    offer_if_idle();
}

void SessionImpl::after_drain() {
    if (stopped_) return;
    if (protocol_.exit_) {
        begin_close();
        return;
    }
    if (outbox_bytes_ > kOutboxHigh) {
        read_blocked_ = true;
        return;
    }
    do_read();
    offer_writes_if_idle();
}

void SessionImpl::handle_message(const std::string& msg) {
    try {
        std::string reply;
        if (has_handler_) {
            status_ = protocol_.codec->status_success() ? ERROR_SUCCESS : ERROR_PROTOCOL;
            status_code_ = protocol_.codec->get_code();
            reply = handler_(msg);
            if (!has_handler_) handler_ = default_handler;
        }
        if (!async_) write(std::move(reply));
    } catch (const handler_exception& e) {
        signaling(WIRE_ERROR_CODE, e.code());
        write(e.what());
    } catch (const std::exception& e) {
        LOG_ERROR("request handler failed: %s", e.what());
        signaling(WIRE_ERROR_CODE, 500);
        write("internal error");
    }
}

// ---- writing --------------------------------------------------------------

void SessionImpl::write(std::string rsp, bool raw, int status_code) {
    std::shared_ptr<SessionImpl> self;
    try {
        self = std::static_pointer_cast<SessionImpl>(shared_from_this());
    } catch (const std::bad_weak_ptr&) {
        return;  // the session is going away; nobody is left to answer
    }
    pending_writes_.fetch_add(1);
    posted_bytes_.fetch_add(rsp.size());
    asio::dispatch(strand_, [self, rsp = std::move(rsp), raw, status_code]() mutable {
        self->deliver_on_strand(std::move(rsp), raw, status_code, 0);
    });
}

void SessionImpl::answer(std::string msg, int status_code, int64_t dequeued_us, bool direct) {
    std::shared_ptr<SessionImpl> self;
    try {
        self = std::static_pointer_cast<SessionImpl>(shared_from_this());
    } catch (const std::bad_weak_ptr&) {
        return;
    }
    int offered = kOffered;
    if (direct && hand_.compare_exchange_strong(offered, kHost, std::memory_order_acq_rel)) {
        if (answer_here(msg, status_code, dequeued_us)) return;
    }
    pending_writes_.fetch_add(1);
    posted_bytes_.fetch_add(msg.size());
    asio::dispatch(strand_, [self, msg = std::move(msg), status_code, dequeued_us]() mutable {
        self->deliver_on_strand(std::move(msg), false, status_code, dequeued_us);
    });
}

void SessionImpl::deliver_on_strand(std::string rsp, bool raw, int status_code, int64_t dequeued_us) {
    if (!take_back()) {
        auto self = std::static_pointer_cast<SessionImpl>(shared_from_this());
        asio::post(strand_, [self, rsp = std::move(rsp), raw, status_code, dequeued_us]() mutable {
            self->deliver_on_strand(std::move(rsp), raw, status_code, dequeued_us);
        });
        return;
    }
    pending_writes_.fetch_sub(1);
    posted_bytes_.fetch_sub(rsp.size());
    if (dequeued_us > 0) signaling(TIME_REQUEST_DQ, dequeued_us);
    deliver(rsp, raw, status_code);
}

void SessionImpl::post_to_loop(std::function<void()> work) { asio::post(socket_->get_executor(), std::move(work)); }

void SessionImpl::signal_later(SignalCode code, int64_t value) {
    auto self = std::static_pointer_cast<SessionImpl>(shared_from_this());
    asio::dispatch(strand_, [self, code, value] {
        if (!self->take_back()) {
            self->signal_later(code, value);
            return;
        }
        self->signaling(code, value);
    });
}

// ---- answering from a host thread --------------------------------------------

bool SessionImpl::take_back() {
    int hand = hand_.load(std::memory_order_acquire);
    while (hand == kOffered || hand == kOfferedWrite)
        if (hand_.compare_exchange_weak(hand, kStrand, std::memory_order_acq_rel)) return true;
    return hand == kStrand;
}

void SessionImpl::offer_writes_if_idle() {
    // Only while nothing but a read is under way: the host's bytes then go
    // out in order with everything the strand wrote.
    if (!direct_writes_.load(std::memory_order_relaxed) || !reading_ || client_ || stopped_ || closing_ || lingering_ ||
        protocol_.exit_ || !outbox_.empty() || pending_writes_.load() > 0)
        return;
    int hand = kStrand;
    hand_.compare_exchange_strong(hand, kOfferedWrite, std::memory_order_acq_rel);
}

bool SessionImpl::send_now(std::string& bytes) {
    int offered = kOfferedWrite;
    if (!hand_.compare_exchange_strong(offered, kHost, std::memory_order_acq_rel)) {
        direct_writes_.store(true, std::memory_order_relaxed);
        return false;
    }
    // The strand waits meanwhile; what the socket does not take now goes
    // through the strand, which offers the socket again once it is written.
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n =
            ::send(socket_->native_handle(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    if (sent > 0) activity_timestamp_ = clock_type::now();
    // Counted by the strand (count_direct_writes): a read that completes
    // meanwhile waits for this thread, so it holds the socket no longer than
    // the send.
    direct_sent_.fetch_add(sent, std::memory_order_relaxed);
    hand_.store(sent == bytes.size() ? kOfferedWrite : kStrand, std::memory_order_release);
    bytes.erase(0, sent);
    return true;
}

void SessionImpl::count_direct_writes() {
    if (const size_t sent = direct_sent_.exchange(0, std::memory_order_relaxed))
        signaling(CNT_TRAFFIC_OUT, static_cast<int64_t>(sent));
}

void SessionImpl::offer_if_idle() {
    // Only a server connection paused for the reply of its one request, with
    // no read, write or close under way, can be answered from outside.
    if (!paused_ || client_ || stopped_ || closing_ || lingering_ || reading_ || protocol_.exit_ || !outbox_.empty() ||
        pending_writes_.load() > 0 || !protocol_.codec->awaiting_reply())
        return;
    hand_.store(kOffered, std::memory_order_release);
}

// Runs on a host thread that holds the connection (hand_ is kHost). Encodes
// and sends the reply and, when nothing else is left to do, starts the next
// read from here; everything else goes back to the strand. False when
// nothing was done (the strand path takes over the reply).
bool SessionImpl::answer_here(std::string& msg, int status_code, int64_t dequeued_us) {
    auto self = std::static_pointer_cast<SessionImpl>(shared_from_this());
    if (dequeued_us > 0) signaling(TIME_REQUEST_DQ, dequeued_us);
    signaling(TIME_WRITE_START, 0);
    if (status_code) signaling(WIRE_ERROR_CODE, status_code);
    std::string bytes = protocol_.encode(msg);
    activity_timestamp_ = clock_type::now();
    noted_write_ = protocol_.tracker_(Wire::REQUEST_WRITE);
    noted_start_ = protocol_.tracker_(Wire::REQUEST_START);
    ssize_t sent = 0;
    while (sent < static_cast<ssize_t>(bytes.size())) {
        const ssize_t n = ::send(socket_->native_handle(), bytes.data() + sent,
                                 bytes.size() - static_cast<size_t>(sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    if (sent > 0) signaling(CNT_TRAFFIC_OUT, sent);
    const bool whole = sent == static_cast<ssize_t>(bytes.size());
    if (whole && !bytes.empty()) {
        signaling(TIME_WRITE_END, noted_write_);
        signaling(TIME_REQUEST_END, noted_start_);
    }
    if (paused_ && !protocol_.codec->awaiting_reply()) paused_ = false;
    if (whole && !paused_ && !protocol_.exit_ && protocol_.remaining() == 0 && !read_blocked_) {
        // The common case: all sent, no input left over; read on from here.
        do_read();
        hand_.store(kStrand, std::memory_order_release);
        return true;
    }
    std::string rest = whole ? std::string() : bytes.substr(static_cast<size_t>(sent));
    hand_.store(kStrand, std::memory_order_release);
    pending_writes_.fetch_add(1);
    asio::post(strand_, [self, rest = std::move(rest)]() mutable {
        if (!self->take_back()) {
            // Not reachable while no host holds it; kept for symmetry.
            self->pending_writes_.fetch_sub(1);
            return;
        }
        self->pending_writes_.fetch_sub(1);
        if (!rest.empty()) self->enqueue(std::move(rest));
        self->resume_after_reply();
    });
    return true;
}

// What the strand does after a reply was written on it: close, or go on with
// the input that followed the answered request.
void SessionImpl::resume_after_reply() {
    if (stopped_) return;
    if (protocol_.exit_) {
        if (outbox_.empty()) begin_close();
        return;
    }
    if (!paused_) {
        if (reading_) return;
        drain();
    }
}

void SessionImpl::deliver(std::string& rsp, bool raw, int status_code) {
    signaling(TIME_WRITE_START, 0);
    if (!socket_->is_open() || stopped_ || closing_) {
        if (closing_ && !writes_pending() && !lingering_) linger();
        return;
    }
    if (status_code) signaling(WIRE_ERROR_CODE, status_code);
    std::string bytes = raw ? std::move(rsp) : protocol_.encode(rsp);
    enqueue(std::move(bytes));
    if (paused_ && !protocol_.codec->awaiting_reply()) {
        paused_ = false;
        // Continue with the input that followed the answered request: at
        // once when this reply came from outside the decoding loop (a host
        // thread's answer), later when it was written from inside it.
        if (!t_draining) {
            drain();
            return;
        }
        auto self = std::static_pointer_cast<SessionImpl>(shared_from_this());
        asio::post(strand_, [self] { self->resume_after_reply(); });
    }
}

void SessionImpl::enqueue(std::string bytes) {
    if (bytes.empty()) return;
    outbox_bytes_ += bytes.size();
    if (outbox_bytes_ > kOutboxLimit) {
        LOG_WARN("peer does not read its replies, closing the connection");
        do_stop();
        return;
    }
    outbox_.push_back(std::move(bytes));
    if (outbox_.size() == 1) do_write();
}

void SessionImpl::do_write() {
    activity_timestamp_ = clock_type::now();
    noted_write_ = protocol_.tracker_(Wire::REQUEST_WRITE);
    noted_start_ = protocol_.tracker_(Wire::REQUEST_START);
    auto self = std::static_pointer_cast<SessionImpl>(shared_from_this());
    asio::async_write(*socket_, asio::buffer(outbox_.front()),
                      asio::bind_executor(strand_, [self](auto ec, size_t n) { self->on_write(ec, n); }));
}

void SessionImpl::on_write(const boost::system::error_code& ec, size_t n) {
    if (!take_back()) {
        auto self = std::static_pointer_cast<SessionImpl>(shared_from_this());
        asio::post(strand_, [self, ec, n] { self->on_write(ec, n); });
        return;
    }
    count_direct_writes();
    signaling(CNT_TRAFFIC_OUT, static_cast<int64_t>(n));
    if (outbox_.empty()) return;  // stopped meanwhile
    if (ec || n != outbox_.front().size()) {
        do_stop();
        return;
    }
    signaling(TIME_WRITE_END, noted_write_);
    signaling(TIME_REQUEST_END, noted_start_);
    outbox_bytes_ -= outbox_.front().size();
    outbox_.pop_front();
    if (!outbox_.empty()) {
        do_write();
        return;
    }
    if (closing_ || protocol_.exit_) {
        begin_close();
        return;
    }
    if (read_blocked_ && !paused_) {
        read_blocked_ = false;
        do_read();
        offer_writes_if_idle();
        return;
    }
    offer_if_idle();
    offer_writes_if_idle();
}

// ---- closing --------------------------------------------------------------

void SessionImpl::begin_close() {
    closing_ = true;
    open_ = false;
    // A client whose request still waits gets no answer on this connection:
    // it learns that now rather than after the lingering close.
    if (client_) {
        do_stop();
        return;
    }
    if (stopped_ || lingering_ || writes_pending()) return;
    linger();
}

void SessionImpl::linger() {
    // Shut our side, then wait briefly for the peer: closing with unread
    // input would reset the connection and could destroy the last reply.
    boost::system::error_code ec;
    socket_->shutdown(asio::socket_base::shutdown_send, ec);
    if (ec) {
        do_stop();
        return;
    }
    lingering_ = true;
    activity_timestamp_ = clock_type::now();
    arm_timer();
    if (!reading_) {
        reading_ = true;
        auto self = std::static_pointer_cast<SessionImpl>(shared_from_this());
        socket_->async_read_some(asio::buffer(buffer_),
                                 asio::bind_executor(strand_, [self](auto e, size_t m) { self->on_read(e, m); }));
    }
}

void SessionImpl::stop() {
    auto self = std::static_pointer_cast<SessionImpl>(shared_from_this());
    asio::dispatch(strand_, [self] { self->stop_on_strand(); });
}

void SessionImpl::stop_on_strand() {
    if (!take_back()) {
        auto self = std::static_pointer_cast<SessionImpl>(shared_from_this());
        asio::post(strand_, [self] { self->stop_on_strand(); });
        return;
    }
    // Replies handed over before the stop still go out: the connection
    // closes once they are written.
    if (!stopped_ && !client_ && writes_pending()) {
        begin_close();
        return;
    }
    do_stop();
}

void SessionImpl::do_stop() {
    cancel_ = true;
    open_ = false;
    if (stopped_) return;
    stopped_ = true;
    if (socket_->is_open()) {
        boost::system::error_code ec;
        socket_->close(ec);
        if (ec) LOG_DEBUG("socket close exception: %s", ec.message().c_str());
    }
    timer_.cancel();
    outbox_.clear();
    outbox_bytes_ = 0;
    if (client_) {
        client_ = false;
        status_ = ERROR_CLOSED;
        MsgHandler handler = std::move(handler_);
        handler_ = default_handler;
        has_handler_ = false;
        if (handler) {
            try {
                handler("");
            } catch (const std::exception& e) {
                LOG_ERROR("reply handler failed: %s", e.what());
            }
        }
    }
}

bool SessionImpl::is_open() {
    // Other threads see only the published state; the strand's own fields
    // are not theirs to read.
    if (!strand_.running_in_this_thread()) return open_.load(std::memory_order_acquire) && !cancel_ && !closing_;
    return socket_->is_open() && !protocol_.exit_ && !cancel_ && !closing_;
}

// ---- idle checks ----------------------------------------------------------

// Replaces any pending wait: the replaced one completes as cancelled and
// does nothing, so there is one live check at a time.
void SessionImpl::arm_timer() {
    auto deadline = activity_timestamp_ + std::chrono::milliseconds(lingering_ ? kLingerMs : timeout_);
    int64_t partial = protocol_.codec->partial_since_ms();
    if (partial > 0 && !lingering_) {
        auto head_deadline =
            clock_type::time_point(std::chrono::milliseconds(partial)) + std::chrono::milliseconds(timeout_);
        if (head_deadline < deadline) deadline = head_deadline;
    }
    // Never spin on a deadline in the past.
    auto floor = clock_type::now() + std::chrono::milliseconds(5);
    if (deadline < floor) deadline = floor;
    timer_.expires_at(deadline);
    auto self = std::static_pointer_cast<SessionImpl>(shared_from_this());
    timer_.async_wait(asio::bind_executor(strand_, [self](const boost::system::error_code& ec) { self->check(ec); }));
}

void SessionImpl::check(const boost::system::error_code& ec) {
    // A wait is cancelled only by a newer one (or by the stop): the newer
    // wait does the checking, so this one has nothing to do.
    if (ec == asio::error::operation_aborted) return;
    if (!take_back()) {
        auto self = std::static_pointer_cast<SessionImpl>(shared_from_this());
        asio::post(strand_, [self, ec] { self->check(ec); });
        return;
    }
    if (!socket_->is_open() || stopped_) return;
    auto now = clock_type::now();
    long idle = to_ms(now - activity_timestamp_);
    if (lingering_) {
        // An earlier wait may have expired just before the linger began.
        if (idle >= kLingerMs)
            do_stop();
        else
            arm_timer();
        return;
    }
    int64_t partial = protocol_.codec->partial_since_ms();
    long head_age = partial > 0 ? to_ms(now.time_since_epoch()) - static_cast<long>(partial) : 0;
    if (head_age > static_cast<long>(timeout_)) {
        LOG_DEBUG("request head timeout");
        do_stop();
        return;
    }
    if (idle > static_cast<long>(timeout_)) {
        if (!cancel_ && protocol_.codec->handle_signal(WIRE_TIMEOUT, 0)) {
            LOG_DEBUG("connection timeout");
            cancel_ = true;
            open_ = false;
            paused_ = false;
            // The codec answered (or gave up); close once that answer is out.
            begin_close();
            return;
        }
        LOG_DEBUG("tcp connection timeout");
        do_stop();
        return;
    }
    if (!cancel_) arm_timer();
    offer_if_idle();
}

// ---- signals --------------------------------------------------------------

bool SessionImpl::signaling(const std::string& key, const std::string& value) {
    return protocol_.handle_signal(key, value);
}

bool SessionImpl::signaling(SignalCode code, int64_t value) { return protocol_.signaling(code, value); }

// ---- client side ----------------------------------------------------------

void SessionImpl::request(std::string msg, MsgHandler handler, int deadline) {
    auto self = std::static_pointer_cast<SessionImpl>(shared_from_this());
    asio::dispatch(strand_, [self, msg = std::move(msg), handler = std::move(handler), deadline]() mutable {
        // A connection that is closing takes no new request either.
        if (!self->socket_->is_open() || self->stopped_ || self->closing_ || self->protocol_.exit_) {
            LOG_DEBUG("socket is closed unexpectedly, reconnecting ...");
            if (!(self->conn_handler_ && self->conn_handler_())) {
                self->status_ = ERROR_CLOSED;
                try {
                    handler("socket is closed");
                } catch (const std::exception& e) {
                    LOG_ERROR("reply handler failed: %s", e.what());
                }
                return;
            }
        }
        size_t kept = self->timeout_;
        if (deadline != 0) self->timeout_ = static_cast<size_t>(deadline);
        self->activity_timestamp_ = clock_type::now();
        self->arm_timer();
        self->client_ = true;
        self->has_handler_ = true;
        SessionImpl* raw = self.get();
        self->handler_ = [raw, kept, handler = std::move(handler)](const std::string& reply) {
            raw->timeout_ = kept;
            // Counted from the request under the kept limit again (a stop
            // reports the request here too, with nothing left to check).
            if (!raw->stopped_) raw->arm_timer();
            raw->has_handler_ = false;
            raw->client_ = false;
            // The response ended the connection's reuse (Connection: close,
            // the keep-alive maximum): whoever the handler hands the
            // connection to must see that.
            if (raw->protocol_.exit_) raw->open_ = false;
            return handler(reply);
        };
        self->enqueue(self->protocol_.encode(msg));
    });
}

bool SessionImpl::connect(const std::string& address, const std::string& port) {
    boost::system::error_code ec;
    asio::ip::tcp::resolver resolver(socket_->get_executor());
    auto results = resolver.resolve(address, port, ec);
    if (!ec && results.empty()) ec = asio::error::host_not_found;
    if (!ec) {
        // Every resolved address in turn, each within the connect time-out.
        int wait_ms = static_cast<int>(timeout_ ? timeout_ : 5000);
        for (const auto& entry : results) {
            boost::system::error_code attempt;
            asio::generic::stream_protocol::endpoint target(entry.endpoint());
            if (socket_->is_open()) socket_->close(attempt);
            socket_->open(target.protocol(), attempt);
            if (attempt) {
                ec = attempt;
                continue;
            }
            socket_->non_blocking(true, attempt);
            int rc = ::connect(socket_->native_handle(), target.data(), static_cast<socklen_t>(target.size()));
            if (rc != 0 && errno == EINPROGRESS) {
                pollfd pfd{socket_->native_handle(), POLLOUT, 0};
                rc = ::poll(&pfd, 1, wait_ms);
                if (rc == 1) {
                    int err = 0;
                    socklen_t len = sizeof err;
                    ::getsockopt(socket_->native_handle(), SOL_SOCKET, SO_ERROR, &err, &len);
                    rc = err ? -1 : 0;
                    errno = err;
                } else {
                    if (rc == 0) errno = ETIMEDOUT;
                    rc = -1;
                }
            }
            if (rc == 0) {
                int one = 1;
                ::setsockopt(socket_->native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                stopped_ = false;
                cancel_ = false;
                closing_ = false;
                lingering_ = false;
                linger_drained_ = 0;
                open_ = true;
                return true;
            }
            ec = boost::system::error_code(errno, boost::system::system_category());
        }
    }
    LOG_ERROR("failed to connect to %s:%s: %s", address.c_str(), port.c_str(), ec.message().c_str());
    boost::system::error_code close_ec;
    socket_->close(close_ec);
    if (close_ec) LOG_WARN("socket.close got error %s", close_ec.message().c_str());
    return false;
}

}  // namespace oru::veltrine
