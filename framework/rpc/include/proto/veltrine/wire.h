#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veltrine/common.h"
#include "veltrine/export.h"
#include "veltrine/signal_code.h"
#include "veltrine/tracker.h"

namespace oru::veltrine {

enum WireStatue {
    AS_MASK = 0xf,
    AS_PULL = 1,
    AS_PUSH = 2,
    AS_PAIR = 3,
    AS_MSK2 = 0xf0,
    AS_DONE = 0,
    AS_WAIT = 0x10,
    WIREMSK = 0xf00,
    WIREIGN = 0,
    WIRESIG = 0x100,
    WIREMSG = 0x200,
    WIRE_COMPRESSION_MASK = 0xf000,
    WIRE_COMPRESSION_GZIP = 0x1000,
    WIRE_COMPRESSION_LZ4 = 0x2000,
};

enum WireHTTPStatue {
    WIRE_HTTP_MASK = 0xf0000,
    WIRE_HTTP_BEGIN = 0,
    WIRE_HTTP_HEAD = 0x10000,
    WIRE_HTTP_BODY = 0x20000,
    WIRE_HTTP_CHUNK_HEAD = 0x30000,
    WIRE_HTTP_CHUNK_BODY = 0x40000,
    WIRE_HTTP_MSK2 = 0xf00000,
    WIRE_HTTP_CHUNK_ENCODING = 0x100000,
    WIRE_HTTP_CONTENT_LENGTH = 0x200000,
    WIRE_HTTP_KEEP_ALIVE = 0x400000,
    WIRE_HTTP_WEBSOCKET = 0x800000,
};

struct KeepAliveSettings {
    size_t timeout_ = 5000;      // milliseconds
    size_t max_request_ = 1000;  // requests per connection, 0 = no limit
};

class Session;
class Transport;
class Wire;
class WireImpl;

// One protocol of a connection. Codecs form a chain: each new codec owns the
// one it replaced.
class VELTRINE_API Codec {
public:
    Codec(Wire& wire, Codec* previous);
    virtual ~Codec();
    // The chain is owned: a copy would free it twice.
    Codec(const Codec&) = delete;
    Codec& operator=(const Codec&) = delete;

    // The base codec sniffs the protocol from the first bytes: a method's
    // first four bytes or "PRI " choose a codec; anything else is refused at
    // once (400, or a plain close for a TLS handshake).
    virtual std::string* decode(std::string& frame);
    virtual std::string encode(const char* data, int32_t size);
    // The reply's bytes that go before `data`, when the codec sends a body
    // as it is right after them: the session then writes both without
    // joining them. False when it does not (encode() makes it all).
    virtual bool encode_head(const char* data, int32_t size, std::string& head);
    virtual bool handle_signal(const std::string& line);
    virtual bool handle_signal(const std::string& key, const std::string& value);
    virtual bool handle_signal(SignalCode code, int64_t value);
    virtual int get_code();
    virtual bool status_success();

    // True while a delivered request waits for its reply; the session stops
    // decoding further input meanwhile, so replies keep request order.
    virtual bool awaiting_reply() const { return false; }
    // Steady-clock milliseconds at which the message being read began, or 0
    // when no message is partly read; a head must complete within the idle
    // time-out counted from there.
    virtual int64_t partial_since_ms() const { return 0; }
    // The peer closed its side: a message that only the close delimits is
    // complete now and returned; null when there is none.
    virtual std::string* end_of_input() { return nullptr; }
    // The session a message just returned by decode belongs to, when it is
    // not the connection itself (an HTTP/2 stream); null otherwise. Its
    // handler runs with that session current.
    virtual Session* message_session() { return nullptr; }

    void upgrade(const std::string& name);

protected:
    Wire& wire_;
    Codec* previous_;  // owned, may be null; deleted by the destructor

private:
    // The sniffer's frame grows to `size` bytes before it looks again.
    std::string* read_on(int32_t size);
    // Bytes that cannot start a request: answered 400 when `answer` (on a
    // server wire), then the connection closes.
    std::string* refuse(bool answer);

    static constexpr uint8_t kMaxSkippedLines = 2;
    static constexpr char kTlsHandshake = 0x16;
    uint8_t skipped_lines_ = 0;  // empty lines the sniffer skipped
};

// The per-connection protocol engine: cuts bytes into frames for the current
// codec and routes signals between session, codec and tracker. Used only on
// the connection's strand.
class VELTRINE_API Wire {
public:
    using SigHook = oru::veltrine::SigHook;
    using CodecFactory = Codec* (*)(Wire& wire, Codec* previous);

    // The per-connection timing record; its slots by name.
    using Tracker = oru::veltrine::Tracker;
    enum TrackerSlot {
        REQUEST_START = Tracker::REQUEST_START,
        REQUEST_EQ = Tracker::REQUEST_EQ,
        REQUEST_DQ = Tracker::REQUEST_DQ,
        REQUEST_WRITE = Tracker::REQUEST_WRITE,
        REQUEST_COUNT = Tracker::REQUEST_COUNT,
        QUEUE_SIZE = Tracker::QUEUE_SIZE,
        TRAFFIC_IN = Tracker::TRAFFIC_IN,
        ENCODE_START = Tracker::ENCODE_START,
        TRACKER_SIZE = Tracker::TRACKER_SIZE,
    };

