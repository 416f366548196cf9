/*
 * Drives the Lua plug-in from outside, through property writes, direct calls into a context and
 * text captured from stderr. Scripts are written to a scratch directory, loaded through a
 * LuaContext or the plug-in's "lua_plugin.load" key, and report back by writing properties or
 * returning text. Property values stay in the store after a test ends, so the tests keep their own
 * keys under "lpt." names. Context tests go through loaded() and eval(), while plug-in tests hold
 * a Dependency whose release ends the plug-in. The last test enters from several threads at once
 * to check that the locks fit together.
 */
#include "veltrine/lua_plugin.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <lua.hpp>

#include "scratch_dir.h"
#include "veltrine/core.h"
#include "veltrine/detail/resourcemgr.h"
#include "veltrine/property.h"
#include "veltrine/script.h"

namespace oru::veltrine {
namespace {

PropertyStorage& store() { return default_properties(); }

// An unwritten key and a key holding an empty string both read as "", so a caller cannot tell them
// apart.
std::string get(const std::string& key) { return store().get_string(key, ""); }

// Counts occurrences that do not overlap, since each search resumes after the previous match: "aa"
// is found twice in "aaaa". The needle must not be empty, or the position would never advance and
// the loop would not end.
size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
    return n;
}

// Every test runs in one scratch working directory, where scripts are
// written under relative names.
class LuaPluginTest : public ::testing::Test {
protected:
    // The working directory belongs to the whole process, so the old one is saved before chdir and
    // restored at the end of the suite. A failed ASSERT leaves this function at once, so the chdir
    // is not tried without a directory to go to and one to return to.
    static void SetUpTestSuite() {
        dir_ = make_scratch_dir("lua_plugin_test");
        ASSERT_FALSE(dir_.empty());
        char buf[4096];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        old_cwd_ = buf;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }

    // Goes back to the old directory before deleting the scratch one, so the process is not left
    // in a directory that no longer exists.
    static void TearDownTestSuite() {
        ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
        if (!remove_scratch_dir(dir_)) ADD_FAILURE() << "cannot remove " << dir_;
    }

    // Binary mode keeps the bytes as given, and truncation lets a test replace an earlier script
    // of the same name. The ASSERT ends this helper, not the test that called it.
    static void write_file(const std::string& name, const std::string& content) {
        std::ofstream out(name, std::ios::binary | std::ios::trunc);
        out << content;
        ASSERT_TRUE(out.good()) << name;
    }

    // A context with the given list, initialised; its result in `ok`.
    static std::shared_ptr<LuaContext> loaded(const std::string& list, bool* ok = nullptr) {
        auto ctx = std::make_shared<LuaContext>(list);
        bool result = ctx->init();
        if (ok) *ok = result;
        // Returned even when init failed, so that a test can look at the status, the stack and the
        // callbacks of a context that did not load.
        return ctx;
    }

    // Runs the chunk in the given context, whichever one is current, and returns its results as
    // text. An unset global therefore comes back as "nil", and an assignment as "". It uses EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    static std::string eval(LuaContext& ctx, const std::string& chunk) {
        std::string ret;
        EXPECT_EQ(ctx.exec_chunk(chunk, ret), 0) << chunk << ": " << ret;
        return ret;
    }

    // Static because the suite's set-up and tear-down run without a fixture object, once for all
    // tests.
    static std::string dir_;
    static std::string old_cwd_;
};

std::string LuaPluginTest::dir_;
std::string LuaPluginTest::old_cwd_;

// Defined first: it needs a store in which the key was never written.
TEST_F(LuaPluginTest, AbsentKeyLoadsBuiltinOnce) {
    // Once any test has written the key, the default can no longer be observed, for instance when
    // tests are shuffled or repeated in one process.
    if (!get("lua_plugin.load").empty()) GTEST_SKIP() << "lua_plugin.load already written by another test";
    testing::internal::CaptureStderr();
    // The returned handle keeps the plug-in running; assigning nullptr to it further down is what
    // ends it.
    Dependency plugin = LuaPlugin();
    std::string err = testing::internal::GetCapturedStderr();
    // The plug-in writes its default back to the store, so the key reads "builtin" although nobody
    // set it.
    EXPECT_EQ(get("lua_plugin.load"), "builtin");
    EXPECT_NE(err.find("[INFO] initialize new lua plugin\n"), std::string::npos) << err;
    EXPECT_EQ(count_of(err, "[INFO] loading builtin config script\n"), 1u) << err;  // the script's own line
    EXPECT_EQ(count_of(err, "[INFO] loading builtin lua scripts\n"), 1u) << err;
    EXPECT_NE(err.find("[INFO] Success load all lua scripts.\n"), std::string::npos) << err;
    auto cur = LuaContext::current();
    ASSERT_TRUE(cur);
    EXPECT_EQ(cur->lua_lists(), std::vector<std::string>{"builtin"});
    // Drops the test's own reference first, so that it does not keep the context alive while the
    // plug-in ends.
    cur.reset();

    testing::internal::CaptureStderr();
    plugin = nullptr;
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[INFO] deinitialize new lua plugin\n"), std::string::npos) << err;
    EXPECT_FALSE(LuaContext::current()) << "an ended plug-in leaves no current interpreter";
}

