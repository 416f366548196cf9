#include "veltrine/mirror.h"

#include "veltrine/detail/keep_until_exit.h"

namespace oru::veltrine {

std::atomic<bool> MirrorData::enable_{false};

Notifier<MirrorData>& MirrorData::notifier() {
    static auto* notifier = keep_until_exit(new Notifier<MirrorData>());
    return *notifier;
}

MirrorData::MirrorData() { notifier().regist(this); }

MirrorData::~MirrorData() {
    // A producer thread ending stops capture everywhere until the mirror
    // worker switches it on again.
    enable_.store(false, std::memory_order_release);
    notifier().unregist(this);
    // Unregistered: no consumer can visit the ring any more.
    clear(mirror_queue_);
}

bool MirrorData::push(std::unique_ptr<MirrorMsg> message) {
    if (!enable()) return false;
    if (mirror_queue_.size() >= mirror_queue_max_size_) return false;
    return mirror_queue_.enqueue(std::move(message));
}

MirrorData& MirrorData::local() {
    // On the heap: a ring is far too large for every thread's static TLS.
    thread_local std::unique_ptr<MirrorData> data;
    if (!data) data = std::make_unique<MirrorData>();
    return *data;
}

bool MirrorData::capture(const std::string& body) {
    if (!enable()) return false;
    return local().push(std::make_unique<MirrorMsg>(body));
}

void MirrorData::enable(bool on) {
    if (on) {
        notifier().visit([](MirrorData& d) { clear(d.mirror_queue_); });
        enable_.store(true, std::memory_order_release);
        return;
    }
    enable_.store(false, std::memory_order_release);
    notifier().visit([](MirrorData& d) { clear(d.mirror_queue_); });
}

void MirrorData::set_handler(std::function<void(MirrorQueue&)> handler) {
    if (!handler) {
        notifier().set_handler(nullptr);
        return;
    }
    notifier().set_handler([h = std::move(handler)](MirrorData& d) { h(d.mirror_queue_); });
}

void MirrorData::notify() { notifier().notify(); }

void MirrorData::clear(MirrorQueue& queue) {
    std::unique_ptr<MirrorMsg> message;
    while (queue.dequeue(message)) message.reset();
}

}  // namespace oru::veltrine
