#include "veltrine/detail/oru_endpoint_resolver.h"

#include <cctype>
#include <exception>
#include <map>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "veltrine/channel.h"
#include "veltrine/detail/dns_resolver.h"
#include "veltrine/detail/endpoint_text.h"
#include "veltrine/event_loops.h"
#include "veltrine/logging.h"
#include "veltrine/property.h"

namespace oru::veltrine {

namespace detail {

namespace {

bool valid_namespace(const std::string& ns) {
    if (ns.empty()) return false;
    for (char c : ns)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
    return true;
}

// The host characters of the address parser, then an optional ":port".
bool valid_host(const std::string& host) {
    const size_t colon = host.find(':');
    const std::string name = host.substr(0, colon);
    if (name.empty()) return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
    if (colon == std::string::npos) return true;
    const std::string port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
        if (c < '0' || c > '9') return false;
    const int n = std::stoi(port);
    return n >= 1 && n <= 65535;
}

}  // namespace

bool endpoint_domain_parser(const std::string& domain, const std::string& cache_host, std::string& host,
                            std::string& path) {
    const size_t first = domain.find('/');
    const size_t second = first == std::string::npos ? std::string::npos : domain.find('/', first + 1);
    const std::string group = kEndpointApiGroup;
    if (second == std::string::npos) {
        const std::string ns = first == std::string::npos ? domain : domain.substr(first + 1);
        if (!valid_namespace(ns)) return false;
        host = cache_host;
        path = "/apis/" + group + "/v1/namespaces/" + ns + "/oruendpoints";
        return true;
    }
    const std::string service = domain.substr(first + 1, second - first - 1);
    const std::string ns = domain.substr(second + 1);
    if (!valid_host(service) || !valid_namespace(ns)) return false;
    host = service;
    path = "/exported/apis/" + group + "/v1/namespaces/" + ns + "/oruendpoints";
    return true;
}

bool valid_endpoint_ip(const std::string& ip) {
    for (char ch : ip) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '@') return false;
    }
    return true;
}

}  // namespace detail

namespace {

// A member read as the tree's own integer reading does (the whole text, blanks
// around it allowed); a missing member or another text throws.
int integer_member(const boost::property_tree::ptree& item, const std::string& name) {
    const std::string text = item.get<std::string>(name);
    std::istringstream in(text);
    int value = 0;
    in >> value;
    if (in.fail() || !(in >> std::ws).eof()) throw std::invalid_argument("member " + name + " is not an integer");
    return value;
}

}  // namespace

class OruEndpointResolver::Impl {
public:
    Impl()
        : ctx_(1),
          cache_server_(default_properties().get_string("network.cache_server", kDefaultCacheServer)),
          cache_server_port_(default_properties().get_string("network.cache_server_port", kDefaultCacheServerPort)) {}

    ~Impl() { ctx_.stop(); }

    void resolve(const std::string& domain, Resolver_Func handler);

    // Declared first: destroyed last, after everything that runs on it.
    EventLoops ctx_;
    DnsResolver resolver_;
    std::string host_;
    std::string path_;
    std::string cache_server_;
    std::string cache_server_port_;

private:
    // One GET to the first address; the entries read go into `list`.
    void fetch(const std::string& url, std::vector<Endpoint>& list);
};

void OruEndpointResolver::Impl::resolve(const std::string& domain, Resolver_Func handler) {
    std::vector<Endpoint> list;
    if (!detail::endpoint_domain_parser(domain, cache_server_ + ":" + cache_server_port_, host_, path_)) {
        LOG_WARN("resolver %s: namespace must be [a-z0-9.-]+ and the host host[:port]",
                 log_value(printable(domain)).c_str());
        handler(Err_Exception, list);
        return;
    }
    ResolverError dns_result = Err_Exception;
    std::vector<Endpoint> addresses;
    resolver_.resolve(host_, [&](ResolverError result, std::vector<Endpoint>& found) {
        dns_result = result;
        addresses = found;
    });
    if (dns_result != Err_Success || addresses.empty()) {
        LOG_WARN("dns resolve %s get null ip.", log_value(printable(host_)).c_str());
        handler(Err_Exception, list);
        return;
    }
    const std::string url = addresses.front().to_string() + path_;
    ResolverError result = Err_Success;
    try {
        fetch(url, list);
    } catch (const std::exception& e) {
        LOG_WARN("resolver %s exception: %s", log_value(url).c_str(), log_value(e.what()).c_str());
        result = Err_Exception;
    } catch (...) {
        LOG_WARN("resolver %s exception: %s", log_value(url).c_str(), "unknown exception");
        result = Err_Exception;
    }
    // Outside the try: a handler that throws is not called a second time.
    handler(result, list);
}

void OruEndpointResolver::Impl::fetch(const std::string& url, std::vector<Endpoint>& list) {
    std::string answer;
    {
        // Gone before the lookup returns; its connection closes on its own.
        Channel channel(ctx_, url, std::map<std::string, std::string>{{"pool_size", "1"}});
        answer = channel.request("");
    }
    namespace pt = boost::property_tree;
    pt::ptree tree;
    std::istringstream in(answer + "\n");
    pt::read_json(in, tree);
    size_t index = 0;
    for (const auto& item : tree.get_child("items")) {
        Endpoint ep;
        ep.addr = item.second.get<std::string>("ip");
        ep.port = integer_member(item.second, "port");
        ep.weight = integer_member(item.second, "weight");
        // The address goes in front of a path and picks where traffic goes.
        if (!detail::valid_endpoint_ip(ep.addr) || ep.port < 1 || ep.port > 65535) {
            LOG_WARN("resolver %s skips item %zu: invalid ip \"%s\" or port %d", log_value(url).c_str(), index,
                     printable(ep.addr).c_str(), ep.port);
        } else {
            list.push_back(std::move(ep));
        }
        ++index;
    }
}

OruEndpointResolver::OruEndpointResolver() : impl_(std::make_unique<Impl>()) {}

OruEndpointResolver::~OruEndpointResolver() = default;

void OruEndpointResolver::resolve(const std::string& domain, Resolver_Func handler) {
    if (!handler) throw std::invalid_argument("resolver handler must be callable");
    impl_->resolve(domain, std::move(handler));
}

}  // namespace oru::veltrine
