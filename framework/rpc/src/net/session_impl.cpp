#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "veltrine/core.h"
#include "veltrine/detail/buffer_pool.h"
#include "veltrine/detail/hangup_watch.h"
#include "veltrine/detail/idle_deadlines.h"
#include "veltrine/detail/session_impl.h"
#include "veltrine/event_loops.h"
#include "veltrine/logging.h"
#include "veltrine/utils.h"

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

// A copy that keeps its pages for the next large reply (see buffer_pool).
std::string owned_copy(std::string_view bytes) {
    if (bytes.size() < buffer_pool::kMinSize) return std::string(bytes);
    std::string out = buffer_pool::take(bytes.size());
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

}  // namespace

// The read buffers of one loop's connections: taken when bytes arrive and
// given back once they are decoded, so only a connection whose input is
// under way holds one.
class ReadBuffers : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit ReadBuffers(asio::execution_context& ctx) : service(ctx) {}
    ~ReadBuffers() override {
        for (char* b : free_) delete[] b;
    }

    char* take() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!free_.empty()) {
                char* b = free_.back();
                free_.pop_back();
                return b;
            }
        }
        return new char[SessionImpl::kReadSize];
    }

    void give(char* b) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (free_.size() < kKeep) {
                free_.push_back(b);
                return;
            }
        }
        delete[] b;
    }

private:
    // Enough for the reads one turn of the loop performs before decoding.
    static constexpr size_t kKeep = 32;
    void shutdown() override {}
    std::mutex mutex_;
    std::vector<char*> free_;
};

asio::execution_context::id ReadBuffers::id;

SessionImpl::SessionImpl(std::shared_ptr<socket_type> socket, size_t timeout, KeepAliveSettings keepalive)
    : Session(false),
      handler_(),
      socket_(std::move(*socket)),
      strand_(static_cast<asio::io_context&>(socket_.get_executor().context())),
      read_buffers_(asio::use_service<ReadBuffers>(socket_.get_executor().context())),
      hangups_(asio::use_service<HangupWatch>(socket_.get_executor().context())),
      deadlines_(asio::use_service<IdleDeadlines>(socket_.get_executor().context())),
      reader_(*this),
      timeout_(timeout),
      activity_timestamp_() {
    protocol_.keepalive_settings_ = keepalive;
    client_ = false;
    protocol_.write = [this](const std::string& bytes, bool raw) { write(bytes, raw, 0); };
    boost::system::error_code ec;
    if (socket_.is_open()) {
        int one = 1;
        // TCP_NODELAY only applies to TCP; Unix-domain sockets refuse it quietly.
        if (socket_.local_endpoint(ec).protocol().family() != AF_UNIX)
            ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        socket_.non_blocking(true, ec);
    } else {
        ec = asio::error::not_connected;
    }
    shared_.open = socket_.is_open();
    if (ec) LOG_DEBUG("set option failed: %s", ec.message().c_str());
}

SessionImpl::~SessionImpl() { release_read_buffer(); }

std::shared_ptr<Session> SessionImpl::create(EventLoops& loops, ConnectionHandler conn_handler, bool async) {
    auto socket = std::make_shared<SessionImpl::socket_type>(loops.next_io());
    auto session = std::make_shared<SessionImpl>(socket, 5000, KeepAliveSettings{5000, 10000});
    session->set_async(async);
    session->conn_handler_ = std::move(conn_handler);
    session->watch_hangups_ = false;
    return session;
}

// ---- starting and reading -------------------------------------------------

void SessionImpl::start(MsgHandler& handler) {
    auto self = std::static_pointer_cast<SessionImpl>(shared_from_this());
    strand_.dispatch([self, handler]() mutable {
        self->handler_ = std::move(handler);
        self->has_handler_ = true;
        self->start();
    });
}

