#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "veltrine/resolver.h"

namespace oru::veltrine::detail {

// The sum of the weights in 64 bits; a negative weight counts as 0.
int64_t total_weight(const std::vector<Endpoint>& endpoints);

// The first endpoint whose running sum of weights exceeds r (r drawn from
// 0 .. total_weight - 1); endpoints.size() when none does.
size_t pick_by_weight(const std::vector<Endpoint>& endpoints, int64_t r);

}  // namespace oru::veltrine::detail
