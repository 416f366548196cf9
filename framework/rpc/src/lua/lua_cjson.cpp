// Opens the system's lua-cjson module for the script interpreters.

#include "veltrine/script.h"

#include <lua.hpp>

extern "C" {
#include <lua-cjson.h>
// Built into the same library but not declared by its header.
int luaopen_cjson_safe(lua_State* L);
}

extern "C" {

// Runs one module opener and publishes its table both as a global and in
// package.loaded, so that require() hands scripts the same table.
static void open_as_global(lua_State* L, lua_CFunction opener, const char* global, const char* module) {
    luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
    lua_pushcfunction(L, opener);
    lua_call(L, 0, 1);
    lua_pushvalue(L, -1);
    lua_setfield(L, -3, module);
    lua_setglobal(L, global);
    lua_pop(L, 1);
}

VELTRINE_API int lua_opencjson(lua_State* L) {
    open_as_global(L, luaopen_cjson, "cjson", "cjson");
    open_as_global(L, luaopen_cjson_safe, "cjson_safe", "cjson.safe");
    return 0;
}

}  // extern "C"