void SessionImpl::post(std::function<void()> work) {
    auto self = std::static_pointer_cast<SessionImpl>(shared_from_this());
    strand_.post([self, work = std::move(work)]() mutable {
        if (!self->claim([&] { return [work = std::move(work)] { work(); }; })) return;
        work();
    });
}

void SessionImpl::start() {
    auto self = std::static_pointer_cast<SessionImpl>(shared_from_this());
    if (protocol_.transport_.expired()) protocol_.transport_ = std::shared_ptr<Transport>(self, self.get());
    if (!strand_.running_in_this_thread()) {
        strand_.dispatch([self] { self->start(); });
        return;
    }
    activity_timestamp_ = get_steady_now();
    arm_timer();
    if (watch_hangups_ && watched_fd_ < 0 && socket_.is_open() && hangups_.watch(socket_.native_handle(), self))
        watched_fd_ = socket_.native_handle();
    do_read();
}

void SessionImpl::peer_hung_up() {
    auto self = std::static_pointer_cast<SessionImpl>(shared_from_this());
    strand_.dispatch([self] { self->note_hangup(); });
}

void SessionImpl::note_hangup() {
    if (!claim([this] { return [this] { note_hangup(); }; })) return;
    if (hung_up_) return;
    hung_up_ = true;
    reread_after_hangup();
}

void SessionImpl::reread_after_hangup() {
    // A read waiting for an edge that will not come is taken back and read
    // again at once; while a reply is being written that waits for its end
    // (cancelling would cut the reply short).
    if (reading_ && outbox_.empty() && socket_.is_open() && !stopped_) {
        boost::system::error_code ec;
        socket_.cancel(ec);
    }
}

void SessionImpl::do_read() {
    assert_on_strand();
    if (!socket_.is_open() || stopped_ || reading_ || shared_.closing) return;
    activity_timestamp_ = get_steady_now();
    start_read();
}

// Reads only start once the input before them is decoded: the read buffer
// goes back, and a body of known length is read into its own frame.
void SessionImpl::start_read() {
    reading_ = true;
    release_read_buffer();
    place_ = protocol_.read_place(place_room_);
    if (hung_up_ && probe_read()) return;
    read_self_ = std::static_pointer_cast<SessionImpl>(shared_from_this());
    reader_.start(socket_, strand_.running_in_this_thread());
}

