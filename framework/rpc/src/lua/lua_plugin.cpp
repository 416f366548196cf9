// The Lua plug-in: interpreter contexts, the current-context slot and the
// plug-in that rebuilds its context on every write of lua_plugin.load.
//
// Lua errors unwind with longjmp. C++ code here therefore calls only the
// interpreter functions that never raise (protected calls, loads, reads of
// values already on the stack, pushes that do not allocate); everything that
// may raise (global lookups, string pushes, library openers) runs inside a
// small trampoline without C++ objects, started with lua_pcall.

#include "veltrine/lua_plugin.h"

#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <stdexcept>

#include <lua.hpp>

#include "veltrine/core.h"
#include "veltrine/detail/lua_children.h"
#include "veltrine/detail/resourcemgr.h"
#include "veltrine/detail/split.h"
#include "veltrine/logging.h"
#include "veltrine/property.h"
#include "veltrine/script.h"

namespace oru::veltrine {

namespace {

// Registry key of the owning context's address.
const char kOwnerKey = 0;

// Nested reloads (a script writing lua_plugin.load while it loads) are
// bounded so that a script that reloads itself cannot exhaust the stack.
constexpr int kMaxNestedLoads = 8;

std::string trim_spaces(const std::string& s) {
    auto b = s.find_first_not_of(' ');
    if (b == std::string::npos) return std::string();
    auto e = s.find_last_not_of(' ');
    return s.substr(b, e - b + 1);
}

// The text of an error value without calling anything that may raise.
std::string error_text(lua_State* L, int idx) {
    switch (lua_type(L, idx)) {
        case LUA_TSTRING: {
            size_t n = 0;
            const char* s = lua_tolstring(L, idx, &n);
            return std::string(s, n);
        }
        case LUA_TNUMBER: {
            char buf[64];
            if (lua_isinteger(L, idx))
                std::snprintf(buf, sizeof buf, LUA_INTEGER_FMT, static_cast<LUAI_UACINT>(lua_tointeger(L, idx)));
            else
                std::snprintf(buf, sizeof buf, LUA_NUMBER_FMT, static_cast<LUAI_UACNUMBER>(lua_tonumber(L, idx)));
            return buf;
        }
        default: return std::string("(error object is a ") + lua_typename(L, lua_type(L, idx)) + " value)";
    }
}

// Copies the string on top of the stack; false when it is not a string.
bool top_string(lua_State* L, std::string& out) {
    if (lua_type(L, -1) != LUA_TSTRING) return false;
    size_t n = 0;
    const char* s = lua_tolstring(L, -1, &n);
    out.assign(s, n);
    return true;
}

// Runs `tramp` with `args` as its only argument in protected mode. Leaves
// `nresults` results, or the error value, on the stack.
int run_protected(lua_State* L, lua_CFunction tramp, void* args, int nresults) {
    if (!lua_checkstack(L, 4)) return LUA_ERRMEM;  // nothing pushed
    lua_pushcfunction(L, tramp);
    lua_pushlightuserdata(L, args);
    return lua_pcall(L, 1, nresults, 0);
}

// ---- trampolines: plain C, no C++ objects, may raise --------------------

extern "C" {

static int open_libraries(lua_State* L) {
    void* owner = lua_touserdata(L, 1);
    luaL_openlibs(L);
    lua_openchildren(L);
    lua_openglobal(L);
    lua_openorulib(L);
    lua_opensqlite3(L);
    lua_opencjson(L);
    lua_pushlightuserdata(L, owner);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kOwnerKey);
    return 0;
}

struct ChunkArgs {
    const char* text;  // the chunk, or NULL to read `path`
    size_t len;
    const char* name;
    const char* path;
};

// Compiles (text only: a precompiled chunk could crash the interpreter) and
// runs one script; the results are dropped.
static int load_and_run(lua_State* L) {
    const ChunkArgs* a = static_cast<const ChunkArgs*>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    int rc = a->text != NULL ? luaL_loadbufferx(L, a->text, a->len, a->name, "t") : luaL_loadfilex(L, a->path, "t");
    if (rc != LUA_OK) return lua_error(L);
    lua_call(L, 0, LUA_MULTRET);
    return 0;
}

struct GlobalCallArgs {
    const char* fn;
    const char* arg;
};

// fn(arg) with one result; a number result becomes its text.
static int call_global(lua_State* L) {
    const GlobalCallArgs* a = static_cast<const GlobalCallArgs*>(lua_touserdata(L, 1));
    lua_getglobal(L, a->fn);
    lua_pushstring(L, a->arg);
    lua_call(L, 1, 1);
    if (lua_type(L, -1) == LUA_TNUMBER) lua_tolstring(L, -1, NULL);
    return 1;
}

struct CallbackArgs {
    int ref;
    const char* value;
    size_t len;
};

static int call_callback(lua_State* L) {
    const CallbackArgs* a = static_cast<const CallbackArgs*>(lua_touserdata(L, 1));
    lua_rawgeti(L, LUA_REGISTRYINDEX, a->ref);
    lua_pushlstring(L, a->value, a->len);
    lua_call(L, 1, 0);
    return 0;
}

// The time limit of the line this thread is evaluating; null: none.
struct LineLimit {
    std::chrono::steady_clock::time_point deadline;
    char message[64];
};
thread_local const LineLimit* t_line_limit = NULL;

// A count hook. Past the deadline it raises, and from then on at every
// instruction: a line that catches the error inside a loop (pcall) is
// stopped at the loop's own next instruction.
static void line_limit_hook(lua_State* L, lua_Debug* ar) {
    (void)ar;
    const LineLimit* limit = t_line_limit;
    if (limit == NULL || std::chrono::steady_clock::now() < limit->deadline) return;
    lua_sethook(L, line_limit_hook, LUA_MASKCOUNT, 1);
    lua_pushstring(L, limit->message);
    lua_error(L);
}

// tostring(value) for the value at index 2 (index 1 is unused).
static int call_tostring(lua_State* L) {
    lua_getglobal(L, "tostring");
    lua_pushvalue(L, 2);
    lua_call(L, 1, 1);
    if (lua_type(L, -1) == LUA_TNUMBER) lua_tolstring(L, -1, NULL);
    return 1;
}

}  // extern "C"

// Instructions between two looks at a line's deadline.
constexpr int kLimitCheckEvery = 1000;

// Sets a line's limit on the state for the duration of one evaluation and
// puts back whatever hook was there.
class LineLimitScope {
public:
    LineLimitScope(lua_State* L, int seconds)
        : L_(L), hook_(lua_gethook(L)), mask_(lua_gethookmask(L)), count_(lua_gethookcount(L)), outer_(t_line_limit) {
        if (seconds <= 0) return;
        limit_.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        std::snprintf(limit_.message, sizeof limit_.message, "line stopped after %d s", seconds);
        t_line_limit = &limit_;
        lua_sethook(L_, line_limit_hook, LUA_MASKCOUNT, kLimitCheckEvery);
        active_ = true;
    }
    ~LineLimitScope() {
        if (!active_) return;
        lua_sethook(L_, hook_, mask_, count_);
        t_line_limit = outer_;
    }
    LineLimitScope(const LineLimitScope&) = delete;
    LineLimitScope& operator=(const LineLimitScope&) = delete;

private:
    lua_State* L_;
    lua_Hook hook_;
    int mask_, count_;
    const LineLimit* outer_;
    LineLimit limit_{};
    bool active_ = false;
};

// Both locks of an interpreter entry, store first.
class VELTRINE_SCOPED_CAPABILITY EntryLock {
public:
    explicit EntryLock(RecursiveMutex& interpreter) VELTRINE_ACQUIRE(default_properties(), interpreter)
        : store_(default_properties()), interp_(interpreter) {}
    ~EntryLock() VELTRINE_RELEASE() {}
    EntryLock(const EntryLock&) = delete;
    EntryLock& operator=(const EntryLock&) = delete;

private:
    PropertyStorage::Lock store_;
    MutexLock<RecursiveMutex> interp_;
};

}  // namespace

