#pragma once

#include <string>

#include "veltrine/wire.h"

namespace oru::veltrine {

// Reads one line of an HTTP/1.1 head (CR LF already removed) and applies what
// it recognises to the wire's HTTP/1.1 codec, flag word and signals. The
// wire's current codec must be the HTTP/1.1 codec; otherwise nothing happens.
// True when the line ended in an accepting state.
bool parse_header(const std::string& header, Wire& wire);

class HTTPCodec;
// The same for a caller that already holds the wire's HTTP/1.1 codec.
bool parse_header(const std::string& header, Wire& wire, HTTPCodec& codec);

}  // namespace oru::veltrine
