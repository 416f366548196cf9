#pragma once

#include <map>
#include <string>

namespace oru::veltrine {

// Fields of an address text such as "http://user:pw@host:80/p?q;k=v".
// A field the text does not carry stays empty; the port stays text.
struct URI {
    URI();
    ~URI();
    URI(const URI&) = default;
    URI(URI&&) noexcept = default;
    URI& operator=(const URI&) = default;
    URI& operator=(URI&&) noexcept = default;

    // Parses `text` into a fresh record; `endpoint` becomes a copy of `path`.
    static URI create(const std::string& text);

    // Text form of the record, in the shape the parser accepts.
    std::string str() const;

    std::string schema;
    std::string user;
    std::string passwd;
    std::string host;
    std::string port;
    std::string path;
    std::map<std::string, std::string> params;
    std::string query_string;
    std::string endpoint;  // never written by parse_uri, only by create; kept for its callers
};

// Reads `str` left to right and stops at the first character it does not
// accept; what was stored until then is the result. Any earlier content of
// `uri` is discarded first. Always returns true.
bool parse_uri(const std::string& str, URI& uri);

}  // namespace oru::veltrine
