/*
 * Exercises Wire through its public calls, with two small codecs standing in for real protocols.
 * Static registration puts both codecs in Wire's registry before main runs, and a test then
 * installs one by name with upgrade. Bytes go in through wire.decode, which passes them to the
 * current codec and returns a message pointer or null; the third argument is true for a new buffer
 * and false to go on with the same one. LineCodec records into static vectors shared by its
 * instances, so a test clears the ones it checks before use.
 */
#include "veltrine/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

using namespace oru::veltrine;

namespace {

// A codec that records lines, for testing the frame reader and signal routing
// without any protocol on top.
class LineCodec : public Codec {
public:
    // With this read size, decode is given lines with their CR LF still attached.
    LineCodec(Wire& wire, Codec* previous) : Codec(wire, previous) { wire.read_size(-1); }
    std::string* decode(std::string& frame) override {
        frames.push_back(frame);
        wire_.type(WIRESIG);
        wire_.stat(AS_DONE);
        // A non-null result counts as a message, so the loop in feed calls wire.decode again for
        // the next line.
        return &frame;
    }
    bool handle_signal(const std::string& line) override {
        lines.push_back(line);
        return true;
    }
    bool handle_signal(const std::string& key, const std::string& value) override {
        named.push_back(key + "=" + value);
        // False leaves the signal unclaimed, and the named-signal test sees this value come back
        // from wire.handle_signal.
        return false;
    }
    // Static because the registry's factory creates the codec: tests can read the records without
    // a pointer to the instance.
    static std::vector<std::string> frames, lines, named;
};
std::vector<std::string> LineCodec::frames, LineCodec::lines, LineCodec::named;

// Reads words ended by ' ' where they stand in the input: each word is a
// message; "ack" also answers "ok" from inside decode.
class InPlaceWords : public Codec {
public:
    InPlaceWords(Wire& wire, Codec* previous) : Codec(wire, previous) { wire.read_size(Wire::kReadInPlace); }
    std::string* decode(std::string& frame) override {
        // Recorded before the clear below, so the test can check that in-place reading passes an
        // empty frame.
        calls.push_back(frame);
        wire_.stat(AS_DONE);
        word_ += frame;
        frame.clear();
        const std::string_view in = wire_.unread();
        const size_t end = in.find(' ');
        if (end == std::string_view::npos) {
            // No space yet: the partial word is copied into word_ and its bytes consumed, because
            // the next call may bring another buffer. "tw" is kept this way until "o three"
            // completes it as "two".
            word_ += in;
            wire_.consume(in.size());
            wire_.clear_type();
            return nullptr;
        }
        word_ += in.substr(0, end);
        // The extra one drops the space, so the next call starts on the following word. For "one
        // ack tw" this consumes 4 bytes and leaves "ack tw".
        wire_.consume(end + 1);
        if (word_ == "ack") wire_.send_from_decode("ok");
        // The returned pointer refers to message_, which stays put while word_ gathers the next
        // word; the finished text lasts until another word completes. The clear is needed because
        // a moved-from string has unspecified contents.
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

// Drains one buffer: the first call presents it, later ones pass false to continue, and null ends
// the loop.
void feed(Wire& wire, const std::string& data) {
    bool first = true;
    while (wire.decode(data.data(), data.size(), first)) first = false;
}

TEST(Wire, LinesSplitAcrossReadsKeepEveryByte) {
    // Every split point of a two-line input, including CR | LF.
    const std::string input = "Host: a\r\nX-Long-Field: value\r\n";
    // Both ends are included, so one of the two feeds is empty at cut 0 and at cut 30. Cut 8 falls
    // between the first CR and LF.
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
    // No line ending anywhere, so only the length limit can end the first frame.
    std::string huge(Wire::kMaxLine + 100, 'a');
    std::string* frame = wire.decode(huge.data(), huge.size(), true);
    (void)frame;
    ASSERT_FALSE(LineCodec::frames.empty());
    EXPECT_EQ(LineCodec::frames.front().size(), Wire::kMaxLine);
}

TEST(Wire, InPlaceReadingTakesWhatTheCodecConsumes) {
    Wire wire;
    wire.upgrade("test-words");
    // The registry hands back a plain Codec, so the cast is what gives access to calls.
    auto* codec = dynamic_cast<InPlaceWords*>(wire.codec);
    const std::string first = "one ack tw";
    std::vector<std::string> messages, out;
    for (std::string* m = wire.decode(first.data(), first.size(), true); m;
         m = wire.decode(first.data(), first.size(), false)) {
        messages.push_back(*m);
        // Output is drained after each message; "ok" is there once "ack" has been returned.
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
    // Only "o " was consumed to finish "two"; the rest stays unread in the caller's buffer.
    EXPECT_EQ(wire.unread(), "three");
    for (const std::string& frame : codec->calls) EXPECT_EQ(frame, "");
}

TEST(Wire, UnknownCodecNameChangesNothing) {
    Wire wire;
    Codec* before = wire.codec;
    wire.upgrade("no-such-protocol");
    EXPECT_EQ(wire.codec, before);
}

// Each case starts with a new Wire and saves its codec pointer; a changed pointer means the
// sniffer handed over. The literal with \x01 is split because a hex escape absorbs following hex
// digits, and B and C are both hex digits.
TEST(Wire, SnifferHandsRequestLinesToHttpAndIgnoresOtherBytes) {
    // Any method goes to the HTTP/1.1 codec, which answers those it does not serve.
    for (const char* first : {"PUT / HTTP/1.1\r\n\r\n", "HEAD / HTTP/1.1\r\n\r\n", "get / HTTP/1.1\r\n\r\n",
                              "OPTIONS * HTTP/1.1\r\n\r\n"}) {
        SCOPED_TRACE(first);
        Wire wire;
        Codec* base = wire.codec;
        const std::string bytes = first;
        wire.decode(bytes.data(), bytes.size(), true);
        EXPECT_NE(wire.codec, base);
    }
    // Bytes that cannot open a request line leave the sniffer waiting.
    for (const std::string& first : {std::string("\x16\x03\x01\x02\x00\x01"),
                                     std::string("A\x01"
                                                 "BC"),
                                     std::string("GE T"), std::string("\r\n\r\n\r\nGET / HTTP/1.1\r\n\r\n")}) {
        Wire wire;
        Codec* base = wire.codec;
        EXPECT_EQ(wire.decode(first.data(), first.size(), true), nullptr);
        EXPECT_EQ(wire.codec, base);
    }
    // Two bytes, then the rest: the frame waits for its fourth byte.
    Wire wire;
    Codec* base = wire.codec;
    std::string ge = "GE";
    EXPECT_EQ(wire.decode(ge.data(), ge.size(), true), nullptr);
    EXPECT_EQ(wire.codec, base);
    EXPECT_TRUE(wire.is_wait());
}

TEST(Wire, NamedSignalsHookFirstThenCodec) {
    LineCodec::named.clear();
    Wire wire;
    wire.upgrade("test-lines");
    std::vector<std::string> hooked;
    // The hook sees both signals, and its result decides whether the codec does: false for
    // "_request_" lets LineCodec record it, true for "consumed" stops it there and becomes the
    // result.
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

// The steps share one Wire and depend on order: need_record_ must still be false after the builtin
// signal, and turns true only with the normal one. The traffic and queue values are stored before
// either service signal arrives.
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
