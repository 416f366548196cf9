#include "veltrine/detail/weighted_pick.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

using namespace oru::veltrine;

namespace {

std::vector<Endpoint> weighted(const std::vector<int32_t>& weights) {
    std::vector<Endpoint> out;
    for (size_t i = 0; i < weights.size(); ++i) {
        Endpoint ep;
        ep.addr = "127.0.0." + std::to_string(i + 1);
        ep.port = 9000;
        ep.weight = weights[i];
        out.push_back(ep);
    }
    return out;
}

struct Case {
    std::vector<int32_t> weights;
    int64_t total;
    std::vector<std::pair<int64_t, size_t>> picks;  // draw -> index (size(): none)
};

TEST(WeightedPick, DrawChoosesTheFirstEndpointWhoseRunningSumExceedsIt) {
    constexpr int64_t max = INT32_MAX;
    const std::vector<Case> cases = {
        {{100, 0, 300}, 400, {{0, 0}, {99, 0}, {100, 2}, {399, 2}, {400, 3}}},
        {{1}, 1, {{0, 0}, {1, 1}}},
        {{0, 0}, 0, {{0, 2}}},
        {{}, 0, {{0, 0}}},
        // A negative weight counts as 0: it is never chosen and takes nothing from the others.
        {{-100, 100}, 100, {{0, 1}, {99, 1}, {100, 2}}},
        {{INT32_MIN, 5, INT32_MIN}, 5, {{0, 1}, {4, 1}, {5, 3}}},
        // Weights that overflow 32 bits when added up.
        {{INT32_MAX, INT32_MAX, 1}, 2 * max + 1, {{max - 1, 0}, {max, 1}, {2 * max - 1, 1}, {2 * max, 2}}},
    };
    for (const auto& c : cases) {
        const auto list = weighted(c.weights);
        EXPECT_EQ(detail::total_weight(list), c.total);
        for (const auto& [r, index] : c.picks) EXPECT_EQ(detail::pick_by_weight(list, r), index) << "r " << r;
    }
}

}  // namespace
