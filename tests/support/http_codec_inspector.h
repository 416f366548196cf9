#pragma once

#include <cstdint>

#include "veltrine/detail/http1_parser.h"
#include "veltrine/detail/http_codec.h"

namespace oru::veltrine {

// Sets up parser state that tests start from.
struct Http1ParserInspector {
    static void set_chunk_size(Http1Parser& parser, int64_t value) { parser.chunk_size_ = value; }
};

// Sets up codec state that tests start from.
struct HTTPCodecInspector {
    static void set_chunk_size(HTTPCodec& codec, int64_t value) {
        Http1ParserInspector::set_chunk_size(codec.parser_, value);
    }
    static HTTPContext& context(HTTPCodec& codec) { return codec.context_; }
};

}  // namespace oru::veltrine
