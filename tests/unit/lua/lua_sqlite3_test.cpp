#include "veltrine/script.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <lua.hpp>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace oru::veltrine {
namespace {

// A fresh interpreter with the standard libraries and both openers, and a
// scratch directory (global DIR) for database files.
class LuaSqlite3Test : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = make_scratch_dir("lua_sqlite3_test");
        ASSERT_FALSE(dir_.empty());
        L_ = luaL_newstate();
        ASSERT_NE(L_, nullptr);
        luaL_openlibs(L_);
        int top = lua_gettop(L_);
        EXPECT_EQ(lua_opensqlite3(L_), 0);
        EXPECT_EQ(lua_opencjson(L_), 0);
        EXPECT_EQ(lua_gettop(L_), top) << "openers must leave the stack as they found it";
        lua_pushstring(L_, dir_.c_str());
        lua_setglobal(L_, "DIR");
    }

    void TearDown() override {
        // Closing the state finalises whatever the chunks left open; the leak
        // checker catches handles that were not released.
        if (L_ != nullptr) lua_close(L_);
        if (!remove_scratch_dir(dir_)) ADD_FAILURE() << "cannot remove " << dir_;
    }

    // Runs a chunk; returns "" on success, else the error message.
    std::string run(const std::string& chunk) {
        if (luaL_loadbuffer(L_, chunk.data(), chunk.size(), "=chunk") != LUA_OK || lua_pcall(L_, 0, 0, 0) != LUA_OK) {
            const char* msg = lua_tostring(L_, -1);
            std::string out = msg != nullptr ? msg : "(non-string error)";
            lua_pop(L_, 1);
            return out.empty() ? "(empty error)" : out;
        }
        return "";
    }

    lua_State* L_ = nullptr;
    std::string dir_;
};

struct ChunkCase {
    const char* name;
    const char* chunk;
};

