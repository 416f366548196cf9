#include "veltrine/resolver.h"

#include <stdexcept>
#include <utility>

#include "veltrine/detail/dns_resolver.h"
#include "veltrine/detail/oru_endpoint_resolver.h"

namespace oru::veltrine {

class Resolver::Impl {
public:
    explicit Impl(std::string domain) {
        // The kind test looks for the words anywhere, address lists first.
        if (domain.find("iplist") != std::string::npos) {
            type_ = TYPE_IPLIST;
            iplist_parser(domain);
        } else if (domain.find("endpoint") != std::string::npos) {
            type_ = TYPE_ENDPOINTS;
            domain_ = std::move(domain);
            endpoint_resolver_ = std::make_unique<OruEndpointResolver>();
        } else {
            type_ = TYPE_DNS;
            domain_ = std::move(domain);
            dns_resolver_ = std::make_unique<DnsResolver>();
        }
    }

    ~Impl() {
        // The endpoint-service resolver stops its event loop first.
        endpoint_resolver_.reset();
        dns_resolver_.reset();
    }

    void iplist_parser(const std::string& domain);

    std::string domain_;
    ResolverType type_ = TYPE_DNS;
    std::vector<Endpoint> endpoints_;
    std::unique_ptr<DnsResolver> dns_resolver_;
    std::unique_ptr<OruEndpointResolver> endpoint_resolver_;
};

void Resolver::Impl::iplist_parser(const std::string& domain) {
    // "iplist" and one separator; a shorter text throws std::out_of_range.
    const std::string list = domain.substr(7);
    size_t pos = 0;
    for (;;) {
        const size_t comma = list.find(',', pos);
        const std::string entry = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        Endpoint ep;
        const size_t colon = entry.find(':');
        if (colon == std::string::npos) {
            ep.addr = entry;
        } else {
            ep.addr = entry.substr(0, colon);
            // std::invalid_argument without a leading number, std::out_of_range
            // beyond int; junk after the digits is ignored.
            ep.port = std::stoi(entry.substr(colon + 1));
        }
        endpoints_.push_back(std::move(ep));
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
}

Resolver::Resolver(std::string domain) : impl_(std::make_unique<Impl>(std::move(domain))) {}

Resolver::~Resolver() = default;
Resolver::Resolver(Resolver&&) noexcept = default;
Resolver& Resolver::operator=(Resolver&&) noexcept = default;

void Resolver::resolve(Resolver_Func handler) {
    if (!impl_) throw std::logic_error("resolver was moved from");
    if (!handler) throw std::invalid_argument("resolver handler must be callable");
    switch (impl_->type_) {
        case TYPE_IPLIST: {
            // A copy: the handler may change its list, the next call gets the parsed one again.
            std::vector<Endpoint> list = impl_->endpoints_;
            handler(Err_Success, list);
            break;
        }
        case TYPE_ENDPOINTS: impl_->endpoint_resolver_->resolve(impl_->domain_, std::move(handler)); break;
        case TYPE_DNS: impl_->dns_resolver_->resolve(impl_->domain_, std::move(handler)); break;
    }
}

Resolver::ResolverType Resolver::type() const {
    if (!impl_) throw std::logic_error("resolver was moved from");
    return impl_->type_;
}

}  // namespace oru::veltrine