// ---- LuaContext -----------------------------------------------------------

LuaContext::LuaContext(std::string lua_list) {
    for (const std::string& piece : detail::split_list(lua_list, ';')) lua_lists_.push_back(trim_spaces(piece));

    lua_state_ = luaL_newstate();
    if (lua_state_ == nullptr) throw std::runtime_error("cannot create a lua state");
    if (run_protected(lua_state_, open_libraries, this, 0) != LUA_OK) {
        std::string msg = error_text(lua_state_, -1);
        lua_close(lua_state_);
        lua_state_ = nullptr;
        throw std::runtime_error("cannot open the lua libraries: " + msg);
    }
}

LuaContext::~LuaContext() {
    if (lua_state_ == nullptr) return;
    // Closing runs the scripts' finalisers, which may use the store.
    EntryLock lock(lstate_lck_);
    lua_close(lua_state_);
    lua_state_ = nullptr;
}

std::shared_ptr<LuaContext> LuaContext::current(LuaContext* c, bool clear) {
    static Mutex mutex;
    static std::weak_ptr<LuaContext> slot VELTRINE_GUARDED_BY(mutex);
    MutexLock guard(mutex);
    if (c != nullptr) slot = c->weak_from_this();
    std::shared_ptr<LuaContext> result = slot.lock();
    if (clear) slot.reset();
    return result;
}