TEST_F(LuaPluginTest, EmbeddedScriptIsTheResourceFile) {
    // Finds the source tree from this file's own path by cutting at the last "/tests/":
    // "/src/tests/unit/lua/x.cpp" gives "/src". The path has to be absolute, because the working
    // directory is now the scratch one.
    std::string source = __FILE__;
    source = source.substr(0, source.rfind("/tests/")) + "/framework/rpc/resources/config.lua";
    std::ifstream in(source, std::ios::binary);
    ASSERT_TRUE(in.is_open()) << source;
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_FALSE(content.str().empty());
    EXPECT_EQ(ResourceManager::get("config_lua"), content.str());
    // The end symbol points one past the last byte, so the difference is the exact file size with
    // no terminator counted.
    EXPECT_EQ(static_cast<size_t>(incbin_config_lua_end - incbin_config_lua_start), content.str().size());
    EXPECT_EQ(ResourceManager::get("no_such_resource"), "");
}

// The contexts are constructed but never initialised, so this looks at the splitting alone and no
// script runs.
TEST_F(LuaPluginTest, ListIsSplitAtSemicolonsAndTrimmedOfBlanks) {
    struct Case {
        const char* list;
        std::vector<std::string> entries;
    };
    // Empty entries are kept, except for the piece after the last semicolon: "a;b;" gives two
    // entries, and ";" gives one empty entry rather than two. Trimming removes spaces but not
    // tabs, so "\tbuiltin" stays a different word from "builtin".
    const Case cases[] = {
        {"", {}},
        {";", {""}},
        {"a;b;", {"a", "b"}},
        {"a;;b", {"a", "", "b"}},
        {"  builtin  ; x.lua", {"builtin", "x.lua"}},
        {"\tbuiltin", {"\tbuiltin"}},
        {"one", {"one"}},
    };
    for (const auto& c : cases) {
        LuaContext ctx(c.list);
        EXPECT_EQ(ctx.lua_lists(), c.entries) << "'" << c.list << "'";
    }
}

TEST_F(LuaPluginTest, InitRunsTheListedScripts) {
    const std::string mark = "lpt.init.mark";
    // Builds a script line that appends one letter to the mark property. The final value then
    // shows which scripts ran and in what order, "PS" meaning present.lua followed by second.lua.
    auto appender = [&](const char* letter) {
        return "oru.veltrine_property_put('" + mark + "', oru.veltrine_property_get('" + mark + "') .. '" + letter +
               "')\n";
    };
    write_file("present.lua", appender("P"));
    write_file("second.lua", appender("S"));
    // The two broken scripts fail at different moments. A syntax error refuses the whole file
    // before its first line runs, so "B" never shows up; a run-time error comes after the first
    // line has taken effect, so "R" does.
    write_file("bad.lua", appender("B") + "this is not lua\n");
    write_file("runfail.lua", appender("R") + "local t = nil\nt.x = 1\n");

    struct Case {
        const char* list;
        bool ok;
        bool builtin_ran;
        const char* marks;
        const char* warning;  // expected part of the WARN line, "" for none
    };
    // The built-in script runs when "builtin" is the first entry and no other entry names an
    // existing path. A missing file is passed over without a warning and init still succeeds. The
    // first script that fails ends the list, so second.lua leaves no "S" after bad.lua or
    // runfail.lua.
    const Case cases[] = {
        {"builtin", true, true, "", ""},
        {"builtin;missing.lua", true, true, "", ""},
        {"builtin;present.lua", true, false, "P", ""},
        {"present.lua;builtin", true, false, "P", ""},  // "builtin" is then a (missing) file name
        {"", true, false, "", ""},
        {";", true, false, "", ""},
        {"builtin;/tmp", true, false, "", ""},  // a directory counts as existing, but is not run
        {" builtin ", true, true, "", ""},
        {"\tbuiltin", true, false, "", ""},
        {"present.lua;second.lua", true, false, "PS", ""},
        {"present.lua;bad.lua;second.lua", false, false, "P", "[WARN] Couldn't load bad.lua: bad.lua:2:"},
        {"runfail.lua;second.lua", false, false, "R",
         "[WARN] Couldn't load runfail.lua: runfail.lua:3: attempt to index"},
    };
    for (const auto& c : cases) {
        // Clears the letters of the previous case, since the scripts append to whatever value is
        // there.
        store().put<std::string>(mark, "");
        testing::internal::CaptureStderr();
        bool ok = false;
        auto ctx = loaded(c.list, &ok);
        std::string err = testing::internal::GetCapturedStderr();
        SCOPED_TRACE(std::string("list '") + c.list + "'\n" + err);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(get(mark), c.marks);
        EXPECT_EQ(count_of(err, "[INFO] loading builtin config script\n"), c.builtin_ran ? 1u : 0u);
        EXPECT_EQ(count_of(err, "[INFO] loading builtin lua scripts\n"), c.builtin_ran ? 1u : 0u);
        // An empty expected warning is itself a check: the output must then hold no "[WARN]" at
        // all.
        if (*c.warning) {
            auto pos = err.find(c.warning);
            // Ends the whole test if the text is missing, because the search on the next line
            // needs a valid position.
            ASSERT_NE(pos, std::string::npos);
            EXPECT_NE(err.find("\n\n", pos), std::string::npos) << "the warning ends with an empty line";
        } else {
            EXPECT_EQ(err.find("[WARN]"), std::string::npos);
        }
        EXPECT_EQ(ctx->status(), c.ok ? LuaContext::STATUS_NORMAL : LuaContext::STATUS_INVLAID);
        // This holds for the failing lists too: init makes the context current even when it
        // reports false.
        EXPECT_EQ(LuaContext::current(), ctx) << "init makes its context current";
        // A zero stack top shows that neither a script's results nor an error message was left
        // behind on the Lua stack.
        EXPECT_EQ(lua_gettop(ctx->get_lua_state()), 0);
    }
}

