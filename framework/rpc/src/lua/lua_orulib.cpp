// What scripts see of the server: the global log functions and the `oru`
// table (property access, listener registration, memory diagnosis).
//
// A script error unwinds with longjmp and would skip C++ destructors, so each
// function is split in two: the C-style outer part checks the arguments and
// pushes the results, which may raise; the C++ work runs in `run_cxx`, which
// ends every C++ object and catches every exception before the outer part
// goes on. Texts leave the C++ part through a collectable box, so that a
// failing push does not leak them.

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/property_tree/exceptions.hpp>
#include <lua.hpp>

#include "veltrine/logging.h"
#include "veltrine/lua_plugin.h"
#include "veltrine/property.h"
#include "veltrine/script.h"
#include "veltrine/tools.h"

namespace oru::veltrine {
namespace {

constexpr size_t kErrCap = 1024;
constexpr int kCxxOk = 0;
constexpr int kCxxFailed = 1;
constexpr int kCxxMissingPath = 2;

const char* const kTextBoxMeta = "veltrine.textbox";
const char* const kNoMemoryDiag = "{\"message\":\"memory diagnosis not support. jemalloc model may not be loaded.\"}";

// Runs C++ work; afterwards no C++ object of it is alive. On failure the
// exception text is copied into `err`.
template <typename F>
int run_cxx(char (&err)[kErrCap], F&& work) noexcept {
    err[0] = '\0';
    try {
        work();
        return kCxxOk;
    } catch (const boost::property_tree::ptree_bad_path& e) {
        std::snprintf(err, kErrCap, "%s", e.what());
        return kCxxMissingPath;
    } catch (const std::exception& e) {
        std::snprintf(err, kErrCap, "%s", e.what());
    } catch (...) {
        std::snprintf(err, kErrCap, "unknown exception");
    }
    return kCxxFailed;
}

// Raises the C++ failure text as the script error, unchanged.
int raise_text(lua_State* L, const char* text) {
    lua_pushstring(L, text);
    return lua_error(L);
}

// ---- text box: malloc'd bytes owned by a userdata -----------------------

struct TextBox {
    char* data;
    size_t size;
};

int textbox_gc(lua_State* L) {
    auto* box = static_cast<TextBox*>(luaL_testudata(L, 1, kTextBoxMeta));
    if (box != nullptr) {
        std::free(box->data);
        box->data = nullptr;
    }
    return 0;
}

// May raise: call before any C++ work.
TextBox* new_textbox(lua_State* L) {
    auto* box = static_cast<TextBox*>(lua_newuserdatauv(L, sizeof(TextBox), 0));
    box->data = nullptr;
    box->size = 0;
    luaL_setmetatable(L, kTextBoxMeta);
    return box;
}

// C++ side: copies the text into the box.
void textbox_assign(TextBox* box, const std::string& text) {
    char* p = static_cast<char*>(std::malloc(text.size() + 1));
    if (p == nullptr) throw std::bad_alloc();
    std::memcpy(p, text.data(), text.size());
    p[text.size()] = '\0';
    std::free(box->data);
    box->data = p;
    box->size = text.size();
}

// Pushes the box's text as the one result; a failed push leaves the bytes to
// the box's finaliser.
int push_textbox(lua_State* L, TextBox* box) {
    lua_pushlstring(L, box->data != nullptr ? box->data : "", box->size);
    std::free(box->data);
    box->data = nullptr;
    return 1;
}

// ---- log functions ------------------------------------------------------

int l_debug(lua_State* L) {
    int n = lua_gettop(L);
    if (n != 1) {
        LOG_WARN("debug param number error: expect 1 but given %d", n);
        return 0;
    }
    LOG_DEBUG("%s", luaL_checkstring(L, 1));  // argument read only when written
    return 0;
}

int l_info(lua_State* L) {
    int n = lua_gettop(L);
    if (n != 1) {
        LOG_WARN("info param number error: expect 1 but given %d", n);
        return 0;
    }
    LOG_INFO("%s", luaL_checkstring(L, 1));
    return 0;
}

int l_warn(lua_State* L) {
    int n = lua_gettop(L);
    if (n != 1) {
        LOG_WARN("warn param number error: expect 1 but given %d", n);
        return 0;
    }
    LOG_WARN("%s", luaL_checkstring(L, 1));
    return 0;
}

int l_error(lua_State* L) {
    int n = lua_gettop(L);
    if (n != 1) {
        LOG_WARN("error param number error: expect 1 but given %d", n);
        return 0;
    }
    LOG_ERROR("%s", luaL_checkstring(L, 1));
    return 0;
}

// ---- oru functions ------------------------------------------------------

int l_signal_register(lua_State* L) {
    int n = lua_gettop(L);
    if (n != 3) {
        LOG_WARN("veltrine_signal_register param number error: expect 3 but given %d", n);
        lua_pushboolean(L, 0);
        return 1;
    }
    const int mode = Any::double_to_int(static_cast<double>(luaL_checknumber(L, 3)));
    lua_settop(L, 2);
    size_t key_len = 0;
    const char* key = luaL_checklstring(L, 1, &key_len);  // before the reference, so a bad key leaks none
    const int ref = luaL_ref(L, LUA_REGISTRYINDEX);       // pops the function
    char err[kErrCap];
    int rc = run_cxx(err, [&] {
        // The callback belongs to the interpreter running this script,
        // whichever context happens to be current.
        std::shared_ptr<LuaContext> owner = LuaContext::from_state(L);
        if (!owner) throw std::runtime_error("veltrine_signal_register: this interpreter has no plug-in context");
        owner->property_callback_register(std::string(key, key_len), ref, mode);
    });
    if (rc != kCxxOk) {
        luaL_unref(L, LUA_REGISTRYINDEX, ref);
        return raise_text(L, err);
    }
    return 0;
}

int l_property_dump(lua_State* L) {
    TextBox* box = new_textbox(L);
    char err[kErrCap];
    if (run_cxx(err, [&] { textbox_assign(box, default_properties().dump()); }) != kCxxOk) return raise_text(L, err);
    return push_textbox(L, box);
}

int l_property_dump_object(lua_State* L) {
    int n = lua_gettop(L);
    if (n != 1) {
        LOG_WARN("veltrine_property_dump_object param number error: expect 1 but given %d", n);
        lua_pushnil(L);
        return 1;
    }
    size_t len = 0;
    const char* path = luaL_checklstring(L, 1, &len);
    TextBox* box = new_textbox(L);
    char err[kErrCap];
    int rc = run_cxx(err, [&] { textbox_assign(box, default_properties().dump(std::string(path, len), false)); });
    if (rc == kCxxMissingPath) {
        lua_pushnil(L);
        return 1;
    }
    if (rc != kCxxOk) return raise_text(L, err);
    return push_textbox(L, box);
}

int l_property_update(lua_State* L) {
    int n = lua_gettop(L);
    if (n != 1) {
        LOG_WARN("veltrine_property_update param number error: expect 1 but given %d", n);
        lua_pushboolean(L, 0);
        return 1;
    }
    size_t len = 0;
    const char* text = luaL_checklstring(L, 1, &len);
    bool result = false;
    char err[kErrCap];
    if (run_cxx(err, [&] { result = default_properties().update(std::string(text, len)); }) != kCxxOk)
        return raise_text(L, err);
    lua_pushboolean(L, result ? 1 : 0);
    return 1;
}

int l_property_put(lua_State* L) {
    int n = lua_gettop(L);
    if (n != 2) {
        LOG_WARN("veltrine_property_put param number error: expect 2 but given %d", n);
        lua_pushboolean(L, 0);
        return 1;
    }
    size_t key_len = 0, value_len = 0;
    const char* key = luaL_checklstring(L, 1, &key_len);
    const char* value = luaL_checklstring(L, 2, &value_len);
    char err[kErrCap];
    // Listeners run here, script callbacks of this interpreter nested.
    if (run_cxx(err, [&] {
            default_properties().put<std::string>(std::string(key, key_len), std::string(value, value_len));
        }) != kCxxOk)
        return raise_text(L, err);
    return 0;
}

int l_property_get(lua_State* L) {
    int n = lua_gettop(L);
    if (n != 1) {
        LOG_WARN("veltrine_property_get param number error: expect 1 but given %d", n);
        lua_pushboolean(L, 0);
        return 1;
    }
    size_t len = 0;
    const char* key = luaL_checklstring(L, 1, &len);
    TextBox* box = new_textbox(L);
    char err[kErrCap];
    if (run_cxx(err, [&] { textbox_assign(box, default_properties().get_string(std::string(key, len), "")); }) !=
        kCxxOk)
        return raise_text(L, err);
    return push_textbox(L, box);
}

int l_property_merge(lua_State* L) {
    int n = lua_gettop(L);
    if (n != 1) {
        LOG_WARN("call veltrine_property_merge param number error.");
        lua_pushboolean(L, 0);
        return 1;
    }
    size_t len = 0;
    const char* json = luaL_checklstring(L, 1, &len);
    bool result = false;
    char err[kErrCap];
    if (run_cxx(err, [&] {
            std::istringstream in(std::string(json, len));
            result = default_properties().merge(in);
        }) != kCxxOk)
        return raise_text(L, err);
    lua_pushboolean(L, result ? 1 : 0);
    return 1;
}

int l_memory_diag_info(lua_State* L) {
    const char* info = memory_diagnosis_info();
    lua_pushstring(L, info != nullptr ? info : kNoMemoryDiag);
    return 1;
}

const luaL_Reg kGlobalFuncs[] = {
    {"debug", l_debug},
    {"info", l_info},
    {"warn", l_warn},
    {"error", l_error},
};

const luaL_Reg kOruFuncs[] = {
    {"veltrine_signal_register", l_signal_register},
    {"veltrine_property_dump", l_property_dump},
    {"veltrine_property_dump_object", l_property_dump_object},
    {"veltrine_property_update", l_property_update},
    {"veltrine_property_put", l_property_put},
    {"veltrine_property_get", l_property_get},
    {"veltrine_property_merge", l_property_merge},
    {"veltrine_memory_diag_info", l_memory_diag_info},
};

struct IntConst {
    const char* name;
    int value;
};

const IntConst kOruConsts[] = {
    {"SIG_LEVEL", LEVEL},
    {"SIG_EDGE", EDGE},
    {"SIG_LEVEL_EDGE", LEVEL_EDGE},
};

}  // namespace
}  // namespace oru::veltrine

extern "C" {

VELTRINE_API int lua_openglobal(lua_State* L) {
    for (const auto& f : oru::veltrine::kGlobalFuncs) lua_register(L, f.name, f.func);
    return 0;
}

VELTRINE_API int lua_openorulib(lua_State* L) {
    using namespace oru::veltrine;
    if (luaL_newmetatable(L, kTextBoxMeta)) {
        lua_pushcfunction(L, textbox_gc);
        lua_setfield(L, -2, "__gc");
    }
    lua_pop(L, 1);

    lua_createtable(L, 0, static_cast<int>(std::size(kOruFuncs) + std::size(kOruConsts)));
    for (const auto& f : kOruFuncs) {
        lua_pushcfunction(L, f.func);
        lua_setfield(L, -2, f.name);
    }
    for (const auto& c : kOruConsts) {
        lua_pushinteger(L, c.value);
        lua_setfield(L, -2, c.name);
    }
    lua_setglobal(L, "oru");
    return 0;
}

}  // extern "C"