    Wire();
    ~Wire();
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    std::string* decode(const char* data, size_t length, bool isfeed);
    std::string* decode(const std::string& data, bool isfeed) { return decode(data.data(), data.size(), isfeed); }
    std::string encode(const std::string& data) {
        return codec->encode(data.data(), static_cast<int32_t>(data.size()));
    }
    std::string encode(const char* data, size_t size) { return codec->encode(data, static_cast<int32_t>(size)); }

    void upgrade(const std::string& name);
    // A size of 0 or more reads frames of exactly that many bytes, a
    // negative size CR LF lines, kReadAvailable whatever input there is.
    // kReadInPlace assembles no frame: the codec is called with the frame
    // as it stands (empty, or what the previous codec left) while input is
    // unread, reads the input where it is (unread()) and says how much it
    // took (consume()).
    static constexpr int32_t kReadAvailable = -2;
    static constexpr int32_t kReadInPlace = -3;
    void read_size(int32_t size);
    void clear_frame();
    // Bytes of the current input not consumed yet.
    size_t remaining() const;
    std::string_view unread() const;
    void consume(size_t n);

    // What decode sends from inside (an interim 100 Continue, a refusal,
    // the 101 of an upgrade): bytes that go out as they are, in order. The
    // session sends them as soon as decode returns, before it handles the
    // message decode returned; whoever drives a bare wire takes them the
    // same way.
    void send_from_decode(std::string bytes) { decode_outbox_.push_back(std::move(bytes)); }
    bool has_decode_output() const { return !decode_outbox_.empty(); }
    std::vector<std::string> take_decode_output() { return std::exchange(decode_outbox_, {}); }
    // Where the next socket read may land directly instead of the session's
    // read buffer: the unfilled part of a fixed-size frame (a body, a large
    // frame) of more than kPlaceAbove bytes still to come, once the current
    // input is used up; null otherwise. `room` is set to what fits.
    static constexpr size_t kPlaceAbove = 8192;
    char* read_place(size_t& room);
    // `n` bytes were read into the place read_place() gave; decode() with no
    // new input then goes on with the frame.
    void read_placed(size_t n);

    bool handle_signal(const std::string& key, const std::string& value);
    bool signaling(const std::string& key, const std::string& value) { return handle_signal(key, value); }
    // Numeric signals: the codec first, then the tracker.
    bool signaling(SignalCode code, int64_t value);

    // Codecs register by name; "init" and "http" are built in.
    static void register_codec(const std::string& name, CodecFactory factory);
    static bool has_codec(const std::string& name);

    // Flag-word accessors.
    int32_t flag(int32_t mask) const { return flags_ & mask; }
    void flag(int32_t mask, int32_t value) { flags_ = (flags_ & ~mask) | (value & mask); }
    int32_t stat() const { return flag(AS_MSK2); }
    void stat(int32_t value) { flag(AS_MSK2, value); }
    bool is_done() const { return stat() == AS_DONE; }
    bool is_wait() const { return stat() == AS_WAIT; }
    int32_t mode() const { return flag(AS_MASK); }
    void mode(int32_t value) { flag(AS_MASK, value); }
    bool pull_mode() const { return mode() == AS_PULL; }
    bool push_mode() const { return mode() == AS_PUSH; }
    bool pair_mode() const { return mode() == AS_PAIR; }
    int32_t type() const { return flag(WIREMSK); }
    void type(int32_t value) { flag(WIREMSK, value); }
    bool is_ign() const { return type() == WIREIGN; }
    bool is_sig() const { return type() == WIRESIG; }
    bool is_msg() const { return type() == WIREMSG; }
    void clear_type() { type(WIREIGN); }
    bool is_server() const { return server_; }
    void exit() { exit_ = true; }

    // Longest line the frame reader assembles; a longer one is cut off and
    // reported through line_overflow() so the codec can refuse it.
    static constexpr size_t kMaxLine = 16 * 1024 + 2;
    bool line_overflow() const;

    WireImpl* impl_;  // owned; deleted by the destructor
    int32_t flags_ = 0;
    bool exit_ = false;
    bool server_ = true;
    SigHook sig_hook;
    std::string protocol_;
    Codec* codec = nullptr;  // owned: the newest of the chain, which owns the rest
    KeepAliveSettings keepalive_settings_;
    std::function<void(const std::string&, bool)> write;
    Tracker tracker_;
    // The connection as codecs that answer from other threads reach it; set
    // by the socket session, empty on a bare wire.
    std::weak_ptr<Transport> transport_;
    std::vector<std::string> decode_outbox_;
};

}  // namespace oru::veltrine