TEST_F(LuaPluginTest, PrecompiledChunksAreRefused) {
    auto writer = loaded("");
    // string.dump gives the compiled form of a function, which is written in binary mode to keep
    // its bytes. The file is closed inside the chunk so that its content is flushed before the
    // second context reads it.
    eval(*writer,
         "(function() local f = assert(io.open('bin.luac', 'wb')) "
         "f:write(string.dump(function() return 1 end)) f:close() end)()");
    testing::internal::CaptureStderr();
    // Starts as true, so the false expected below must come from loaded().
    bool ok = true;
    auto ctx = loaded("bin.luac", &ok);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    EXPECT_NE(err.find("[WARN] Couldn't load bin.luac: "), std::string::npos) << err;
    EXPECT_NE(err.find("binary chunk"), std::string::npos) << err;
}

TEST_F(LuaPluginTest, PluginReloadsOnEveryWriteAndKeepsStateOnFailure) {
    const std::string k = "lpt.reload.";
    // Each generated script leaves three traces: "loads" gains its name when it runs, "seen" gains
    // its name and the value when its callback fires, and who() tells which interpreter answers
    // calls.
    auto script = [&](const char* name) {
        return "oru.veltrine_property_put('" + k + "loads', oru.veltrine_property_get('" + k + "loads') .. '" + name +
               "')\n"
               "oru.veltrine_signal_register('" +
               k +
               "key', function(v)\n"
               "  oru.veltrine_property_put('" +
               k + "seen', oru.veltrine_property_get('" + k + "seen') .. '" + name +
               "' .. v)\n"
               "end, oru.SIG_EDGE)\n"
               "function who() return '" +
               name + "' end\n";
    };
    write_file("reload_a.lua", script("a"));
    write_file("reload_b.lua", script("b"));
    // Fails after its callback is registered and its load is noted, whereas reload_syntax.lua does
    // not compile and so leaves no trace.
    write_file("reload_runfail.lua", script("x") + "local t = nil\nt.x = 1\n");
    write_file("reload_syntax.lua", script("y") + "end end\n");

    // Set before the plug-in starts, so that the first load already takes this script instead of
    // the built-in one.
    store().put<std::string>("lua_plugin.load", "reload_a.lua");
    Dependency plugin = LuaPlugin();
    EXPECT_EQ(get(k + "loads"), "a");
    EXPECT_EQ(LuaContext::call_lua_func("who", ""), "a");
    store().put<std::string>(k + "key", "1");
    EXPECT_EQ(get(k + "seen"), "a1");

    // The same value again: a new interpreter; the old one's callback is gone.
    store().put<std::string>("lua_plugin.load", "reload_a.lua");
    EXPECT_EQ(get(k + "loads"), "aa");
    store().put<std::string>(k + "key", "2");
    // Had the old interpreter still been listening, this write would have added "a2" twice.
    EXPECT_EQ(get(k + "seen"), "a1a2");

    store().put<std::string>("lua_plugin.load", "reload_b.lua");
    EXPECT_EQ(LuaContext::call_lua_func("who", ""), "b");
    store().put<std::string>(k + "key", "3");
    EXPECT_EQ(get(k + "seen"), "a1a2b3");

    // Failed loads keep the active interpreter, and the callbacks the failed
    // script registered before its error never run.
    for (const char* failing : {"reload_runfail.lua", "reload_syntax.lua"}) {
        SCOPED_TRACE(failing);
        testing::internal::CaptureStderr();
        store().put<std::string>("lua_plugin.load", failing);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(std::string("[WARN] Couldn't load ") + failing + ": "), std::string::npos) << err;
        EXPECT_EQ(err.find("Success load all lua scripts"), std::string::npos) << err;
        // The failing script never got as far as its own who(), and the answer "b" shows that
        // calls still reach the interpreter from before.
        EXPECT_EQ(LuaContext::call_lua_func("who", ""), "b");
        const std::string seen_before = get(k + "seen");
        // Both passes write "4", and the second must add another "b4": an edge callback fires on
        // each write, even when the value does not change. An "x4" or "y4" here would mean that a
        // failed script's callback had survived.
        store().put<std::string>(k + "key", "4");
        EXPECT_EQ(get(k + "seen"), seen_before + "b4");
    }
    EXPECT_EQ(get(k + "loads"), "aabx") << "the run failure ran its first line, the syntax error nothing";

    // After the end nothing loads and the last scripts stop.
    testing::internal::CaptureStderr();
    // The capture spans both the end of the plug-in and the write after it, so one text can show
    // the farewell line and the absence of any further load.
    plugin = nullptr;
    store().put<std::string>("lua_plugin.load", "reload_a.lua");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[INFO] deinitialize new lua plugin\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("loading lua scripts"), std::string::npos) << err;
    EXPECT_EQ(get(k + "loads"), "aabx");
    EXPECT_EQ(LuaContext::call_lua_func("who", ""), "");
    const std::string seen = get(k + "seen");
    store().put<std::string>(k + "key", "5");
    EXPECT_EQ(get(k + "seen"), seen);
}

