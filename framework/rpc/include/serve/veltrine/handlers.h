#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "veltrine/common.h"

namespace oru::veltrine {

// Records the values of selected named signals of a connection. Names match
// ASCII case-insensitively and are stored under the spelling of the filter.
class ContextualHandler {
public:
    explicit ContextualHandler(const std::vector<std::string>& names);

    // Recording is on from construction; kept for its callers.
    void enable_header() { enable_header_ = true; }
    void disable_header() { enable_header_ = false; }

    // True (the signal is consumed) when `sig` is one of the filter's names.
    bool sig_handler(const std::string& sig, const std::string& val);

    // The recorded value, empty when never recorded.
    const std::string& field(const std::string& name) const;
    void clear_fields() { fields_.clear(); }

protected:
    bool enable_header_ = true;
    std::set<std::string> filter_;
    std::map<std::string, std::string> fields_;
};

// Admits one request at a time: each request line ("_Request-Method") starts
// a new request with no recorded fields, and an admission covers only the
// request it was checked for.
class APIGuard : public ContextualHandler {
public:
    using TokenFunc = std::function<std::string()>;

    APIGuard(const std::string& token, MsgHandler handler);
    APIGuard(TokenFunc token, MsgHandler handler);
    APIGuard(const APIGuard& other);

    // Records a signal; "_Request-Method" first forgets the previous request.
    // "_upgraded_" says the connection now carries the messages of one
    // upgraded request: an admission then covers all of them.
    bool sig_handler(const std::string& sig, const std::string& val);

    // True when the recorded Authorization carries the token, "Bearer " and
    // the token, or "ORU " and the request's signature under the token (with
    // a Date, in one of the HTTP date forms, at most 15 minutes from the
    // local clock, and a Content-MD5, when sent, matching `body`). Otherwise throws
    // handler_exception 401 "Authorization failed.". Either way the recorded
    // fields are forgotten, so the next request is examined on its own.
    bool check(const std::string& body);

    // "_expect_continue_" asks, before the body is read, whether the request's
    // credentials already fail; true means they do (the body is not checked).

    // Whether the last check admitted its request (cleared by the next request line).
    bool admitted() const { return is_access_auth_; }

    // The guarded handler, called only after check() admitted the request.
    std::string operator()(const std::string& body);

    // The text a client signs: method, md5, type, date and resource joined by '\n'.
    static std::string signed_text(const std::string& method, const std::string& md5, const std::string& type,
                                   const std::string& date, const std::string& resource);

private:
    // The recorded Authorization against the token; with a body, a sent
    // Content-MD5 must match it as well.
    bool credentials_ok(const std::string* body) const;

    TokenFunc token_;
    MsgHandler handler_;
    bool is_access_auth_ = false;  // the current request was admitted
    bool upgraded_ = false;        // later messages belong to the admitted request
};

// One guard per connection (or per route switch): its handler checks and then
// calls `handler`, its hook records the request's signals.
Initializer api_guard(std::string token, MsgHandler handler);

// framework.health_status becomes 0 once rpc.ready and model.ready are both 1,
// unless it was forced positive. Never writes a non-zero value. Also makes
// sure watch_health() is in place, for callers that listen on rpc.ready only.
void update_health();

// Registers, once per process, EDGE listeners on rpc.ready and model.ready
// that run update_health, so readiness set in either order is followed.
void watch_health();

}  // namespace oru::veltrine
