#include "veltrine/context.h"

#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/secblock.h>

#include "veltrine/builtin.h"
#include "veltrine/detail/keep_until_exit.h"
#include "veltrine/detail/split.h"
#include "veltrine/handlers.h"
#include "veltrine/logging.h"
#include "veltrine/mutex.h"
#include "veltrine/property.h"
#include "veltrine/queued_service.h"
#include "veltrine/service.h"

namespace oru::veltrine {

// ---- service factories ------------------------------------------------------

namespace detail {

namespace {

std::string random_text(size_t length) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    constexpr unsigned kSymbols = sizeof kAlphabet - 1;
    constexpr unsigned kLimit = 256 - 256 % kSymbols;  // unbiased: reject the tail
    CryptoPP::AutoSeededRandomPool rng;
    std::string out;
    while (out.size() < length) {
        CryptoPP::byte b = rng.GenerateByte();
        if (b < kLimit) out.push_back(kAlphabet[b % kSymbols]);
    }
    return out;
}

std::string random_base64(size_t bytes) {
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::SecByteBlock raw(bytes);
    rng.GenerateBlock(raw, raw.size());
    std::string out;
    CryptoPP::Base64Encoder encoder(new CryptoPP::StringSink(out), false);
    encoder.Put(raw, raw.size());
    encoder.MessageEnd();
    return out;
}

}  // namespace

const std::string& default_private_token() {
    static const std::string token = random_text(56);
    return token;
}

const std::string& default_private_assistant_token() {
    // 33 bytes make 44 Base64 characters without padding.
    static const std::string token = random_base64(33);
    return token;
}

}  // namespace detail

namespace {

// Guards read their token once, when they are installed: a later write of
// the key changes what prop shows but not what the guards admit. Said once
// per write, naming the key only.
void warn_on_later_writes(const std::string& key) {
    static Mutex lock;
    static std::set<std::string> watched VELTRINE_GUARDED_BY(lock);
    {
        MutexLock guard(lock);
        if (!watched.insert(key).second) return;
    }
    default_properties().listen<std::string>(
        key,
        [key](std::string) {
            LOG_WARN(
                "%s was written at run time: the guards in place keep the token they were installed with; "
                "the new value takes effect when the handlers are installed again",
                key.c_str());
        },
        EDGE);
}

void install_builtin_handlers(Service& srv, const std::string& assistants) {
    auto& registry = builtin_registry();
    std::vector<std::string> names;
    if (assistants.empty()) {
        for (const auto& entry : registry) names.push_back(entry.first);
    } else {
        names = detail::split_list(assistants, ',');
    }
    auto& store = default_properties();
    const std::string token = store.get_string("rpc.private_token", detail::default_private_token());
    const std::string assistant_token =
        store.get_string("rpc.private_assistant_token", detail::default_private_assistant_token());
    const std::string prefix = store.get_string("rpc.assistant_prefix", "/api/builtin/");
    const bool unix_socket = srv.get_bind_port() == -1;
    for (const auto& name : names) {
        const std::string path = prefix + name;
        auto it = registry.find(name);
        if (it == registry.end()) {
            LOG_INFO("builtin handler %s not found", log_value(name).c_str());
            continue;
        }
        if (unix_socket) {
            LOG_INFO("install builtin handler %s to %s", name.c_str(), log_value(path).c_str());
            srv.inject(path, it->second);
            continue;
        }
        const std::string& guard = name == "monitor" ? assistant_token : token;
        // An empty token would leave the handler open to everyone.
        if (guard.empty()) {
            LOG_WARN("builtin handler %s not installed: its token is empty", name.c_str());
            continue;
        }
        LOG_INFO("install builtin handler %s to %s", name.c_str(), log_value(path).c_str());
        srv.inject(path, guard, it->second);
        warn_on_later_writes(name == "monitor" ? "rpc.private_assistant_token" : "rpc.private_token");
    }
}

}  // namespace

Service* Context::service(const std::string& url) { return service(url, ServiceRole::serving); }

Service* Context::service(const std::string& addr, const std::string& port) {
    return service(addr, port, ServiceRole::serving);
}

Service* Context::service(const std::string& url, ServiceRole role) {
    auto endpoint = Service::parse_endpoint(url);
    return service(endpoint.first, endpoint.second, role);
}

Service* Context::service(const std::string& addr, const std::string& port, ServiceRole role) {
    auto& store = default_properties();
    if (role == ServiceRole::serving) store.put<int>("rpc.ready", 0);
    // Health follows rpc.ready (one listener for the process, not one per service).
    watch_health();
    auto srv = std::make_unique<Service>(*this, addr, port, role);
    const std::string assistants = store.get_string("rpc.assistants", "");
    store.put<const std::string&>("rpc.assistants", assistants);
    install_builtin_handlers(*srv, assistants);
    return srv.release();
}

QueuedService* Context::queued_service(const std::string& endpoint, const std::string& token) {
    // The queued service needs its service for as long as the process runs.
    Service* srv = keep_until_exit(service(endpoint));
    if (!token.empty()) {
        srv->set_token(token);
        MsgHandler identity = [](const std::string& body) { return body; };
        return new QueuedService(*srv, api_guard(token, identity));
    }
    return new QueuedService(*srv);
}

QueuedService* Context::queued_service(const std::string& endpoint) {
    QueuedService* queued = queued_service(endpoint, default_properties().get_string("rpc.token", ""));
    warn_on_later_writes("rpc.token");
    return queued;
}

}  // namespace oru::veltrine
