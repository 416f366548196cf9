#include "veltrine/detail/uri.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace oru::veltrine {
namespace {

struct Case {
    std::string text;
    std::string schema = {};
    std::string user = {};
    std::string passwd = {};
    std::string host = {};
    std::string port = {};
    std::string path = {};
    std::string query = {};
    std::map<std::string, std::string> params = {};
};

void expect_fields(const URI& u, const Case& c) {
    EXPECT_EQ(u.schema, c.schema);
    EXPECT_EQ(u.user, c.user);
    EXPECT_EQ(u.passwd, c.passwd);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.path, c.path);
    EXPECT_EQ(u.query_string, c.query);
    EXPECT_EQ(u.params, c.params);
    EXPECT_EQ(u.endpoint, "");
}

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        // Service and channel addresses.
        {.text = "0.0.0.0:8080", .host = "0.0.0.0", .port = "8080"},
        {.text = "localhost:80", .host = "localhost", .port = "80"},
        {.text = "Svc:80", .host = "Svc", .port = "80"},
        {.text = "a.b:1/x", .host = "a.b", .port = "1", .path = "/x"},
        {.text = "a_b:80", .host = "a_b", .port = "80"},
        {.text = "my-Svc.local:80", .host = "my-Svc.local", .port = "80"},
        {.text = "-h:80", .host = "-h", .port = "80"},
        {.text = "svc.local/x", .host = "svc.local", .path = "/x"},
        {.text = "h//x", .host = "h", .path = "//x"},
        {.text = "http://host:80/p?x", .schema = "http", .host = "host", .port = "80", .path = "/p", .query = "x"},
        {.text = "http://10.0.0.1:8080/p", .schema = "http", .host = "10.0.0.1", .port = "8080", .path = "/p"},
        {.text = "http://svc:80/api;pool_size=4;timeout=100",
         .schema = "http",
         .host = "svc",
         .port = "80",
         .path = "/api",
         .params = {{"pool_size", "4"}, {"timeout", "100"}}},
        {.text = "x://u:p@h:1/p?q=1;a=b",
         .schema = "x",
         .user = "u",
         .passwd = "p",
         .host = "h",
         .port = "1",
         .path = "/p",
         .query = "q=1",
         .params = {{"a", "b"}}},
        {.text = "http://-h", .schema = "http", .host = "-h"},
        {.text = "Http://h", .schema = "Http", .host = "h"},
        {.text = "a+b://h", .schema = "a+b", .host = "h"},
        {.text = "a.b+c://h", .schema = "a.b+c", .host = "h"},
        {.text = "svc+h2.v-1://h", .schema = "svc+h2.v-1", .host = "h"},
        {.text = "a+B://h"},
        // Port text is kept as written; range checks belong to the user.
        {.text = "h:0", .host = "h", .port = "0"},
        {.text = "h:99999999999", .host = "h", .port = "99999999999"},
        // Host names that are all digits stay hosts.
        {.text = "8080", .host = "8080"},
        {.text = "127.0.0.1", .host = "127.0.0.1"},

        // User-info.
        {.text = "user:pw@host:1/p;a=b",
         .user = "user",
         .passwd = "pw",
         .host = "host",
         .port = "1",
         .path = "/p",
         .params = {{"a", "b"}}},
        {.text = "u@h", .user = "u", .host = "h"},
        {.text = "Ab:pw@h", .user = "Ab", .passwd = "pw", .host = "h"},
        {.text = "u:12@h:3", .user = "u", .passwd = "12", .host = "h", .port = "3"},
        {.text = "u:1a@h", .user = "u", .passwd = "1a", .host = "h"},
        {.text = "u@h@x", .user = "u"},
        {.text = "u@:80", .user = "u"},
        // "@" proves the name before ":" was a user, so it is no host.
        {.text = "u:p@", .user = "u", .passwd = "p"},
        {.text = "u:12@", .user = "u", .passwd = "12"},
        {.text = "http://u@", .schema = "http", .user = "u"},
        {.text = "http://tok@/p", .schema = "http", .user = "tok"},
        // A confirmed scheme is no host either.
        {.text = "http://h?x", .schema = "http"},
        // "-" or "." before ":" rules out a user name.
        {.text = "a-b:pw@h", .host = "a-b"},

        // Unix-domain paths: no port, nothing after the path.
        {.text = "/tmp/sock", .path = "/tmp/sock"},
        {.text = "/", .path = "/"},
        {.text = "//", .path = "//"},
        {.text = "/tmp/sock?x"},
        {.text = "/a;b=c"},
        {.text = "/tmp/my sock"},

        // Queries and parameters.
        {.text = "h/q?x=1&y=2;k=v", .host = "h", .path = "/q", .query = "x=1&y=2", .params = {{"k", "v"}}},
        {.text = "h/p?a;k=v;m=w", .host = "h", .path = "/p", .query = "a", .params = {{"k", "v"}, {"m", "w"}}},
        {.text = "h/p?a?b", .host = "h", .path = "/p", .query = "a?b"},
        {.text = "h/q?", .host = "h", .path = "/q"},
        {.text = "h/p?;k=v", .host = "h", .path = "/p"},
        {.text = "h/p?x#f", .host = "h", .path = "/p"},
        {.text = "h/p;a=b?x", .host = "h", .path = "/p"},
        {.text = "h/q;k=v;k=w", .host = "h", .path = "/q", .params = {{"k", "w"}}},
        {.text = "h/q;k=v;", .host = "h", .path = "/q", .params = {{"k", "v"}}},
        {.text = "h/q;k=v;j", .host = "h", .path = "/q", .params = {{"k", "v"}}},
        {.text = "h/q;k=", .host = "h", .path = "/q"},
        {.text = "h/q;=v", .host = "h", .path = "/q"},
        {.text = "h/q;k=v=w", .host = "h", .path = "/q"},

        // Texts that give neither port nor path.
        {.text = ""},
        {.text = "localhost", .host = "localhost"},
        {.text = "h:80?x", .host = "h"},
        {.text = "h:80a", .host = "h"},
        {.text = "h.x:80a", .host = "h.x"},
        {.text = "h:8 0", .host = "h"},
        {.text = "h:", .host = "h"},
        {.text = "h:/", .host = "h"},
        {.text = "-h:/p", .host = "-h"},
        {.text = "u@h:/p", .user = "u", .host = "h"},
        {.text = "a.b:/p", .host = "a.b"},
        {.text = "h?x"},
        {.text = "h;k=v"},
        {.text = ":80"},
        {.text = "a+b"},
        {.text = "a+b:80"},
        {.text = "aB://h", .host = "aB"},
        {.text = "HTTP://h", .host = "HTTP"},
        // Scheme seen but no valid authority: the name stays as host.
        {.text = "x:///p", .host = "x"},
        {.text = "http:/h", .host = "http"},
        {.text = "http:/hx", .host = "http"},
        {.text = "a+b:/hx"},
        {.text = "http://", .host = "http"},
        // Bracketed IPv6 literals are not accepted at all.
        {.text = "[::1]:80"},
        {.text = "http://[::1]:80/", .host = "http"},
        {.text = "::1"},
        // Bytes outside ASCII classes, and a NUL inside the text, stop parsing.
        {.text = "h\xc3\xa9llo:80"},
        {.text = std::string("h\0:80", 5)},
        {.text = std::string("/tmp\0x", 6)},
    };
    return table;
}