// The script writes the load key while it is itself being loaded, so each load starts another one
// inside it until the plug-in ignores the write.
TEST_F(LuaPluginTest, SelfReloadingScriptIsBounded) {
    const std::string k = "lpt.self.loads";
    write_file("self.lua", "oru.veltrine_property_put('" + k + "', oru.veltrine_property_get('" + k +
                               "') .. 'x')\n"
                               "oru.veltrine_property_put('lua_plugin.load', 'self.lua')\n"
                               "function alive() return 'yes' end\n");
    write_file("calm.lua", "function alive() return 'calm' end\n");
    // Starts with a script that does not write the key, so that self.lua first runs through a
    // property write and not through the plug-in's start.
    store().put<std::string>("lua_plugin.load", "calm.lua");
    Dependency plugin = LuaPlugin();
    ASSERT_EQ(LuaContext::call_lua_func("alive", ""), "calm");
    testing::internal::CaptureStderr();
    store().put<std::string>("lua_plugin.load", "self.lua");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[WARN] lua plugin reload nested too deeply, ignored: self.lua\n"), std::string::npos) << err;
    // Each load adds one "x" before it writes the key again, so eight letters mean eight nested
    // loads. The write made by the eighth is the one that is ignored.
    EXPECT_EQ(get(k), std::string(8, 'x'));
    // Ignoring the write is not an error in the script: the load carries on to the next line and
    // defines alive().
    EXPECT_EQ(LuaContext::call_lua_func("alive", ""), "yes");
}

TEST_F(LuaPluginTest, CallbacksOfAKeyRunInOrderAndStopAtAnError) {
    const std::string key = "lpt.order.x";
    write_file("order.lua",
               "order = ''\n"
               "oru.veltrine_signal_register('" +
                   key +
                   "', function(v)\n"
                   "  order = order .. '1' .. v\n"
                   "  if v == 'boom' then local t = nil; t.x = 1 end\n"
                   "end, oru.SIG_LEVEL_EDGE)\n"
                   "oru.veltrine_signal_register('" +
                   key +
                   "', function(v) order = order .. '2' .. v end, "
                   "oru.SIG_EDGE)\n");
    // The key must not have been written before this point, or the LEVEL part of the first
    // registration would call its function at once.
    auto ctx = loaded("order.lua");
    EXPECT_EQ(eval(*ctx, "order"), "") << "no value yet: no immediate call";
    store().put<std::string>(key, "a");
    // One write runs both callbacks in the order they were registered, each adding its digit and
    // the value.
    EXPECT_EQ(eval(*ctx, "order"), "1a2a");
    testing::internal::CaptureStderr();
    // The first callback adds "1boom" and only then fails, so its text stays while the second
    // callback is not reached. The error ends up as a warning and does not leave put() as an
    // exception.
    store().put<std::string>(key, "boom");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(eval(*ctx, "order"), "1a2a1boom") << "the second callback is skipped for that write";
    EXPECT_NE(err.find("[WARN] Execute lua function error: order.lua:4: attempt to index"), std::string::npos) << err;
    store().put<std::string>(key, "b");
    EXPECT_EQ(eval(*ctx, "order"), "1a2a1boom1b2b") << "the listener stays after an error";
    EXPECT_EQ(lua_gettop(ctx->get_lua_state()), 0);
}