std::shared_ptr<LuaContext> LuaContext::from_state(lua_State* L) {
    if (L == nullptr || !lua_checkstack(L, 1)) return nullptr;
    lua_rawgetp(L, LUA_REGISTRYINDEX, &kOwnerKey);
    auto* owner = static_cast<LuaContext*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    // The state lives inside its context, so the address is valid; during
    // the context's destruction the weak self-reference has already expired.
    return owner != nullptr ? owner->weak_from_this().lock() : nullptr;
}

bool LuaContext::init() {
    for (const auto& entry : lua_lists_) {
        struct stat st;
        if (entry != "builtin" && ::stat(entry.c_str(), &st) == 0) {
            file_exist_ = true;
            break;
        }
    }

    EntryLock lock(lstate_lck_);
    current(this, false);
    if (lua_lists_.empty()) return true;

    lua_State* L = lua_state_;
    const int base = lua_gettop(L);
    for (const auto& entry : lua_lists_) {
        const bool builtin = entry == "builtin" && !file_exist_;
        std::string text;
        ChunkArgs args{nullptr, 0, nullptr, nullptr};
        if (builtin) {
            text = ResourceManager::get("config_lua");
            args.text = text.data();
            args.len = text.size();
            args.name = "=builtin";
        } else {
            struct stat st;
            if (::stat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            args.path = entry.c_str();
        }
        const int rc = run_protected(L, load_and_run, &args, 0);
        if (builtin)
            LOG_INFO("loading builtin lua scripts");
        else
            LOG_INFO("loading lua scripts: %s", log_value(entry).c_str());
        if (rc != LUA_OK) {
            std::string msg = error_text(L, -1);
            lua_settop(L, base);
            LOG_WARN("Couldn't load %s: %s\n", log_value(entry).c_str(), log_value(msg).c_str());
            // A failed load is invalid as a whole: callbacks that its scripts
            // registered before the failure never run.
            set_status(STATUS_INVLAID);
            return false;
        }
        lua_settop(L, base);
    }
    return true;
}

std::string LuaContext::call_lua_func(std::string fn, const std::string& arg) {
    std::shared_ptr<LuaContext> lc = current();
    if (!lc) return "";
    EntryLock lock(lc->lstate_lck_);
    lua_State* L = lc->lua_state_;
    const int base = lua_gettop(L);
    GlobalCallArgs args{fn.c_str(), arg.c_str()};
    std::string out;
    if (run_protected(L, call_global, &args, 1) != LUA_OK) {
        std::string msg = error_text(L, -1);
        lua_settop(L, base);
        LOG_WARN("Execute lua function(%s) error: %s", fn.c_str(), msg.c_str());
        return "";
    }
    if (!top_string(L, out)) out.clear();
    lua_settop(L, base);
    return out;
}

int LuaContext::exec_chunk(std::string chunk, std::string& ret, int limit_seconds) {
    EntryLock lock(lstate_lck_);
    lua_State* L = lua_state_;
    LineLimitScope limit(L, limit_seconds);
    // The stack below `base` belongs to whoever is running (a nested entry).
    const int base = lua_gettop(L);
    auto fail = [&](std::string text) {
        ret = std::move(text);
        lua_settop(L, base);
        return -1;
    };

    // A bare expression yields its value; a statement compiles unchanged.
    const std::string expr = "return " + chunk;
    int rc = luaL_loadbufferx(L, expr.data(), expr.size(), "=stdin", "t");
    if (rc != LUA_OK) {
        lua_settop(L, base);
        rc = luaL_loadbufferx(L, chunk.data(), chunk.size(), "=stdin", "t");
    }
    if (rc != LUA_OK) return fail(error_text(L, -1));
    if (lua_pcall(L, 0, LUA_MULTRET, 0) != LUA_OK) return fail(error_text(L, -1));

    const int top = lua_gettop(L);
    std::string out;
    for (int i = base + 1; i <= top; ++i) {
        if (!lua_checkstack(L, 4)) return fail("not enough memory");
        lua_pushcfunction(L, call_tostring);
        lua_pushnil(L);
        lua_pushvalue(L, i);
        if (lua_pcall(L, 2, 1, 0) != LUA_OK) return fail(error_text(L, -1));
        std::string text;
        if (!top_string(L, text)) return fail("tostring must return a string.");
        lua_pop(L, 1);
        if (i > base + 1) out += '\t';
        out += text;
    }
    if (top > base) ret += out;
    lua_settop(L, base);
    return 0;
}

void LuaContext::property_callback_register(const std::string& path, int cb_ref, int flag) {
    EntryLock lock(lstate_lck_);
    std::vector<int>& refs = cb_refs_[path];
    const bool first = refs.empty();
    refs.push_back(cb_ref);

    std::weak_ptr<LuaContext> weak = weak_from_this();
    PropertyStorage::callback_func listener = [weak, path](Any value) {
        property_callback(weak.lock(), path, value.as_string());
    };
    try {
        if (first)
            default_properties().listen(path, std::move(listener), flag);
        else if (flag == LEVEL || flag == LEVEL_EDGE)
            default_properties().listen(path, std::move(listener), static_cast<int>(LEVEL));  // runs all once, not kept
    } catch (...) {
        // Not registered after all; the immediate call may have added others.
        auto& list = cb_refs_[path];
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            if (*it == cb_ref) {
                list.erase(std::next(it).base());
                break;
            }
        }
        throw;
    }
}

