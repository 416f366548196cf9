// libFuzzer target for the HTTP/2 codec: the input is cut into reads of
// random sizes behind the connection preface; requests are answered at once,
// with handler errors, or later (in any order) through their streams. Checks
// that the server writes only whole, well-formed frames that keep to the
// frame size the client chose, never writes after its GOAWAY, and keeps its
// buffered request data within its bound.
//
//   scripts/fuzz.sh 60

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "h2_frames.h"
#include "test_transport.h"
#include "veltrine/core.h"
#include "veltrine/detail/http2_codec.h"

using namespace oru::veltrine;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// Every byte the server wrote must belong to whole frames.
struct Output {
    std::string bytes;
    size_t checked = 0;
    bool goaway = false;
    uint32_t max_frame = h2::kMinMaxFrameSize;

    void scan() {
        size_t used = 0;
        for (const test_support::Frame& f : test_support::read_frames(std::string_view(bytes).substr(checked), used)) {
            check(!goaway);  // nothing after GOAWAY
            if (f.type == h2::GOAWAY) goaway = true;
            if (f.type == h2::DATA || f.type == h2::HEADERS || f.type == h2::CONTINUATION)
                check(f.payload.size() <= max_frame);
        }
        checked += used;
        check(checked == bytes.size());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int mode = in.ConsumeIntegralInRange<int>(0, 3);
    Output out;
    std::vector<std::shared_ptr<Session>> held;
    {
        auto transport =
            std::make_shared<test_support::TestTransport>([&out](std::string bytes) { out.bytes += bytes; });
        Wire wire;
        wire.transport_ = transport;
        wire.write = [&out](const std::string& bytes, bool raw) {
            check(raw);
            out.bytes += bytes;
        };
        std::string input = Http2Magic;
        std::string rest = in.ConsumeRemainingBytesAsString();
        // Most inputs start with a valid SETTINGS so the frames behind it are reached.
        if (mode != 3) input += std::string("\0\0\0\x04\0\0\0\0\0", 9);
        input += rest;
        size_t pos = 0;
        unsigned seed = static_cast<unsigned>(size);
        while (pos < input.size() && !wire.exit_) {
            seed = seed * 1103515245u + 12345u;
            const size_t n = std::min(input.size() - pos, size_t{1} + (seed >> 16) % 64);
            const std::string piece = input.substr(pos, n);
            pos += n;
            bool fresh = true;
            while (!wire.exit_) {
                std::string* msg = wire.decode(piece.data(), piece.size(), fresh);
                fresh = false;
                if (!msg) break;
                auto stream = wire.codec->message_session()->shared_from_this();
                if (mode == 1 || (mode == 2 && (msg->size() & 1))) {
                    held.push_back(stream);
                } else if (mode == 2) {
                    wire.signaling(WIRE_ERROR_CODE, 450);
                    wire.encode("server busy");
                } else {
                    wire.encode(*msg + *msg);
                }
            }
            if (auto* codec = dynamic_cast<HTTP2Codec*>(wire.codec)) {
                check(codec->buffered() <= HTTP2Codec::max_buffered());
                MutexLock lock(codec->connection()->mutex_);
                out.max_frame = std::max(out.max_frame, codec->connection()->peer_[h2::SETTINGS_MAX_FRAME_SIZE]);
            }
            out.scan();
            // Answer some held streams late, newest first.
            while (held.size() > 4) {
                held.back()->write(std::string(held.size() * 1000, 'r'));
                held.pop_back();
            }
            out.scan();
        }
        for (auto& s : held) s->write("late", 500);
        out.scan();
    }
    // The connection is gone: replies are dropped.
    for (auto& s : held) {
        check(!s->is_open());
        s->write("after close");
    }
    out.scan();
    return 0;
}
