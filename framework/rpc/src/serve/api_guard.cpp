#include <chrono>
#include <memory>
#include <utility>

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/md5.h>

#include "veltrine/core.h"
#include "veltrine/detail/http_date.h"
#include "veltrine/handlers.h"
#include "veltrine/signal_keys.h"
#include "veltrine/signature.h"

namespace oru::veltrine {

namespace {

const char* const kMethod = keys::kRequestMethod;
const char* const kResource = keys::kCanonicalizedResource;
const char* const kMd5 = "Content-Md5";
const char* const kDate = "Date";
const char* const kType = "Content-Type";
const char* const kAuthorization = "Authorization";
const char* const kUpgraded = keys::kUpgraded;

// Independent of the locale: header names are ASCII.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool ascii_iequals(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
    return true;
}

// Time depends on the length of `presented` only, never on where `expected`
// first differs.
bool constant_time_equals(const std::string& presented, const std::string& expected) {
    unsigned char diff = presented.size() == expected.size() ? 0 : 1;
    const size_t n = expected.size();
    for (size_t i = 0; i < presented.size(); ++i) {
        const unsigned char e = n ? static_cast<unsigned char>(expected[i % n]) : 0;
        diff |= static_cast<unsigned char>(static_cast<unsigned char>(presented[i]) ^ e);
    }
    return diff == 0;
}

// Content-MD5 as RFC 1864 has it (Base64 of the digest); the hex form that
// some clients send is accepted too. Both bind the header to the body.
bool md5_matches(const std::string& header, const std::string& body) {
    CryptoPP::byte digest[CryptoPP::Weak::MD5::DIGESTSIZE];
    CryptoPP::Weak::MD5().CalculateDigest(digest, reinterpret_cast<const CryptoPP::byte*>(body.data()), body.size());
    std::string b64;
    {
        CryptoPP::Base64Encoder enc(new CryptoPP::StringSink(b64), false);
        enc.Put(digest, sizeof digest);
        enc.MessageEnd();
    }
    std::string hex;
    {
        CryptoPP::HexEncoder enc(new CryptoPP::StringSink(hex), true);
        enc.Put(digest, sizeof digest);
        enc.MessageEnd();
    }
    std::string upper = header;
    for (auto& c : upper) c = ascii_upper(c);
    return constant_time_equals(header, b64) || constant_time_equals(upper, hex);
}

// A signature binds its Date, and the Date binds the signature to a time:
// one seen on the wire cannot be sent again once the window has passed.
constexpr int64_t kSignedDateWindowSeconds = 15 * 60;

bool date_is_current(const std::string& date) {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    int64_t stamp = 0;
    if (!detail::parse_http_date(date, now, stamp)) return false;
    return stamp >= now - kSignedDateWindowSeconds && stamp <= now + kSignedDateWindowSeconds;
}

}  // namespace

ContextualHandler::ContextualHandler(const std::vector<std::string>& names) : filter_(names.begin(), names.end()) {}

bool ContextualHandler::sig_handler(const std::string& sig, const std::string& val) {
    if (!enable_header_) return false;
    for (const auto& name : filter_) {
        if (ascii_iequals(sig, name)) {
            fields_[name] = val;
            return true;
        }
    }
    return false;
}

const std::string& ContextualHandler::field(const std::string& name) const {
    static const std::string empty;
    auto it = fields_.find(name);
    return it == fields_.end() ? empty : it->second;
}

APIGuard::APIGuard(const std::string& token, MsgHandler handler)
    : APIGuard(TokenFunc([token]() { return token; }), std::move(handler)) {}

APIGuard::APIGuard(TokenFunc token, MsgHandler handler)
    : ContextualHandler({kMethod, kResource, kMd5, kDate, kType, kAuthorization}),
      token_(std::move(token)),
      handler_(std::move(handler)) {}

APIGuard::APIGuard(const APIGuard& other) = default;

bool APIGuard::sig_handler(const std::string& sig, const std::string& val) {
    // Each request line starts a request of its own: nothing recorded for an
    // earlier request (or client, behind a pooling proxy) carries over.
    if (enable_header_ && ascii_iequals(sig, kMethod)) {
        clear_fields();
        is_access_auth_ = false;
        upgraded_ = false;
    }
    if (sig == kUpgraded) {
        upgraded_ = true;
        return true;
    }
    // Before the body is read: a request whose credentials already fail is
    // refused now (true) rather than told to send its body.
    if (sig == keys::kExpectContinue) return !credentials_ok(nullptr);
    return ContextualHandler::sig_handler(sig, val);
}

std::string APIGuard::signed_text(const std::string& method, const std::string& md5, const std::string& type,
                                  const std::string& date, const std::string& resource) {
    std::string text;
    text.reserve(method.size() + md5.size() + type.size() + date.size() + resource.size() + 4);
    text.append(method).append(1, '\n').append(md5).append(1, '\n').append(type).append(1, '\n');
    text.append(date).append(1, '\n').append(resource);
    return text;
}

bool APIGuard::credentials_ok(const std::string* body) const {
    const std::string token = token_ ? token_() : std::string();
    // An empty token would admit requests without any Authorization header.
    if (token.empty()) return false;
    const std::string auth = field(kAuthorization);
    bool ok = constant_time_equals(auth, token);
    ok |= constant_time_equals(auth, "Bearer " + token);
    static const std::string kScheme = "ORU ";
    if (auth.compare(0, kScheme.size(), kScheme) == 0) {
        const std::string md5 = field(kMd5);
        const std::string signature =
            HmacSignature(token, signed_text(field(kMethod), md5, field(kType), field(kDate), field(kResource)));
        bool signed_ok = constant_time_equals(auth.substr(kScheme.size()), signature);
        signed_ok = date_is_current(field(kDate)) && signed_ok;
        if (body && fields_.count(kMd5) != 0) signed_ok = md5_matches(md5, *body) && signed_ok;
        ok |= signed_ok;
    }
    return ok;
}

bool APIGuard::check(const std::string& body) {
    // Messages of an upgraded connection have no headers of their own; the
    // upgrade request's admission stands for them.
    if (upgraded_ && is_access_auth_) return true;
    const bool ok = credentials_ok(&body);
    // An admission covers this request only.
    clear_fields();
    is_access_auth_ = false;
    if (!ok) throw handler_exception(401, "Authorization failed.");
    is_access_auth_ = true;
    return true;
}

std::string APIGuard::operator()(const std::string& body) {
    check(body);
    return handler_(body);
}

Initializer api_guard(std::string token, MsgHandler handler) {
    auto prototype = std::make_shared<const APIGuard>(token, std::move(handler));
    return [prototype]() {
        // Copying the prototype gives the copy's recorded state, which is none.
        auto guard = std::make_shared<APIGuard>(*prototype);
        MsgHandler h = [guard](const std::string& body) { return (*guard)(body); };
        SigHook hook = [guard](const std::string& key, const std::string& value) {
            return guard->sig_handler(key, value);
        };
        return std::make_pair(std::move(h), std::move(hook));
    };
}

}  // namespace oru::veltrine
