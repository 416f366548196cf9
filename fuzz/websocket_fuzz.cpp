// libFuzzer target for the WebSocket codec. The input's first byte picks how
// the rest is cut into reads; the rest is what a client sends after the
// upgrade. Besides memory safety it checks the codec against a plain
// whole-buffer model of the same rules: the same messages are delivered and
// the same bytes are sent back, whatever the cuts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "veltrine/detail/websocket_codec.h"
#include "veltrine/property.h"

namespace {

using oru::veltrine::WebSocketCodec;
using oru::veltrine::Wire;

// The model reads this limit directly and the codec gets it through the property set in
// LLVMFuzzerInitialize. Both must use the same value, or their 1009 closes would differ.
constexpr size_t kMaxMessage = 4096;

// Unlike assert, this still stops the run when NDEBUG is defined, and libFuzzer reports the abort
// as a crash.
void require(bool ok) {
    if (!ok) std::abort();
}

// Built from the message's length and first bytes, so a lost, swapped or altered message also
// changes the bytes sent back: "hello" gives "r5hel", an empty message "r0".
std::string reply_for(const std::string& msg) {
    return "r" + std::to_string(msg.size()) + (msg.empty() ? "" : msg.substr(0, 3));
}

// Replies, pongs and close frames all go into one string in the order they are sent, so comparing
// it checks their order as well as their content.
struct Outcome {
    std::vector<std::string> messages;
    std::string sent;
    bool closed = false;
};

// The rules, read over the whole input at once.
Outcome model(const std::string& in) {
    Outcome out;
    size_t pos = 0;
    bool in_msg = false;
    std::string joined;
    uint32_t idle = 0;
    // Returns a copy of the outcome so far: messages and bytes from before the bad frame still
    // count.
    auto close_with = [&](uint16_t code) {
        out.sent += WebSocketCodec::make_close(code);
        out.closed = true;
        return out;
    };
    for (;;) {
        // pos never passes the end of the input, so the subtraction cannot wrap. A frame cut short
        // ends the model without a close.
        if (in.size() - pos < 2) return out;
        const unsigned char b0 = static_cast<unsigned char>(in[pos]);
        const unsigned char b1 = static_cast<unsigned char>(in[pos + 1]);
        const bool fin = b0 & 0x80;
        const int op = b0 & 0x0f;
        const unsigned l = b1 & 0x7f;
        // The first two bytes are judged before the rest of the frame is known to be there, so a
        // bad header closes even when nothing follows it.
        if (b0 & 0x70) return close_with(1002);
        if (!(b1 & 0x80)) return close_with(1002);
        const bool control = op & 0x8;
        if (control) {
            if (op != 8 && op != 9 && op != 10) return close_with(1002);
            if (!fin || l > 125) return close_with(1002);
        } else {
            if (op > 2) return close_with(1002);
            if (op == 0 && !in_msg) return close_with(1002);
            if (op != 0 && in_msg) return close_with(1002);
        }
        // Lengths 126 and 127 announce a big-endian length in the next 2 or 8 bytes: 126 followed
        // by 01 00 means 256.
        const size_t ext = l == 126 ? 2 : (l == 127 ? 8 : 0);
        if (in.size() - pos < 2 + ext + 4) return out;
        uint64_t n = l;
        if (ext) {
            n = 0;
            for (size_t i = 0; i < ext; ++i) n = (n << 8) | static_cast<unsigned char>(in[pos + 2 + i]);
            if (ext == 8 && (n >> 63)) return close_with(1002);
        }
        // Decided from the announced length, before the payload has arrived. With 4000 bytes held,
        // a fragment of 96 passes and one of 97 closes. joined counts only inside a message, since
        // it keeps its old content after one ends.
        if (!control && (n > kMaxMessage || (in_msg ? joined.size() : 0) + n > kMaxMessage)) return close_with(1009);
        const size_t key = pos + 2 + ext;
        // Compares n with what is left instead of adding it to a position, so a huge length cannot
        // overflow.
        if (in.size() - key - 4 < n) return out;
        std::string payload = in.substr(key + 4, n);
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ in[key + (i % 4)]);
        pos = key + 4 + n;
        // Frames that carry nothing, in a row; a whole input is read well
        // within the codec's window, so its runs never start anew.
        if (op == 10 || (!control && !fin && payload.empty())) {
            // Exactly kMaxIdleFrames such frames in a row pass and the next one closes. A ping
            // neither adds to the run nor ends it.
            if (++idle > WebSocketCodec::kMaxIdleFrames) return close_with(1008);
        } else if (op != 9) {
            idle = 0;
        }
        if (op == 9) {
            out.sent += WebSocketCodec::make_frame(0xa, payload.data(), payload.size());
        } else if (op == 10) {
        } else if (op == 8) {
            // A close payload is empty or starts with a two-byte code, so a single byte is an
            // error. 03 E8 reads as 1000; an empty payload leaves the code at 0.
            if (payload.size() == 1) return close_with(1002);
            uint16_t code = 0;
            if (payload.size() >= 2)
                code = static_cast<uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                             static_cast<unsigned char>(payload[1]));
            if (payload.size() >= 2 && !WebSocketCodec::valid_close_code(code)) return close_with(1002);
            return close_with(code);
        } else if (!fin) {
            // Only the first fragment clears the buffer; control frames between fragments leave it
            // alone.
            if (!in_msg) joined.clear();
            joined += payload;
            in_msg = true;
        } else {
            std::string msg = in_msg ? joined + payload : payload;
            in_msg = false;
            out.messages.push_back(msg);
            const std::string r = reply_for(msg);
            out.sent += WebSocketCodec::make_frame(0x2, r.data(), r.size());
        }
    }
}