// After the peer's close a read never waits for an edge: what is left, and
// then the end of the stream, is read at once.
bool SessionImpl::probe_read() {
    size_t size = 0;
    bool drained = false;
    char* place = read_place(size, drained);
    ssize_t n;
    do {
        n = ::recv(socket_.native_handle(), place, size, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        read_unused(place);
        return false;
    }
    boost::system::error_code ec;
    if (n == 0) ec = asio::error::eof;
    if (n < 0) ec = boost::system::error_code(errno, boost::system::system_category());
    auto self = std::static_pointer_cast<SessionImpl>(shared_from_this());
    const size_t got = n > 0 ? static_cast<size_t>(n) : 0;
    strand_.post([self, ec, got] { self->on_read(ec, got); });
    return true;
}

void SessionImpl::release_read_buffer() {
    if (!read_buf_) return;
    read_buffers_.give(read_buf_);
    read_buf_ = nullptr;
}

char* SessionImpl::read_place(size_t& size, bool& drained) {
    // Only where the hang-up watch reports the peer's close.
    drained = watched_fd_ >= 0;
    if (place_) {
        size = place_room_;
        return place_;
    }
    if (!read_buf_) read_buf_ = read_buffers_.take();
    size = kReadSize;
    return read_buf_;
}

void SessionImpl::read_unused(char* place) {
    if (place == read_buf_) release_read_buffer();
}

void SessionImpl::read_complete(const boost::system::error_code& ec, size_t n) {
    std::shared_ptr<SessionImpl> self = std::move(read_self_);
    SessionImpl* s = self.get();
    s->strand_.dispatch([self = std::move(self), ec, n] { self->on_read(ec, n); });
}

void SessionImpl::read_abandoned() { read_self_.reset(); }

void SessionImpl::on_read(const boost::system::error_code& ec, size_t n) {
    ClockScope clock;
    if (!claim([this, ec, n] { return [this, ec, n] { on_read(ec, n); }; })) return;
    reading_ = false;
    count_direct_writes();
    if (ec == asio::error::operation_aborted && hung_up_ && !stopped_ && !lingering_ && socket_.is_open()) {
        // Taken back after the peer's close (see reread_after_hangup).
        start_read();
        return;
    }
    const bool placed = place_ != nullptr;
    place_ = nullptr;
    if (placed && !ec) protocol_.read_placed(n);
    signaling(CNT_TRAFFIC_IN, static_cast<int64_t>(n));
    if (lingering_) {
        // After our FIN only the peer's close matters; its input is dropped.
        linger_drained_ += n;
        if (ec || n == 0 || linger_drained_ >= kLingerDrainBytes) {
            do_stop();
            return;
        }
        start_read();
        return;
    }
    if (ec) {
        if (ec == asio::error::eof && client_ && !shared_.cancel) {
            // A response that the peer delimits by closing is complete now.
            if (std::string* msg = protocol_.codec->end_of_input()) {
                Session::Scope scope(this);
                handle_message(*msg);
            }
        }
        if (ec == asio::error::eof && !shared_.cancel && writes_pending()) {
            // The peer only shut its sending side: it still reads, so the
            // replies it asked for go out before the close.
            begin_close();
            return;
        }
        if (!quiet_read_error(ec)) LOG_INFO("close connection: %s", ec.message().c_str());
        if (!shared_.cancel) do_stop();
        return;
    }
    if (!socket_.is_open()) {
        LOG_INFO("close connection: %s", boost::system::error_code().message().c_str());
        if (!shared_.cancel) do_stop();
        return;
    }
    // Bytes read into a frame are already where the wire wants them.
    read_len_ = placed ? 0 : n;
    first_decode_ = true;
    drain();
}

void SessionImpl::drain() {
    assert_on_strand();
    struct Mark {
        bool outer = t_draining;
        Mark() { t_draining = true; }
        ~Mark() { t_draining = outer; }
    } mark;
    {
        Session::Scope scope(this);
        while (!protocol_.exit_ && !stopped_) {
            std::string* msg = protocol_.decode(read_buf_, read_len_, first_decode_);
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
    // Input used up: the buffer goes back here, on the loop's own thread,
    // not from the host thread that answers and reads on.
    if (protocol_.remaining() == 0) {
        release_read_buffer();
        read_len_ = 0;
    }
    offer_if_idle();
}

void SessionImpl::after_drain() {
    if (stopped_) return;
    if (protocol_.exit_) {
        begin_close();
        return;
    }
    if (shared_.outbox_bytes > kOutboxHigh) {
        read_blocked_ = true;
        return;
    }
    do_read();
    offer_writes_if_idle();
}

std::string SessionImpl::take_message(const std::string& msg) {
    // A small message is copied: the frame keeps its buffer for the next
    // line. An empty one may be a shared constant, never moved from.
    if (&msg != handling_ || msg.size() < kTakeFrom) return msg;
    handling_ = nullptr;
    return std::move(const_cast<std::string&>(msg));
}

void SessionImpl::handle_message(std::string& msg) {
    try {
        std::string reply;
        if (has_handler_) {
            status_ = protocol_.codec->status_success() ? ERROR_SUCCESS : ERROR_PROTOCOL;
            status_code_ = protocol_.codec->get_code();
            handling_ = &msg;
            struct Clear {
                std::string*& slot;
                ~Clear() { slot = nullptr; }
            } clear{handling_};
            reply = handler_(msg);
            // What follows is timed after the handler, however long it took.
            ClockScope::refresh();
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
    hand_to_strand(std::move(rsp), raw, status_code, 0);
}

void SessionImpl::answer(std::string_view msg, int status_code, int64_t dequeued_us, bool direct) {
    // Only an owner of the connection can hand over a connection offered to it.
    int offered = kOffered;
    if (direct && shared_.hand.compare_exchange_strong(offered, kHost, std::memory_order_acq_rel)) {
        if (answer_here(msg, status_code, dequeued_us)) return;
    }
    hand_to_strand(owned_copy(msg), false, status_code, dequeued_us);
}

void SessionImpl::answer_owned(std::string msg, int status_code, int64_t dequeued_us) {
    hand_to_strand(std::move(msg), false, status_code, dequeued_us);
}

void SessionImpl::hand_to_strand(std::string rsp, bool raw, int status_code, int64_t dequeued_us) {
    auto self = std::static_pointer_cast<SessionImpl>(weak_from_this().lock());
    if (!self) return;  // the session is going away; nobody is left to answer
    shared_.pending_writes.fetch_add(1);
    shared_.posted_bytes.fetch_add(rsp.size());
    strand_.dispatch([self = std::move(self), rsp = std::move(rsp), raw, status_code, dequeued_us]() mutable {
        self->deliver_on_strand(std::move(rsp), raw, status_code, dequeued_us);
    });
}

void SessionImpl::deliver_on_strand(std::string rsp, bool raw, int status_code, int64_t dequeued_us) {
    ClockScope clock;
    if (!claim([&] {
            return [this, rsp = std::move(rsp), raw, status_code, dequeued_us]() mutable {
                deliver_on_strand(std::move(rsp), raw, status_code, dequeued_us);
            };
        }))
        return;
    shared_.pending_writes.fetch_sub(1);
    shared_.posted_bytes.fetch_sub(rsp.size());
    if (dequeued_us > 0) signaling(TIME_REQUEST_DQ, dequeued_us);
    deliver(rsp, raw, status_code);
}

void SessionImpl::post_to_loop(std::function<void()> work) { asio::post(socket_.get_executor(), std::move(work)); }

void SessionImpl::signal_later(SignalCode code, int64_t value) {
    auto self = std::static_pointer_cast<SessionImpl>(shared_from_this());
    strand_.dispatch([self, code, value] {
        SessionImpl* s = self.get();
        if (!s->claim([s, code, value] { return [s, code, value] { s->signaling(code, value); }; })) return;
        self->signaling(code, value);
    });
}

// ---- answering from a host thread --------------------------------------------

bool SessionImpl::take_back() {
    int hand = shared_.hand.load(std::memory_order_acquire);
    while (hand == kOffered || hand == kOfferedWrite)
        if (shared_.hand.compare_exchange_weak(hand, kStrand, std::memory_order_acq_rel)) return true;
    return hand == kStrand;
}

void SessionImpl::park(std::function<void()> work) {
    // The work that failed to take the connection back while its parked
    // predecessors ran goes first again: parked work keeps its order.
    if (!parked_) parked_ = std::make_unique<std::vector<std::function<void()>>>();
    if (running_parked_)
        parked_->insert(parked_->begin(), std::move(work));
    else
        parked_->push_back(std::move(work));
    int hand = kHost;
    // The host thread runs the parked work when it gives the connection back.
    if (shared_.hand.compare_exchange_strong(hand, kHostParked, std::memory_order_acq_rel) || hand == kHostParked)
        return;
    // Given back meanwhile.
    auto self = std::static_pointer_cast<SessionImpl>(shared_from_this());
    strand_.post([self] { self->run_parked(); });
}

void SessionImpl::run_parked() {
    while (parked_ && !parked_->empty()) {
        if (!take_back()) {
            int hand = kHost;
            if (shared_.hand.compare_exchange_strong(hand, kHostParked, std::memory_order_acq_rel) ||
                hand == kHostParked)
                return;
            continue;
        }
        std::function<void()> work = std::move(parked_->front());
        parked_->erase(parked_->begin());
        const bool outer = running_parked_;
        running_parked_ = true;
        work();
        running_parked_ = outer;
    }
}

#if !defined(NDEBUG) || defined(VELTRINE_DEBUG_CHECKS)
void SessionImpl::assert_on_strand(const char* where) const {
    if (strand_.running_in_this_thread()) return;
    const int hand = shared_.hand.load(std::memory_order_acquire);
    if (hand == kHost || hand == kHostParked) return;
    std::fprintf(stderr, "SessionImpl::%s ran off its strand (hand %d)\n", where, hand);
    std::abort();
}
#endif

void SessionImpl::release_hand(int next) {
    int hand = kHost;
    if (shared_.hand.compare_exchange_strong(hand, next, std::memory_order_acq_rel)) return;
    // Strand work was parked meanwhile: it runs first, on the strand.
    shared_.hand.store(kStrand, std::memory_order_release);
    auto self = std::static_pointer_cast<SessionImpl>(shared_from_this());
    strand_.post([self] { self->run_parked(); });
}

void SessionImpl::send_rest(Outgoing rest) {
    if (!claim([&] { return [this, rest = std::move(rest)]() mutable { send_rest(std::move(rest)); }; })) return;
    shared_.pending_writes.fetch_sub(1);
    enqueue(std::move(rest));
    resume_after_reply();
}

void SessionImpl::offer_writes_if_idle() {
    // Only while nothing but a read is under way: the host's bytes then go
    // out in order with everything the strand wrote.
    if (!shared_.direct_writes.load(std::memory_order_relaxed) || !reading_ || client_ || stopped_ || shared_.closing ||
        lingering_ || protocol_.exit_ || !outbox_.empty() || shared_.pending_writes.load() > 0)
        return;
    int hand = kStrand;
    shared_.hand.compare_exchange_strong(hand, kOfferedWrite, std::memory_order_acq_rel);
}

bool SessionImpl::send_now(std::string& bytes) {
    int offered = kOfferedWrite;
    if (!shared_.hand.compare_exchange_strong(offered, kHost, std::memory_order_acq_rel)) {
        shared_.direct_writes.store(true, std::memory_order_relaxed);
        return false;
    }
    // The strand waits meanwhile; what the socket does not take now goes
    // through the strand, which offers the socket again once it is written.
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n =
            ::send(socket_.native_handle(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    // Counted by the strand (count_direct_writes), which also notes the
    // activity: this thread touches nothing of the connection but the
    // socket, and holds it no longer than the send.
    shared_.direct_sent.fetch_add(sent, std::memory_order_relaxed);
    release_hand(sent == bytes.size() ? kOfferedWrite : kStrand);
    bytes.erase(0, sent);
    return true;
}

void SessionImpl::count_direct_writes() {
    const size_t sent = shared_.direct_sent.exchange(0, std::memory_order_relaxed);
    if (sent == 0) return;
    activity_timestamp_ = get_steady_now();
    signaling(CNT_TRAFFIC_OUT, static_cast<int64_t>(sent));
}

void SessionImpl::offer_if_idle() {
    // Only a server connection paused for the reply of its one request, with
    // no read, write or close under way, can be answered from outside.
    if (!paused_ || client_ || stopped_ || shared_.closing || lingering_ || reading_ || protocol_.exit_ ||
        !outbox_.empty() || shared_.pending_writes.load() > 0 || !protocol_.codec->awaiting_reply())
        return;
    shared_.hand.store(kOffered, std::memory_order_release);
}

// Runs on a host thread that holds the connection (shared_.hand is kHost). Encodes
// and sends the reply and, when nothing else is left to do, starts the next
// read from here; everything else goes back to the strand. False when
// nothing was done (the strand path takes over the reply).
bool SessionImpl::answer_here(std::string_view msg, int status_code, int64_t dequeued_us) {
    ClockScope clock;
    if (dequeued_us > 0) signaling(TIME_REQUEST_DQ, dequeued_us);
    signaling(TIME_WRITE_START, 0);
    if (status_code) signaling(WIRE_ERROR_CODE, status_code);
    // A large body goes out from the caller's bytes, after its head.
    std::string head;
    const bool split = encode_split(msg, head);
    if (!split) head = protocol_.encode(msg.data(), msg.size());
    const std::string_view body = split ? msg : std::string_view();
    activity_timestamp_ = get_steady_now();
    noted_write_ = protocol_.tracker_(Wire::REQUEST_WRITE);
    noted_start_ = protocol_.tracker_(Wire::REQUEST_START);
    const size_t total = head.size() + body.size();
    size_t sent = 0;
    while (sent < total) {
        std::array<iovec, 2> iov{};
        size_t count = 0;
        if (sent < head.size()) iov[count++] = {head.data() + sent, head.size() - sent};
        const size_t body_done = sent > head.size() ? sent - head.size() : 0;
        if (body_done < body.size())
            iov[count++] = {const_cast<char*>(body.data()) + body_done, body.size() - body_done};
        msghdr mh{};
        mh.msg_iov = iov.data();
        mh.msg_iovlen = count;
        const ssize_t n = ::sendmsg(socket_.native_handle(), &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    if (sent > 0) signaling(CNT_TRAFFIC_OUT, static_cast<int64_t>(sent));
    const bool whole = sent == total;
    if (whole && total > 0) {
        signaling(TIME_WRITE_END, noted_write_);
        signaling(TIME_REQUEST_END, noted_start_);
    }
    if (paused_ && !protocol_.codec->awaiting_reply()) paused_ = false;
    if (whole && !paused_ && !protocol_.exit_ && protocol_.remaining() == 0 && !read_blocked_) {
        // The common case: all sent, no input left over; read on from here.
        do_read();
        release_hand();
        return true;
    }
    // What the socket did not take yet goes out from the strand.
    Outgoing rest;
    if (sent < head.size()) {
        rest.head = head.substr(sent);
        rest.body = owned_copy(body);
    } else if (!whole) {
        rest.body = owned_copy(body.substr(sent - head.size()));
    }
    auto self = std::static_pointer_cast<SessionImpl>(shared_from_this());
    shared_.pending_writes.fetch_add(1);
    release_hand();
    strand_.post([self, rest = std::move(rest)]() mutable { self->send_rest(std::move(rest)); });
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
    assert_on_strand();
    signaling(TIME_WRITE_START, 0);
    if (!socket_.is_open() || stopped_ || shared_.closing) {
        if (shared_.closing && !writes_pending() && !lingering_) linger();
        return;
    }
    if (status_code) signaling(WIRE_ERROR_CODE, status_code);
    Outgoing out;
    if (raw) {
        out.head = std::move(rsp);
    } else if (encode_split(rsp, out.head)) {
        out.body = std::move(rsp);
    } else {
        out.head = protocol_.encode(rsp);
        buffer_pool::give(std::move(rsp));
    }
    enqueue(std::move(out));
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
        strand_.post([self] { self->resume_after_reply(); });
    }
}

bool SessionImpl::encode_split(std::string_view body, std::string& head) {
    if (body.size() < kScatterAbove) return false;
    return protocol_.codec->encode_head(body.data(), static_cast<int32_t>(body.size()), head);
}

void SessionImpl::enqueue(Outgoing out) {
    assert_on_strand();
    const size_t size = out.size();
    if (size == 0) return;
    shared_.outbox_bytes += size;
    if (shared_.outbox_bytes > kOutboxLimit) {
        LOG_WARN("peer does not read its replies, closing the connection");
        do_stop();
        return;
    }
    outbox_.push_back(std::move(out));
    if (outbox_.size() == 1) do_write();
}

void SessionImpl::do_write() {
    assert_on_strand();
    activity_timestamp_ = get_steady_now();
    noted_write_ = protocol_.tracker_(Wire::REQUEST_WRITE);
    noted_start_ = protocol_.tracker_(Wire::REQUEST_START);
    auto self = std::static_pointer_cast<SessionImpl>(shared_from_this());
    auto done = strand_.wrap([self](const boost::system::error_code& ec, size_t n) { self->on_write(ec, n); });
    const Outgoing& front = outbox_.front();
    if (front.body.empty()) {
        asio::async_write(socket_, asio::buffer(front.head), std::move(done));
        return;
    }
    // Head and body in one gathering write, never joined.
    std::array<asio::const_buffer, 2> parts{asio::buffer(front.head), asio::buffer(front.body)};
    asio::async_write(socket_, parts, std::move(done));
}

void SessionImpl::on_write(const boost::system::error_code& ec, size_t n) {
    ClockScope clock;
    if (!claim([this, ec, n] { return [this, ec, n] { on_write(ec, n); }; })) return;
    count_direct_writes();
    signaling(CNT_TRAFFIC_OUT, static_cast<int64_t>(n));
    if (outbox_.empty()) return;  // stopped meanwhile
    if (ec || n != outbox_.front().size()) {
        do_stop();
        return;
    }
    signaling(TIME_WRITE_END, noted_write_);
    signaling(TIME_REQUEST_END, noted_start_);
    shared_.outbox_bytes -= outbox_.front().size();
    buffer_pool::give(std::move(outbox_.front().body));
    outbox_.pop_front();
    if (!outbox_.empty()) {
        do_write();
        return;
    }
    if (shared_.closing || protocol_.exit_) {
        begin_close();
        return;
    }
    if (hung_up_) reread_after_hangup();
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
    assert_on_strand();
    shared_.closing = true;
    shared_.open = false;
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
    socket_.shutdown(asio::socket_base::shutdown_send, ec);
    if (ec) {
        do_stop();
        return;
    }
    lingering_ = true;
    activity_timestamp_ = get_steady_now();
    arm_timer();
    if (!reading_) start_read();
}

void SessionImpl::stop() {
    auto self = std::static_pointer_cast<SessionImpl>(shared_from_this());
    strand_.dispatch([self] { self->stop_on_strand(); });
}

void SessionImpl::stop_on_strand() {
    if (!claim([this] { return [this] { stop_on_strand(); }; })) return;
    // Replies handed over before the stop still go out: the connection
    // closes once they are written.
    if (!stopped_ && !client_ && writes_pending()) {
        begin_close();
        return;
    }
    do_stop();
}

void SessionImpl::do_stop() {
    assert_on_strand();
    shared_.cancel = true;
    shared_.open = false;
    if (stopped_) return;
    stopped_ = true;
    if (watched_fd_ >= 0) {
        hangups_.unwatch(watched_fd_);
        watched_fd_ = -1;
    }
    if (socket_.is_open()) {
        boost::system::error_code ec;
        socket_.close(ec);
        if (ec) LOG_DEBUG("socket close exception: %s", ec.message().c_str());
    }
    ++deadline_stamp_;  // the armed deadline comes to nothing
    deadline_live_ = false;
    outbox_.clear();
    shared_.outbox_bytes = 0;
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
    if (!strand_.running_in_this_thread())
        return shared_.open.load(std::memory_order_acquire) && !shared_.cancel && !shared_.closing;
    return socket_.is_open() && !protocol_.exit_ && !shared_.cancel && !shared_.closing;
}

// ---- idle checks ----------------------------------------------------------

// One live deadline at a time: a later one waits for the armed one, whose
// check arms again for what is due then; an earlier one replaces it.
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
    if (deadline_live_ && deadline >= deadline_at_) return;
    deadline_live_ = true;
    deadline_at_ = deadline;
    deadlines_.add(std::static_pointer_cast<SessionImpl>(shared_from_this()), deadline, ++deadline_stamp_);
}

void SessionImpl::deadline_due(uint32_t stamp) {
    auto self = std::static_pointer_cast<SessionImpl>(shared_from_this());
    strand_.dispatch([self, stamp] {
        // A deadline replaced by an earlier one (or ended by the stop) does nothing.
        if (stamp != IdleDeadlines::stamp_bits(self->deadline_stamp_) || !self->deadline_live_) return;
        self->deadline_live_ = false;
        self->check();
    });
}

void SessionImpl::check() {
    if (!claim([this] { return [this] { check(); }; })) return;
    if (!socket_.is_open() || stopped_) return;
    count_direct_writes();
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
    if (shared_.cancel) {
        // The codec's answer to the time-out has not left within another
        // idle period: the peer does not read.
        do_stop();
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
        if (!shared_.cancel && protocol_.codec->handle_signal(WIRE_TIMEOUT, 0)) {
            LOG_DEBUG("connection timeout");
            shared_.cancel = true;
            shared_.open = false;
            paused_ = false;
            // The codec answered (or gave up); close once that answer is out,
            // or after one more idle period if the peer does not take it.
            begin_close();
            if (!stopped_ && !lingering_) {
                activity_timestamp_ = get_steady_now();
                arm_timer();
            }
            return;
        }
        LOG_DEBUG("tcp connection timeout");
        do_stop();
        return;
    }
    if (!shared_.cancel) arm_timer();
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
    strand_.dispatch([self, msg = std::move(msg), handler = std::move(handler), deadline]() mutable {
        // A connection that is closing takes no new request either.
        if (!self->socket_.is_open() || self->stopped_ || self->shared_.closing || self->protocol_.exit_) {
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
        self->activity_timestamp_ = get_steady_now();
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
            if (raw->protocol_.exit_) raw->shared_.open = false;
            return handler(reply);
        };
        self->enqueue(Outgoing{self->protocol_.encode(msg), {}});
    });
}

bool SessionImpl::connect(const std::string& address, const std::string& port) {
    boost::system::error_code ec;
    asio::ip::tcp::resolver resolver(socket_.get_executor());
    auto results = resolver.resolve(address, port, ec);
    if (!ec && results.empty()) ec = asio::error::host_not_found;
    if (!ec) {
        // Every resolved address in turn, each within the connect time-out.
        const int wait_ms = static_cast<int>(timeout_ ? timeout_ : 5000);
        for (const auto& entry : results) {
            ec = connect_one(asio::generic::stream_protocol::endpoint(entry.endpoint()), wait_ms);
            if (ec) continue;
            stopped_ = false;
            shared_.cancel = false;
            shared_.closing = false;
            lingering_ = false;
            linger_drained_ = 0;
            shared_.open = true;
            return true;
        }
    }
    LOG_ERROR("failed to connect to %s:%s: %s", address.c_str(), port.c_str(), ec.message().c_str());
    boost::system::error_code close_ec;
    socket_.close(close_ec);
    if (close_ec) LOG_WARN("socket.close got error %s", close_ec.message().c_str());
    return false;
}

boost::system::error_code SessionImpl::connect_one(const asio::generic::stream_protocol::endpoint& target,
                                                   int wait_ms) {
    boost::system::error_code ec;
    if (socket_.is_open()) socket_.close(ec);
    socket_.open(target.protocol(), ec);
    if (ec) return ec;
    socket_.non_blocking(true, ec);
    // A blocking connect bounded by poll: the caller waits for it anyway.
    int rc = ::connect(socket_.native_handle(), target.data(), static_cast<socklen_t>(target.size()));
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd pfd{socket_.native_handle(), POLLOUT, 0};
        rc = ::poll(&pfd, 1, wait_ms);
        if (rc == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(socket_.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len);
            rc = err ? -1 : 0;
            errno = err;
        } else {
            if (rc == 0) errno = ETIMEDOUT;
            rc = -1;
        }
    }
    if (rc != 0) return boost::system::error_code(errno, boost::system::system_category());
    int one = 1;
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return {};
}

}  // namespace oru::veltrine
