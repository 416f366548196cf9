// The traffic mirror, started as the helper "Mirror": copies a share of the
// request bodies to the services named by rpc.mirror at "/mirror_request".

#include "veltrine/detail/mirror_impl.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <map>
#include <sstream>
#include <utility>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "veltrine/channel.h"
#include "veltrine/context.h"
#include "veltrine/core.h"
#include "veltrine/detail/endpoint_text.h"
#include "veltrine/detail/property_text.h"
#include "veltrine/helper.h"
#include "veltrine/logging.h"
#include "veltrine/property.h"

namespace oru::veltrine {

namespace {

using tree = boost::property_tree::basic_ptree<std::string, std::string>;

constexpr int kDefaultRatio = 10;
constexpr const char* kPoolSize = "16";
constexpr const char* kPath = "/mirror_request";
// Every 100th empty visit in a row the worker rests this long.
constexpr uint32_t kEmptyVisitsPerPause = 100;
constexpr int kEmptyPauseMs = 500;
// The wait per pass while no producer thread has a ring.
constexpr int kNoRingPauseMs = 10;

// Shared by every target and every worker of the process.
std::atomic<uint32_t> endpoint_turn{0};
std::atomic<uint32_t> empty_visits{0};

}  // namespace

// ---- MirrorResolver --------------------------------------------------------

bool MirrorResolver::resolve(const std::string& domain) {
    bool ok = false;
    try {
        Resolver resolver(domain);
        resolver.resolve([&](ResolverError result, std::vector<Endpoint>& endpoints) {
            if (result != Err_Success) return;
            for (const Endpoint& e : endpoints)
                LOG_INFO("mirror target endpoint: %s", log_value(e.to_string()).c_str());
            mirror_endpoints = endpoints;
            ok = true;
        });
    } catch (const std::exception&) {
        return false;  // an address list that does not parse
    }
    return ok;
}

std::string MirrorResolver::get_endpoint() {
    if (mirror_endpoints.empty()) return std::string();
    const uint32_t i = endpoint_turn.fetch_add(1, std::memory_order_relaxed);
    return mirror_endpoints[i % mirror_endpoints.size()].to_string();
}

// ---- MirrorImpl ------------------------------------------------------------

MirrorImpl::MirrorObj::MirrorObj() = default;
MirrorImpl::MirrorObj::MirrorObj(MirrorObj&&) noexcept = default;
MirrorImpl::MirrorObj& MirrorImpl::MirrorObj::operator=(MirrorObj&&) noexcept = default;
MirrorImpl::MirrorObj::~MirrorObj() {
    obj_channel.reset();
    resolver.reset();
}

MirrorImpl::MirrorImpl() : pending_(std::make_shared<Pending>()) {
    applier_ = std::thread([this] { apply_loop(); });
}

MirrorImpl::~MirrorImpl() {
    {
        MutexLock guard(pending_->lock);
        pending_->closed = true;
        pending_->texts.clear();
    }
    pending_->wake.notify_all();
    applier_.join();
    teardown();
}

std::function<void(std::string)> MirrorImpl::listener() {
    // Holds the queue, not the mirror: a write after the mirror has gone
    // removes the listener instead of reaching it.
    return [pending = pending_](std::string text) {
        MutexLock guard(pending->lock);
        if (pending->closed) throw handler_exception(ERR_HANDLER_INVALID, "mirror is gone");
        pending->texts.push_back(std::move(text));
        pending->wake.notify_one();
    };
}

void MirrorImpl::apply_loop() {
    for (;;) {
        std::string text;
        {
            UniqueLock guard(pending_->lock);
            while (!pending_->closed && pending_->texts.empty()) guard.wait(pending_->wake);
            if (pending_->closed) return;
            text = std::move(pending_->texts.front());
            pending_->texts.pop_front();
        }
        try {
            configure(text);
        } catch (const std::exception& e) {
            LOG_ERROR("mirror reconfiguration failed: %s", e.what());
        }
    }
}

std::vector<MirrorImpl::MirrorObj> MirrorImpl::parse(const std::string& text) {
    std::vector<MirrorObj> targets;
    tree root;
    try {
        // The reader recurses per level: refuse what the store refuses.
        if (!detail::json_nesting_within(text, detail::kMaxPathDepth))
            throw std::invalid_argument("nesting deeper than " + std::to_string(detail::kMaxPathDepth));
        std::istringstream in(text);
        boost::property_tree::read_json(in, root);
    } catch (const std::exception& e) {
        LOG_WARN("read mirror info excetion: %s", log_value(e.what()).c_str());
        return targets;
    }
    try {
        if (root.get<bool>("enable")) {
            for (const auto& entry : root.get_child("spec")) {
                const tree& item = entry.second;
                std::string target = item.get<std::string>("target", "");
                if (target.empty()) continue;
                std::replace(target.begin(), target.end(), '_', '-');
                std::string token = item.get<std::string>("token", "");
                const int ratio = item.get<int>("ratio", kDefaultRatio);
                const std::string shown = log_value(printable(target));
                // The token goes out as a header value.
                if (has_control_bytes(token)) {
                    LOG_WARN("mirror target %s skipped: its token has control characters", shown.c_str());
                    continue;
                }
                LOG_INFO("mirror target: %s; token: %s; ratio %d", shown.c_str(),
                         token.empty() ? "" : detail::kSecretMask, ratio);
                MirrorObj obj;
                obj.ratio = ratio;
                obj.target = std::move(target);
                obj.token = std::move(token);
                targets.push_back(std::move(obj));
            }
        }
    } catch (const std::exception& e) {
        // The targets read so far stay.
        LOG_WARN("parser mirror info excetion: %s", log_value(e.what()).c_str());
    }
    return targets;
}

void MirrorImpl::configure(const std::string& text) {
    teardown();
    std::vector<MirrorObj> targets = parse(text);
    if (targets.empty()) return;
    mirror_objects_ = std::move(targets);
    start();
}

void MirrorImpl::start() {
    LOG_INFO("mirror start.");
    enable_.store(true);
    MirrorData::set_handler([this](MirrorQueue& ring) { msg_handler(ring); });
    // Made here rather than by the worker, so that stop() can end what a
    // worker held up by a full channel is waiting for.
    client_ctx_ = std::make_unique<Context>(mirror_objects_.size());
    worker_ = std::thread([this] { work(); });
}

void MirrorImpl::stop() {
    {
        MutexLock guard(pause_lock_);
        enable_.store(false);
    }
    pause_wake_.notify_all();
    // A stopped context fails the requests under way, which frees the slot
    // a worker may be waiting for.
    if (client_ctx_) client_ctx_->stop();
    if (worker_.joinable()) worker_.join();
}

void MirrorImpl::teardown() {
    stop();
    MirrorData::set_handler(nullptr);
    if (client_ctx_) client_ctx_->run();  // its threads have ended
    mirror_objects_.clear();              // channels, then resolvers
    client_ctx_.reset();                  // no session is left on its loops
}

void MirrorImpl::pause(int ms) {
    UniqueLock guard(pause_lock_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (enable_.load() && guard.wait_until(pause_wake_, until) == std::cv_status::no_timeout) {
    }
}

bool MirrorImpl::set_up_targets() {
    bool any = false;
    for (MirrorObj& obj : mirror_objects_) {
        if (!enable_.load()) return false;
        obj.resolver = std::make_unique<MirrorResolver>();
        if (!obj.resolver->resolve("endpoint:/" + obj.target)) {
            LOG_WARN("mirror errorr: target %s resolver failed", log_value(printable(obj.target)).c_str());
            return false;
        }
        if (obj.resolver->mirror_endpoints.empty()) {
            // Every message would try to connect to an empty host.
            LOG_WARN("mirror target %s has no endpoints, skipped", log_value(printable(obj.target)).c_str());
            continue;
        }
        MirrorResolver* resolver = obj.resolver.get();
        obj.obj_channel = std::make_unique<Channel>(
            *client_ctx_, [resolver] { return resolver->get_endpoint() + kPath; },
            std::map<std::string, std::string>{{"pool_size", kPoolSize}, {"token", obj.token}});
        any = true;
    }
    return any && enable_.load();
}

void MirrorImpl::work() {
    bool capturing = false;
    try {
        if (!set_up_targets()) return;
        MirrorData::enable(true);
        capturing = true;
        while (enable_.load()) {
            visited_ = 0;
            pause_due_ = false;
            MirrorData::notify();
            // Sent outside the ring list's lock: producers registering or
            // ending their rings never wait for a target.
            for (auto& message : taken_) send(message->data);
            taken_.clear();
            if (visited_ == 0)
                pause(kNoRingPauseMs);
            else if (pause_due_)
                pause(kEmptyPauseMs);
        }
    } catch (const std::exception& e) {
        LOG_ERROR("mirror worker failed: %s", e.what());
    }
    taken_.clear();
    if (!capturing) return;
    MirrorData::enable(false);
    LOG_INFO("mirror stop.");
}

void MirrorImpl::msg_handler(MirrorQueue& ring) {
    ++visited_;
    std::unique_ptr<MirrorMsg> message;
    if (!ring.dequeue(message)) {
        const uint32_t n = empty_visits.fetch_add(1, std::memory_order_relaxed) + 1;
        if (n % kEmptyVisitsPerPause == 0) pause_due_ = true;
        return;
    }
    empty_visits.store(0, std::memory_order_relaxed);
    taken_.push_back(std::move(message));
}

void MirrorImpl::send(const std::string& body) {
    for (MirrorObj& obj : mirror_objects_) {
        // One draw per target: the targets' shares are independent.
        const int r = std::rand() % 100;
        if (!obj.obj_channel || r >= obj.ratio) continue;
        // A copy that cannot connect logs (the connection's line) only as
        // the target's retry log lets it.
        RetryLog::Attempt attempt(obj.send_log);
        bool failed = true;
        try {
            failed = obj.obj_channel->async_request(
                         body, [](const std::string&) { return std::string(); }, [](int, const std::string&) {}) != 0;
        } catch (const std::exception& e) {
            LOG_DEBUG("mirror request to %s failed: %s", log_value(printable(obj.target)).c_str(), e.what());
        }
        attempt.finish(failed);
    }
}

// ---- the helper --------------------------------------------------------------

Unit Mirror() {
    auto impl = std::make_shared<MirrorImpl>();
    default_properties().listen<std::string>("rpc.mirror", impl->listener(), LEVEL_EDGE);
    return [impl] {};
}

VELTRINE_REGISTER_HELPER(Mirror)

}  // namespace oru::veltrine
