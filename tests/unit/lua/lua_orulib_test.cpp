#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <lua.hpp>

#include "veltrine/core.h"
#include "veltrine/logging.h"
#include "veltrine/lua_plugin.h"
#include "veltrine/property.h"
#include "veltrine/script.h"
#include "veltrine/tools.h"

namespace oru::veltrine {
namespace {

PropertyStorage& store() { return default_properties(); }

// Script snippets run as console lines in an interpreter of the plug-in.
class LuaOrulibTest : public ::testing::Test {
protected:
    void SetUp() override {
        ctx_ = std::make_shared<LuaContext>("");
        ASSERT_TRUE(ctx_->init());
        saved_level_ = current_loglevel();
    }
    void TearDown() override {
        set_current_loglevel(saved_level_);
        EXPECT_EQ(lua_gettop(ctx_->get_lua_state()), 0);
    }

    // The line's results (tab-separated) or its error text; rc in `rc`.
    std::string run(const std::string& chunk, int* rc = nullptr) {
        std::string ret;
        int r = ctx_->exec_chunk(chunk, ret);
        if (rc)
            *rc = r;
        else
            EXPECT_EQ(r, 0) << chunk << ": " << ret;
        return ret;
    }

    std::shared_ptr<LuaContext> ctx_;
    int saved_level_ = 4;
};

TEST(LuaOrulibOpeners, GlobalsAndTableOnABareState) {
    lua_State* L = luaL_newstate();
    ASSERT_NE(L, nullptr);
    luaL_openlibs(L);
    lua_pushcfunction(L, luaopen_base);  // something on the stack the openers must not touch
    EXPECT_EQ(lua_openglobal(L), 0);
    EXPECT_EQ(lua_openorulib(L), 0);
    EXPECT_EQ(lua_gettop(L), 1);
    const char* check = R"lua(
        for _, name in ipairs({"debug", "info", "warn", "error"}) do
            assert(type(_G[name]) == "function", name)
        end
        local funcs = {"veltrine_signal_register", "veltrine_property_dump", "veltrine_property_dump_object",
                       "veltrine_property_update", "veltrine_property_put", "veltrine_property_get",
                       "veltrine_property_merge", "veltrine_memory_diag_info"}
        local n = 0
        for _ in pairs(oru) do n = n + 1 end
        assert(n == #funcs + 3, "unexpected fields: " .. n)
        for _, name in ipairs(funcs) do assert(type(oru[name]) == "function", name) end
        assert(oru.SIG_LEVEL == 1 and oru.SIG_EDGE == 2 and oru.SIG_LEVEL_EDGE == 3)
        assert(math.type(oru.SIG_EDGE) == "integer")
        -- No interpreter context owns this state: registration is refused.
        local ok, err = pcall(oru.veltrine_signal_register, "lot.bare", function() end, 2)
        assert(not ok and err:find("no plug-in context", 1, true), err)
    )lua";
    if (luaL_dostring(L, check) != LUA_OK) ADD_FAILURE() << lua_tostring(L, -1);
    lua_close(L);
}

TEST_F(LuaOrulibTest, LogFunctionsFollowTheLevel) {
    struct Case {
        int level;
        const char* chunk;
        int rc;
        const char* err;  // exact standard error
    };
    const Case cases[] = {
        {4, "debug('d')", 0, ""},
        {5, "debug('d')", 0, "[DEBUG] d\n"},
        {3, "info('i')", 0, ""},
        {4, "info('i')", 0, "[INFO] i\n"},
        {2, "warn('w')", 0, ""},
        {3, "warn('w')", 0, "[WARN] w\n"},
        {1, "error('e')", 0, ""},
        {2, "error('e')", 0, "[ERROR] e\n"},
        {4, "info(5)", 0, "[INFO] 5\n"},
        {4, "info()", 0, "[WARN] info param number error: expect 1 but given 0\n"},
        {3, "debug('a', 'b')", 0, "[WARN] debug param number error: expect 1 but given 2\n"},
        {3, "warn()", 0, "[WARN] warn param number error: expect 1 but given 0\n"},
        {4, "error(1, 2, 3)", 0, "[WARN] error param number error: expect 1 but given 3\n"},
        {2, "error()", 0, ""},
        {3, "info({})", 0, ""},  // below the threshold the argument is not looked at
        {4, "info({})", -1, ""},
    };
    for (const auto& c : cases) {
        set_current_loglevel(c.level);
        testing::internal::CaptureStderr();
        int rc = 0;
        std::string ret = run(c.chunk, &rc);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.rc) << c.chunk << " at " << c.level << ": " << ret;
        EXPECT_EQ(err, c.err) << c.chunk << " at " << c.level;
        if (c.rc != 0) {
            EXPECT_NE(ret.find("bad argument #1 to 'info'"), std::string::npos) << ret;
        }
    }
}

TEST_F(LuaOrulibTest, ErrorLogsAndContinues) {
    testing::internal::CaptureStderr();
    run("error('stop?'); after = 1");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[ERROR] stop?\n");
    EXPECT_EQ(run("after"), "1");
}

TEST_F(LuaOrulibTest, PropertyFunctions) {
    store().put<std::string>("lot.obj.a", "1");
    store().put<std::string>("lot.leaf", "x");
    struct Case {
        const char* chunk;
        const char* result;
        const char* key;  // checked in the store afterwards when set
        const char* value;
    };
    const Case cases[] = {
        {"oru.veltrine_property_put('lot.int', 5)", "", "lot.int", "5"},
        {"oru.veltrine_property_put('lot.float', 2.5)", "", "lot.float", "2.5"},
        {"oru.veltrine_property_put('lot.text', 'a b')", "", "lot.text", "a b"},
        {"select('#', oru.veltrine_property_put('lot.text', 'c'))", "0", "lot.text", "c"},
        {"oru.veltrine_property_get('lot.text')", "c", nullptr, nullptr},
        {"type(oru.veltrine_property_get('lot.absent')), oru.veltrine_property_get('lot.absent')", "string\t", nullptr,
         nullptr},
        {"oru.veltrine_property_update(' lot.upd = 7 ')", "true", "lot.upd", "7"},
        {"oru.veltrine_property_update('lot.noequals')", "false", nullptr, nullptr},
        {"oru.veltrine_property_merge('{\"lot\": {\"merged\": \"m\"}}')", "true", "lot.merged", "m"},
        {"oru.veltrine_property_merge('{not json')", "false", "lot.merged", "m"},
        {"oru.veltrine_property_dump_object('lot.obj')", "{\"a\":\"1\"}\n", nullptr, nullptr},
        {"oru.veltrine_property_dump_object('lot.nope') == nil", "true", nullptr, nullptr},
        {"oru.veltrine_property_dump_object('lot.leaf')", "", nullptr, nullptr},  // a leaf cannot be a JSON root
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(run(c.chunk), c.result) << c.chunk;
        testing::internal::GetCapturedStderr();
        if (c.key) {
            EXPECT_EQ(store().get_string(c.key, ""), c.value) << c.chunk;
        }
    }
    run("oru.veltrine_property_get('lot.counted'); oru.veltrine_property_get('lot.counted')");
    EXPECT_EQ(store().get_string("_defaults_.lot.counted=", ""), "2") << "the empty default is counted";
    EXPECT_EQ(run("oru.veltrine_property_dump('ignored')"), store().dump());
    const char* diag = memory_diagnosis_info();
    const std::string expected =
        diag ? diag : "{\"message\":\"memory diagnosis not support. jemalloc model may not be loaded.\"}";
    testing::internal::CaptureStderr();
    EXPECT_EQ(run("oru.veltrine_memory_diag_info(1, 2)"), expected);
    testing::internal::GetCapturedStderr();
}

TEST_F(LuaOrulibTest, WrongArgumentCounts) {
    struct Case {
        const char* chunk;
        const char* result;
        const char* warning;
    };
    const Case cases[] = {
        {"oru.veltrine_property_get()", "false",
         "[WARN] veltrine_property_get param number error: expect 1 but given 0\n"},
        {"oru.veltrine_property_put('lot.wc')", "false",
         "[WARN] veltrine_property_put param number error: expect 2 but given 1\n"},
        {"oru.veltrine_property_update('a=1', 'b=2')", "false",
         "[WARN] veltrine_property_update param number error: expect 1 but given 2\n"},
        {"oru.veltrine_property_merge()", "false", "[WARN] call veltrine_property_merge param number error.\n"},
        {"oru.veltrine_property_dump_object('a', 'b')", "nil",
         "[WARN] veltrine_property_dump_object param number error: expect 1 but given 2\n"},
        {"oru.veltrine_signal_register('lot.wc.reg', function() hits = 1 end)", "false",
         "[WARN] veltrine_signal_register param number error: expect 3 but given 2\n"},
    };
    for (const auto& c : cases) {
        set_current_loglevel(3);
        testing::internal::CaptureStderr();
        EXPECT_EQ(run(c.chunk), c.result) << c.chunk;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning) << c.chunk;
        set_current_loglevel(2);
        testing::internal::CaptureStderr();
        EXPECT_EQ(run(c.chunk), c.result) << c.chunk;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.chunk << " warns only above level 2";
    }
    EXPECT_EQ(store().get_string("lot.wc", "unset"), "unset");
    store().put<std::string>("lot.wc.reg", "v");
    EXPECT_EQ(run("hits"), "nil") << "nothing was registered";
}

