#pragma once

#include <memory>
#include <string>

#include "veltrine/resolver.h"

namespace oru::veltrine {

// The API group of the endpoint resources and the cache server's default
// host: values of the deployment.
inline constexpr const char* kEndpointApiGroup = "discovery.oru.io";
inline constexpr const char* kDefaultCacheServer = "endpoint-cache.oru-system.svc";
inline constexpr const char* kDefaultCacheServerPort = "8080";

// Reads a namespace's endpoints from the cluster's endpoint service with
// one GET on a one-connection channel of its own one-thread event loop.
//   "endpoint:/ns"           the cache server (network.cache_server and
//                            network.cache_server_port, read at
//                            construction): /apis/G/v1/namespaces/ns/oruendpoints
//   "endpoint:/host:port/ns" that service: /exported/apis/G/v1/namespaces/ns/oruendpoints
// The service host is looked up by DNS and the first address asked. The
// answer's "items" give ip, port and weight. Holds the state of one lookup
// at a time.
class OruEndpointResolver {
public:
    OruEndpointResolver();
    // Stops the event loop first.
    ~OruEndpointResolver();
    OruEndpointResolver(const OruEndpointResolver&) = delete;
    OruEndpointResolver& operator=(const OruEndpointResolver&) = delete;

    // Calls handler once before returning.
    void resolve(const std::string& domain, Resolver_Func handler);

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

namespace detail {

// Where a domain asks: the service host ("host" or "host:port") and the
// resource path. False (host and path untouched) when the namespace is not
// [a-z0-9.-]+ or the host not host[:port] with a port of 1..65535.
bool endpoint_domain_parser(const std::string& domain, const std::string& cache_host, std::string& host,
                            std::string& path);

// An "ip" of an answer that is safe to put in front of a path: no '/',
// '?', '#', '@', blanks or control characters.
bool valid_endpoint_ip(const std::string& ip);

}  // namespace detail

}  // namespace oru::veltrine
