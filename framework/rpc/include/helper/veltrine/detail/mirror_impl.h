#pragma once

// The traffic mirror's consumer half: it takes the request bodies that the
// queued service copies into the per-thread rings and sends a share of them
// to the mirror targets named by rpc.mirror, ignoring their answers.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "veltrine/logging.h"
#include "veltrine/mirror.h"
#include "veltrine/mutex.h"
#include "veltrine/resolver.h"

namespace oru::veltrine {

class Channel;
class Context;

// The instances of one mirror target, looked up once and handed out in turn.
class MirrorResolver {
public:
    // One lookup of `domain`; false when it fails (an address list that does
    // not parse included). On success the instances are logged and kept.
    bool resolve(const std::string& domain);
    // The next instance, "addr:port"; "" when there is none. The turn is
    // shared by every target of the process.
    std::string get_endpoint();

    std::vector<Endpoint> mirror_endpoints;
};

// Configured through the JSON text of rpc.mirror:
//   {"enable": true, "spec": [{"target": "svc_a", "token": "T", "ratio": 50}, ...]}
// Each write stops the running worker first. Writes only queue the text:
// the helper's own thread applies them one at a time, in the order written,
// so the writer (under the store's lock) never waits for a worker.
class MirrorImpl {
public:
    struct MirrorObj {
        MirrorObj();
        MirrorObj(MirrorObj&&) noexcept;
        MirrorObj& operator=(MirrorObj&&) noexcept;
        // The channel goes before the resolver its endpoint function asks.
        ~MirrorObj();

        int32_t ratio = 10;  // percent of the bodies sent to this target
        std::string target;  // '_' already replaced by '-'
        std::string token;   // Authorization value towards the target; none when empty
        std::unique_ptr<MirrorResolver> resolver;
        std::unique_ptr<Channel> obj_channel;
        // Copies to an instance that keeps refusing are not logged one by one.
        RetryLog send_log;
    };

    MirrorImpl();
    // Drops configurations not applied yet, then ends the worker and frees
    // the targets and their context.
    ~MirrorImpl();
    MirrorImpl(const MirrorImpl&) = delete;
    MirrorImpl& operator=(const MirrorImpl&) = delete;

    // The rpc.mirror listener: queues the text and returns.
    std::function<void(std::string)> listener();

    // The targets of a configuration text, with its log lines; empty when
    // the text does not parse, mirroring is off or no target is usable.
    static std::vector<MirrorObj> parse(const std::string& text);

    // One consumer visit of a ring, run by the notifier under the ring list's
    // lock: it only takes at most one message; the worker sends it after
    // the lock is released.
    void msg_handler(MirrorQueue& ring);

private:
    struct Pending {
        Mutex lock;
        std::condition_variable wake;
        std::deque<std::string> texts VELTRINE_GUARDED_BY(lock);
        bool closed VELTRINE_GUARDED_BY(lock) = false;
    };

    void apply_loop();
    // The reconfiguration steps for one written text.
    void configure(const std::string& text);
    void start();
    void stop();
    // stop(), then the client context's loops end, the targets go, the context last.
    void teardown();
    void work();
    bool set_up_targets();
    void send(const std::string& body);
    // Waits up to `ms` unless stop() comes first.
    void pause(int ms);

    std::vector<MirrorObj> mirror_objects_;
    std::unique_ptr<Context> client_ctx_;
    std::thread worker_;
    std::atomic<bool> enable_{false};

    // Orders a pause's test of enable_ with stop()'s switch-off and wake.
    Mutex pause_lock_;
    std::condition_variable pause_wake_;

    // The worker's own state for one pass.
    std::vector<std::unique_ptr<MirrorMsg>> taken_;
    size_t visited_ = 0;
    bool pause_due_ = false;

    std::shared_ptr<Pending> pending_;
    std::thread applier_;
};

}  // namespace oru::veltrine