// The codec, fed in reads the way a session feeds it.
Outcome codec(const std::string& in, uint8_t seed) {
    Outcome out;
    Wire wire;
    wire.write = [&](const std::string& bytes, bool raw) { out.sent += raw ? bytes : wire.encode(bytes); };
    wire.upgrade("websocket");
    // The cuts depend only on the seed, so a failing input fails again in the same way.
    uint32_t state = seed * 2654435761u + 1;
    size_t at = 0;
    while (at < in.size() && !wire.exit_) {
        state = state * 1103515245u + 12345u;
        // Seed 0 gives one read of everything, seed 1 single bytes, seeds 2 to 15 reads of up to
        // that many bytes, and larger seeds up to 97. The upper bits are used because the low bits
        // of such a generator repeat quickly.
        size_t n = seed == 0 ? in.size() : 1 + (state >> 16) % (seed < 16 ? seed : 97);
        if (n > in.size() - at) n = in.size() - at;
        const std::string read = in.substr(at, n);
        at += n;
        // One read can hold several messages: the same buffer is offered again with fresh false
        // until decode returns null.
        bool fresh = true;
        while (!wire.exit_) {
            std::string* msg = wire.decode(read.data(), read.size(), fresh);
            fresh = false;
            if (!msg) break;
            require(msg->size() <= kMaxMessage);
            out.messages.push_back(*msg);
            // Each reply is encoded before the next decode, which gives the order the model uses.
            require(wire.codec->awaiting_reply());
            out.sent += wire.encode(reply_for(*msg));
            require(!wire.codec->awaiting_reply());
        }
    }
    out.closed = wire.exit_;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    oru::veltrine::default_properties().put<std::string>("rpc.websocket.max_message_size", std::to_string(kMaxMessage));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Without a first byte there is nothing to choose the cuts.
    if (size < 1) return 0;
    const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The model never sees the first byte, so its outcome cannot depend on the cuts.
    const Outcome want = model(in);
    const Outcome got = codec(in, data[0]);
    require(got.messages == want.messages);
    require(got.sent == want.sent);
    require(got.closed == want.closed);
    return 0;
}
