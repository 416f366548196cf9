#include "veltrine/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "wire_driver.h"

using namespace oru::veltrine;

namespace {

// A codec that records lines, for testing the frame reader and signal routing
// without any protocol on top.
class LineCodec : public Codec {
public:
    LineCodec(Wire& wire, Codec* previous) : Codec(wire, previous) { wire.read_size(-1); }
    std::string* decode(std::string& frame) override {
        frames.push_back(frame);
        wire_.type(WIRESIG);
        wire_.stat(AS_DONE);
        return &frame;
    }
    bool handle_signal(const std::string& line) override {
        lines.push_back(line);
        return true;
    }
    bool handle_signal(const std::string& key, const std::string& value) override {
        named.push_back(key + "=" + value);
        return false;
    }
    static std::vector<std::string> frames, lines, named;
};
std::vector<std::string> LineCodec::frames, LineCodec::lines, LineCodec::named;

// Reads words ended by ' ' where they stand in the input: each word is a
// message; "ack" also answers "ok" from inside decode.
class InPlaceWords : public Codec {
public:
    InPlaceWords(Wire& wire, Codec* previous) : Codec(wire, previous) { wire.read_size(Wire::kReadInPlace); }
    std::string* decode(std::string& frame) override {
        calls.push_back(frame);
        wire_.stat(AS_DONE);
        word_ += frame;
        frame.clear();
        const std::string_view in = wire_.unread();
        const size_t end = in.find(' ');
        if (end == std::string_view::npos) {
            word_ += in;
            wire_.consume(in.size());
            wire_.clear_type();
            return nullptr;
        }
        word_ += in.substr(0, end);
        wire_.consume(end + 1);
        if (word_ == "ack") wire_.send_from_decode("ok");
        message_ = std::move(word_);
        word_.clear();
        wire_.type(WIREMSG);
        return &message_;
    }
    std::vector<std::string> calls;  // the frame each call was given

private:
    std::string word_, message_;
};

struct Register {
    Register() {
        Wire::register_codec("test-lines", [](Wire& w, Codec* p) -> Codec* { return new LineCodec(w, p); });
        Wire::register_codec("test-words", [](Wire& w, Codec* p) -> Codec* { return new InPlaceWords(w, p); });
    }
} register_once;

void feed(Wire& wire, const std::string& data) {
    bool first = true;
    while (wire.decode(data.data(), data.size(), first)) first = false;
}

TEST(Wire, LinesSplitAcrossReadsKeepEveryByte) {
    // Every split point of a two-line input, including CR | LF.
    const std::string input = "Host: a\r\nX-Long-Field: value\r\n";
    for (size_t cut = 0; cut <= input.size(); ++cut) {
        LineCodec::frames.clear();
        Wire wire;
        wire.upgrade("test-lines");
        feed(wire, input.substr(0, cut));
        feed(wire, input.substr(cut));
        ASSERT_EQ(LineCodec::frames, (std::vector<std::string>{"Host: a\r\n", "X-Long-Field: value\r\n"})) << cut;
    }
}

TEST(Wire, OverlongLineIsCutAndReported) {
    LineCodec::frames.clear();
    Wire wire;
    wire.upgrade("test-lines");
    std::string huge(Wire::kMaxLine + 100, 'a');
    std::string* frame = wire.decode(huge.data(), huge.size(), true);
    (void)frame;
    ASSERT_FALSE(LineCodec::frames.empty());
    EXPECT_EQ(LineCodec::frames.front().size(), Wire::kMaxLine);
}

TEST(Wire, InPlaceReadingTakesWhatTheCodecConsumes) {
    Wire wire;
    wire.upgrade("test-words");
    auto* codec = dynamic_cast<InPlaceWords*>(wire.codec);
    const std::string first = "one ack tw";
    std::vector<std::string> messages, out;
    for (std::string* m = wire.decode(first.data(), first.size(), true); m;
         m = wire.decode(first.data(), first.size(), false)) {
        messages.push_back(*m);
        for (std::string& bytes : wire.take_decode_output()) out.push_back(bytes);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"one", "ack"}));
    EXPECT_EQ(out, std::vector<std::string>{"ok"});
    EXPECT_EQ(wire.remaining(), 0u);
    EXPECT_FALSE(wire.has_decode_output());
    // The rest of a word waits in the codec; a used-up input makes no call.
    const size_t calls = codec->calls.size();
    EXPECT_EQ(wire.decode(first.data(), first.size(), false), nullptr);
    EXPECT_EQ(codec->calls.size(), calls);
    const std::string second = "o three";
    std::string* m = wire.decode(second.data(), second.size(), true);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(*m, "two");
    EXPECT_EQ(wire.unread(), "three");
    for (const std::string& frame : codec->calls) EXPECT_EQ(frame, "");
}

