#include "veltrine/detail/http2_connection.h"

#include <algorithm>
#include <vector>

#include "veltrine/detail/http2_stream.h"
#include "veltrine/detail/transport.h"
#include "veltrine/utils.h"

namespace oru::veltrine {

using namespace h2;

namespace {

uint64_t clamp_window(int64_t w) { return w > 0 ? static_cast<uint64_t>(w) : 0; }

// A buffer that was handed to the socket starts again at this size: the
// frames of a few small replies and their credit fit without regrowing.
constexpr size_t kFirstReserve = 512;

}  // namespace

Http2Connection::Http2Connection(std::weak_ptr<Transport> transport)
    : local_(Http2Stream::CreateDefaultSettings()),
      peer_(protocol_defaults()),
      send_window_(kDefaultWindow),
      header_frame_(std::make_shared<Http2HeaderFrame>()),
      transport_(std::move(transport)) {}

std::string* Http2Connection::out_locked(size_t size) {
    if (closed_) return nullptr;
    only_credit_ = false;
    const size_t need = out_.size() + size;
    if (need > out_.capacity()) out_.reserve(std::max({need, 2 * out_.capacity(), kFirstReserve}));
    return &out_;
}

void Http2Connection::send_locked(std::string_view bytes) {
    if (bytes.empty()) return;
    if (std::string* out = out_locked(bytes.size())) out->append(bytes);
}

void Http2Connection::send_credit_locked(uint32_t stream_id, uint32_t increment, bool counted) {
    if (closed_) return;
    const bool only_credit = only_credit_;
    std::string* out = out_locked(kFrameHeaderSize + 4);
    pack_window_update(*out, stream_id, increment);
    only_credit_ = only_credit;
    if (counted) queued_credit_ += increment;
}

bool Http2Connection::credit_can_wait_locked() const {
    // Half the window the protocol starts a connection with: the peer keeps
    // at least as much again to send with.
    return only_credit_ && queued_credit_ < kDefaultWindow / 2;
}

void Http2Connection::close_locked() {
    closed_ = true;
    for (auto& s : blocked_) {
        s->lock_held_by(*this);
        s->phase_ = Http2Stream::kClosed;
        std::string().swap(s->pending_);
        s->held_ = 0;
    }
    held_ = 0;
    // Closed streams do not take the lock when they go, so this may drop
    // the last reference.
    blocked_.clear();
    live_.clear();
}

bool Http2Connection::resume_locked() {
    if (closed_ || blocked_.empty()) return false;
    const uint32_t max_frame = peer_[SETTINGS_MAX_FRAME_SIZE];
    struct Grant {
        Http2Stream* stream;
        uint64_t allow;
    };
    std::vector<Grant> grants;
    int64_t window = send_window_;
    size_t total = 0;
    for (auto& s : blocked_) {
        if (window <= 0) break;
        s->lock_held_by(*this);
        const uint64_t left = s->payload_size() - s->sent_;
        const uint64_t allow = std::min({left, clamp_window(s->send_window_), clamp_window(window)});
        if (allow == 0) continue;
        grants.push_back({s.get(), allow});
        window -= static_cast<int64_t>(allow);
        total += s->data_size_locked(allow, max_frame);
    }
    if (grants.empty()) return false;
    std::string* out = out_locked(total);
    const int64_t now = get_steady_ms();
    for (const Grant& g : grants) {
        g.stream->lock_held_by(*this);
        g.stream->append_data_locked(*out, g.stream->pending_, g.allow, max_frame);
        g.stream->stalled_since_ms_ = now;
    }
    std::erase_if(blocked_, [](const std::shared_ptr<Http2Stream>& s) { return s->phase_ == Http2Stream::kClosed; });
    return true;
}

bool Http2Connection::alive() {
    auto transport = transport_.lock();
    return transport && transport->alive();
}

std::string Http2Connection::take_locked() {
    std::string bytes;
    bytes.swap(out_);
    queued_credit_ = 0;
    only_credit_ = true;
    return bytes;
}

void Http2Connection::release(UniqueLock& lock) {
    if (out_.empty()) {
        lock.unlock(mutex_);
        return;
    }
    std::shared_ptr<Transport> transport = transport_.lock();
    if (!transport) {
        out_.clear();
        lock.unlock(mutex_);
        return;
    }
    if (transport->on_own_thread()) {
        std::string bytes = take_locked();
        lock.unlock(mutex_);
        transport->send_raw(std::move(bytes));
        return;
    }
    // While the connection only waits for input, the bytes go out from here,
    // sparing its thread a wake-up; a flush already posted keeps the order.
    if (!flush_posted_ && transport->send_now(out_)) {
        if (out_.empty()) {
            queued_credit_ = 0;
            only_credit_ = true;
            lock.unlock(mutex_);
            return;
        }
        // The socket took part: the rest follows through the strand.
    }
    const bool post = !flush_posted_;
    flush_posted_ = true;
    lock.unlock(mutex_);
    // Bytes encoded here go out on the connection's thread in the order they
    // were queued, also behind bytes queued there meanwhile.
    if (post) transport->post([self = shared_from_this()] { self->flush(); });
}

void Http2Connection::kick() {
    UniqueLock lock(mutex_);
    release(lock);
}

void Http2Connection::flush() {
    std::shared_ptr<Transport> transport = transport_.lock();
    std::string bytes;
    {
        MutexLock lock(mutex_);
        flush_posted_ = false;
        bytes = take_locked();
    }
    // What is queued leaves in one write: the frames of every reply encoded
    // since the last flush and the credit due with them.
    if (transport && !bytes.empty()) transport->send_raw(std::move(bytes));
}

}  // namespace oru::veltrine