TEST(UriTest, ParsesTable) {
    for (const Case& c : cases()) {
        SCOPED_TRACE("text: \"" + c.text + "\"");
        URI u;
        EXPECT_TRUE(parse_uri(c.text, u));
        expect_fields(u, c);
    }
}

TEST(UriTest, CreateCopiesPathIntoEndpoint) {
    const URI u = URI::create("http://svc:80/api;timeout=5");
    EXPECT_EQ(u.host, "svc");
    EXPECT_EQ(u.port, "80");
    EXPECT_EQ(u.path, "/api");
    EXPECT_EQ(u.endpoint, "/api");
    EXPECT_EQ(u.params.at("timeout"), "5");

    const URI lone = URI::create("/tmp/sock");
    EXPECT_EQ(lone.endpoint, "/tmp/sock");
    EXPECT_TRUE(URI::create("localhost").endpoint.empty());
}

TEST(UriTest, ReusedRecordKeepsNothingOfEarlierText) {
    URI u;
    parse_uri("http://u:p@h:1/p?q;k=v", u);
    u.endpoint = "stale";
    parse_uri("h2", u);
    expect_fields(u, {.text = "h2", .host = "h2"});
}

TEST(UriTest, TextFormParsesBack) {
    for (const Case& c : cases()) {
        URI u;
        parse_uri(c.text, u);
        // A scheme alone has no text that parses to it.
        if (!u.schema.empty() && u.host.empty() && u.user.empty()) continue;
        SCOPED_TRACE("text: \"" + c.text + "\" -> \"" + u.str() + "\"");
        URI back;
        parse_uri(u.str(), back);
        expect_fields(back, {.text = "",
                             .schema = u.schema,
                             .user = u.user,
                             .passwd = u.passwd,
                             .host = u.host,
                             .port = u.port,
                             .path = u.path,
                             .query = u.query_string,
                             .params = u.params});
    }
}

