#include "veltrine/resolver.h"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "veltrine/detail/oru_endpoint_resolver.h"

using namespace oru::veltrine;

namespace {

using Entries = std::vector<std::pair<std::string, int>>;  // (addr, port)

struct Lookup {
    int calls = 0;
    ResolverError result = Err_Exception;
    std::vector<Endpoint> endpoints;
};

// Runs one lookup; the handler must have run, once, by the time resolve() returns.
Lookup lookup(Resolver& resolver) {
    Lookup out;
    resolver.resolve([&out](ResolverError result, std::vector<Endpoint>& list) {
        ++out.calls;
        out.result = result;
        out.endpoints = list;
        list.clear();  // the callee may change the list; the resolver must not care
    });
    return out;
}

Entries entries(const std::vector<Endpoint>& list) {
    Entries out;
    for (const auto& ep : list) out.emplace_back(ep.addr, ep.port);
    return out;
}

std::vector<std::string> texts(const std::vector<Endpoint>& list) {
    std::vector<std::string> out;
    for (const auto& ep : list) out.push_back(ep.to_string());
    return out;
}

struct ListCase {
    std::string domain;
    Entries entries;
    std::vector<std::string> texts;
};

TEST(Resolver, AddressListsParseOnceAndGiveTheSameListEveryTime) {
    const std::vector<ListCase> cases = {
        {"iplist:10.0.0.1:80,10.0.0.2", {{"10.0.0.1", 80}, {"10.0.0.2", -1}}, {"10.0.0.1:80", "10.0.0.2"}},
        {"iplist:127.0.0.1:9000,", {{"127.0.0.1", 9000}, {"", -1}}, {"127.0.0.1:9000", ""}},
        {"iplist:", {{"", -1}}, {""}},
        {"iplist:a,,b", {{"a", -1}, {"", -1}, {"b", -1}}, {"a", "", "b"}},
        // Junk after the digits is ignored; leading blanks and signs are read.
        {"iplist:h:80abc,k: 81", {{"h", 80}, {"k", 81}}, {"h:80", "k:81"}},
        {"iplist:h:-1,k:0,m:2147483647", {{"h", -1}, {"k", 0}, {"m", INT_MAX}}, {"h", "k", "m:2147483647"}},
        // "endpoint" inside an address list does not change its kind.
        {"iplist:endpoint.svc:8080", {{"endpoint.svc", 8080}}, {"endpoint.svc:8080"}},
        // Any 7 characters are skipped, the separator included.
        {"iplist/h:1", {{"h", 1}}, {"h:1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.domain);
        Resolver resolver(c.domain);
        EXPECT_EQ(resolver.type(), Resolver::TYPE_IPLIST);
        for (int round = 0; round < 2; ++round) {
            const Lookup got = lookup(resolver);
            EXPECT_EQ(got.calls, 1);
            EXPECT_EQ(got.result, Err_Success);
            EXPECT_EQ(entries(got.endpoints), c.entries);
            EXPECT_EQ(texts(got.endpoints), c.texts);
            for (const auto& ep : got.endpoints) EXPECT_EQ(ep.weight, 0);
        }
    }
}

TEST(Resolver, AddressListsThatDoNotParseThrowFromTheConstructor) {
    struct Bad {
        std::string domain;
        std::function<void(const std::string&)> check;
    };
    auto throws = [](const std::string& domain, auto tag, const std::string& what) {
        try {
            Resolver r(domain);
            ADD_FAILURE() << domain << " parsed";
        } catch (const decltype(tag)& e) {
            EXPECT_EQ(std::string(e.what()).rfind(what, 0), 0u) << domain << ": " << e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << domain << " threw another exception: " << e.what();
        }
    };
    throws("iplist", std::out_of_range(""), "basic_string::substr");
    throws("iplist:a:x", std::invalid_argument(""), "stoi");
    throws("iplist:ok:1,a:", std::invalid_argument(""), "stoi");
    throws("iplist:a:2147483648", std::out_of_range(""), "stoi");
    throws("iplist:a:-2147483649", std::out_of_range(""), "stoi");
}

TEST(Resolver, KindFollowsTheWordsInTheDomain) {
    const std::vector<std::pair<std::string, Resolver::ResolverType>> cases = {
        {"iplist:1.2.3.4", Resolver::TYPE_IPLIST},  {"endpoint,iplist", Resolver::TYPE_IPLIST},
        {"endpoint:/ns", Resolver::TYPE_ENDPOINTS}, {"endpoint:/127.0.0.1:1/ns", Resolver::TYPE_ENDPOINTS},
        {"127.0.0.1:8080", Resolver::TYPE_DNS},     {"ipli", Resolver::TYPE_DNS},
    };
    for (const auto& [domain, type] : cases) {
        Resolver r(domain);
        EXPECT_EQ(r.type(), type) << domain;
    }
    Resolver r("iplist:a");
    EXPECT_THROW(r.resolve(Resolver_Func()), std::invalid_argument);
    Resolver moved(std::move(r));
    EXPECT_EQ(lookup(moved).calls, 1);
    EXPECT_THROW(lookup(r), std::logic_error);
}

// The first IPv4 line of /etc/hosts: (name, address), or empty names.
std::pair<std::string, std::string> hosts_entry() {
    std::ifstream in("/etc/hosts");
    for (std::string line; std::getline(in, line);) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string address, name;
        if (words >> address >> name && address.find('.') != std::string::npos &&
            address.find(':') == std::string::npos)
            return {name, address};
    }
    return {};
}

struct DnsCase {
    std::string domain;
    std::string addr;
    int port;
};

// Numeric names and names of /etc/hosts only: nothing asks a name server.
TEST(Resolver, DnsWithoutAServerAppliesOnlyAPortAboveZero) {
    std::vector<DnsCase> cases = {
        {"127.0.0.1", "127.0.0.1", -1},
        {"127.0.0.2:8080", "127.0.0.2", 8080},
        {"127.0.0.3:", "127.0.0.3", -1},
        {"127.0.0.4:abc", "127.0.0.4", -1},
        {"127.0.0.5:0", "127.0.0.5", -1},
        {"127.0.0.6:99abc", "127.0.0.6", 99},
        {"127.0.0.7:99999999999", "127.0.0.7", -1},  // beyond int: no port, not a wrapped one
    };
    const auto [name, address] = hosts_entry();
    if (!name.empty()) {
        cases.push_back({name, address, -1});
        cases.push_back({name + ":8080", address, 8080});
        cases.push_back({name + ":", address, -1});
        cases.push_back({name + ":abc", address, -1});
    } else {
        std::printf("no IPv4 line in /etc/hosts: names of the hosts file are not tried\n");
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.domain);
        Resolver resolver(c.domain);
        ASSERT_EQ(resolver.type(), Resolver::TYPE_DNS);
        // Each lookup reports its own addresses only.
        for (int round = 0; round < 2; ++round) {
            const Lookup got = lookup(resolver);
            EXPECT_EQ(got.calls, 1);
            EXPECT_EQ(got.result, Err_Success);
            ASSERT_EQ(got.endpoints.size(), 1u);
            EXPECT_EQ(got.endpoints[0].addr, c.addr);
            EXPECT_EQ(got.endpoints[0].port, c.port);
            EXPECT_EQ(got.endpoints[0].weight, 0);
        }
    }
}

TEST(Resolver, AHandlerThatThrowsReachesTheCallerAfterOneCall) {
    for (const char* domain : {"127.0.0.1:80", "iplist:a"}) {
        Resolver resolver(domain);
        int calls = 0;
        EXPECT_THROW(resolver.resolve([&](ResolverError, std::vector<Endpoint>&) {
            ++calls;
            throw std::runtime_error("handler");
        }),
                     std::runtime_error);
        EXPECT_EQ(calls, 1) << domain;
        // The resolver is still usable.
        EXPECT_EQ(lookup(resolver).result, Err_Success) << domain;
    }
}

struct DomainCase {
    std::string domain;
    bool ok;
    std::string host;
    std::string path;
};

TEST(EndpointDomain, NamespacesAndHostsAreCheckedBeforeAnyRequest) {
    const std::string g = kEndpointApiGroup;
    const std::string cache = "cache.example:8080";
    const std::vector<DomainCase> cases = {
        {"endpoint:/ns", true, cache, "/apis/" + g + "/v1/namespaces/ns/oruendpoints"},
        {"endpoint:/my-ns.v2", true, cache, "/apis/" + g + "/v1/namespaces/my-ns.v2/oruendpoints"},
        {"endpoint", true, cache, "/apis/" + g + "/v1/namespaces/endpoint/oruendpoints"},
        {"endpoint:/127.0.0.1:9000/ns", true, "127.0.0.1:9000",
         "/exported/apis/" + g + "/v1/namespaces/ns/oruendpoints"},
        {"endpoint:/svc.test/a-b", true, "svc.test", "/exported/apis/" + g + "/v1/namespaces/a-b/oruendpoints"},
        {"endpoint:/svc_1:65535/ns", true, "svc_1:65535", "/exported/apis/" + g + "/v1/namespaces/ns/oruendpoints"},
        // Namespaces.
        {"endpoint:/", false, "", ""},
        {"endpoint:/NS", false, "", ""},
        {"endpoint:/ns?x=1", false, "", ""},
        {"endpoint:/ns#f", false, "", ""},
        {"endpoint:/n s", false, "", ""},
        {"endpoint:/ns\r\nX: y", false, "", ""},
        {"endpoint:/h:1/", false, "", ""},
        {"endpoint:/h:1/a/b", false, "", ""},
        {"endpoint:/h:1/..%2f", false, "", ""},
        // Hosts.
        {"endpoint://ns", false, "", ""},
        {"endpoint:/:80/ns", false, "", ""},
        {"endpoint:/h:/ns", false, "", ""},
        {"endpoint:/h:0/ns", false, "", ""},
        {"endpoint:/h:65536/ns", false, "", ""},
        {"endpoint:/h:80x/ns", false, "", ""},
        {"endpoint:/h:1:2/ns", false, "", ""},
        {"endpoint:/u@h:80/ns", false, "", ""},
        {"endpoint:/h?:80/ns", false, "", ""},
        {"endpoint:/h h/ns", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.domain);
        std::string host = "untouched", path = "untouched";
        EXPECT_EQ(detail::endpoint_domain_parser(c.domain, cache, host, path), c.ok);
        EXPECT_EQ(host, c.ok ? c.host : "untouched");
        EXPECT_EQ(path, c.ok ? c.path : "untouched");
    }
}

TEST(EndpointDomain, AnswerAddressesThatWouldChangeTheUrlAreRefused) {
    for (const char* ip : {"127.0.0.1", "10.1.1.1", "host-a.svc", "h_1", ""})
        EXPECT_TRUE(detail::valid_endpoint_ip(ip)) << ip;
    for (const char* ip : {"1.2.3.4/x", "1.2.3.4?", "1.2.3.4#", "u@1.2.3.4", "1.2.3.4 ", "1.2\t3", "a\r\nb", "a\x7f"})
        EXPECT_FALSE(detail::valid_endpoint_ip(ip)) << ip;
    EXPECT_FALSE(detail::valid_endpoint_ip(std::string("a\0b", 3)));
}

}  // namespace