// Whether later writes reach the scripts depends on the mode of the key's first registration. With
// LEVEL first, "v1" goes unnoticed; with EDGE first, "z1" reaches even the callback that was added
// as LEVEL.
TEST_F(LuaPluginTest, FirstRegistrationModeDecidesLaterWrites) {
    const std::string level_key = "lpt.mode.level";
    const std::string late_key = "lpt.mode.late";
    // Both keys get a value before any registration, because LEVEL calls its function at once only
    // if there is a value to pass.
    store().put<std::string>(level_key, "v0");
    store().put<std::string>(late_key, "z0");
    auto ctx = loaded("");
    eval(*ctx, "log = ''");
    // LEVEL only: one call now, none later.
    eval(*ctx,
         "oru.veltrine_signal_register('" + level_key + "', function(v) log = log .. 'L' .. v end, oru.SIG_LEVEL)");
    EXPECT_EQ(eval(*ctx, "log"), "Lv0");
    store().put<std::string>(level_key, "v1");
    EXPECT_EQ(eval(*ctx, "log"), "Lv0");

    // A later LEVEL registration runs every callback of the key once now;
    // later writes reach both through the first one's EDGE listener.
    eval(*ctx, "log = ''");
    eval(*ctx, "oru.veltrine_signal_register('" + late_key + "', function(v) log = log .. 'A' .. v end, oru.SIG_EDGE)");
    EXPECT_EQ(eval(*ctx, "log"), "");
    eval(*ctx,
         "oru.veltrine_signal_register('" + late_key + "', function(v) log = log .. 'B' .. v end, oru.SIG_LEVEL)");
    // "Az0" appears although A was registered for edges: the LEVEL registration of B runs the
    // key's whole callback list, in order.
    EXPECT_EQ(eval(*ctx, "log"), "Az0Bz0");
    store().put<std::string>(late_key, "z1");
    EXPECT_EQ(eval(*ctx, "log"), "Az0Bz0Az1Bz1");
}

TEST_F(LuaPluginTest, CallbackRegistersOnTheInterpreterOfTheCallingScript) {
    const std::string key = "lpt.owner.key";
    write_file("owner.lua", "function reg() oru.veltrine_signal_register('" + key +
                                "', function(v) hit = v end, oru.SIG_EDGE) end\n");
    // Two interpreters load the same script, so each has its own reg() and its own global "hit".
    // The second becomes current because it was initialised last.
    auto a = loaded("owner.lua");
    auto b = loaded("owner.lua");
    ASSERT_EQ(LuaContext::current(), b);
    eval(*a, "reg()");  // a script of `a` runs while `b` is current
    store().put<std::string>(key, "v");
    EXPECT_EQ(eval(*a, "hit"), "v");
    // The global was never set in this interpreter, so it converts to the text "nil". Had the
    // registration gone to the current context, the two results would be swapped.
    EXPECT_EQ(eval(*b, "hit"), "nil");
}

TEST_F(LuaPluginTest, InvalidOrGoneContextsRunNoScriptCode) {
    const std::string key = "lpt.invalid.key";
    auto ctx = loaded("");
    eval(*ctx, "hits = 0; oru.veltrine_signal_register('" + key + "', function() hits = hits + 1 end, oru.SIG_EDGE)");
    store().put<std::string>(key, "1");
    ASSERT_EQ(eval(*ctx, "hits"), "1");

    // Marks a context invalid while its interpreter is still alive, so the refusal below comes
    // from the status and not from a missing object.
    ctx->set_status(LuaContext::STATUS_INVLAID);
    // Calling the callback directly lets the exception reach the test; try and catch are used
    // instead of EXPECT_THROW so that the code and the message can be examined.
    try {
        LuaContext::property_callback(ctx, key, "2");
        ADD_FAILURE() << "no exception";
    } catch (const handler_exception& e) {
        EXPECT_EQ(e.code(), ERR_HANDLER_INVALID);
        EXPECT_STREQ(e.what(), "this callback is not valid.");
    }
    // The same refusal on the way through the store stays inside it: the write returns normally
    // and the counter does not move.
    store().put<std::string>(key, "3");
    EXPECT_EQ(eval(*ctx, "hits"), "1");
    // A null context is refused with the same exception type as an invalid one.
    EXPECT_THROW(LuaContext::property_callback(nullptr, key, "4"), handler_exception);

    // A context whose load failed keeps none of its callbacks, even while held.
    const std::string failed_key = "lpt.invalid.failed";
    write_file("failreg.lua", "oru.veltrine_signal_register('" + failed_key +
                                  "', function(v) oru.veltrine_property_put('" + failed_key +
                                  ".seen', v) end, oru.SIG_EDGE)\n"
                                  "local t = nil\nt.x = 1\n");
    testing::internal::CaptureStderr();
    bool ok = true;
    auto failed = loaded("failreg.lua", &ok);
    // Ends the capture and drops the expected warning, so that it does not clutter the test
    // output.
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(ok);
    store().put<std::string>(failed_key, "v");
    EXPECT_EQ(get(failed_key + ".seen"), "");

    // A destroyed context's listener goes quietly at the next write.
    const std::string other = "lpt.invalid.other";
    auto gone = loaded("");
    eval(*gone, "oru.veltrine_signal_register('" + other + "', function() end, oru.SIG_EDGE)");
    gone.reset();
    // The first write meets a listener whose context is gone, and the second checks that later
    // writes go through just as quietly.
    EXPECT_NO_THROW(store().put<std::string>(other, "x"));
    EXPECT_NO_THROW(store().put<std::string>(other, "y"));
}

