#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "veltrine/export.h"

namespace oru::veltrine {

// One instance of a service.
struct VELTRINE_API Endpoint {
    std::string addr;    // an IPv4 address, or whatever an address list or the endpoint service gave
    int32_t port = -1;   // not above 0: no port
    int32_t weight = 0;  // only the endpoint service gives weights

    // "addr:port", or "addr" alone when there is no port.
    std::string to_string() const;
    // to_string() with ";weight=N" behind it.
    std::string to_weighted_string() const;
};

enum ResolverError : int {
    Err_Success = 0,
    Err_Exception = 1,
};

// The result of one lookup; the list may be changed by the callee.
using Resolver_Func = std::function<void(ResolverError, std::vector<Endpoint>&)>;

// Turns a domain text into the endpoints of a service. The kind follows
// from the text, in this order:
//   contains "iplist"   an address list, "iplist:10.0.0.1:80,10.0.0.2"
//                       (parsed here, once; the first 7 characters are
//                       skipped, entries are "addr" or "addr:port");
//   contains "endpoint" the cluster's endpoint service: "endpoint:/ns"
//                       asks the cache server (network.cache_server,
//                       network.cache_server_port) for namespace ns,
//                       "endpoint:/host:port/ns" asks that service;
//   anything else       a DNS name, "name" or "name:port" (IPv4 only).
// Every lookup is synchronous: resolve() calls its handler exactly once
// before it returns, on the calling thread. One lookup at a time per
// resolver; the address-list kind hands out the same list every time.
class VELTRINE_API Resolver {
public:
    enum ResolverType {
        TYPE_ENDPOINTS = 0,
        TYPE_IPLIST = 1,
        TYPE_DNS = 2,
    };

    // An address list that does not parse throws: std::out_of_range for a
    // text shorter than 7 characters or a port outside the int range,
    // std::invalid_argument for a port that does not start with a number.
    explicit Resolver(std::string domain);
    ~Resolver();
    Resolver(Resolver&&) noexcept;
    Resolver& operator=(Resolver&&) noexcept;
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    // Err_Success with the endpoints, or Err_Exception (logged) with an
    // empty list for DNS and whatever was read for the endpoint service.
    void resolve(Resolver_Func handler);

    ResolverType type() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace oru::veltrine