TEST(Wire, UnknownCodecNameChangesNothing) {
    Wire wire;
    Codec* before = wire.codec;
    wire.upgrade("no-such-protocol");
    EXPECT_EQ(wire.codec, before);
}

TEST(Wire, SnifferHandsRequestLinesToHttp) {
    // Any method goes to the HTTP/1.1 codec, which answers those it does not serve.
    for (const char* first : {"PUT / HTTP/1.1\r\n\r\n", "HEAD / HTTP/1.1\r\n\r\n", "get / HTTP/1.1\r\n\r\n",
                              "OPTIONS * HTTP/1.1\r\n\r\n", "\r\n\r\nGET / HTTP/1.1\r\n\r\n"}) {
        SCOPED_TRACE(first);
        Wire wire;
        Codec* base = wire.codec;
        const std::string bytes = first;
        wire.decode(bytes.data(), bytes.size(), true);
        EXPECT_NE(wire.codec, base);
    }
    // The first bytes of a method, "PRI " or an empty line: the frame waits
    // for the bytes that decide.
    for (const std::string& first : {std::string("GE"), std::string("G"), std::string("PR"), std::string("\r")}) {
        SCOPED_TRACE(first);
        Wire wire;
        Codec* base = wire.codec;
        EXPECT_EQ(wire.decode(first.data(), first.size(), true), nullptr);
        EXPECT_EQ(wire.codec, base);
        EXPECT_TRUE(wire.is_wait());
        EXPECT_FALSE(wire.exit_);
    }
}

TEST(Wire, SnifferRefusesWhatCannotStartARequestAtOnce) {
    const std::string bad_request =
        "HTTP/1.1 400 Bad Request\r\nContent-Length: 11\r\nConnection: close\r\n\r\nBad Request";
    struct Case {
        const char* name;
        std::string first;
        bool answered;
        size_t decided_at;  // bytes read when the sniffer decides
    };
    const std::vector<Case> cases = {
        {"TLS handshake record", std::string("\x16\x03\x01\x02\x00\x01", 6), false, 1},
        {"JSON body", "{\"numbers\": [1, 2]}", true, 1},
        {"gRPC message without the preface", std::string("\0\0\0\0\x05hello", 10), true, 1},
        {"control byte after a method byte",
         "A\x01"
         "BC",
         true, 4},
        {"blank inside a method", "GE T", true, 4},
        {"line feed alone", "\nGET / HTTP/1.1\r\n\r\n", true, 1},
        {"CR without LF", "\rGET / HTTP/1.1\r\n\r\n", true, 2},
        {"a third empty line", "\r\n\r\n\r\nGET / HTTP/1.1\r\n\r\n", true, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Whole, and byte by byte: the same answer as soon as it is decided.
        for (bool bytewise : {false, true}) {
            Wire wire;
            std::string sent;
            wire.write = [&](const std::string& bytes, bool raw) { sent += raw ? bytes : wire.encode(bytes); };
            auto send = [&](const std::string& bytes) { sent += bytes; };
            size_t fed = 0;
            if (bytewise) {
                while (fed < c.first.size() && !wire.exit_) {
                    EXPECT_EQ(test_support::decode_and_send(wire, c.first.data() + fed, 1, true, send), nullptr);
                    ++fed;
                }
            } else {
                EXPECT_EQ(test_support::decode_and_send(wire, c.first.data(), c.first.size(), true, send), nullptr);
                fed = c.first.size();
            }
            EXPECT_TRUE(wire.exit_);
            EXPECT_EQ(sent, c.answered ? bad_request : std::string());
            if (bytewise) {
                EXPECT_EQ(fed, c.decided_at);
            }
        }
    }
}

TEST(Wire, NamedSignalsHookFirstThenCodec) {
    LineCodec::named.clear();
    Wire wire;
    wire.upgrade("test-lines");
    std::vector<std::string> hooked;
    wire.sig_hook = [&](const std::string& k, const std::string& v) {
        hooked.push_back(k + "=" + v);
        return k == "consumed";
    };
    EXPECT_FALSE(wire.handle_signal("_request_", "/path"));
    EXPECT_FALSE(wire.is_server());
    EXPECT_TRUE(wire.handle_signal("consumed", "1"));
    EXPECT_EQ(hooked, (std::vector<std::string>{"_request_=/path", "consumed=1"}));
    EXPECT_EQ(LineCodec::named, (std::vector<std::string>{"_request_=/path"}));
}

TEST(Wire, TrackerRecordsOnlyForNormalService) {
    Wire wire;
    EXPECT_TRUE(wire.signaling(CNT_TRAFFIC_IN, 120));
    EXPECT_EQ(wire.tracker_(Wire::TRAFFIC_IN), 120);
    EXPECT_TRUE(wire.signaling(TIME_QUEUE_SIZE, 7));
    EXPECT_EQ(wire.tracker_(Wire::QUEUE_SIZE), 7);
    EXPECT_FALSE(wire.signaling(WIRE_PING, 0));
    EXPECT_FALSE(wire.tracker_.need_record_);
    EXPECT_TRUE(wire.signaling(BUILTIN_SERVICE, 0));
    EXPECT_FALSE(wire.tracker_.need_record_);
    EXPECT_TRUE(wire.signaling(NORMAL_SERVICE, 0));
    EXPECT_TRUE(wire.tracker_.need_record_);
    EXPECT_TRUE(wire.signaling(WIRE_REQUEST_ADD, 2));
    EXPECT_EQ(wire.tracker_.get_request_count(), 2);
}

}  // namespace