// call_lua_func takes no context and uses the current one, which is the one loaded here. An empty
// result alone does not show a failure: a returned table gives "" without a warning, and an error
// gives "" with one.
TEST_F(LuaPluginTest, CallLuaFunctionOnTheCurrentContext) {
    write_file("funcs.lua",
               "function s(a) return 's:' .. a end\n"
               "function n() return 42 end\n"
               "function f() return 2.5 end\n"
               "function t() return {} end\n"
               "function e() local x = nil; return x.y end\n"
               "notfn = 5\n");
    auto ctx = loaded("funcs.lua");
    struct Case {
        const char* fn;
        std::string arg;
        const char* result;
        const char* warning;
    };
    // The argument with the NUL is built with an explicit length of 5, since a plain literal would
    // already stop at "ab" and never bring the NUL into the call.
    const Case cases[] = {
        {"s", "x", "s:x", ""},
        {"s", std::string("ab\0cd", 5), "s:ab", ""},  // the argument ends at its first NUL
        {"n", "", "42", ""},
        {"f", "", "2.5", ""},
        {"t", "", "", ""},
        {"e", "", "", "[WARN] Execute lua function(e) error: funcs.lua:5: attempt to index"},
        {"notfn", "", "", "[WARN] Execute lua function(notfn) error: attempt to call a number value"},
        {"missing", "", "", "[WARN] Execute lua function(missing) error: attempt to call a nil value"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        std::string result = LuaContext::call_lua_func(c.fn, c.arg);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, c.result) << c.fn;
        if (*c.warning)
            EXPECT_NE(err.find(c.warning), std::string::npos) << err;
        else
            EXPECT_EQ(err, "") << c.fn;
        // The stack must also be empty after a failed call, or repeated errors would pile up
        // values in a long-lived interpreter.
        EXPECT_EQ(lua_gettop(ctx->get_lua_state()), 0) << c.fn;
    }
    // Passing null together with true stores the null, unlike the plain current() calls elsewhere,
    // which just read.
    EXPECT_EQ(LuaContext::current(nullptr, true), ctx) << "clearing returns the previous one";
    EXPECT_EQ(LuaContext::call_lua_func("s", "x"), "") << "no current context";
}

TEST_F(LuaPluginTest, ExecChunkEvaluatesConsoleLines) {
    auto ctx = loaded("");
    struct Case {
        const char* chunk;
        const char* before;
        int rc;
        const char* ret;  // exact result, or its beginning for errors
    };
    // A chunk may be an expression or a statement, and several results are joined by tabs. Results
    // are added after the text already in the string, but an error replaces it: "old" is gone when
    // the index error is reported. The chunk starting with an escape byte looks like a compiled
    // one and is refused.
    const Case cases[] = {
        {"1+1", "", 0, "2"},
        {"x = 5", "", 0, ""},
        {"x", "", 0, "5"},
        {"nil, 3", "", 0, "nil\t3"},
        {"'a', 2.5, true", "", 0, "a\t2.5\ttrue"},
        {"1+1", "pre:", 0, "pre:2"},   // results are appended
        {"y = 1", "keep", 0, "keep"},  // no results: left as it was
        {"local t = nil; t.x = 1", "old", -1, "stdin:1: attempt to index"},
        {"1 +", "", -1, "stdin:1:"},
        {"\x1bLua", "", -1, "attempt to load a binary chunk"},
        {"setmetatable({}, {__tostring = function() return {} end})", "", -1, "'__tostring' must return a string"},
    };
    for (const auto& c : cases) {
        std::string ret = c.before;
        EXPECT_EQ(ctx->exec_chunk(c.chunk, ret), c.rc) << c.chunk << ": " << ret;
        // Results have to match exactly, while errors are compared by their beginning, because the
        // rest of the message is Lua's own wording.
        if (c.rc == 0)
            EXPECT_EQ(ret, c.ret) << c.chunk;
        else
            EXPECT_EQ(ret.rfind(c.ret, 0), 0u) << c.chunk << ": " << ret;
        EXPECT_EQ(lua_gettop(ctx->get_lua_state()), 0) << c.chunk;
    }

    std::string ret;
    // Replaces the global function that the conversion of results goes through. A script can do
    // this at any time, so the conversion must cope with a function that returns no string, and
    // further down with none at all.
    ASSERT_EQ(ctx->exec_chunk("tostring = function() return nil end", ret), 0);
    EXPECT_EQ(ctx->exec_chunk("1", ret), -1);
    EXPECT_EQ(ret, "tostring must return a string.");
    ret.clear();
    EXPECT_EQ(ctx->exec_chunk("nil", ret), -1) << "nil results are converted too";
    ASSERT_EQ(ctx->exec_chunk("tostring = nil", ret), 0);
    EXPECT_EQ(ctx->exec_chunk("1", ret), -1);
    EXPECT_NE(ret.find("attempt to call a nil value"), std::string::npos) << ret;
}

