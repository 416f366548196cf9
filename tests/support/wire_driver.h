#pragma once

#include <string>

#include "veltrine/wire.h"

namespace oru::veltrine::test_support {

// Decodes as the session does: what decode had to send from inside (an
// interim 100, a refusal, a 101) goes to `send`, piece by piece, as soon as
// decode returns and before the message it returned is handled.
template <class Send>
std::string* decode_and_send(Wire& wire, const char* data, size_t size, bool fresh, Send&& send) {
    std::string* msg = wire.decode(data, size, fresh);
    if (wire.has_decode_output())
        for (const std::string& bytes : wire.take_decode_output()) send(bytes);
    return msg;
}

}  // namespace oru::veltrine::test_support
