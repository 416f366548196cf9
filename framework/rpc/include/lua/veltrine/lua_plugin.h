#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "veltrine/common.h"
#include "veltrine/export.h"
#include "veltrine/mutex.h"

struct lua_State;

namespace oru::veltrine {

// One Lua interpreter with the scripts of one value of `lua_plugin.load`.
// Always owned by a shared pointer: store listeners and the current-context
// slot refer to it weakly and turn that back into a handle when they run.
//
// Lock order: whoever enters the interpreter takes the configuration store's
// lock first, then `lstate_lck_`; both are re-entrant, so a script that
// writes a key with a callback of its own interpreter runs it nested.
class VELTRINE_API LuaContext : public std::enable_shared_from_this<LuaContext>, private noncopyable {
public:
    enum Status { STATUS_INVLAID = 0, STATUS_NORMAL = 1 };

    // Splits the ';'-separated list and opens the interpreter with its
    // libraries; runs nothing.
    explicit LuaContext(std::string lua_list);
    ~LuaContext();

    // Makes this context current and runs its scripts in order; false at the
    // first script that fails to compile or run.
    bool init();

    void set_status(Status s) { status_.store(s, std::memory_order_release); }
    Status status() const { return static_cast<Status>(status_.load(std::memory_order_acquire)); }

    // The process-wide current context (the one loading or active). A non-null
    // `c` becomes current; `clear` resets the slot after reading it.
    static std::shared_ptr<LuaContext> current(LuaContext* c = nullptr, bool clear = false);

    // Calls the current context's global function `fn` with one text argument;
    // a string or number result as text, "" on any failure.
    static std::string call_lua_func(std::string fn, const std::string& arg);

    // Evaluates one console line; 0 with the results appended to `ret`
    // (tab-separated), -1 with the error text in `ret`. With a limit, a line
    // still running after that many seconds is stopped (at its next few
    // thousand instructions) with the error "line stopped after N s"; the
    // interpreter stays usable.
    int exec_chunk(std::string chunk, std::string& ret, int limit_seconds = 0);

    // Records a callback (a reference in this interpreter's registry) for a
    // key and installs the store listener when it is the key's first one.
    // Scripts reach this through the context that owns their interpreter.
    void property_callback_register(const std::string& path, int cb_ref, int flag);

    // Body of the store listeners: runs the callbacks of `path` with the new
    // value. An invalid context throws ERR_HANDLER_INVALID so that the store
    // drops the listener.
    static void property_callback(std::shared_ptr<LuaContext> lc, const std::string& path, const std::string& sig);

    // The live context that owns an interpreter state, or empty.
    static std::shared_ptr<LuaContext> from_state(lua_State* L);

    const std::vector<std::string>& lua_lists() const { return lua_lists_; }
    lua_State* get_lua_state() const { return lua_state_; }

private:
    std::map<std::string, std::vector<int>> cb_refs_ VELTRINE_GUARDED_BY(lstate_lck_);
    std::vector<std::string> lua_lists_;
    // Set for the context's life; the interpreter is used only under lstate_lck_.
    lua_State* lua_state_ VELTRINE_PT_GUARDED_BY(lstate_lck_) = nullptr;
    std::atomic<int> status_{STATUS_NORMAL};
    bool file_exist_ = false;
    RecursiveMutex lstate_lck_;
};

// Creates the plug-in: loads the scripts named by `lua_plugin.load` now and
// again on every write of the key. The returned step keeps the plug-in alive;
// when it is destroyed the plug-in ends and later writes load nothing.
VELTRINE_API Dependency LuaPlugin();

}  // namespace oru::veltrine
