#include "veltrine/detail/uri.h"

#include <cstddef>

namespace oru::veltrine {

namespace {

// Characters are passed as int so that "past the end" (-1) belongs to no
// class; bytes from 0x80 up belong to none either.
constexpr int kEnd = -1;

bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_lower(int c) { return c >= 'a' && c <= 'z'; }
bool is_upper(int c) { return c >= 'A' && c <= 'Z'; }
bool is_letter(int c) { return is_lower(c) || is_upper(c); }
bool is_alnum(int c) { return is_digit(c) || is_letter(c); }
bool is_host_start(int c) { return c == '-' || c == '.' || c == '_'; }
bool is_host_char(int c) { return is_alnum(c) || is_host_start(c); }
bool is_scheme_char(int c) { return is_digit(c) || is_lower(c) || c == '+' || c == '-' || c == '.'; }
bool is_path_char(int c) { return is_alnum(c) || c == '-' || c == '.' || c == '/' || c == '_'; }
bool is_query_char(int c) {
    return is_alnum(c) || c == '&' || c == '-' || c == '.' || c == '=' || c == '?' || c == '_';
}
bool is_param_char(int c) { return is_alnum(c) || c == '-' || c == '_'; }

enum class State {
    Start,
    LonePath,
    First,
    SchemeOnly,
    SchemeOrHost,
    Slashes,
    UserOrHost,
    AfterColon,
    PortOrPassword,
    Password,
    AfterAt,
    Host,
    Port,
    Path,
    Query,
    Params,
    Value,
    Stop,
};

// One left-to-right pass. `tok_` marks where the current token began; the
// token is copied out only when a field is stored.
class UriMachine {
public:
    UriMachine(const std::string& text, URI& uri) : s_(text), n_(text.size()), uri_(uri) {}

    void run() {
        while (state_ != State::Stop) step();
    }

private:
    // Every read goes through here, so look-ahead past the end is harmless.
    int at(std::size_t i) const { return i < n_ ? static_cast<unsigned char>(s_[i]) : kEnd; }
    std::string token() const { return s_.substr(tok_, i_ - tok_); }
    std::string candidate() const { return s_.substr(cand_, cand_end_ - cand_); }
    void mark_candidate() {
        cand_ = tok_;
        cand_end_ = i_;
    }

    void go(State next) {
        state_ = next;
        ++i_;
    }
    void begin(State next) {
        tok_ = i_;
        go(next);
    }
    void stop() { state_ = State::Stop; }
    void to_path() {
        // The path token starts with the "/" under i_.
        begin(State::Path);
    }

    // The user-info part is closed by "@": the name stored as host at the
    // ":" was only a guess, and the real host (if any) follows.
    void close_user_info() {
        uri_.user = candidate();
        uri_.passwd = token();
        uri_.host.clear();
        go(State::AfterAt);
    }

    // The token ends at the "/" under i_, which begins the path.
    void store_then_path(std::string& field) {
        field = token();
        to_path();
    }
    // A character the state does not take: the token counts only when the
    // text ended there.
    void stop_storing_at_end(int c, std::string& field) {
        if (c == kEnd) field = token();
        stop();
    }
    // Steps over the separator under i_; the token begins after it.
    void skip_then_begin(State next) {
        go(next);
        tok_ = i_;
    }

    void step() {
        const int c = at(i_);
        switch (state_) {
            case State::Start: return on_start(c);
            case State::LonePath: return on_lone_path(c);
            case State::First: return on_first(c);
            case State::SchemeOnly: return on_scheme_only(c);
            case State::SchemeOrHost: return on_scheme_or_host(c);
            case State::Slashes: return on_slashes(c);
            case State::UserOrHost: return on_user_or_host(c);
            case State::AfterColon: return on_after_colon(c);
            case State::PortOrPassword: return on_port_or_password(c);
            case State::Password: return on_password(c);
            case State::AfterAt: return on_after_at(c);
            case State::Host: return on_host(c);
            case State::Port: return on_port(c);
            case State::Path: return on_path(c);
            case State::Query: return on_query(c);
            case State::Params: return on_params();
            case State::Value: return on_value();
            case State::Stop: return;
        }
    }

    void on_start(int c) {
        if (c == '/')
            go(State::LonePath);
        else if (is_host_start(c))
            begin(State::Host);
        else if (is_digit(c))
            begin(State::UserOrHost);
        else if (is_letter(c))
            begin(State::First);
        else
            stop();
    }

    // Only a text made of path chars alone is stored, and then whole.
    void on_lone_path(int c) {
        if (is_path_char(c)) {
            go(State::LonePath);
            return;
        }
        if (c == kEnd) uri_.path = s_;
        stop();
    }

    // A letter began the text: a scheme, a host or a user name, until a
    // character tells them apart.
    void on_first(int c) {
        if (is_lower(c) || is_digit(c))
            go(State::First);
        else if (c == '+')
            go(State::SchemeOnly);
        else if (c == '-' || c == '.')
            go(State::SchemeOrHost);
        else if (is_upper(c))
            go(State::UserOrHost);
        else if (c == '_')
            go(State::Host);
        else if (c == '/')
            store_then_path(uri_.host);
        else if (c == ':') {
            uri_.host = token();
            mark_candidate();  // scheme or user name, whichever follows
            go(at(i_ + 1) == '/' ? State::Slashes : State::AfterColon);
        } else if (c == '@') {
            uri_.user = token();
            go(State::AfterAt);
        } else
            stop_storing_at_end(c, uri_.host);
    }

    void on_scheme_only(int c) {
        if (is_scheme_char(c))
            go(State::SchemeOnly);
        else if (c == ':' && at(i_ + 1) == '/') {
            mark_candidate();
            go(State::Slashes);
        } else
            stop();
    }

