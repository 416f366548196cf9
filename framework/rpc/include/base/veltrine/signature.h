#pragma once

#include <string>
#include <vector>

#include "veltrine/export.h"

namespace oru::veltrine {

// Base64 (no line breaks) of HMAC-SHA1(key, input).
VELTRINE_API std::string HmacSignature(std::string key, std::string input);
// Base64 (no line breaks) of SHA-1 over the concatenation of inputs.
VELTRINE_API std::string Sha1Signature(std::vector<std::string> inputs);

}  // namespace oru::veltrine
