#pragma once

#include <memory>
#include <string>

#include "veltrine/resolver.h"

namespace oru::veltrine {

// IPv4 host lookups through c-ares, driven on the calling thread until the
// answer (or the 5000 ms time-out with the library's default tries) is in.
// The domain is "name" or "name:port"; a port above 0 is applied to every
// address. Holds the state of one lookup at a time.
class DnsResolver {
public:
    DnsResolver();
    ~DnsResolver();
    DnsResolver(const DnsResolver&) = delete;
    DnsResolver& operator=(const DnsResolver&) = delete;

    // Calls handler once before returning: Err_Success with the addresses
    // of this lookup (port -1 or the given port, weight 0), or
    // Err_Exception (logged) with an empty list.
    void resolve(const std::string& domain, Resolver_Func handler);

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace oru::veltrine
