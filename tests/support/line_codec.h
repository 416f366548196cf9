#pragma once

#include <string>

#include "veltrine/wire.h"

namespace oru::veltrine::test_support {

// A codec for session tests: input is read a byte at a time and each line
// "xyz\n" is one message, which on_line() sees whole (without its newline)
// and returns as decode would. By default the line is handed to the handler.
class LineCodec : public Codec {
public:
    LineCodec(Wire& wire, Codec* previous) : Codec(wire, previous) { wire.read_size(1); }
    std::string* decode(std::string& frame) override {
        wire_.stat(AS_DONE);
        if (frame != "\n") {
            line_ += frame;
            wire_.type(WIREIGN);
            return &frame;
        }
        msg_ = line_;
        line_.clear();
        return on_line(msg_);
    }

protected:
    virtual std::string* on_line(std::string& msg) {
        wire_.type(WIREMSG);
        return &msg;
    }
    // The last line decoded.
    const std::string& line() const { return msg_; }

private:
    std::string line_, msg_;
};

}  // namespace oru::veltrine::test_support
