#include "veltrine/wire.h"

#include <algorithm>
#include <map>

#include "veltrine/detail/buffer_pool.h"
#include "veltrine/detail/builtin_counter.h"
#include "veltrine/detail/header_parser.h"
#include "veltrine/mutex.h"
#include "veltrine/signal_keys.h"
#include "veltrine/utils.h"

namespace oru::veltrine {

// The frame reader: fixed-size frames or CRLF-terminated lines, assembled
// across reads without copying the input beyond the frame itself.
class WireImpl {
public:
    const char* buffer_ = nullptr;
    size_t offset_ = 0;
    size_t length_ = 0;
    std::string iframe_;
    int32_t token_size_ = 0;
    uint16_t last_char_ = 0;
    bool overflow_ = false;
    // A fixed-size frame that socket reads fill in place: iframe_ already has
    // its whole size, of which the first filled_ bytes have arrived.
    bool placed_ = false;
    size_t filled_ = 0;

    static constexpr size_t kReserveCap = 64 * 1024;
    // A frame filled in place starts at this size, or its own if smaller,
    // and then grows fourfold with what has arrived.
    static constexpr size_t kFirstPlace = 64 * 1024;
    // A frame buffer grown well past this (and past what the next frame
    // needs) by a large body or frame is released when the next frame
    // starts: an idle connection must not keep the memory of the largest
    // message it ever carried.
    static constexpr size_t kKeepCapacity = 4 * 1024;

    std::string* read_frame() {
        overflow_ = false;
        if (token_size_ >= 0) return read_fixed();
        if (token_size_ == Wire::kReadAvailable) return read_available();
        if (token_size_ == Wire::kReadInPlace) return offset_ < length_ || !iframe_.empty() ? &iframe_ : nullptr;
        return read_line();
    }

private:
    std::string* read_fixed() {
        size_t want = static_cast<size_t>(token_size_);
        if (placed_) {
            // Input that came the ordinary way lands behind what was placed.
            const size_t take = std::min(length_ - offset_, want - filled_);
            if (take > 0) {
                if (iframe_.size() < filled_ + take) iframe_.resize(filled_ + take);
                std::copy(buffer_ + offset_, buffer_ + offset_ + take, iframe_.begin() + static_cast<long>(filled_));
                filled_ += take;
                offset_ += take;
            }
            if (filled_ < want) return nullptr;
            placed_ = false;
            iframe_.resize(want);
        } else if (iframe_.size() < want) {
            size_t take = std::min(length_ - offset_, want - iframe_.size());
            iframe_.append(buffer_ + offset_, take);
            offset_ += take;
        }
        if (iframe_.size() < want) return nullptr;
        last_char_ = 0;
        return &iframe_;
    }

    std::string* read_available() {
        if (offset_ >= length_) return nullptr;
        iframe_.append(buffer_ + offset_, length_ - offset_);
        offset_ = length_;
        return &iframe_;
    }

