/*
 * Turns HTTP/2 frames into bytes and back, keeping no state between calls. The pack side appends a
 * nine-octet header and then the payload to the caller's string, so the payload's length has to be
 * known before its first octet is written. On the unpack side the functions that return bool give
 * false for a payload of the wrong size, and the pieces they hand out are views that live only as
 * long as the caller's buffer. Stream states and windows are left to the callers.
 */
#include "veltrine/detail/http2_frame.h"

#include <algorithm>
#include <limits>

#include "veltrine/utils.h"

namespace oru::veltrine {

// The client's connection preface, 24 octets that precede its first frame.
const std::string Http2Magic("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24);

namespace h2 {

namespace {

// The pad length octet of a PADDED frame and the padding behind the rest;
// `off` moves past the pad length. False when the padding does not fit.
bool unpad(const FrameHeader& h, std::string_view payload, size_t& off, size_t& pad) {
    off = 0;
    pad = 0;
    // Only the presence of the pad length octet is checked here. Each caller compares `pad` with
    // what remains once its own fixed fields are passed.
    if (!(h.flags & PADDED)) return true;
    if (payload.empty()) return false;
    pad = static_cast<uint8_t>(payload[0]);
    off = 1;
    return true;
}

// Writes the frame header and the pad length octet; the caller appends the rest and then `pad_len`
// zeros, or the announced length is wrong. A body of 10 octets with 3 of padding is announced as
// 10 + 1 + 3 = 14.
void pack_padded(std::string& out, uint32_t length, uint8_t type, uint8_t flags, uint32_t stream_id, uint8_t pad_len) {
    if (pad_len) flags |= PADDED;
    pack_frame_header(out, length + (flags & PADDED ? 1u + pad_len : 0u), type, flags, stream_id);
    if (flags & PADDED) out.push_back(static_cast<char>(pad_len));
}

}  // namespace

// What holds for a peer until its SETTINGS arrive; a new Http2Connection starts its `peer_` with
// these. The uint32_t maximum stands for no limit.
Settings protocol_defaults() {
    Settings s{};
    s[SETTINGS_HEADER_TABLE_SIZE] = 4096;
    s[SETTINGS_ENABLE_PUSH] = 1;
    s[SETTINGS_MAX_CONCURRENT_STREAMS] = std::numeric_limits<uint32_t>::max();
    s[SETTINGS_INITIAL_WINDOW_SIZE] = kDefaultWindow;
    s[SETTINGS_MAX_FRAME_SIZE] = kMinMaxFrameSize;
    s[SETTINGS_MAX_HEADER_LIST_SIZE] = std::numeric_limits<uint32_t>::max();
    return s;
}

// Four octets must be readable at `p`; the callers check the size first.
uint32_t read_u32(const char* p) { return BigEndian::ReadUint32(p); }

uint32_t read_u24(const char* p) { return BigEndian::ReadUint24(p); }

void append_u32(std::string& out, uint32_t v) { BigEndian::WriteUint32(out, v); }

// ---- frame header -----------------------------------------------------------------

FrameHeader unpack_frame_header(const char* p) {
    FrameHeader h;
    h.length = read_u24(p);
    h.type = static_cast<uint8_t>(p[3]);
    h.flags = static_cast<uint8_t>(p[4]);
    // The top bit is reserved and ignored on receipt, so it must not become part of the
    // identifier.
    h.stream_id = read_u32(p + 5) & kStreamIdMask;
    return h;
}

// Overwrites nine existing octets, which lets a prebuilt reply be patched in place. The length has
// 24 bits on the wire: 16384 becomes 00 40 00, and higher bits would be dropped silently.
void store_frame_header(char* p, uint32_t length, uint8_t type, uint8_t flags, uint32_t stream_id) {
    p[0] = static_cast<char>(length >> 16);
    p[1] = static_cast<char>(length >> 8);
    p[2] = static_cast<char>(length);
    p[3] = static_cast<char>(type);
    p[4] = static_cast<char>(flags);
    p[5] = static_cast<char>(stream_id >> 24);
    p[6] = static_cast<char>(stream_id >> 16);
    p[7] = static_cast<char>(stream_id >> 8);
    p[8] = static_cast<char>(stream_id);
}

void pack_frame_header(std::string& out, uint32_t length, uint8_t type, uint8_t flags, uint32_t stream_id) {
    char b[kFrameHeaderSize];
    store_frame_header(b, length, type, flags, stream_id);
    out.append(b, kFrameHeaderSize);
}

// ---- priority -----------------------------------------------------------------------

void pack_priority(std::string& out, uint32_t dependency, bool exclusive, uint8_t weight) {
    // The exclusive flag shares the word with the dependency: stream 3, exclusive, is 0x80000003.
    append_u32(out, (dependency & kStreamIdMask) | (exclusive ? 0x80000000u : 0u));
    out.push_back(static_cast<char>(weight));
}

void unpack_priority(const char* p, uint32_t& dependency, bool& exclusive, uint8_t& weight) {
    const uint32_t v = read_u32(p);
    dependency = v & kStreamIdMask;
    exclusive = (v & 0x80000000u) != 0;
    weight = static_cast<uint8_t>(p[4]);
}

// ---- DATA -----------------------------------------------------------------------------

void pack_data(std::string& out, uint32_t stream_id, uint8_t flags, std::string_view body, uint8_t pad_len) {
    // `body` must not point into `out`, since appending the header can move that buffer.
    pack_padded(out, static_cast<uint32_t>(body.size()), DATA, flags, stream_id, pad_len);
    out.append(body);
    out.append(pad_len, '\0');
}

bool unpack_data(const FrameHeader& h, std::string_view payload, std::string_view& body) {
    size_t off, pad;
    // `off` is at most payload.size() after unpad, so the subtraction cannot wrap. With 10 octets
    // of payload a pad length of 9 leaves an empty body, and 10 is refused.
    if (!unpad(h, payload, off, pad) || pad > payload.size() - off) return false;
    body = payload.substr(off, payload.size() - off - pad);
    return true;
}

// ---- HEADERS ----------------------------------------------------------------------------

void pack_headers(std::string& out, uint32_t stream_id, uint8_t flags, std::string_view block, uint8_t pad_len,
                  uint32_t dependency, bool exclusive, uint8_t weight) {
    // The flag alone decides whether the priority fields are written; without it the three
    // arguments are ignored.
    const size_t prio = flags & PRIORITY_FLAG ? kPrioritySize : 0;
    pack_padded(out, static_cast<uint32_t>(prio + block.size()), HEADERS, flags, stream_id, pad_len);
    if (prio) pack_priority(out, dependency, exclusive, weight);
    out.append(block);
    out.append(pad_len, '\0');
}

bool unpack_headers(const FrameHeader& h, std::string_view payload, std::string_view& block, uint32_t& dependency,
                    bool& exclusive, uint8_t& weight) {
    size_t off, pad;
    if (!unpad(h, payload, off, pad)) return false;
    dependency = 0;
    exclusive = false;
    // The wire carries the weight less one, so this is the default weight of 16.
    weight = 15;
    if (h.flags & PRIORITY_FLAG) {
        if (payload.size() < off + kPrioritySize) return false;
        unpack_priority(payload.data() + off, dependency, exclusive, weight);
        off += kPrioritySize;
    }
    // Checked only after `off` has passed the priority fields, so padding cannot reach back into
    // them. With both flags, 20 octets of payload and a pad length of 4, the block is 20 - 6 - 4 =
    // 10 octets.
    if (pad > payload.size() - off) return false;
    block = payload.substr(off, payload.size() - off - pad);
    return true;
}

// ---- PRIORITY -----------------------------------------------------------------------------

void pack_priority_frame(std::string& out, uint32_t stream_id, uint32_t dependency, bool exclusive, uint8_t weight) {
    pack_frame_header(out, kPrioritySize, PRIORITY, 0, stream_id);
    pack_priority(out, dependency, exclusive, weight);
}

bool unpack_priority_frame(std::string_view payload, uint32_t& dependency, bool& exclusive, uint8_t& weight) {
    if (payload.size() != kPrioritySize) return false;
    unpack_priority(payload.data(), dependency, exclusive, weight);
    return true;
}

// ---- RST_STREAM and WINDOW_UPDATE: one 32-bit value ---------------------------------------------

void pack_rst_stream(std::string& out, uint32_t stream_id, uint32_t error) {
    pack_frame_header(out, 4, RST_STREAM, 0, stream_id);
    append_u32(out, error);
}

bool unpack_rst_stream(std::string_view payload, uint32_t& error) {
    if (payload.size() != 4) return false;
    error = read_u32(payload.data());
    return true;
}

void pack_window_update(std::string& out, uint32_t stream_id, uint32_t increment) {
    pack_frame_header(out, 4, WINDOW_UPDATE, 0, stream_id);
    append_u32(out, increment & kStreamIdMask);
}

// An increment of zero is returned like any other value; judging it is up to the caller.
bool unpack_window_update(std::string_view payload, uint32_t& increment) {
    if (payload.size() != 4) return false;
    increment = read_u32(payload.data()) & kStreamIdMask;
    return true;
}

// ---- SETTINGS -----------------------------------------------------------------------------------

void pack_setting(std::string& out, uint16_t id, uint32_t value) {
    out.push_back(static_cast<char>(id >> 8));
    out.push_back(static_cast<char>(id));
    append_u32(out, value);
}

void pack_settings(std::string& out, const Settings& settings) {
    // The 6 must match the number of identifiers the loop below walks through, or the peer would
    // lose track of where the next frame starts.
    pack_frame_header(out, 6 * kSettingSize, SETTINGS, 0, 0);
    for (uint16_t id = SETTINGS_HEADER_TABLE_SIZE; id <= SETTINGS_MAX_HEADER_LIST_SIZE; ++id)
        pack_setting(out, id, settings[id]);
}

void pack_settings_ack(std::string& out) { pack_frame_header(out, 0, SETTINGS, ACK, 0); }

// Does no bounds check: `i` must be below payload.size() / kSettingSize. Unknown identifiers come
// back as they are, so the caller must test `id` before using it as an index.
void unpack_setting(std::string_view payload, size_t i, uint16_t& id, uint32_t& value) {
    const char* p = payload.data() + i * kSettingSize;
    // Without the unsigned casts an octet of 0x80 or more could be sign-extended and spoil the
    // identifier.
    id = static_cast<uint16_t>((static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]));
    value = read_u32(p + 2);
}

// ---- PUSH_PROMISE -----------------------------------------------------------------------------

void pack_push_promise(std::string& out, uint32_t stream_id, uint8_t flags, uint32_t promised, std::string_view block,
                       uint8_t pad_len) {
    // The 4 is the promised stream identifier, which stands between the pad length and the block.
    pack_padded(out, static_cast<uint32_t>(4 + block.size()), PUSH_PROMISE, flags, stream_id, pad_len);
    append_u32(out, promised & kStreamIdMask);
    out.append(block);
    out.append(pad_len, '\0');
}

bool unpack_push_promise(const FrameHeader& h, std::string_view payload, uint32_t& promised, std::string_view& block) {
    size_t off, pad;
    if (!unpad(h, payload, off, pad) || payload.size() < off + 4) return false;
    promised = read_u32(payload.data() + off) & kStreamIdMask;
    off += 4;
    if (pad > payload.size() - off) return false;
    block = payload.substr(off, payload.size() - off - pad);
    return true;
}

// ---- PING and GOAWAY ------------------------------------------------------------------------------

void pack_ping(std::string& out, uint8_t flags, std::string_view opaque) {
    pack_frame_header(out, kPingSize, PING, flags, 0);
    // The payload has a fixed size: longer data is cut, shorter data filled up with zeros, so
    // "abc" is followed by five of them.
    out.append(opaque.substr(0, kPingSize));
    out.append(kPingSize - std::min(opaque.size(), kPingSize), '\0');
}

bool unpack_ping(std::string_view payload, std::string_view& opaque) {
    if (payload.size() != kPingSize) return false;
    opaque = payload;
    return true;
}

void pack_goaway(std::string& out, uint32_t last_stream_id, uint32_t error, std::string_view debug) {
    pack_frame_header(out, static_cast<uint32_t>(8 + debug.size()), GOAWAY, 0, 0);
    append_u32(out, last_stream_id & kStreamIdMask);
    append_u32(out, error);
    out.append(debug);
}

bool unpack_goaway(std::string_view payload, uint32_t& last_stream_id, uint32_t& error, std::string_view& debug) {
    // The two fixed words are required; the debug data behind them may be empty.
    if (payload.size() < 8) return false;
    last_stream_id = read_u32(payload.data()) & kStreamIdMask;
    error = read_u32(payload.data() + 4);
    debug = payload.substr(8);
    return true;
}

// ---- CONTINUATION -----------------------------------------------------------------------------------

void pack_continuation(std::string& out, uint32_t stream_id, uint8_t flags, std::string_view fragment) {
    pack_frame_header(out, static_cast<uint32_t>(fragment.size()), CONTINUATION, flags, stream_id);
    out.append(fragment);
}

// Splits a header block over one HEADERS frame and as many CONTINUATION frames as it needs. They
// must stay adjacent on the connection, so they go into `out` in one call. `max_frame` must not be
// zero: it is a divisor and the step of the loop.
void pack_header_block(std::string& out, uint32_t stream_id, uint8_t flags, std::string_view block,
                       uint32_t max_frame) {
    // Rounds up: 40000 octets at 16384 a frame make 3 frames, of 16384, 16384 and 7232 octets. An
    // empty block still needs its HEADERS frame, hence also the do-while below.
    const size_t frames = block.empty() ? 1 : (block.size() + max_frame - 1) / max_frame;
    out.reserve(out.size() + frames * kFrameHeaderSize + block.size());
    size_t pos = 0;
    do {
        const size_t n = std::min<size_t>(max_frame, block.size() - pos);
        // Only the last frame ends the block, so an END_HEADERS passed in by the caller is masked
        // out below. Other flags, such as END_STREAM, go on the HEADERS frame alone.
        const uint8_t end = pos + n == block.size() ? END_HEADERS : 0;
        const std::string_view part = block.substr(pos, n);
        if (pos == 0)
            pack_headers(out, stream_id, static_cast<uint8_t>((flags & ~END_HEADERS) | end), part);
        else
            pack_continuation(out, stream_id, end, part);
        pos += n;
    } while (pos < block.size());
}

}  // namespace h2
}  // namespace oru::veltrine
