// SQLite binding for the script interpreters, following the lsqlite3
// interface: SQL failures come back as result codes, misuse (a closed
// handle, a bad argument) raises a script error.
//
// Script errors unwind with longjmp, so everything here is C-style code
// without destructors, and every sqlite3 handle is stored in its userdata
// before anything that may raise, so that the collector can release it.

#include "veltrine/script.h"

#include <sqlite3.h>

#include <lua.hpp>

extern "C" {

#define DB_META "sqlite3.db"
#define STMT_META "sqlite3.stmt"

struct SqliteStmt;

struct SqliteDb {
    sqlite3* db;        // NULL once closed
    SqliteStmt* stmts;  // live statements, finalised before the close
    int exec_depth;     // > 0 while exec callbacks may run
};

struct SqliteStmt {
    sqlite3_stmt* stmt;  // NULL once finalised
    SqliteDb* owner;     // kept alive through the userdata's user value
    SqliteStmt* prev;
    SqliteStmt* next;
    int temp;  // made by db:nrows/rows/urows, freed at the end
};

/* ---- statement list -------------------------------------------------- */

static void stmt_link(SqliteDb* d, SqliteStmt* s) {
    s->owner = d;
    s->prev = NULL;
    s->next = d->stmts;
    if (d->stmts != NULL) d->stmts->prev = s;
    d->stmts = s;
}

static void stmt_unlink(SqliteStmt* s) {
    SqliteDb* d = s->owner;
    if (d == NULL) return;
    if (s->prev != NULL)
        s->prev->next = s->next;
    else
        d->stmts = s->next;
    if (s->next != NULL) s->next->prev = s->prev;
    s->prev = s->next = NULL;
    s->owner = NULL;
}

static int stmt_release(SqliteStmt* s) {
    int rc = SQLITE_OK;
    if (s->stmt != NULL) {
        rc = sqlite3_finalize(s->stmt);
        s->stmt = NULL;
    }
    stmt_unlink(s);
    return rc;
}

static int db_release(SqliteDb* d) {
    while (d->stmts != NULL) stmt_release(d->stmts);
    int rc = SQLITE_OK;
    if (d->db != NULL) {
        rc = sqlite3_close_v2(d->db);
        d->db = NULL;
    }
    return rc;
}

/* ---- argument checks ------------------------------------------------- */

static SqliteDb* check_db(lua_State* L, int idx) {
    SqliteDb* d = static_cast<SqliteDb*>(luaL_checkudata(L, idx, DB_META));
    luaL_argcheck(L, d->db != NULL, idx, "attempt to use closed sqlite database");
    return d;
}

static SqliteStmt* check_stmt(lua_State* L, int idx) {
    SqliteStmt* s = static_cast<SqliteStmt*>(luaL_checkudata(L, idx, STMT_META));
    luaL_argcheck(L, s->stmt != NULL, idx, "attempt to use closed sqlite3 statement");
    return s;
}

// Pushes a new, still empty statement of the database at db_idx; the user
// value keeps the database alive as long as the statement exists.
static SqliteStmt* new_stmt(lua_State* L, int db_idx, SqliteDb* d) {
    db_idx = lua_absindex(L, db_idx);
    SqliteStmt* s = static_cast<SqliteStmt*>(lua_newuserdatauv(L, sizeof(SqliteStmt), 1));
    s->stmt = NULL;
    s->owner = NULL;
    s->prev = s->next = NULL;
    s->temp = 0;
    luaL_setmetatable(L, STMT_META);
    lua_pushvalue(L, db_idx);
    lua_setiuservalue(L, -2, 1);
    stmt_link(d, s);
    return s;
}

/* ---- values ---------------------------------------------------------- */

static void push_column(lua_State* L, sqlite3_stmt* st, int i) {
    switch (sqlite3_column_type(st, i)) {
        case SQLITE_INTEGER: lua_pushinteger(L, static_cast<lua_Integer>(sqlite3_column_int64(st, i))); break;
        case SQLITE_FLOAT: lua_pushnumber(L, static_cast<lua_Number>(sqlite3_column_double(st, i))); break;
        case SQLITE_TEXT: {
            const char* text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
            int n = sqlite3_column_bytes(st, i);
            if (text != NULL)
                lua_pushlstring(L, text, static_cast<size_t>(n));
            else
                lua_pushnil(L);
            break;
        }
        case SQLITE_BLOB: {
            const void* blob = sqlite3_column_blob(st, i);
            int n = sqlite3_column_bytes(st, i);
            if (blob != NULL)
                lua_pushlstring(L, static_cast<const char*>(blob), static_cast<size_t>(n));
            else
                lua_pushliteral(L, "");
            break;
        }
        default: lua_pushnil(L); break;
    }
}

// Binds the Lua value at lidx to parameter n; unknown types are misuse.
static int bind_value(lua_State* L, sqlite3_stmt* st, int n, int lidx) {
    switch (lua_type(L, lidx)) {
        case LUA_TNONE:
        case LUA_TNIL: return sqlite3_bind_null(st, n);
        case LUA_TBOOLEAN: return sqlite3_bind_int(st, n, lua_toboolean(L, lidx) ? 1 : 0);
        case LUA_TNUMBER:
            if (lua_isinteger(L, lidx))
                return sqlite3_bind_int64(st, n, static_cast<sqlite3_int64>(lua_tointeger(L, lidx)));
            return sqlite3_bind_double(st, n, static_cast<double>(lua_tonumber(L, lidx)));
        case LUA_TSTRING: {
            size_t len = 0;
            const char* text = lua_tolstring(L, lidx, &len);
            return sqlite3_bind_text64(st, n, text, static_cast<sqlite3_uint64>(len), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
        default: return luaL_error(L, "index (%d) - invalid data type for bind (%s)", n, luaL_typename(L, lidx));
    }
}

/* ---- row iteration --------------------------------------------------- */

enum RowShape { ROW_UNPACKED = 0, ROW_ARRAY = 1, ROW_NAMED = 2 };

static void push_row_array(lua_State* L, sqlite3_stmt* st, int ncols) {
    lua_createtable(L, ncols, 0);
    for (int i = 0; i < ncols; ++i) {
        push_column(L, st, i);
        lua_rawseti(L, -2, i + 1);
    }
}

static void push_row_named(lua_State* L, sqlite3_stmt* st, int ncols) {
    lua_createtable(L, 0, ncols);
    for (int i = 0; i < ncols; ++i) {
        const char* name = sqlite3_column_name(st, i);
        if (name == NULL) continue;
        lua_pushstring(L, name);
        push_column(L, st, i);
        lua_rawset(L, -3);
    }
}

// One step of an iterator; the statement is argument 1. A failed step is
// raised, since an iterator has no other way to report it.
static int next_row(lua_State* L, int shape) {
    SqliteStmt* s = check_stmt(L, 1);
    sqlite3_stmt* st = s->stmt;
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        int ncols = sqlite3_data_count(st);
        if (shape == ROW_ARRAY) {
            push_row_array(L, st, ncols);
            return 1;
        }
        if (shape == ROW_NAMED) {
            push_row_named(L, st, ncols);
            return 1;
        }
        luaL_checkstack(L, ncols, "too many columns");
        for (int i = 0; i < ncols; ++i) push_column(L, st, i);
        return ncols;
    }
    if (rc == SQLITE_DONE) {
        if (s->temp) stmt_release(s);
        return 0;
    }
    lua_pushstring(L, sqlite3_errmsg(sqlite3_db_handle(st)));
    if (s->temp) stmt_release(s);
    return lua_error(L);
}

static int iter_urows(lua_State* L) { return next_row(L, ROW_UNPACKED); }
static int iter_rows(lua_State* L) { return next_row(L, ROW_ARRAY); }
static int iter_nrows(lua_State* L) { return next_row(L, ROW_NAMED); }

// db:nrows(sql) and friends: the iterator, its temporary statement, and the
// statement again as closing value, so that leaving the loop early
// finalises it at once.
static int db_iterate(lua_State* L, lua_CFunction iter) {
    SqliteDb* d = check_db(L, 1);
    size_t len = 0;
    const char* sql = luaL_checklstring(L, 2, &len);
    lua_settop(L, 2);
    SqliteStmt* s = new_stmt(L, 1, d);
    s->temp = 1;
    if (sqlite3_prepare_v2(d->db, sql, static_cast<int>(len), &s->stmt, NULL) != SQLITE_OK || s->stmt == NULL) {
        lua_pushstring(
            L, s->stmt == NULL && sqlite3_errcode(d->db) == SQLITE_OK ? "empty SQL statement" : sqlite3_errmsg(d->db));
        stmt_release(s);
        return lua_error(L);
    }
    lua_pushcfunction(L, iter);
    lua_insert(L, -2);
    lua_pushnil(L);
    lua_pushvalue(L, -2);
    return 4;
}

static int stmt_iterate(lua_State* L, lua_CFunction iter) {
    check_stmt(L, 1);
    lua_settop(L, 1);
    lua_pushcfunction(L, iter);
    lua_insert(L, 1);
    return 2;
}

/* ---- db:exec --------------------------------------------------------- */

// Stack slots of db_exec while sqlite3_exec runs.
enum { EXEC_FUNC = 3, EXEC_UDATA = 4, EXEC_NAMES = 5, EXEC_VALUES = 6 };

struct ExecRow {
    lua_State* L;
    int ncols;
    char** values;
    char** names;
    int filled;  // entries left in the reused tables by the previous row
};

// Runs under lua_pcall: fills the reused tables and calls the script's
// callback with (udata, ncols, values, names).
static int exec_row_protected(lua_State* L) {
    ExecRow* row = static_cast<ExecRow*>(lua_touserdata(L, 5));
    for (int i = 0; i < row->ncols; ++i) {
        lua_pushstring(L, row->values[i]);
        lua_rawseti(L, 4, i + 1);
        lua_pushstring(L, row->names[i]);
        lua_rawseti(L, 3, i + 1);
    }
    for (int i = row->ncols; i < row->filled; ++i) {
        lua_pushnil(L);
        lua_rawseti(L, 4, i + 1);
        lua_pushnil(L);
        lua_rawseti(L, 3, i + 1);
    }
    row->filled = row->ncols;
    lua_pushvalue(L, 1);
    lua_pushvalue(L, 2);
    lua_pushinteger(L, row->ncols);
    lua_pushvalue(L, 4);
    lua_pushvalue(L, 3);
    lua_call(L, 4, 1);
    return 1;
}

// Called by SQLite for each result row. A script error must not unwind
// through SQLite, so the script runs protected; an error, or any result but
// the number 0, aborts the query (exec then returns sqlite3.ABORT).
static int exec_row(void* arg, int ncols, char** values, char** names) {
    ExecRow* row = static_cast<ExecRow*>(arg);
    lua_State* L = row->L;
    if (!lua_checkstack(L, 8)) return 1;
    int top = lua_gettop(L);
    row->ncols = ncols;
    row->values = values;
    row->names = names;
    lua_pushcfunction(L, exec_row_protected);
    lua_pushvalue(L, EXEC_FUNC);
    lua_pushvalue(L, EXEC_UDATA);
    lua_pushvalue(L, EXEC_NAMES);
    lua_pushvalue(L, EXEC_VALUES);
    lua_pushlightuserdata(L, row);
    int result = 1;
    if (lua_pcall(L, 5, 1, 0) == LUA_OK) {
        int isnum = 0;
        lua_Number v = lua_tonumberx(L, -1, &isnum);
        if (isnum && v == 0) result = 0;
    }
    lua_settop(L, top);
    return result;
}

static int db_exec(lua_State* L) {
    SqliteDb* d = check_db(L, 1);
    const char* sql = luaL_checkstring(L, 2);
    int rc;
    if (lua_isnoneornil(L, 3)) {
        rc = sqlite3_exec(d->db, sql, NULL, NULL, NULL);
    } else {
        luaL_checktype(L, 3, LUA_TFUNCTION);
        lua_settop(L, 4);
        lua_newtable(L);  // EXEC_NAMES
        lua_newtable(L);  // EXEC_VALUES
        ExecRow row = {L, 0, NULL, NULL, 0};
        ++d->exec_depth;
        rc = sqlite3_exec(d->db, sql, exec_row, &row, NULL);
        --d->exec_depth;
    }
    lua_pushinteger(L, rc);
    return 1;
}

/* ---- database methods ------------------------------------------------ */

static int db_isopen(lua_State* L) {
    SqliteDb* d = static_cast<SqliteDb*>(luaL_checkudata(L, 1, DB_META));
    lua_pushboolean(L, d->db != NULL);
    return 1;
}

static int db_close(lua_State* L) {
    SqliteDb* d = check_db(L, 1);
    if (d->exec_depth > 0) return luaL_error(L, "cannot close a database from its exec callback");
    lua_pushinteger(L, db_release(d));
    return 1;
}

static int db_gc(lua_State* L) {
    SqliteDb* d = static_cast<SqliteDb*>(luaL_checkudata(L, 1, DB_META));
    if (d->exec_depth == 0) db_release(d);
    return 0;
}

static int db_tostring(lua_State* L) {
    SqliteDb* d = static_cast<SqliteDb*>(luaL_checkudata(L, 1, DB_META));
    if (d->db == NULL)
        lua_pushliteral(L, "sqlite database (closed)");
    else
        lua_pushfstring(L, "sqlite database (%p)", static_cast<void*>(d));
    return 1;
}

static int db_errcode(lua_State* L) {
    lua_pushinteger(L, sqlite3_errcode(check_db(L, 1)->db));
    return 1;
}

static int db_errmsg(lua_State* L) {
    lua_pushstring(L, sqlite3_errmsg(check_db(L, 1)->db));
    return 1;
}

static int db_last_insert_rowid(lua_State* L) {
    lua_pushinteger(L, static_cast<lua_Integer>(sqlite3_last_insert_rowid(check_db(L, 1)->db)));
    return 1;
}

static int db_changes(lua_State* L) {
    lua_pushinteger(L, sqlite3_changes(check_db(L, 1)->db));
    return 1;
}

static int db_total_changes(lua_State* L) {
    lua_pushinteger(L, sqlite3_total_changes(check_db(L, 1)->db));
    return 1;
}

static int db_busy_timeout(lua_State* L) {
    SqliteDb* d = check_db(L, 1);
    lua_Integer ms = luaL_checkinteger(L, 2);
    if (ms > 0x7fffffff) ms = 0x7fffffff;
    if (ms < 0) ms = 0;
    lua_pushinteger(L, sqlite3_busy_timeout(d->db, static_cast<int>(ms)));
    return 1;
}

// Returns the statement and the unused tail of the text, or nil and the
// result code.
static int db_prepare(lua_State* L) {
    SqliteDb* d = check_db(L, 1);
    size_t len = 0;
    const char* sql = luaL_checklstring(L, 2, &len);
    lua_settop(L, 2);
    SqliteStmt* s = new_stmt(L, 1, d);
    const char* tail = NULL;
    int rc = sqlite3_prepare_v2(d->db, sql, static_cast<int>(len), &s->stmt, &tail);
    if (rc != SQLITE_OK) {
        stmt_release(s);
        lua_pushnil(L);
        lua_pushinteger(L, rc);
        return 2;
    }
    if (tail != NULL)
        lua_pushstring(L, tail);
    else
        lua_pushliteral(L, "");
    return 2;
}

static int db_nrows(lua_State* L) { return db_iterate(L, iter_nrows); }
static int db_rows(lua_State* L) { return db_iterate(L, iter_rows); }
static int db_urows(lua_State* L) { return db_iterate(L, iter_urows); }

// For to-be-closed variables, where closing twice is harmless.
static int db_close_tbc(lua_State* L) { return db_gc(L); }

/* ---- statement methods ----------------------------------------------- */

static int stmt_isopen(lua_State* L) {
    SqliteStmt* s = static_cast<SqliteStmt*>(luaL_checkudata(L, 1, STMT_META));
    lua_pushboolean(L, s->stmt != NULL);
    return 1;
}

static int stmt_finalize(lua_State* L) {
    SqliteStmt* s = static_cast<SqliteStmt*>(luaL_checkudata(L, 1, STMT_META));
    lua_pushinteger(L, stmt_release(s));
    return 1;
}

static int stmt_gc(lua_State* L) {
    stmt_release(static_cast<SqliteStmt*>(luaL_checkudata(L, 1, STMT_META)));
    return 0;
}

static int stmt_tostring(lua_State* L) {
    SqliteStmt* s = static_cast<SqliteStmt*>(luaL_checkudata(L, 1, STMT_META));
    if (s->stmt == NULL)
        lua_pushliteral(L, "sqlite virtual machine (closed)");
    else
        lua_pushfstring(L, "sqlite virtual machine (%p)", static_cast<void*>(s));
    return 1;
}

static int stmt_step(lua_State* L) {
    lua_pushinteger(L, sqlite3_step(check_stmt(L, 1)->stmt));
    return 1;
}

static int stmt_reset(lua_State* L) {
    lua_pushinteger(L, sqlite3_reset(check_stmt(L, 1)->stmt));
    return 1;
}

static int stmt_columns(lua_State* L) {
    lua_pushinteger(L, sqlite3_column_count(check_stmt(L, 1)->stmt));
    return 1;
}

static int stmt_last_insert_rowid(lua_State* L) {
    sqlite3* db = sqlite3_db_handle(check_stmt(L, 1)->stmt);
    lua_pushinteger(L, static_cast<lua_Integer>(sqlite3_last_insert_rowid(db)));
    return 1;
}

static int stmt_bind_parameter_count(lua_State* L) {
    lua_pushinteger(L, sqlite3_bind_parameter_count(check_stmt(L, 1)->stmt));
    return 1;
}

static int check_param_index(lua_State* L, sqlite3_stmt* st, int arg) {
    lua_Integer n = luaL_checkinteger(L, arg);
    int count = sqlite3_bind_parameter_count(st);
    if (n < 1 || n > count) return luaL_error(L, "bind index out of range [1..%d]", count);
    return static_cast<int>(n);
}

static int stmt_bind_parameter_name(lua_State* L) {
    sqlite3_stmt* st = check_stmt(L, 1)->stmt;
    lua_Integer n = luaL_checkinteger(L, 2);
    if (n < 1 || n > sqlite3_bind_parameter_count(st)) {
        lua_pushnil(L);
        return 1;
    }
    lua_pushstring(L, sqlite3_bind_parameter_name(st, static_cast<int>(n)));
    return 1;
}

static int stmt_bind(lua_State* L) {
    sqlite3_stmt* st = check_stmt(L, 1)->stmt;
    int n = check_param_index(L, st, 2);
    lua_pushinteger(L, bind_value(L, st, n, 3));
    return 1;
}

static int stmt_bind_blob(lua_State* L) {
    sqlite3_stmt* st = check_stmt(L, 1)->stmt;
    int n = check_param_index(L, st, 2);
    size_t len = 0;
    const char* blob = luaL_checklstring(L, 3, &len);
    lua_pushinteger(L, sqlite3_bind_blob64(st, n, blob, static_cast<sqlite3_uint64>(len), SQLITE_TRANSIENT));
    return 1;
}

static int stmt_bind_values(lua_State* L) {
    sqlite3_stmt* st = check_stmt(L, 1)->stmt;
    int given = lua_gettop(L) - 1;
    int count = sqlite3_bind_parameter_count(st);
    if (given != count)
        return luaL_error(L, "incorrect number of parameters to bind (%d given, %d to bind)", given, count);
    for (int n = 1; n <= count; ++n) {
        int rc = bind_value(L, st, n, n + 1);
        if (rc != SQLITE_OK) {
            lua_pushinteger(L, rc);
            return 1;
        }
    }
    lua_pushinteger(L, SQLITE_OK);
    return 1;
}

// Named parameters (":name", "$name", "@name") take the field of that name,
// the others the field of their index.
static int stmt_bind_names(lua_State* L) {
    SqliteStmt* s = check_stmt(L, 1);
    luaL_checktype(L, 2, LUA_TTABLE);
    lua_settop(L, 2);
    int count = sqlite3_bind_parameter_count(s->stmt);
    for (int n = 1; n <= count; ++n) {
        const char* name = sqlite3_bind_parameter_name(s->stmt, n);
        if (name != NULL && (name[0] == ':' || name[0] == '$' || name[0] == '@'))
            lua_getfield(L, 2, name + 1);
        else {
            lua_pushinteger(L, n);
            lua_gettable(L, 2);
        }
        // A metamethod of the table may have finalised the statement.
        if (s->stmt == NULL) return luaL_error(L, "statement finalised while binding");
        int rc = bind_value(L, s->stmt, n, -1);
        lua_pop(L, 1);
        if (rc != SQLITE_OK) {
            lua_pushinteger(L, rc);
            return 1;
        }
    }
    lua_pushinteger(L, SQLITE_OK);
    return 1;
}

static int check_column_index(lua_State* L, int ncols, int arg) {
    lua_Integer n = luaL_checkinteger(L, arg);
    luaL_argcheck(L, n >= 0 && n < ncols, arg, "index out of range");
    return static_cast<int>(n);
}

static int stmt_get_value(lua_State* L) {
    sqlite3_stmt* st = check_stmt(L, 1)->stmt;
    push_column(L, st, check_column_index(L, sqlite3_data_count(st), 2));
    return 1;
}

static int stmt_get_name(lua_State* L) {
    sqlite3_stmt* st = check_stmt(L, 1)->stmt;
    lua_pushstring(L, sqlite3_column_name(st, check_column_index(L, sqlite3_column_count(st), 2)));
    return 1;
}

static int stmt_get_type(lua_State* L) {
    sqlite3_stmt* st = check_stmt(L, 1)->stmt;
    lua_pushstring(L, sqlite3_column_decltype(st, check_column_index(L, sqlite3_column_count(st), 2)));
    return 1;
}

static int stmt_get_values(lua_State* L) {
    sqlite3_stmt* st = check_stmt(L, 1)->stmt;
    push_row_array(L, st, sqlite3_data_count(st));
    return 1;
}

static int stmt_get_named_values(lua_State* L) {
    sqlite3_stmt* st = check_stmt(L, 1)->stmt;
    push_row_named(L, st, sqlite3_data_count(st));
    return 1;
}

static int stmt_get_uvalues(lua_State* L) {
    sqlite3_stmt* st = check_stmt(L, 1)->stmt;
    int ncols = sqlite3_data_count(st);
    luaL_checkstack(L, ncols, "too many columns");
    for (int i = 0; i < ncols; ++i) push_column(L, st, i);
    return ncols;
}

typedef const char* (*ColumnText)(sqlite3_stmt*, int);

static int push_column_texts(lua_State* L, ColumnText text, int shape) {
    sqlite3_stmt* st = check_stmt(L, 1)->stmt;
    int ncols = sqlite3_column_count(st);
    if (shape == ROW_UNPACKED) {
        luaL_checkstack(L, ncols, "too many columns");
        for (int i = 0; i < ncols; ++i) lua_pushstring(L, text(st, i));
        return ncols;
    }
    lua_createtable(L, shape == ROW_ARRAY ? ncols : 0, shape == ROW_NAMED ? ncols : 0);
    for (int i = 0; i < ncols; ++i) {
        if (shape == ROW_ARRAY) {
            lua_pushstring(L, text(st, i));
            lua_rawseti(L, -2, i + 1);
            continue;
        }
        const char* name = sqlite3_column_name(st, i);
        if (name == NULL) continue;
        lua_pushstring(L, name);
        lua_pushstring(L, text(st, i));
        lua_rawset(L, -3);
    }
    return 1;
}

static int stmt_get_names(lua_State* L) { return push_column_texts(L, sqlite3_column_name, ROW_ARRAY); }
static int stmt_get_unames(lua_State* L) { return push_column_texts(L, sqlite3_column_name, ROW_UNPACKED); }
static int stmt_get_types(lua_State* L) { return push_column_texts(L, sqlite3_column_decltype, ROW_ARRAY); }
static int stmt_get_utypes(lua_State* L) { return push_column_texts(L, sqlite3_column_decltype, ROW_UNPACKED); }
static int stmt_get_named_types(lua_State* L) { return push_column_texts(L, sqlite3_column_decltype, ROW_NAMED); }

static int stmt_nrows(lua_State* L) { return stmt_iterate(L, iter_nrows); }
static int stmt_rows(lua_State* L) { return stmt_iterate(L, iter_rows); }
static int stmt_urows(lua_State* L) { return stmt_iterate(L, iter_urows); }

/* ---- module ---------------------------------------------------------- */

static int open_with_flags(lua_State* L, const char* filename, int flags) {
    SqliteDb* d = static_cast<SqliteDb*>(lua_newuserdatauv(L, sizeof(SqliteDb), 0));
    d->db = NULL;
    d->stmts = NULL;
    d->exec_depth = 0;
    luaL_setmetatable(L, DB_META);
    // Even a failed open may hand back a handle; the userdata owns it.
    int rc = sqlite3_open_v2(filename, &d->db, flags, NULL);
    if (rc == SQLITE_OK) return 1;
    int code = d->db != NULL ? sqlite3_errcode(d->db) : rc;
    lua_pushnil(L);
    lua_pushinteger(L, code);
    lua_pushstring(L, d->db != NULL ? sqlite3_errmsg(d->db) : sqlite3_errstr(code));
    db_release(d);
    return 3;
}

static int sqlite_open(lua_State* L) {
    const char* filename = luaL_checkstring(L, 1);
    lua_Integer flags = luaL_optinteger(L, 2, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    luaL_argcheck(L, flags >= 0 && flags <= 0x7fffffff, 2, "invalid open flags");
    return open_with_flags(L, filename, static_cast<int>(flags));
}

static int sqlite_open_memory(lua_State* L) {
    return open_with_flags(L, ":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

static int sqlite_complete(lua_State* L) {
    lua_pushboolean(L, sqlite3_complete(luaL_checkstring(L, 1)));
    return 1;
}

static int sqlite_version(lua_State* L) {
    lua_pushstring(L, sqlite3_libversion());
    return 1;
}

static int sqlite_lversion(lua_State* L) {
    lua_pushliteral(L, "0.9.5");
    return 1;
}

static const luaL_Reg db_methods[] = {
    {"isopen", db_isopen},
    {"close", db_close},
    {"errcode", db_errcode},
    {"error_code", db_errcode},
    {"errmsg", db_errmsg},
    {"error_message", db_errmsg},
    {"exec", db_exec},
    {"execute", db_exec},
    {"prepare", db_prepare},
    {"nrows", db_nrows},
    {"rows", db_rows},
    {"urows", db_urows},
    {"last_insert_rowid", db_last_insert_rowid},
    {"changes", db_changes},
    {"total_changes", db_total_changes},
    {"busy_timeout", db_busy_timeout},
    {NULL, NULL},
};

static const luaL_Reg db_meta[] = {
    {"__gc", db_gc},
    {"__close", db_close_tbc},
    {"__tostring", db_tostring},
    {NULL, NULL},
};

static const luaL_Reg stmt_methods[] = {
    {"isopen", stmt_isopen},
    {"finalize", stmt_finalize},
    {"step", stmt_step},
    {"reset", stmt_reset},
    {"columns", stmt_columns},
    {"last_insert_rowid", stmt_last_insert_rowid},
    {"bind", stmt_bind},
    {"bind_blob", stmt_bind_blob},
    {"bind_values", stmt_bind_values},
    {"bind_names", stmt_bind_names},
    {"bind_parameter_count", stmt_bind_parameter_count},
    {"bind_parameter_name", stmt_bind_parameter_name},
    {"get_value", stmt_get_value},
    {"get_values", stmt_get_values},
    {"get_uvalues", stmt_get_uvalues},
    {"get_named_values", stmt_get_named_values},
    {"get_name", stmt_get_name},
    {"get_names", stmt_get_names},
    {"get_unames", stmt_get_unames},
    {"get_type", stmt_get_type},
    {"get_types", stmt_get_types},
    {"get_utypes", stmt_get_utypes},
    {"get_named_types", stmt_get_named_types},
    {"nrows", stmt_nrows},
    {"rows", stmt_rows},
    {"urows", stmt_urows},
    {NULL, NULL},
};

static const luaL_Reg stmt_meta[] = {
    {"__gc", stmt_gc},
    {"__close", stmt_gc},
    {"__tostring", stmt_tostring},
    {NULL, NULL},
};

static const luaL_Reg module_functions[] = {
    {"open", sqlite_open},       {"open_memory", sqlite_open_memory}, {"complete", sqlite_complete},
    {"version", sqlite_version}, {"lversion", sqlite_lversion},       {NULL, NULL},
};

struct NamedInt {
    const char* name;
    int value;
};

#define SQLITE_CONST(n) \
    { #n, SQLITE_##n }

static const NamedInt module_constants[] = {
    // result codes
    SQLITE_CONST(OK),
    SQLITE_CONST(ERROR),
    SQLITE_CONST(INTERNAL),
    SQLITE_CONST(PERM),
    SQLITE_CONST(ABORT),
    SQLITE_CONST(BUSY),
    SQLITE_CONST(LOCKED),
    SQLITE_CONST(NOMEM),
    SQLITE_CONST(READONLY),
    SQLITE_CONST(INTERRUPT),
    SQLITE_CONST(IOERR),
    SQLITE_CONST(CORRUPT),
    SQLITE_CONST(NOTFOUND),
    SQLITE_CONST(FULL),
    SQLITE_CONST(CANTOPEN),
    SQLITE_CONST(PROTOCOL),
    SQLITE_CONST(EMPTY),
    SQLITE_CONST(SCHEMA),
    SQLITE_CONST(TOOBIG),
    SQLITE_CONST(CONSTRAINT),
    SQLITE_CONST(MISMATCH),
    SQLITE_CONST(MISUSE),
    SQLITE_CONST(NOLFS),
    SQLITE_CONST(FORMAT),
    SQLITE_CONST(RANGE),
    SQLITE_CONST(NOTADB),
    SQLITE_CONST(ROW),
    SQLITE_CONST(DONE),
    // authorizer action codes
    SQLITE_CONST(CREATE_INDEX),
    SQLITE_CONST(CREATE_TABLE),
    SQLITE_CONST(CREATE_TEMP_INDEX),
    SQLITE_CONST(CREATE_TEMP_TABLE),
    SQLITE_CONST(CREATE_TEMP_TRIGGER),
    SQLITE_CONST(CREATE_TEMP_VIEW),
    SQLITE_CONST(CREATE_TRIGGER),
    SQLITE_CONST(CREATE_VIEW),
    SQLITE_CONST(DELETE),
    SQLITE_CONST(DROP_INDEX),
    SQLITE_CONST(DROP_TABLE),
    SQLITE_CONST(DROP_TEMP_INDEX),
    SQLITE_CONST(DROP_TEMP_TABLE),
    SQLITE_CONST(DROP_TEMP_TRIGGER),
    SQLITE_CONST(DROP_TEMP_VIEW),
    SQLITE_CONST(DROP_TRIGGER),
    SQLITE_CONST(DROP_VIEW),
    SQLITE_CONST(INSERT),
    SQLITE_CONST(PRAGMA),
    SQLITE_CONST(READ),
    SQLITE_CONST(SELECT),
    SQLITE_CONST(TRANSACTION),
    SQLITE_CONST(UPDATE),
    SQLITE_CONST(ATTACH),
    SQLITE_CONST(DETACH),
    SQLITE_CONST(ALTER_TABLE),
    SQLITE_CONST(REINDEX),
    SQLITE_CONST(ANALYZE),
    SQLITE_CONST(CREATE_VTABLE),
    SQLITE_CONST(DROP_VTABLE),
    SQLITE_CONST(FUNCTION),
    SQLITE_CONST(SAVEPOINT),
    // open flags
    SQLITE_CONST(OPEN_READONLY),
    SQLITE_CONST(OPEN_READWRITE),
    SQLITE_CONST(OPEN_CREATE),
    SQLITE_CONST(OPEN_URI),
    SQLITE_CONST(OPEN_MEMORY),
    SQLITE_CONST(OPEN_NOMUTEX),
    SQLITE_CONST(OPEN_FULLMUTEX),
    SQLITE_CONST(OPEN_SHAREDCACHE),
    SQLITE_CONST(OPEN_PRIVATECACHE),
    {NULL, 0},
};

#undef SQLITE_CONST

// The metamethods stay out of the method table, so that scripts cannot
// call __gc by hand.
static void new_class(lua_State* L, const char* name, const luaL_Reg* meta, const luaL_Reg* methods) {
    luaL_newmetatable(L, name);
    luaL_setfuncs(L, meta, 0);
    lua_newtable(L);
    luaL_setfuncs(L, methods, 0);
    lua_setfield(L, -2, "__index");
    lua_pushliteral(L, "locked");
    lua_setfield(L, -2, "__metatable");
    lua_pop(L, 1);
}

VELTRINE_API int lua_opensqlite3(lua_State* L) {
    new_class(L, DB_META, db_meta, db_methods);
    new_class(L, STMT_META, stmt_meta, stmt_methods);

    luaL_newlib(L, module_functions);
    for (const NamedInt* c = module_constants; c->name != NULL; ++c) {
        lua_pushinteger(L, c->value);
        lua_setfield(L, -2, c->name);
    }

    // require("lsqlite3") hands out the same table as the global.
    luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
    lua_pushvalue(L, -2);
    lua_setfield(L, -2, "lsqlite3");
    lua_pop(L, 1);

    lua_setglobal(L, "sqlite3");
    return 0;
}

}  // extern "C"