void LuaContext::property_callback(std::shared_ptr<LuaContext> lc, const std::string& path, const std::string& sig) {
    // A superseded, failed or destroyed context: the store drops this listener.
    if (!lc || lc->status() != STATUS_NORMAL)
        throw handler_exception(ERR_HANDLER_INVALID, "this callback is not valid.");

    EntryLock lock(lc->lstate_lck_);
    std::vector<int> refs;
    auto it = lc->cb_refs_.find(path);
    if (it != lc->cb_refs_.end()) refs = it->second;

    lua_State* L = lc->lua_state_;
    const int base = lua_gettop(L);
    for (int ref : refs) {
        CallbackArgs args{ref, sig.data(), sig.size()};
        if (run_protected(L, call_callback, &args, 0) != LUA_OK) {
            std::string msg = error_text(L, -1);
            lua_settop(L, base);
            LOG_WARN("Execute lua function error: %s", msg.c_str());
            break;
        }
    }
    lua_settop(L, base);
}

// ---- the plug-in ----------------------------------------------------------

namespace {

class LuaPluginImpl {
public:
    LuaPluginImpl() { LOG_INFO("initialize new lua plugin"); }

    ~LuaPluginImpl() {
        PropertyStorage::Lock lock(default_properties());
        LOG_INFO("deinitialize new lua plugin");
        if (!lua_ctxs_) return;
        // The ended plug-in's scripts stop: their callbacks go at the next
        // write of their keys and the console no longer reaches them.
        lua_ctxs_->set_status(LuaContext::STATUS_INVLAID);
        std::shared_ptr<LuaContext> cur = LuaContext::current();
        if (cur == lua_ctxs_) LuaContext::current(nullptr, true);
        cur.reset();
        lua_ctxs_.reset();
    }

    // A store listener: the store's lock is held.
    void load(const std::string& list) VELTRINE_REQUIRES(default_properties()) {
        thread_local int depth = 0;
        if (depth >= kMaxNestedLoads) {
            LOG_WARN("lua plugin reload nested too deeply, ignored: %s", log_value(list).c_str());
            return;
        }
        ++depth;
        struct Leave {
            int& d;
            ~Leave() { --d; }
        } leave{depth};

        std::shared_ptr<LuaContext> ctx;
        bool ok = false;
        try {
            ctx = std::make_shared<LuaContext>(list);
            ok = ctx->init();
        } catch (const std::exception& e) {
            LOG_ERROR("lua plugin load of '%s' failed: %s", log_value(list).c_str(), log_value(e.what()).c_str());
        }
        if (ok) {
            if (lua_ctxs_) lua_ctxs_->set_status(LuaContext::STATUS_INVLAID);
            lua_ctxs_ = ctx;  // the superseded context goes once nobody runs it
            LuaContext::current(ctx.get(), false);
            LOG_INFO("Success load all lua scripts.");
            return;
        }
        if (ctx) ctx->set_status(LuaContext::STATUS_INVLAID);  // also when init threw
        if (lua_ctxs_)
            LuaContext::current(lua_ctxs_.get(), false);
        else
            LuaContext::current(nullptr, true);
    }

    std::shared_ptr<LuaContext> lua_ctxs_ VELTRINE_GUARDED_BY(default_properties());
};

}  // namespace

Dependency LuaPlugin() {
    auto impl = std::make_shared<LuaPluginImpl>();
    PropertyStorage& store = default_properties();
    {
        PropertyStorage::Lock lock(store);
        const std::string value = store.get_string("lua_plugin.load", "builtin");
        store.put<const std::string&>("lua_plugin.load", value);
        // A weak handle: the listener must not keep the plug-in alive, and
        // once it has ended the listener removes itself.
        std::weak_ptr<LuaPluginImpl> weak = impl;
        store.listen<std::string>(
            "lua_plugin.load",
            [weak](std::string list) {
                PropertyStorage::Lock lock(default_properties());  // held already, by the store
                std::shared_ptr<LuaPluginImpl> plugin = weak.lock();
                if (!plugin) throw handler_exception(ERR_HANDLER_INVALID, "lua plugin has ended.");
                plugin->load(list);
            },
            LEVEL_EDGE);
    }
    return [impl]() {};
}

}  // namespace oru::veltrine
