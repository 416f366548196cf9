#pragma once

// What the streams of one HTTP/2 connection share with it: settings, windows,
// the coders and the ordered way to the socket.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "veltrine/detail/http2_frame.h"
#include "veltrine/detail/http2_header_frame.h"
#include "veltrine/mutex.h"

namespace oru::veltrine {

class Http2Stream;
class Transport;

// The codec uses it on the connection's strand, replies on the threads that
// write them. What both reach is guarded by mutex_, and the methods whose
// names end in _locked expect it held.
class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
public:
    explicit Http2Connection(std::weak_ptr<Transport> transport);

    Mutex mutex_;
    const h2::Settings local_;  // what we announce
    // The peer's, protocol defaults until its SETTINGS.
    h2::Settings peer_ VELTRINE_GUARDED_BY(mutex_);
    // The peer's connection window for our DATA.
    int64_t send_window_ VELTRINE_GUARDED_BY(mutex_);
    // Streams counted against the concurrency limit, from their HEADERS
    // until the reply is sent whole or the stream is reset.
    std::map<uint32_t, std::weak_ptr<Http2Stream>> live_ VELTRINE_GUARDED_BY(mutex_);
    // Replies waiting for window.
    std::deque<std::shared_ptr<Http2Stream>> blocked_ VELTRINE_GUARDED_BY(mutex_);
    // GOAWAY sent or codec gone; written under mutex_, read by is_open()
    // without it.
    std::atomic<bool> closed_ = false;
    // What the replies waiting for window hold: their bodies and the streams
    // themselves.
    size_t held_ VELTRINE_GUARDED_BY(mutex_) = 0;
    // The decoder is the strand's; the encoder is not used by replies.
    const std::shared_ptr<Http2HeaderFrame> header_frame_;

    // While the waiting replies hold more than this, new streams are refused
    // (REFUSED_STREAM): a peer that grants no window cannot pin memory
    // without bound.
    static constexpr size_t kMaxHeld = 4 << 20;
    bool over_budget_locked() const VELTRINE_REQUIRES(mutex_) { return held_ > kMaxHeld; }

    // The buffer the next `size` octets of frames for the socket are
    // appended to, in the order they go out; null once the connection is
    // closed (the frames are dropped).
    std::string* out_locked(size_t size) VELTRINE_REQUIRES(mutex_);
    // Queue bytes for the socket.
    void send_locked(std::string_view bytes) VELTRINE_REQUIRES(mutex_);
    // A WINDOW_UPDATE worth `increment` octets of credit on `stream_id`;
    // `counted` credit is what may wait for the next reply.
    void send_credit_locked(uint32_t stream_id, uint32_t increment, bool counted) VELTRINE_REQUIRES(mutex_);
    // Nothing but credit is queued, little enough that the peer never runs
    // short meanwhile; it may go out with the next reply.
    bool credit_can_wait_locked() const VELTRINE_REQUIRES(mutex_);
    // The DATA that the windows now allow for waiting replies; true when
    // some went out.
    bool resume_locked() VELTRINE_REQUIRES(mutex_);
    // Forget every stream and drop further replies.
    void close_locked() VELTRINE_REQUIRES(mutex_);
    // Ends a locked section: what it queued goes to the socket, at once on
    // the connection's own thread or when the connection lets this thread
    // write (Transport::send_now), else in one flush posted to its thread (a
    // flush already posted takes it along). Unlocks `lock`, which holds
    // mutex_.
    void release(UniqueLock& lock) VELTRINE_RELEASE(mutex_);
    // Hand the queued bytes to the socket (on its strand).
    void kick() VELTRINE_EXCLUDES(mutex_);
    // The connection still runs.
    bool alive();

private:
    void flush() VELTRINE_EXCLUDES(mutex_);
    // Takes what is queued, for one write.
    std::string take_locked() VELTRINE_REQUIRES(mutex_);

    std::weak_ptr<Transport> transport_;
    std::string out_ VELTRINE_GUARDED_BY(mutex_);  // frames not yet handed to the socket
    bool flush_posted_ VELTRINE_GUARDED_BY(mutex_) = false;
    // Octets of counted window credit in out_.
    uint64_t queued_credit_ VELTRINE_GUARDED_BY(mutex_) = 0;
    bool only_credit_ VELTRINE_GUARDED_BY(mutex_) = true;  // out_ holds WINDOW_UPDATE frames only
};

}  // namespace oru::veltrine
