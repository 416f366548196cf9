#pragma once

// Openers of the libraries that every script interpreter gets, called on a
// fresh state after the standard libraries. Each one sets its globals, leaves
// the stack as it found it and returns 0.

#include "veltrine/export.h"

#ifdef __cplusplus
extern "C" {
#endif

struct lua_State;

// Globals `debug`, `info`, `warn` and `error`: each logs its one text argument
// at that level (`error` replaces the standard one and does not raise).
VELTRINE_API int lua_openglobal(struct lua_State* L);

// Global table `oru`: the property functions, the listener registration, the
// memory-diagnosis text and the listener-mode constants.
VELTRINE_API int lua_openorulib(struct lua_State* L);

// Global `sqlite3`: the SQLite binding, with the lsqlite3 interface.
VELTRINE_API int lua_opensqlite3(struct lua_State* L);

// Globals `cjson` (raises on bad input) and `cjson_safe` (returns nil and
// the error text instead).
VELTRINE_API int lua_opencjson(struct lua_State* L);

#ifdef __cplusplus
}
#endif