    std::string* read_line() {
        if (offset_ >= length_) return nullptr;
        size_t room = iframe_.size() < Wire::kMaxLine ? Wire::kMaxLine - iframe_.size() : 0;
        size_t end = offset_;
        bool complete = false;
        while (end < length_ && end - offset_ < room) {
            last_char_ = static_cast<uint16_t>((last_char_ << 8) | static_cast<unsigned char>(buffer_[end]));
            ++end;
            if (last_char_ == 0x0d0a) {
                complete = true;
                break;
            }
        }
        iframe_.append(buffer_ + offset_, end - offset_);
        offset_ = end;
        if (!complete) {
            if (iframe_.size() < Wire::kMaxLine) return nullptr;
            // Too long to be a line: hand the codec what we have and say so.
            overflow_ = true;
        }
        last_char_ = 0;
        return &iframe_;
    }
};

namespace {

const std::string kUpgraded = "upgrade";

// Four bytes that can open a request line: a method's first bytes, perhaps
// already followed by its blank.
bool request_line_start(const std::string& frame) {
    if (frame.size() != 4 || !is_tchar(frame[0])) return false;
    bool blank = false;
    for (size_t i = 1; i < 4; ++i) {
        if (frame[i] == ' ')
            blank = true;
        else if (blank || !is_tchar(frame[i]))
            return false;
    }
    return true;
}

Mutex& registry_lock() {
    static Mutex lock;
    return lock;
}

std::map<std::string, Wire::CodecFactory>& codec_registry() VELTRINE_REQUIRES(registry_lock()) {
    static std::map<std::string, Wire::CodecFactory> registry = {
        {"init", [](Wire& wire, Codec* previous) -> Codec* { return new Codec(wire, previous); }},
    };
    return registry;
}

}  // namespace

// ---- Codec ----------------------------------------------------------------

// The sniffer starts with one byte: most bytes that cannot open a request
// are known as such on their own.
Codec::Codec(Wire& wire, Codec* previous) : wire_(wire), previous_(previous) { wire_.read_size(1); }

Codec::~Codec() { delete previous_; }

std::string* Codec::decode(std::string& frame) {
    const char first = frame.empty() ? '\0' : frame[0];
    if (first == '\r') {
        // Empty lines before the first request line are skipped, as between
        // requests; the sniffer then starts again with one byte.
        if (frame.size() < 2) return read_on(2);
        if (frame[1] != '\n' || skipped_lines_ >= kMaxSkippedLines) return refuse(true);
        ++skipped_lines_;
        wire_.read_size(1);
        wire_.stat(AS_DONE);
        return const_cast<std::string*>(&kUpgraded);
    }
    // A TLS handshake record: nothing this port says would reach the client.
    if (first == kTlsHandshake) return refuse(false);
    if (!is_tchar(first)) return refuse(true);
    if (frame.size() < 4) return read_on(4);
    if (frame == "PRI ") {
        upgrade("http2");
    } else if (frame == "POST" || frame == "GET " || request_line_start(frame)) {
        // Other methods go to HTTP/1.1 as well, which answers them 501.
        upgrade("http");
    } else {
        return refuse(true);
    }
    // A protocol without a codec in this build is treated like unknown bytes.
    if (wire_.codec == this) return refuse(true);
    return const_cast<std::string*>(&kUpgraded);
}

std::string* Codec::read_on(int32_t size) {
    wire_.read_size(size);
    wire_.stat(AS_WAIT);
    return const_cast<std::string*>(&kUpgraded);
}

std::string* Codec::refuse(bool answer) {
    wire_.stat(AS_DONE);
    if (answer && wire_.server_) {
        // The HTTP/1.1 codec words the refusal, like its own.
        upgrade("http");
        if (wire_.codec != this) wire_.handle_signal(keys::kRefuse, "400");
    }
    wire_.exit();
    return nullptr;
}

std::string Codec::encode(const char*, int32_t) { return ""; }
bool Codec::encode_head(const char*, int32_t, std::string&) { return false; }
bool Codec::handle_signal(const std::string&) { return false; }
bool Codec::handle_signal(const std::string&, const std::string&) { return false; }
bool Codec::handle_signal(SignalCode, int64_t) { return false; }
int Codec::get_code() { return 0; }
bool Codec::status_success() { return true; }

void Codec::upgrade(const std::string& name) {
    Codec* before = wire_.codec;
    wire_.upgrade(name);
    // The new codec takes over the current frame; an unknown name leaves it done.
    wire_.stat(wire_.codec != before ? AS_WAIT : AS_DONE);
}

// ---- Wire -----------------------------------------------------------------

Wire::Wire() {
    // Held here until the base codec is in place: the destructor, the one
    // owner after that, does not run when the constructor throws.
    auto reader = std::make_unique<WireImpl>();
    impl_ = reader.get();
    upgrade("init");
    reader.release();
}

Wire::~Wire() {
    delete codec;
    delete impl_;
}

void Wire::register_codec(const std::string& name, CodecFactory factory) {
    MutexLock guard(registry_lock());
    codec_registry()[name] = factory;
}

bool Wire::has_codec(const std::string& name) {
    MutexLock guard(registry_lock());
    return codec_registry().count(name) > 0;
}

void Wire::upgrade(const std::string& name) {
    CodecFactory factory = nullptr;
    {
        MutexLock guard(registry_lock());
        auto it = codec_registry().find(name);
        if (it == codec_registry().end()) return;
        factory = it->second;
    }
    codec = factory(*this, codec);
}

void Wire::read_size(int32_t size) {
    impl_->token_size_ = size;
    if (size == kReadInPlace) return;
    // Lines reserve nothing: the frame grows to the longest line the
    // connection sent, so an idle connection holds no more than that.
    if (size >= 0) impl_->iframe_.reserve(std::min<size_t>(static_cast<size_t>(size), WireImpl::kReserveCap));
}

void Wire::clear_frame() {
    std::string& frame = impl_->iframe_;
    impl_->placed_ = false;
    const size_t want =
        impl_->token_size_ < 0 ? 512 : std::min<size_t>(static_cast<size_t>(impl_->token_size_), WireImpl::kReserveCap);
    if (frame.capacity() > std::max(WireImpl::kKeepCapacity, 2 * want)) {
        buffer_pool::give(std::move(frame));
        std::string().swap(frame);
        if (impl_->token_size_ >= 0) frame.reserve(want);
    } else {
        frame.clear();
    }
}

size_t Wire::remaining() const { return impl_->length_ - impl_->offset_; }

std::string_view Wire::unread() const { return {impl_->buffer_ + impl_->offset_, impl_->length_ - impl_->offset_}; }

void Wire::consume(size_t n) { impl_->offset_ += std::min(n, impl_->length_ - impl_->offset_); }

char* Wire::read_place(size_t& room) {
    WireImpl& r = *impl_;
    if (r.token_size_ < 0 || r.offset_ < r.length_ || !is_wait()) return nullptr;
    const size_t want = static_cast<size_t>(r.token_size_);
    const size_t have = r.placed_ ? r.filled_ : r.iframe_.size();
    // A frame already filled in place is finished in place.
    if (want <= have || (!r.placed_ && want - have <= kPlaceAbove)) return nullptr;
    // The frame grows with what arrives, never to a claimed length up front.
    const size_t reach = std::min(want, std::max(WireImpl::kFirstPlace, 4 * have));
    if (!r.placed_ || r.iframe_.size() < reach) {
        if (r.iframe_.capacity() < reach) {
            // What arrived so far moves over to the larger buffer.
            std::string frame = buffer_pool::take(reach);
            std::copy(r.iframe_.begin(), r.iframe_.begin() + static_cast<std::ptrdiff_t>(have), frame.begin());
            r.iframe_.swap(frame);
            buffer_pool::give(std::move(frame));
        } else {
            r.iframe_.resize(reach);
        }
        r.filled_ = have;
        r.placed_ = true;
    }
    room = r.iframe_.size() - r.filled_;
    return r.iframe_.data() + r.filled_;
}

void Wire::read_placed(size_t n) {
    WireImpl& r = *impl_;
    if (r.placed_) r.filled_ = std::min(r.filled_ + n, r.iframe_.size());
}

bool Wire::line_overflow() const { return impl_->overflow_; }

std::string* Wire::decode(const char* data, size_t length, bool isfeed) {
    if (isfeed || data != impl_->buffer_) {
        impl_->buffer_ = data;
        impl_->length_ = length;
        impl_->offset_ = 0;
    }
    if (!is_wait()) clear_frame();
    std::string* frame = impl_->read_frame();
    if (!frame) {
        stat(AS_WAIT);
        return nullptr;
    }
    std::string* msg = codec->decode(*frame);
    for (;;) {
        if (!msg) return nullptr;
        if (is_msg()) return msg;
        if (is_sig()) codec->handle_signal(*msg);
        if (is_done()) clear_frame();
        frame = impl_->read_frame();
        if (!frame) {
            stat(AS_WAIT);
            return nullptr;
        }
        msg = codec->decode(*frame);
    }
}

bool Wire::handle_signal(const std::string& key, const std::string& value) {
    if (!key.empty() && key[0] == '_') {
        if (key == keys::kRequest)
            server_ = false;
        else if (key == keys::kUpgrade)
            upgrade(value);
    }
    if (sig_hook && sig_hook(key, value)) return true;
    return codec->handle_signal(key, value);
}

bool Wire::signaling(SignalCode code, int64_t value) {
    if (codec->handle_signal(code, value)) return true;
    if (code == BUILTIN_SERVICE) return true;
    if (code == NORMAL_SERVICE) {
        tracker_.normal_service();
        return true;
    }
    return tracker_.tracker_handler(code, value);
}

}  // namespace oru::veltrine