    void on_scheme_or_host(int c) {
        if (is_lower(c) || is_digit(c) || c == '-' || c == '.')
            go(State::SchemeOrHost);
        else if (c == '+')
            go(State::SchemeOnly);
        else if (is_upper(c) || c == '_')
            go(State::Host);
        else if (c == '/')
            store_then_path(uri_.host);
        else if (c == ':') {
            uri_.host = token();
            const int next = at(i_ + 1);
            if (next == '/') {
                mark_candidate();
                go(State::Slashes);
            } else if (is_digit(next))
                skip_then_begin(State::Port);
            else
                stop();
        } else
            stop_storing_at_end(c, uri_.host);
    }

    void on_slashes(int c) {
        // i_ is on the first "/" after the ":".
        const int first = at(i_ + 2);
        if (c != '/' || at(i_ + 1) != '/' || !(is_host_start(first) || is_alnum(first))) {
            stop();
            return;
        }
        // The scheme is confirmed, so the name stored as host at the ":"
        // was the scheme and not a host.
        uri_.schema = candidate();
        uri_.host.clear();
        i_ += 2;
        begin(is_alnum(first) ? State::UserOrHost : State::Host);
    }

    void on_user_or_host(int c) {
        if (is_alnum(c))
            go(State::UserOrHost);
        else if (is_host_start(c))
            go(State::Host);
        else if (c == '/')
            store_then_path(uri_.host);
        else if (c == ':') {
            uri_.host = token();
            mark_candidate();
            go(State::AfterColon);
        } else if (c == '@') {
            uri_.user = token();
            go(State::AfterAt);
        } else
            stop_storing_at_end(c, uri_.host);
    }

    void on_after_colon(int c) {
        if (is_digit(c))
            begin(State::PortOrPassword);
        else if (is_letter(c))
            begin(State::Password);
        else
            stop();
    }

    void on_port_or_password(int c) {
        if (is_digit(c))
            go(State::PortOrPassword);
        else if (is_letter(c))
            go(State::Password);
        else if (c == '/')
            store_then_path(uri_.port);
        else if (c == '@')
            close_user_info();
        else
            stop_storing_at_end(c, uri_.port);
    }

    void on_password(int c) {
        if (is_alnum(c))
            go(State::Password);
        else if (c == '@')
            close_user_info();
        else
            stop();
    }

    void on_after_at(int c) {
        if (is_host_char(c))
            begin(State::Host);
        else
            stop();
    }

    void on_host(int c) {
        if (is_host_char(c))
            go(State::Host);
        else if (c == '/')
            store_then_path(uri_.host);
        else if (c == ':') {
            uri_.host = token();
            if (is_digit(at(i_ + 1)))
                skip_then_begin(State::Port);
            else
                stop();
        } else
            stop_storing_at_end(c, uri_.host);
    }

    void on_port(int c) {
        if (is_digit(c))
            go(State::Port);
        else if (c == '/')
            store_then_path(uri_.port);
        else
            stop_storing_at_end(c, uri_.port);
    }

    void on_path(int c) {
        if (is_path_char(c))
            go(State::Path);
        else if (c == ';') {
            uri_.path = token();
            go(State::Params);
        } else if (c == '?') {
            uri_.path = token();
            skip_then_begin(State::Query);
        } else
            stop_storing_at_end(c, uri_.path);
    }

    void on_query(int c) {
        if (is_query_char(c))
            go(State::Query);
        else if (c == kEnd) {
            if (i_ > tok_) uri_.query_string = token();
            stop();
        } else if (c == ';' && i_ > tok_) {
            uri_.query_string = token();
            go(State::Params);
        } else
            stop();
    }

    // A key: one or more param chars, then "=".
    void on_params() {
        tok_ = i_;
        while (is_param_char(at(i_))) ++i_;
        if (i_ == tok_ || at(i_) != '=') {
            stop();
            return;
        }
        cand_ = tok_;
        cand_end_ = i_;
        ++i_;
        state_ = State::Value;
    }

    // A value: one or more param chars, then the end or ";".
    void on_value() {
        tok_ = i_;
        while (is_param_char(at(i_))) ++i_;
        const int after = at(i_);
        if (i_ == tok_ || (after != kEnd && after != ';')) {
            stop();
            return;
        }
        uri_.params[candidate()] = token();  // a repeated key keeps the last
        if (after == kEnd)
            stop();
        else
            go(State::Params);
    }

    const std::string& s_;
    const std::size_t n_;
    URI& uri_;
    State state_ = State::Start;
    std::size_t i_ = 0;
    std::size_t tok_ = 0;
    // The name before a ":" that may turn out to be a scheme or a user name,
    // or the key of the parameter being read.
    std::size_t cand_ = 0;
    std::size_t cand_end_ = 0;
};

}  // namespace

URI::URI() = default;
URI::~URI() = default;

URI URI::create(const std::string& text) {
    URI uri;
    parse_uri(text, uri);
    uri.endpoint = uri.path;
    return uri;
}

std::string URI::str() const {
    std::string out;
    if (!schema.empty()) out += schema + "://";
    if (!user.empty() || !passwd.empty()) {
        out += user;
        if (!passwd.empty()) out += ":" + passwd;
        out += "@";
    }
    out += host;
    if (!port.empty()) out += ":" + port;
    out += path;
    if (!query_string.empty()) out += "?" + query_string;
    for (const auto& [key, value] : params) out += ";" + key + "=" + value;
    return out;
}

bool parse_uri(const std::string& str, URI& uri) {
    // A reused record must not keep fields of an earlier text.
    uri = URI();
    UriMachine(str, uri).run();
    return true;
}

}  // namespace oru::veltrine
