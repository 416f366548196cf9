#pragma once

// What the streams of one HTTP/2 connection share with it: settings, windows,
// the coders and the ordered way to the socket.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "veltrine/detail/http2_frame.h"
#include "veltrine/detail/http2_header_frame.h"

namespace oru::veltrine {

class Http2Stream;
class Transport;

// The codec uses it on the connection's strand, replies on the threads that
// write them. Fields marked "locked" are used under mutex_ only, and so are
// the methods whose names end in _locked.
class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
public:
    explicit Http2Connection(std::weak_ptr<Transport> transport);

    std::mutex mutex_;
    h2::Settings local_;   // what we announce; fixed
    h2::Settings peer_;    // locked; the peer's, protocol defaults until its SETTINGS
    int64_t send_window_;  // locked; the peer's connection window for our DATA
    // locked; streams counted against the concurrency limit, from their
    // HEADERS until the reply is sent whole or the stream is reset
    std::map<uint32_t, std::weak_ptr<Http2Stream>> live_;
    std::deque<std::shared_ptr<Http2Stream>> blocked_;  // locked; replies waiting for window
    // GOAWAY sent or codec gone; written under mutex_, read by is_open()
    // without it
    std::atomic<bool> closed_ = false;
    // locked; what the replies waiting for window hold: their bodies and the
    // streams themselves
    size_t held_ = 0;
    std::shared_ptr<Http2HeaderFrame> header_frame_;

    // While the waiting replies hold more than this, new streams are refused
    // (REFUSED_STREAM): a peer that grants no window cannot pin memory
    // without bound.
    static constexpr size_t kMaxHeld = 4 << 20;
    bool over_budget_locked() const { return held_ > kMaxHeld; }

    // Locked: the buffer the next `size` octets of frames for the socket are
    // appended to, in the order they go out; null once the connection is
    // closed (the frames are dropped).
    std::string* out_locked(size_t size);
    // Locked: queue bytes for the socket.
    void send_locked(std::string_view bytes);
    // Locked: a WINDOW_UPDATE worth `increment` octets of credit on
    // `stream_id`; `counted` credit is what may wait for the next reply.
    void send_credit_locked(uint32_t stream_id, uint32_t increment, bool counted);
    // Locked: nothing but credit is queued, little enough that the peer
    // never runs short meanwhile; it may go out with the next reply.
    bool credit_can_wait_locked() const;
    // Locked: the DATA that the windows now allow for waiting replies; true
    // when some went out.
    bool resume_locked();
    // Locked: forget every stream and drop further replies.
    void close_locked();
    // Ends a locked section: what it queued goes to the socket, at once on
    // the connection's own thread or when the connection lets this thread
    // write (Transport::send_now), else in one flush posted to its thread (a
    // flush already posted takes it along). Unlocks.
    void release(std::unique_lock<std::mutex>& lock);
    // Not locked: hand the queued bytes to the socket (on its strand).
    void kick();
    // Not locked: the connection still runs.
    bool alive();

private:
    void flush();
    // Locked: takes what is queued, for one write.
    std::string take_locked();

    std::weak_ptr<Transport> transport_;
    std::string out_;             // locked; frames not yet handed to the socket
    bool flush_posted_ = false;   // locked
    uint64_t queued_credit_ = 0;  // locked; octets of counted window credit in out_
    bool only_credit_ = true;     // locked; out_ holds WINDOW_UPDATE frames only
};

}  // namespace oru::veltrine