// Each chunk checks its own results with assert and must run without error.
const std::vector<ChunkCase>& passing_chunks() {
    static const std::vector<ChunkCase> cases = {
        {"module", R"lua(
        assert(sqlite3.OK == 0 and sqlite3.ERROR == 1 and sqlite3.BUSY == 5)
        assert(sqlite3.ROW == 100 and sqlite3.DONE == 101 and sqlite3.MISUSE == 21)
        assert(sqlite3.OPEN_READONLY == 1 and sqlite3.OPEN_READWRITE == 2)
        assert(sqlite3.OPEN_CREATE == 4 and sqlite3.OPEN_FULLMUTEX == 0x10000)
        assert(sqlite3.OPEN_NOMUTEX == 0x8000 and sqlite3.OPEN_URI == 0x40)
        assert(sqlite3.OPEN_SHAREDCACHE == 0x20000 and sqlite3.OPEN_PRIVATECACHE == 0x40000)
        assert(math.type(sqlite3.OK) == "integer")
        assert(require("lsqlite3") == sqlite3)
        assert(require("cjson") == cjson and require("cjson.safe") == cjson_safe)
        assert(cjson ~= cjson_safe)
        assert(sqlite3.complete("select 1;") and not sqlite3.complete("select 1"))
      )lua"},
        {"file round trip with typed columns", R"lua(
        local path = DIR .. "/m.sqlite3"
        local flags = sqlite3.OPEN_READWRITE + sqlite3.OPEN_CREATE + sqlite3.OPEN_FULLMUTEX
        local db = assert(sqlite3.open(path, flags))
        assert(db:isopen())
        assert(db:exec[[CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT,
                                       n INTEGER, x REAL, b BLOB, z)]] == sqlite3.OK)
        local ins = assert(db:prepare(
            "INSERT INTO t(name, n, x, b, z) VALUES(:name, $n, @x, :b, :z)"))
        assert(ins:bind_parameter_count() == 5)
        assert(ins:bind_parameter_name(2) == "$n")
        assert(ins:bind_names{name = "alpha", n = 42, x = 2.5, b = "a\0b"} == sqlite3.OK)
        assert(ins:step() == sqlite3.DONE)
        assert(db:last_insert_rowid() == 1 and db:changes() == 1)
        assert(ins:reset() == sqlite3.OK)
        assert(ins:bind_values("beta", -(1 << 62), 1e300, true, nil) == sqlite3.OK)
        assert(ins:step() == sqlite3.DONE)
        assert(ins:last_insert_rowid() == 2)
        assert(ins:finalize() == sqlite3.OK and not ins:isopen())
        assert(db:close() == sqlite3.OK and not db:isopen())

        db = assert(sqlite3.open(path, sqlite3.OPEN_READONLY))
        local rows = {}
        for r in db:nrows("SELECT * FROM t ORDER BY id") do rows[#rows + 1] = r end
        assert(#rows == 2)
        local a, b = rows[1], rows[2]
        assert(a.id == 1 and a.name == "alpha" and a.n == 42 and a.x == 2.5)
        assert(math.type(a.id) == "integer" and math.type(a.n) == "integer")
        assert(math.type(a.x) == "float")
        assert(a.b == "a\0b" and #a.b == 3 and a.z == nil)
        assert(b.n == -(1 << 62) and math.type(b.n) == "integer")
        assert(b.x == 1e300 and b.b == 1 and b.z == nil)
        -- writes to a read-only file come back as a result code
        assert(db:exec("DELETE FROM t") == sqlite3.READONLY)
        assert(db:errcode() == sqlite3.READONLY)
        db:close()
      )lua"},
        {"statement accessors and iterators", R"lua(
        local db = assert(sqlite3.open_memory())
        assert(db:exec[[CREATE TABLE t(k INTEGER, v TEXT);
                        INSERT INTO t VALUES(1, 'one'), (2, 'two'), (3, NULL);]] == sqlite3.OK)
        local st = assert(db:prepare("SELECT k, v FROM t WHERE k >= ? ORDER BY k"))
        assert(st:columns() == 2)
        local names = st:get_names()
        assert(#names == 2 and names[1] == "k" and names[2] == "v")
        assert(st:get_name(1) == "v" and st:get_type(0) == "INTEGER")
        assert(st:bind(1, 2) == sqlite3.OK)
        assert(st:step() == sqlite3.ROW)
        local vals = st:get_values()
        assert(vals[1] == 2 and vals[2] == "two")
        local nv = st:get_named_values()
        assert(nv.k == 2 and nv.v == "two")
        local k, v = st:get_uvalues()
        assert(k == 2 and v == "two" and st:get_value(0) == 2)
        assert(st:step() == sqlite3.ROW and st:get_value(1) == nil)
        assert(st:step() == sqlite3.DONE)
        assert(#st:get_values() == 0)
        st:reset()
        local seen = {}
        for r in st:rows() do seen[#seen + 1] = r[1] end
        assert(#seen == 2 and seen[1] == 2 and seen[2] == 3)
        st:reset()
        assert(st:bind(1, 1) == sqlite3.OK)
        local sum = 0
        for kk, vv in st:urows() do sum = sum + kk end
        assert(sum == 6)
        assert(st:isopen())  -- iterating a prepared statement keeps it
        local n = 0
        for kk, vv in db:urows("SELECT k, v FROM t") do n = n + 1 end
        for r in db:rows("SELECT k FROM t") do n = n + r[1] end
        assert(n == 3 + 6)
        db:close()
      )lua"},
        {"exec callback", R"lua(
        local db = assert(sqlite3.open_memory())
        assert(db:exec("CREATE TABLE t(a, b); INSERT INTO t VALUES(1, 'x'), (2, NULL), (3, 'z')")
               == sqlite3.OK)
        local got = {}
        local rc = db:exec("SELECT a, b FROM t ORDER BY a", function(ud, n, values, cols)
          assert(ud == "token" and n == 2 and cols[1] == "a" and cols[2] == "b")
          got[#got + 1] = tostring(values[1]) .. "=" .. tostring(values[2])
          return 0
        end, "token")
        assert(rc == sqlite3.OK, rc)
        -- sqlite3_exec hands over text, so values are strings
        assert(table.concat(got, ",") == "1=x,2=nil,3=z", table.concat(got, ","))

        local calls = 0
        rc = db:exec("SELECT a FROM t", function() calls = calls + 1; return 1 end)
        assert(rc == sqlite3.ABORT and calls == 1)
        calls = 0
        rc = db:exec("SELECT a FROM t", function() calls = calls + 1 end)
        assert(rc == sqlite3.ABORT and calls == 1)  -- only 0 continues
        rc = db:exec("SELECT a FROM t", function() error("boom") end)
        assert(rc == sqlite3.ABORT)
        rc = db:exec("SELECT a FROM t", function() db:close() return 0 end)
        assert(rc == sqlite3.ABORT and db:isopen())
        -- nested exec on the same connection from the callback
        local inner = 0
        rc = db:exec("SELECT a FROM t", function()
          db:exec("SELECT 1", function() inner = inner + 1 return 0 end)
          return 0
        end)
        assert(rc == sqlite3.OK and inner == 3)
        db:close()
      )lua"},
        {"SQL errors are result codes", R"lua(
        local db = assert(sqlite3.open_memory())
        local st, code = db:prepare("SELEKT 1")
        assert(st == nil and code == sqlite3.ERROR)
        assert(db:errmsg():find("syntax error", 1, true), db:errmsg())
        assert(db:exec("INSERT INTO missing VALUES(1)") == sqlite3.ERROR)
        assert(db:errmsg():find("no such table", 1, true), db:errmsg())
        assert(db:exec("CREATE TABLE u(k UNIQUE)") == sqlite3.OK)
        assert(db:exec("INSERT INTO u VALUES(1)") == sqlite3.OK)
        local ins = assert(db:prepare("INSERT INTO u VALUES(?)"))
        assert(ins:bind_values(1) == sqlite3.OK)
        assert(ins:step() == sqlite3.CONSTRAINT)
        assert(ins:reset() == sqlite3.CONSTRAINT)
        local ok, err = pcall(function() for r in db:nrows("SELECT nope FROM u") do end end)
        assert(not ok and err:find("no such column", 1, true), err)
        local bad, ecode, emsg = sqlite3.open(DIR .. "/no/such/dir/x.db")
        assert(bad == nil and ecode == sqlite3.CANTOPEN and type(emsg) == "string")
        bad, ecode = sqlite3.open(DIR .. "/absent.db", sqlite3.OPEN_READWRITE)
        assert(bad == nil and ecode == sqlite3.CANTOPEN)
        db:close()
      )lua"},
        {"closing a db closes its statements", R"lua(
        local db = assert(sqlite3.open_memory())
        local st = assert(db:prepare("SELECT 1"))
        local pending = assert(db:prepare("SELECT 2"))
        assert(pending:step() == sqlite3.ROW)
        assert(db:close() == sqlite3.OK)
        assert(not st:isopen() and not pending:isopen())
        assert(st:finalize() == sqlite3.OK)  -- finalising again is harmless
      )lua"},
        {"statements keep their db alive", R"lua(
        local st = assert(sqlite3.open_memory():prepare("SELECT 7 AS seven"))
        collectgarbage(); collectgarbage()
        assert(st:step() == sqlite3.ROW and st:get_value(0) == 7)
        -- drop both with the statement still pending; the collector cleans up
        st = nil
        collectgarbage(); collectgarbage()
        local db = assert(sqlite3.open_memory())
        for i = 1, 50 do db:prepare("SELECT " .. i) end
        leftover_db = db  -- left open for lua_close to finalise
        leftover_stmt = db:prepare("SELECT 1")
      )lua"},
        {"leaving a row loop early finalises its statement", R"lua(
        local db = assert(sqlite3.open_memory())
        assert(db:exec("CREATE TABLE t(a); INSERT INTO t VALUES(1), (2)") == sqlite3.OK)
        for r in db:nrows("SELECT a FROM t") do break end
        -- a pending read would make this fail with LOCKED
        assert(db:exec("DROP TABLE t") == sqlite3.OK, db:errmsg())
        db:close()
      )lua"},
        {"cjson round trip", R"lua(
        local t = {name = "a \"quoted\"\n text", n = 42, f = 2.5, yes = true,
                   list = {1, 2, 3}, nested = {deep = {x = "y"}}}
        local back = cjson.decode(cjson.encode(t))
        assert(back.name == t.name and back.n == 42 and back.f == 2.5 and back.yes == true)
        assert(#back.list == 3 and back.list[3] == 3 and back.nested.deep.x == "y")
        assert(cjson.encode({}) == "{}" and cjson.decode("[]")[1] == nil)
        assert(cjson.decode("null") == cjson.null)
        local ok, err = pcall(cjson.decode, "{bad json")
        assert(not ok and type(err) == "string")
        local v, serr = cjson_safe.decode("{bad json")
        assert(v == nil and type(serr) == "string" and #serr > 0)
        v, serr = cjson_safe.encode({f = print})
        assert(v == nil and type(serr) == "string")
        assert(cjson_safe.decode('{"k":"v"}').k == "v")
      )lua"},
    };
    return cases;
}

TEST_F(LuaSqlite3Test, ChunksPass) {
    for (const ChunkCase& c : passing_chunks()) {
        EXPECT_EQ(run(c.chunk), "") << c.name;
    }
}

struct MisuseCase {
    const char* name;
    const char* chunk;
    const char* message;  // part of the raised error
};

// Misuse raises a script error instead of returning a code.
TEST_F(LuaSqlite3Test, MisuseRaises) {
    const std::vector<MisuseCase> cases = {
        {"closed db", "local db = sqlite3.open_memory(); db:close(); db:exec('SELECT 1')", "closed sqlite database"},
        {"closed db twice", "local db = sqlite3.open_memory(); db:close(); db:close()", "closed sqlite database"},
        {"finalised statement", "local st = sqlite3.open_memory():prepare('SELECT 1'); st:finalize(); st:step()",
         "closed sqlite3 statement"},
        {"statement of a closed db",
         "local db = sqlite3.open_memory(); local st = db:prepare('SELECT 1');"
         "db:close(); st:get_values()",
         "closed sqlite3 statement"},
        {"bind_values count", "sqlite3.open_memory():prepare('SELECT ?, ?'):bind_values(1)",
         "incorrect number of parameters"},
        {"bind index", "sqlite3.open_memory():prepare('SELECT ?'):bind(2, 1)", "bind index out of range"},
        {"bind type", "sqlite3.open_memory():prepare('SELECT ?'):bind(1, {})", "invalid data type for bind"},
        {"column index",
         "local st = sqlite3.open_memory():prepare('SELECT 1'); st:step();"
         "st:get_value(1)",
         "index out of range"},
        {"wrong self", "local db = sqlite3.open_memory(); db.exec({}, 'SELECT 1')", "sqlite3.db expected"},
        {"exec callback type", "sqlite3.open_memory():exec('SELECT 1', 5)", "function expected"},
        {"finalised while binding",
         "local st = sqlite3.open_memory():prepare('SELECT :a, :b');"
         "st:bind_names(setmetatable({}, {__index = function() st:finalize() end}))",
         "finalised while binding"},
        {"metatable locked", "getmetatable(sqlite3.open_memory()).__gc = nil", "attempt to index a string value"},
    };
    for (const MisuseCase& c : cases) {
        std::string err = run(c.chunk);
        EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
    }
}

}  // namespace
}  // namespace oru::veltrine