// ---- frames that socket reads fill in place --------------------------------------------------

// Reads one fixed-size frame of `size` bytes and delivers it as the message.
class FixedCodec : public Codec {
public:
    FixedCodec(Wire& wire, Codec* previous) : Codec(wire, previous) { wire.read_size(next_size); }
    std::string* decode(std::string& frame) override {
        wire_.type(WIREMSG);
        wire_.stat(AS_DONE);
        wire_.read_size(next_size);
        return &frame;
    }
    static int32_t next_size;
};
int32_t FixedCodec::next_size = 0;

struct RegisterFixed {
    RegisterFixed() {
        Wire::register_codec("test-fixed", [](Wire& w, Codec* p) -> Codec* { return new FixedCodec(w, p); });
    }
} register_fixed;

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// Feeds `input` the way a session does: through the read buffer while the
// wire offers no place, straight into the frame while it does, in pieces of
// at most `piece` bytes; returns the messages delivered.
std::vector<std::string> feed_placed(Wire& wire, const std::string& input, size_t piece) {
    std::vector<std::string> got;
    size_t at = 0;
    while (at < input.size()) {
        size_t room = 0;
        const size_t n = std::min(piece, input.size() - at);
        if (char* place = wire.read_place(room)) {
            const size_t take = std::min(n, room);
            std::copy(input.begin() + static_cast<long>(at), input.begin() + static_cast<long>(at + take), place);
            wire.read_placed(take);
            at += take;
            for (std::string* m = wire.decode(nullptr, 0, true); m; m = wire.decode(nullptr, 0, false))
                got.push_back(*m);
            continue;
        }
        const std::string chunk = input.substr(at, n);
        at += n;
        for (std::string* m = wire.decode(chunk.data(), chunk.size(), true); m;
             m = wire.decode(chunk.data(), chunk.size(), false))
            got.push_back(*m);
    }
    return got;
}

TEST(Wire, FramesFilledInPlaceKeepEveryByte) {
    // Frame sizes around the place threshold and the first place size, read
    // in pieces smaller and larger than either; two frames back to back.
    for (int32_t size : {8000, 9000, 70000, 300000}) {
        for (size_t piece : {size_t{1000}, size_t{8192}, size_t{100000}}) {
            FixedCodec::next_size = size;
            Wire wire;
            wire.upgrade("test-fixed");
            const std::string a = pattern(static_cast<size_t>(size));
            const std::string b = pattern(static_cast<size_t>(size) + 3).substr(3);
            std::vector<std::string> got = feed_placed(wire, a + b, piece);
            ASSERT_EQ(got.size(), 2u) << size << " " << piece;
            EXPECT_TRUE(got[0] == a) << size << " " << piece;
            EXPECT_TRUE(got[1] == b) << size << " " << piece;
        }
    }
}

TEST(Wire, SmallFramesAreNeverPlaced) {
    FixedCodec::next_size = static_cast<int32_t>(Wire::kPlaceAbove);
    Wire wire;
    wire.upgrade("test-fixed");
    size_t room = 0;
    EXPECT_EQ(wire.read_place(room), nullptr);
}

TEST(Wire, ClaimedLengthDoesNotSizeThePlaceUpFront) {
    // A frame that claims 60 MB and has brought 1000 bytes is given room in
    // proportion to what arrived, not to the claim.
    FixedCodec::next_size = 60 << 20;
    Wire wire;
    wire.upgrade("test-fixed");
    const std::string start = pattern(1000);
    EXPECT_EQ(wire.decode(start.data(), start.size(), true), nullptr);
    size_t room = 0;
    ASSERT_NE(wire.read_place(room), nullptr);
    EXPECT_LE(room + 1000, size_t{64 * 1024});
    // Filling it grows the next place at most fourfold.
    wire.read_placed(room);
    EXPECT_EQ(wire.decode(nullptr, 0, true), nullptr);
    size_t next = 0;
    ASSERT_NE(wire.read_place(next), nullptr);
    EXPECT_LE(next, size_t{3 * 64 * 1024});
}
