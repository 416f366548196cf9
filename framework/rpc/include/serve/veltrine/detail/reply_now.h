#pragma once

#include <string>

#include "veltrine/session.h"

namespace oru::veltrine {

// The one way the serving layer answers a request from inside its handler
// instead of returning the reply: on a connection that leaves answering to
// the application, an injected handler's reply or a refusal (`status` not 0)
// goes out through the connection's write, in order with its other replies.
void reply_now(Session& session, std::string text, int status = 0);

}  // namespace oru::veltrine
