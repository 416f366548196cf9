// ping: "ping" answers "pong"; anything else is echoed unchanged.
#include <string>

#include "veltrine/builtin.h"

namespace oru::veltrine {

namespace {

std::string ping_handler(const std::string& body) { return body == "ping" ? std::string("pong") : body; }

}  // namespace

VELTRINE_REGISTER_BUILTIN_HANDLER(ping, ping_handler)

}  // namespace oru::veltrine