TEST_F(LuaPluginTest, ExecChunkStopsALineAtItsLimit) {
    auto ctx = loaded("");
    // Each entry tries another way past the limit: a plain loop, one that swallows errors, one
    // inside a coroutine, and one in __tostring, which runs when the chunk has already returned
    // and its result is being turned into text.
    const char* endless[] = {
        "while true do end",
        // Catching the error does not help: past the limit every check raises.
        "while true do pcall(function() while true do end end) end",
        "coroutine.wrap(function() while true do end end)()",
        "setmetatable({}, {__tostring = function() while true do end end})",
    };
    for (const char* chunk : endless) {
        std::string ret;
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(ctx->exec_chunk(chunk, ret, 1), -1) << chunk;
        // (A coroutine's error is passed on with where it was resumed.)
        const std::string answer = "line stopped after 1 s";
        EXPECT_TRUE(ret == answer || ret == "stdin:1: " + answer) << chunk << ": " << ret;
        // Shows that the line was not cut short. No upper bound is checked, so a slow machine
        // cannot make this fail.
        EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(1)) << chunk;
        EXPECT_EQ(lua_gettop(ctx->get_lua_state()), 0) << chunk;
        // The interpreter goes on, and without a limit nothing is stopped.
        ret.clear();
        // Runs long enough that a stop or a hook left over from the limited line would have many
        // chances to interfere.
        EXPECT_EQ(ctx->exec_chunk("n = 0 for i = 1, 3000000 do n = n + 1 end return n", ret), 0);
        EXPECT_EQ(ret, "3000000");
        EXPECT_EQ(lua_gethook(ctx->get_lua_state()), nullptr) << "the hook is taken off again";
    }
}

