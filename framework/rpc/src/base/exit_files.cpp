#include "veltrine/detail/exit_files.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace oru::veltrine::detail {

namespace {

enum State : int { kFree = 0, kWriting = 1, kSet = 2 };

struct Slot {
    std::atomic<int> state{kFree};
    char path[sizeof(sockaddr_un::sun_path) + 1];
    dev_t dev;
    ino_t ino;
};

constexpr int kSlots = 8;
Slot slots[kSlots];

static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");

}  // namespace

bool remove_at_signal_exit(const std::string& path, dev_t dev, ino_t ino) {
    if (path.size() >= sizeof(Slot::path)) return false;
    for (Slot& slot : slots) {
        int expected = kFree;
        if (!slot.state.compare_exchange_strong(expected, kWriting)) continue;
        std::memcpy(slot.path, path.c_str(), path.size() + 1);
        slot.dev = dev;
        slot.ino = ino;
        slot.state.store(kSet);
        return true;
    }
    return false;
}

void forget_at_signal_exit(const std::string& path) {
    for (Slot& slot : slots) {
        int expected = kSet;
        if (!slot.state.compare_exchange_strong(expected, kWriting)) continue;
        if (path == slot.path) {
            slot.state.store(kFree);
            return;
        }
        slot.state.store(kSet);
    }
}

void remove_signal_exit_files() noexcept {
    for (Slot& slot : slots) {
        if (slot.state.load() != kSet) continue;
        struct stat st;
        if (::lstat(slot.path, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == slot.dev && st.st_ino == slot.ino)
            ::unlink(slot.path);
    }
}

}  // namespace oru::veltrine::detail
