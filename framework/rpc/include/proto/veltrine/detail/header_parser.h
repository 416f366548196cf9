#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "veltrine/wire.h"

namespace oru::veltrine {

// Reads one line of an HTTP/1.1 head (CR LF already removed) and applies what
// it recognises to the wire's HTTP/1.1 codec, flag word and signals. The
// wire's current codec must be the HTTP/1.1 codec; otherwise nothing happens.
// True when the line ended in an accepting state.
bool parse_header(const std::string& header, Wire& wire);

// A field line (CR LF removed) of the form token ":" value, the value made of
// visible bytes, blanks and 8-bit bytes; head and trailer lines of requests
// must have it.
bool is_field_line(std::string_view line);

// A chunk-size line (CR LF removed): hexadecimal digits, then extensions of
// the form ;name or ;name=value (a token or a quoted string), blanks only
// around ';' and '='. False for anything else and for a size beyond int64.
bool parse_chunk_size_line(std::string_view line, int64_t& size);

class HTTPCodec;
// The same for a caller that already holds the wire's HTTP/1.1 codec.
bool parse_header(const std::string& header, Wire& wire, HTTPCodec& codec);

}  // namespace oru::veltrine