TEST_F(LuaOrulibTest, SignalRegisterArguments) {
    struct Case {
        const char* chunk;
        const char* error;
    };
    const Case cases[] = {
        {"oru.veltrine_signal_register('lot.sr', function() end, 'edge')", "bad argument #3"},
        {"oru.veltrine_signal_register({}, function() end, 2)", "bad argument #1"},
    };
    for (const auto& c : cases) {
        int rc = 0;
        std::string ret = run(c.chunk, &rc);
        EXPECT_EQ(rc, -1) << c.chunk;
        EXPECT_NE(ret.find(c.error), std::string::npos) << ret;
    }
    // A mode the store does not know registers nothing that runs.
    run("odd = 0; oru.veltrine_signal_register('lot.sr.odd', function() odd = odd + 1 end, 7)");
    store().put<std::string>("lot.sr.odd", "x");
    EXPECT_EQ(run("odd"), "0");
    // A number key is taken as its text; a nil callback fails when called.
    run("oru.veltrine_signal_register(12, nil, oru.SIG_EDGE)");
    testing::internal::CaptureStderr();
    store().put<std::string>("12", "x");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[WARN] Execute lua function error: attempt to call a nil value"), std::string::npos) << err;
}

TEST_F(LuaOrulibTest, OwnWriteRunsOwnCallbackNested) {
    EXPECT_EQ(run("seen = nil\n"
                  "oru.veltrine_signal_register('lot.nest', function(v) seen = v end, oru.SIG_EDGE)\n"
                  "oru.veltrine_property_put('lot.nest', 'n')\n"
                  "return seen"),
              "n");
    EXPECT_EQ(run("seen2 = nil\n"
                  "oru.veltrine_signal_register('lot.nest', function(v) seen2 = v end, oru.SIG_LEVEL_EDGE)\n"
                  "return seen, seen2"),
              "n\tn")
        << "a later LEVEL registration runs every callback of the key now";
}

TEST_F(LuaOrulibTest, ListenerExceptionsBecomeScriptErrors) {
    store().listen<std::string>(
        "lot.listener.that.throws", [](std::string) { throw std::runtime_error("listener boom"); }, EDGE);
    store().listen<std::string>(
        "lot.invalid", [](std::string) { throw handler_exception(ERR_HANDLER_INVALID, "x"); }, EDGE);
    // Long key and value texts: a skipped destructor would show as a leak.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(run("local ok, err = pcall(oru.veltrine_property_put, 'lot.listener.that.throws', 'value number " +
                      std::to_string(i) + " of the throwing listener')\nreturn ok, err"),
                  "false\tlistener boom");
        EXPECT_EQ(store().get_string("lot.listener.that.throws", ""),
                  "value number " + std::to_string(i) + " of the throwing listener")
            << "the value stays written";
    }
    int rc = 0;
    std::string ret = run("oru.veltrine_property_update('lot.listener.that.throws=u')", &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(ret, "listener boom");
    // The store itself handles the removal code: no script error.
    EXPECT_EQ(run("select('#', oru.veltrine_property_put('lot.invalid', 'v'))"), "0");
}

}  // namespace
}  // namespace oru::veltrine
