#include "veltrine/signature.h"

#include <gtest/gtest.h>

using namespace oru::veltrine;

namespace {

TEST(Signature, WebSocketAcceptOfTheRfcSample) {
    EXPECT_EQ(Sha1Signature({"dGhlIHNhbXBsZSBub25jZQ==", "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"}),
              "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Signature, Sha1IsOverTheConcatenation) {
    EXPECT_EQ(Sha1Signature({"ab", "c"}), Sha1Signature({"abc"}));
    EXPECT_EQ(Sha1Signature({"abc"}), "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
    EXPECT_EQ(Sha1Signature({}), "2jmj7l5rSw0yVb/vlWAYkK/YBwk=");
}

TEST(Signature, HmacTestCases) {
    struct Case {
        std::string key, data, expected;
    };
    const Case cases[] = {
        // RFC 2202 cases 1, 2 and 6 (a key longer than the block).
        {std::string(20, '\x0b'), "Hi There", "thcxhlUFcmTii8C2+zeMjvFGvgA="},
        {"Jefe", "what do ya want for nothing?", "7/zfauXrL6LSdBbV8YTfnCWafHk="},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "qkrl4VJy0A6VcFY3zoo7Ve1AIRI="},
        {"", "", "+9sdGxiqbAgyS31ktx+3Y3BpDh0="},
    };
    for (const auto& c : cases) {
        std::string sig = HmacSignature(c.key, c.data);
        EXPECT_EQ(sig, c.expected);
        EXPECT_EQ(sig.size(), 28u);
        EXPECT_EQ(sig.find('\n'), std::string::npos);
    }
}

}  // namespace
