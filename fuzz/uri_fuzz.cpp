// libFuzzer target for the address parser. Besides memory safety it checks
// that every stored field is made only of the characters that field allows
// and that the text form of a record parses back to the same record.
//
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined \
//     -Iframework/rpc/include framework/rpc/src/uri.cpp fuzz/uri_fuzz.cpp

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "veltrine/detail/uri.h"

namespace {

using oru::veltrine::parse_uri;
using oru::veltrine::URI;

bool digit(char c) { return c >= '0' && c <= '9'; }
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool alnum(char c) { return digit(c) || letter(c); }

template <typename Pred>
bool only(const std::string& s, Pred ok) {
    for (char c : s)
        if (!ok(c)) return false;
    return true;
}

void require(bool ok) {
    if (!ok) std::abort();
}

bool same(const URI& a, const URI& b) {
    return a.schema == b.schema && a.user == b.user && a.passwd == b.passwd && a.host == b.host && a.port == b.port &&
           a.path == b.path && a.params == b.params && a.query_string == b.query_string && a.endpoint == b.endpoint;
}

void check(const std::string& text, const URI& u) {
    auto from_text = [&](const std::string& f) { return f.empty() || text.find(f) != std::string::npos; };
    require(from_text(u.schema) && from_text(u.user) && from_text(u.passwd) && from_text(u.host) && from_text(u.port) &&
            from_text(u.path) && from_text(u.query_string));
    require(u.endpoint.empty());

    require(u.schema.empty() || (letter(u.schema[0]) && only(u.schema.substr(1), [](char c) {
                                     return digit(c) || (c >= 'a' && c <= 'z') || c == '+' || c == '-' || c == '.';
                                 })));
    require(only(u.user, alnum) && only(u.passwd, alnum));
    require(u.passwd.empty() || !u.user.empty());
    require(only(u.host, [](char c) { return alnum(c) || c == '-' || c == '.' || c == '_'; }));
    require(only(u.port, digit));
    require(u.port.empty() || !u.host.empty());
    require(u.path.empty() || (u.path[0] == '/' && only(u.path, [](char c) {
                                   return alnum(c) || c == '-' || c == '.' || c == '/' || c == '_';
                               })));
    require(only(u.query_string, [](char c) {
        return alnum(c) || c == '&' || c == '-' || c == '.' || c == '=' || c == '?' || c == '_';
    }));
    require(u.query_string.empty() || !u.path.empty());
    require(u.params.empty() || !u.path.empty());
    for (const auto& [k, v] : u.params) {
        auto param = [](char c) { return alnum(c) || c == '-' || c == '_'; };
        require(!k.empty() && !v.empty() && only(k, param) && only(v, param));
    }

    // A scheme alone has no text form that parses to it.
    if (!u.schema.empty() && u.host.empty() && u.user.empty()) return;
    URI back;
    require(parse_uri(u.str(), back));
    require(same(u, back));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    URI u;
    require(parse_uri(text, u));
    check(text, u);

    // Parsing into a used record must give the same result as a fresh one.
    URI reused;
    parse_uri("http://u:p@h:1/p?q;k=v", reused);
    parse_uri(text, reused);
    require(same(u, reused));
    return 0;
}