bool all_of_class(const std::string& s, const std::function<bool(char)>& ok) {
    for (char c : s)
        if (!ok(c)) return false;
    return true;
}

bool alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The first broken invariant of a parse result, or "" when all hold.
std::string broken_invariant(const std::string& text, const URI& u) {
    auto in_text = [&](const std::string& f) { return f.empty() || text.find(f) != std::string::npos; };
    if (!in_text(u.schema) || !in_text(u.user) || !in_text(u.passwd) || !in_text(u.host) || !in_text(u.port) ||
        !in_text(u.path) || !in_text(u.query_string))
        return "field not taken from the text";
    if (!u.schema.empty() && !(alnum(u.schema[0]) && !(u.schema[0] >= '0' && u.schema[0] <= '9') &&
                               all_of_class(u.schema.substr(1), [](char c) {
                                   return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '+' || c == '-' ||
                                          c == '.';
                               })))
        return "schema";
    if (!all_of_class(u.user, alnum) || !all_of_class(u.passwd, alnum)) return "user-info";
    if (!u.passwd.empty() && u.user.empty()) return "password without user";
    if (!all_of_class(u.host, [](char c) { return alnum(c) || c == '-' || c == '.' || c == '_'; })) return "host";
    if (!all_of_class(u.port, [](char c) { return c >= '0' && c <= '9'; })) return "port";
    if (!u.port.empty() && u.host.empty()) return "port without host";
    if (!u.path.empty() && (u.path[0] != '/' || !all_of_class(u.path, [](char c) {
                                return alnum(c) || c == '-' || c == '.' || c == '/' || c == '_';
                            })))
        return "path";
    if (!u.query_string.empty() && u.path.empty()) return "query without path";
    if (!all_of_class(u.query_string, [](char c) {
            return alnum(c) || c == '&' || c == '-' || c == '.' || c == '=' || c == '?' || c == '_';
        }))
        return "query";
    if (!u.params.empty() && u.path.empty()) return "params without path";
    for (const auto& [k, v] : u.params) {
        auto param = [](char c) { return alnum(c) || c == '-' || c == '_'; };
        if (k.empty() || v.empty() || !all_of_class(k, param) || !all_of_class(v, param)) return "param";
    }
    if (!u.schema.empty() && u.host.empty() && u.user.empty()) return "";
    URI back;
    parse_uri(u.str(), back);
    if (back.schema != u.schema || back.user != u.user || back.passwd != u.passwd || back.host != u.host ||
        back.port != u.port || back.path != u.path || back.query_string != u.query_string || back.params != u.params)
        return "text form does not parse back: " + u.str();
    return "";
}

// Every text of up to five characters over the characters that steer the
// machine: each result must be well formed and survive a round trip.
TEST(UriTest, AllShortTextsGiveWellFormedRecords) {
    const std::string alphabet = "aB1:/@;=?.+_-";
    std::string text;
    std::size_t checked = 0;
    std::function<void()> walk = [&] {
        URI u;
        ASSERT_TRUE(parse_uri(text, u));
        const std::string why = broken_invariant(text, u);
        ASSERT_EQ(why, "") << "text: \"" << text << "\"";
        ++checked;
        if (text.size() == 5) return;
        for (char c : alphabet) {
            text.push_back(c);
            walk();
            text.pop_back();
            if (HasFatalFailure()) return;
        }
    };
    walk();
    EXPECT_GT(checked, 400000u);
}

TEST(UriTest, LongHostileTextsStayInBounds) {
    const std::vector<std::string> texts = {
        std::string(1 << 16, 'a'),
        "http://" + std::string(1 << 16, '/'),
        "h/p" + std::string(1 << 15, ';'),
        "h/p;" + std::string(1 << 15, 'k') + "=",
        "u:" + std::string(1 << 15, '1') + "@",
        std::string(1 << 12, '\0'),
        std::string(1 << 12, '\xff'),
    };
    for (const std::string& t : texts) {
        URI u;
        EXPECT_TRUE(parse_uri(t, u));
        EXPECT_EQ(broken_invariant(t, u), "");
    }
    URI many;
    std::string t = "h/p";
    for (int i = 0; i < 1000; ++i) t += ";k" + std::to_string(i) + "=v";
    parse_uri(t, many);
    EXPECT_EQ(many.params.size(), 1000u);
    EXPECT_EQ(many.params.at("k999"), "v");
}

}  // namespace
}  // namespace oru::veltrine
