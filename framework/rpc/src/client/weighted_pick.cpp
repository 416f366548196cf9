#include "veltrine/detail/weighted_pick.h"

namespace oru::veltrine::detail {

int64_t total_weight(const std::vector<Endpoint>& endpoints) {
    int64_t sum = 0;
    for (const auto& ep : endpoints)
        if (ep.weight > 0) sum += ep.weight;
    return sum;
}

size_t pick_by_weight(const std::vector<Endpoint>& endpoints, int64_t r) {
    int64_t sum = 0;
    for (size_t i = 0; i < endpoints.size(); ++i) {
        if (endpoints[i].weight > 0) sum += endpoints[i].weight;
        if (sum > r) return i;
    }
    return endpoints.size();
}

}  // namespace oru::veltrine::detail
