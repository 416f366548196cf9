#include "veltrine/detail/codec_settings.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "veltrine/detail/keep_until_exit.h"
#include "veltrine/logging.h"
#include "veltrine/property.h"
#include "veltrine/utils.h"

namespace oru::veltrine {

namespace {

constexpr int64_t kDefaultMaxBody = 64 * 1024 * 1024;
constexpr int64_t kDefaultMaxMessage = 64 * 1024 * 1024;
constexpr int64_t kDefaultIdleTimeoutMs = 5000;
// An HTTP/1.1 body is read as one frame whose size is an int32 with room for
// CR LF; a WebSocket payload as one frame whose size is an int32.
constexpr int64_t kBodyFrameLimit = std::numeric_limits<int32_t>::max() - 2;
constexpr int64_t kMessageFrameLimit = std::numeric_limits<int32_t>::max();

const char* const kDefaultHeadersKey = "rpc.http.default_headers";
const char* const kMaxBodyKey = "rpc.http.max_body_size";
const char* const kMaxMessageKey = "rpc.websocket.max_message_size";
const char* const kIdleTimeoutKey = "rpc.keepalive";

using Text = std::shared_ptr<const std::string>;

// Replaced whole by the listener. Never destroyed: replies may still be
// encoded while the process exits. Every replacement counts up the version,
// so the loops take the text again only when it changed: a load of the
// shared text per reply would bounce its count between the loops' cores.
std::atomic<Text>& default_headers() {
    static auto* text = keep_until_exit(new std::atomic<Text>(std::make_shared<const std::string>()));
    return *text;
}
constinit std::atomic<uint64_t> g_default_headers_version{1};

void set_default_headers(std::string text) {
    default_headers().store(std::make_shared<const std::string>(std::move(text)), std::memory_order_release);
    g_default_headers_version.fetch_add(1, std::memory_order_acq_rel);
}

constinit std::atomic<int64_t> g_max_body{kDefaultMaxBody};
constinit std::atomic<int64_t> g_max_message{kDefaultMaxMessage};
constinit std::atomic<int64_t> g_idle_timeout_ms{kDefaultIdleTimeoutMs};

struct CodecSettingsSetup {
    CodecSettingsSetup() {
        PropertyStorage& store = default_properties();
        // The key is made to exist; a value given by the configuration at
        // load is applied, later writes replace it.
        std::string text = store.get_string(kDefaultHeadersKey, "");
        store.put<const std::string&>(kDefaultHeadersKey, text);
        set_default_headers(text);
        store.listen<std::string>(
            kDefaultHeadersKey,
            [](std::string value) {
                LOG_WARN(
                    "set default headers for http:\n============================\n%s\n"
                    "============================\nModifying property rpc.http.default_headers may crash a "
                    "running service",
                    value.c_str());
                set_default_headers(std::move(value));
            },
            EDGE);

        g_max_body.store(std::min(store.get_int64(kMaxBodyKey, kDefaultMaxBody), kBodyFrameLimit));
        store.listen<std::string>(
            kMaxBodyKey,
            [](std::string value) { g_max_body.store(parse_size_setting(value, g_max_body.load(), kBodyFrameLimit)); },
            LEVEL_EDGE);

        g_max_message.store(
            std::clamp<int64_t>(store.get_int64(kMaxMessageKey, kDefaultMaxMessage), 0, kMessageFrameLimit));
        store.listen<std::string>(
            kMaxMessageKey,
            [](std::string value) {
                g_max_message.store(parse_size_setting(value, g_max_message.load(), kMessageFrameLimit));
            },
            LEVEL_EDGE);

        store.listen<std::string>(
            kIdleTimeoutKey,
            [](std::string value) {
                const int64_t ms = parse_size_setting(value, 0, std::numeric_limits<int32_t>::max());
                if (ms > 0) g_idle_timeout_ms.store(ms, std::memory_order_relaxed);
            },
            LEVEL_EDGE);
    }
};
CodecSettingsSetup codec_settings_setup;

}  // namespace

int64_t http_max_body_size() { return g_max_body.load(std::memory_order_relaxed); }

int64_t websocket_max_message_size() { return g_max_message.load(std::memory_order_relaxed); }

int64_t idle_timeout_ms() { return g_idle_timeout_ms.load(std::memory_order_relaxed); }

const std::string& http_default_headers() {
    thread_local uint64_t seen = 0;
    thread_local Text text;
    const uint64_t version = g_default_headers_version.load(std::memory_order_acquire);
    if (version != seen) {
        text = default_headers().load(std::memory_order_acquire);
        seen = version;
    }
    return *text;
}

const std::string& instance_name() {
    static const std::string* name =
        keep_until_exit(new std::string(default_properties().get_string("oru.hostname", "")));
    return *name;
}

}  // namespace oru::veltrine