TEST_F(LuaPluginTest, ScriptsUseSqliteAndJson) {
    const std::string k = "lpt.db.";
    store().put<std::string>(k + "obj.a", "1");
    store().put<std::string>(k + "obj.b", "2");
    // Writes the rows 10/r1, 20/r2 and 30/r3 through one prepared statement, which must be reset
    // after each step before it can be bound again. The open handle stays in use by count() after
    // the script has ended.
    write_file("db.lua",
               "local db = assert(sqlite3.open('t.sqlite3', sqlite3.OPEN_READWRITE + sqlite3.OPEN_CREATE + "
               "sqlite3.OPEN_FULLMUTEX))\n"
               "assert(db:exec('CREATE TABLE m(id INTEGER PRIMARY KEY, v INTEGER, s TEXT)') == sqlite3.OK)\n"
               "local st = assert(db:prepare('INSERT INTO m(v, s) VALUES(:v, :s)'))\n"
               "for i = 1, 3 do\n"
               "  assert(st:bind_names({v = i * 10, s = 'r' .. i}) == sqlite3.OK)\n"
               "  assert(st:step() == sqlite3.DONE)\n"
               "  st:reset()\n"
               "end\n"
               "st:finalize()\n"
               "local rows = {}\n"
               "for r in db:nrows('SELECT v, s FROM m ORDER BY id') do rows[#rows + 1] = {r.v, r.s} end\n"
               "oru.veltrine_property_put('" +
                   k +
                   "rows', cjson.encode(rows))\n"
                   "local obj = cjson.decode(oru.veltrine_property_dump_object('" +
                   k +
                   "obj'))\n"
                   "oru.veltrine_property_put('" +
                   k +
                   "sum', tonumber(obj.a) + tonumber(obj.b))\n"
                   "local v, err = cjson_safe.decode('{bad')\n"
                   "oru.veltrine_property_put('" +
                   k +
                   "safe', tostring(v) .. '|' .. type(err))\n"
                   "function count() for n in db:urows('SELECT count(*) FROM m') do return n end end\n");
    bool ok = false;
    auto ctx = loaded("db.lua", &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(get(k + "rows"), "[[10,\"r1\"],[20,\"r2\"],[30,\"r3\"]]");
    // The dumped object holds "1" and "2" as strings, so the script converts them before adding.
    EXPECT_EQ(get(k + "sum"), "3");
    // The safe decoder returns nil and a message for bad input instead of raising an error, which
    // would have ended the script and failed the load.
    EXPECT_EQ(get(k + "safe"), "nil|string");
    EXPECT_EQ(LuaContext::call_lua_func("count", ""), "3");
    ctx.reset();  // closing the interpreter closes the database

    sqlite3* db = nullptr;
    // Opened without the create flag, so a missing file is an error here and not a new, empty
    // database.
    ASSERT_EQ(sqlite3_open_v2("t.sqlite3", &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT sum(v) FROM m", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 60);
    // The statement is finalized before the connection is closed, because sqlite3_close refuses to
    // close while statements remain.
    sqlite3_finalize(st);
    // Writable at once: the script's connection holds no lock any more.
    EXPECT_EQ(sqlite3_exec(db, "DELETE FROM m", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

// Every way into an interpreter at once, from several threads, while the
// plug-in reloads: must neither deadlock nor race.
TEST_F(LuaPluginTest, ConcurrentEntriesWhileReloading) {
    const std::string k = "lpt.threads.";
    // The callback writes a second property and reads it back, so the script enters the store
    // again from inside a store write. A failed assert there would show up as a callback error.
    write_file("threads.lua",
               "count = 0\n"
               "oru.veltrine_signal_register('" +
                   k +
                   "tick', function(v)\n"
                   "  count = count + 1\n"
                   "  oru.veltrine_property_put('" +
                   k +
                   "echo', v)\n"
                   "  assert(oru.veltrine_property_get('" +
                   k +
                   "echo') == v)\n"
                   "end, oru.SIG_EDGE)\n"
                   "function ping(a) return 'pong' .. a end\n");
    store().put<std::string>("lua_plugin.load", "threads.lua");
    Dependency plugin = LuaPlugin();
    // Makes sure that an interpreter is in place before the threads start, since every one of the
    // pings is expected to succeed.
    ASSERT_EQ(LuaContext::call_lua_func("ping", "0"), "pong0");

    // A component lock taken inside a listener, and by a thread that holds the store first.
    std::mutex component;
    // A plain int is enough: the listener changes it under the mutex, and the test reads it after
    // the writing threads have been joined.
    int component_hits = 0;
    store().listen<std::string>(
        k + "echo",
        [&](std::string) {
            std::lock_guard<std::mutex> g(component);
            ++component_hits;
        },
        EDGE);

    std::atomic<bool> done{false};
    std::atomic<int> pings{0};
    // Deadlocked threads can never be joined, so after 1200 waits of 100 ms, about two minutes,
    // the process is aborted instead of hanging. In a normal run it notices the flag within one
    // wait.
    std::thread watchdog([&] {
        for (int i = 0; i < 1200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!done) {
            std::fprintf(stderr, "deadlock: threads did not finish\n");
            std::abort();
        }
    });
    std::vector<std::thread> threads;
    // The one thread that writes the tick key, which is why echo must hold its last value, "299",
    // at the end.
    threads.emplace_back([&] {
        for (int i = 0; i < 300; ++i) store().put<std::string>(k + "tick", std::to_string(i));
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 300; ++i)
            if (LuaContext::call_lua_func("ping", "x") == "pongx") ++pings;
    });
    threads.emplace_back([&] {
        // Each write replaces the interpreter even though the value stays the same, so the other
        // threads see it change under them up to 20 times.
        for (int i = 0; i < 20; ++i) store().put<std::string>("lua_plugin.load", "threads.lua");
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 300; ++i) {
            // The shared pointer keeps this interpreter alive for the call even if a reload
            // replaces it meanwhile. The result is not checked, because the count starts again at
            // 0 with each reload.
            if (auto cur = LuaContext::current()) {
                std::string ret;
                cur->exec_chunk("count", ret);
            }
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 300; ++i) {
            // Takes the store first and the component second, the same order as a write that
            // reaches the listener above. Taking them the other way round could leave two threads
            // waiting for each other.
            PropertyStorage::Lock lock(store());
            std::lock_guard<std::mutex> g(component);
        }
    });
    for (auto& t : threads) t.join();
    // Set after the joins, so the watchdog covers the whole time in which a thread could be stuck.
    done = true;
    watchdog.join();

    EXPECT_EQ(pings.load(), 300) << "a current interpreter exists throughout the reloads";
    EXPECT_EQ(get(k + "echo"), "299");
    EXPECT_GT(component_hits, 0);
    // The plug-in ends after the threads are done, so none of them can find the current
    // interpreter missing.
    plugin = nullptr;
}

}  // namespace
}  // namespace oru::veltrine
