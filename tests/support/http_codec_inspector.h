#pragma once

#include <cstdint>

#include "veltrine/detail/http_codec.h"

namespace oru::veltrine {

// Sets up codec state that tests start from.
struct HTTPCodecInspector {
    static void set_chunk_size(HTTPCodec& codec, int64_t value) { codec.chunk_size_ = value; }
    static HTTPContext& context(HTTPCodec& codec) { return codec.context_; }
};

}  // namespace oru::veltrine
