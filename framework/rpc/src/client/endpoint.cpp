/*
 * Formats an endpoint as text, with the port only when it is positive, optionally followed by its
 * weight.
 */
#include "veltrine/resolver.h"

namespace oru::veltrine {

std::string Endpoint::to_string() const {
    if (port <= 0) return addr;
    return addr + ":" + std::to_string(port);
}

std::string Endpoint::to_weighted_string() const { return to_string() + ";weight=" + std::to_string(weight); }

}  // namespace oru::veltrine
