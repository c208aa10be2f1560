/*
 * Runs Lua text as scripts, each on a Lua thread of its own, and checks status, flags, log lines,
 * resuming after a pause and which script counts as current. A fresh manager per test gets three
 * native functions: note records an event, pause yields with a wake time and start runs a nested
 * script. They and the clock and log callbacks share state at file scope, which SetUp resets
 * because it outlives a test. Some tests hold a script themselves and call Run and Resume on it;
 * others go through RunScript and move the test clock between calls to Frame.
 */
#include <gtest/gtest.h>

#include <lua.hpp>

#include <memory>
#include <string>
#include <vector>

#include "foundation/text/c_logline.h"
#include "lua/c_luaerror.h"
#include "lua/c_luamanager.h"
#include "lua/c_luascript.h"
#include "lua/lua_binding.h"

namespace {

// The lines captured from the log output. A static inside a function is built on first use, so
// callers need not care about initialization order.
std::vector<std::string>& LoggedLines() {
    static std::vector<std::string> lines;
    return lines;
}

// The manager of the running test; the test's native functions reach it through this.
CLuaManager* g_manager = nullptr;
// What the functions below saw.
std::vector<std::string> g_events;
// The test clock, read by pause and by the manager's clock callback. Time stands still unless a
// test assigns a new value.
uint64_t g_now = 0;

// note(text): records text and the script that was current when it ran.
int32_t NoteBody(lua_State* L) {
    const std::string text = LuaCheckString(L, 1);
    const CLuaScript* current = g_manager->GetCurrentScript();
    // @self means the calling thread is the current script's own, @top that no script is current
    // and @other that the two differ. The expected lists hold only @self, so wrong bookkeeping
    // shows up as a changed event.
    g_events.push_back(text + (current == nullptr ? "@top" : current->GetThread() == L ? "@self" : "@other"));
    return 0;
}

// pause(ms): a stand-in for the script library's wait: sets the current script's wake time
// on the test clock and yields.
int32_t PauseBody(lua_State* L) {
    const int32_t milliseconds = LuaCheckInt32(L, 1);
    CLuaScript* current = g_manager->GetCurrentScript();
    // Without a current script there is no wake time to set and nothing to resume later, so the
    // call ends in an error that carries the script's position.
    if (current == nullptr) throw CLuaError::Positioned("cannot yield from master state");
    // The count is made unsigned before it is added to the 64-bit clock, so a negative one would
    // give a time far ahead, not one in the past.
    current->SetWakeTime(g_now + static_cast<uint32_t>(milliseconds));
    // Lua expects lua_yield as the return expression of a native function. Zero values are handed
    // to whoever resumed the thread.
    return lua_yield(L, 0);
}

// start(text): runs text as a new script from inside a script.
int32_t StartBody(lua_State* L) {
    const std::string text = LuaCheckString(L, 1);
    // Runs the new script up to its first pause or its end before returning, so the caller's next
    // statement comes after the inner script's first stretch.
    g_manager->RunScript(text, "=inner");
    return 0;
}

// A fresh manager per test with the functions above, a test clock and captured log lines.
class LuaScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        LoggedLines().clear();
        g_events.clear();
        g_now = 0;
        // One text may carry several lines, so it is split at the line feeds: "a\nb\n" gives "a"
        // and "b" with no empty entry at the end, and a last piece without a line feed is kept
        // whole.
        output_.write = [](const std::string& text) {
            std::string rest = text;
            while (!rest.empty()) {
                const size_t end = rest.find('\n');
                LoggedLines().push_back(rest.substr(0, end));
                rest = end == std::string::npos ? std::string() : rest.substr(end + 1);
            }
        };
        // Without headers the captured lines can be compared exactly.
        output_.addHeader = [] { return false; };
        // Hands over a pointer to a member, so TearDown has to take it back before the fixture is
        // destroyed.
        SetLogOutput(&output_);
        manager_ = std::make_unique<CLuaManager>("/nonexistent/");
        ASSERT_NE(manager_->GetState(), nullptr);
        manager_->SetClock([] { return g_now; });
        // Has to be set before any script runs, since the native functions use the pointer without
        // checking it.
        g_manager = manager_.get();
        lua_State* L = manager_->GetState();
        lua_register(L, "note", LuaNative<NoteBody>);
        lua_register(L, "pause", LuaNative<PauseBody>);
        lua_register(L, "start", LuaNative<StartBody>);
    }
    // The manager goes first, while the log output is still installed, so anything logged during
    // its destruction still has a valid target.
    void TearDown() override {
        manager_.reset();
        g_manager = nullptr;
        SetLogOutput(nullptr);
    }

    CLuaManager& Manager() { return *manager_; }

    // A script made as the manager makes them, held here (not listed) for direct tests.
    CLuaScript& Script() {
        CLuaScript* script = Manager().NewScript();
        Manager().RemoveScript(script);
        // From here held_ owns the script. The returned reference stays good when the vector
        // grows, because that moves the pointers and not the scripts.
        held_.emplace_back(script);
        return *script;
    }

private:
    LogOutput output_;
    std::unique_ptr<CLuaManager> manager_;
    std::vector<std::unique_ptr<CLuaScript>> held_;
};

// ---- Run ----

struct RunCase {
    // Used as the test name suffix, so letters and digits only, and unique in the table.
    std::string name;
    std::string text;
    // Lua shows what follows "=" or "@" as the chunk's name in messages; with an empty name the
    // text itself is shown as [string "..."].
    std::string chunkName;
    int32_t status;
    // Zero for a script that paused: neither finished nor failed to load.
    uint8_t flags;
    std::vector<std::string> events;
    std::vector<std::string> log;
};

void PrintTo(const RunCase& c, std::ostream* os) {
    *os << c.name;
}

class LuaScriptRunTest : public LuaScriptTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(LuaScriptRunTest, StatusFlagsAndLog) {
    const RunCase& c = GetParam();
    CLuaScript& script = Script();
    EXPECT_EQ(script.GetFlags(), 0);
    EXPECT_EQ(script.GetWakeTime(), 0u);
    EXPECT_EQ(script.Run(c.text, c.chunkName), c.status);
    EXPECT_EQ(script.GetFlags(), c.flags);
    EXPECT_EQ(g_events, c.events);
    EXPECT_EQ(LoggedLines(), c.log);
    // The current script has to be cleared after an end, a pause and an error alike.
    EXPECT_EQ(Manager().GetCurrentScript(), nullptr);
}

const RunCase kRunCases[] = {
    {"EndsNormally", "note('a') note('b')", "=s", 0, CLuaScript::kFlagFinished, {"a@self", "b@self"}, {}},
    {"Pauses", "note('a') pause(10) note('b')", "=s", LUA_YIELD, 0, {"a@self"}, {}},
    {"DirectYieldPauses", "coroutine.yield(1, 2) note('b')", "=s", LUA_YIELD, 0, {}, {}},
    {"SyntaxErrorNeverRuns", "note('a') x = = 1", "=s", LUA_ERRSYNTAX, CLuaScript::kFlagLoadFailed, {},
     {"s:1: unexpected symbol near '='"}},
    {"RuntimeError", "note('a') error('boom')", "=s", LUA_ERRRUN, CLuaScript::kFlagFinished, {"a@self"},
     {"s:1: boom"}},
    {"TextNamesTheChunkWithoutName", "error('x')", "", LUA_ERRRUN, CLuaScript::kFlagFinished, {},
     {"[string \"error('x')\"]:1: x"}},
    {"FileChunkName", "\nerror('x')", "@/scripts/a.lua", LUA_ERRRUN, CLuaScript::kFlagFinished, {},
     {"/scripts/a.lua:2: x"}},
    {"NumberErrorLogged", "error(42, 0)", "=s", LUA_ERRRUN, CLuaScript::kFlagFinished, {}, {"42"}},
    {"TableErrorNotLogged", "error({})", "=s", LUA_ERRRUN, CLuaScript::kFlagFinished, {}, {}},
    {"NativeErrorPositioned", "pause('x')", "=s", LUA_ERRRUN, CLuaScript::kFlagFinished, {},
     {"s:1: bad argument #1 to 'pause' (number expected, got string)"}},
};

INSTANTIATE_TEST_SUITE_P(LuaScript, LuaScriptRunTest, ::testing::ValuesIn(kRunCases),
                         [](const ::testing::TestParamInfo<RunCase>& info) { return info.param.name; });

TEST_F(LuaScriptTest, ErrorValuesThatAreNotTextStayOnTheThread) {
    CLuaScript& script = Script();
    // Run reports the error itself, but a table has no text to log, so it stays on top of the
    // thread's stack for the lines below.
    script.Run("error({code = 7})", "=s");
    lua_State* thread = script.GetThread();
    ASSERT_TRUE(lua_istable(thread, -1));
    lua_getfield(thread, -1, "code");
    EXPECT_EQ(lua_tonumber(thread, -1), 7);
    // Removes the field so that the error table is on top again when ReportError looks there.
    lua_pop(thread, 1);
    // Reporting again changes nothing.
    const int top = lua_gettop(thread);
    script.ReportError();
    EXPECT_EQ(lua_gettop(thread), top);
    EXPECT_TRUE(LoggedLines().empty());
}

TEST_F(LuaScriptTest, ReportErrorPopsTextValues) {
    CLuaScript& script = Script();
    lua_State* thread = script.GetThread();
    // A value below the message shows that exactly one slot is popped.
    lua_pushboolean(thread, 1);
    lua_pushstring(thread, "message");
    script.ReportError();
    EXPECT_EQ(lua_gettop(thread), 1);
    ASSERT_EQ(LoggedLines().size(), 1u);
    EXPECT_EQ(LoggedLines()[0], "message");
}

// ---- Resume ----

TEST_F(LuaScriptTest, ResumeGoesOnWhereThePauseLeftOff) {
    CLuaScript& script = Script();
    ASSERT_EQ(script.Run("for i = 1, 3 do note('step' .. i) pause(0) end note('end')", "=s"), LUA_YIELD);
    // Run stopped after step1. The first two calls reach step2 and step3 and pause again, giving
    // true; the third leaves the loop, notes the end and gives false because the script is done.
    EXPECT_TRUE(script.Resume());
    EXPECT_TRUE(script.Resume());
    EXPECT_FALSE(script.Resume());
    EXPECT_TRUE(script.IsFinished());
    EXPECT_EQ(g_events, (std::vector<std::string>{"step1@self", "step2@self", "step3@self", "end@self"}));
    // A finished script is not resumed again.
    EXPECT_FALSE(script.Resume());
    EXPECT_EQ(g_events.size(), 4u);
}

TEST_F(LuaScriptTest, ErrorAfterResumeIsReportedAndEndsTheScript) {
    CLuaScript& script = Script();
    ASSERT_EQ(script.Run("pause(5) error('late')", "=s"), LUA_YIELD);
    EXPECT_TRUE(LoggedLines().empty());
    EXPECT_FALSE(script.Resume());
    // The flags are the same as after a normal end, so the log line is what tells the two apart.
    EXPECT_EQ(script.GetFlags(), CLuaScript::kFlagFinished);
    EXPECT_EQ(LoggedLines(), (std::vector<std::string>{"s:1: late"}));
}

TEST_F(LuaScriptTest, ValuesOfADirectYieldAreDropped) {
    CLuaScript& script = Script();
    ASSERT_EQ(script.Run("local a = coroutine.yield(1, 2, 3) note(tostring(a))", "=s"), LUA_YIELD);
    // The three yielded values must not pile up on the thread. Resuming passes none back, so
    // coroutine.yield returns nothing and a is nil.
    EXPECT_EQ(lua_gettop(script.GetThread()), 0);
    EXPECT_FALSE(script.Resume());
    EXPECT_EQ(g_events, (std::vector<std::string>{"nil@self"}));
}

TEST_F(LuaScriptTest, PauseSetsTheWakeTime) {
    // A start other than 0 tells a wake time counted from now, 1250, apart from the bare duration,
    // 250.
    g_now = 1000;
    CLuaScript& script = Script();
    ASSERT_EQ(script.Run("pause(250)", "=s"), LUA_YIELD);
    EXPECT_EQ(script.GetWakeTime(), 1250u);
}

// ---- The current script ----

TEST_F(LuaScriptTest, CurrentScriptIsPutBackAfterNestedScripts) {
    CLuaScript& outer = Script();
    // start returns as soon as the inner script pauses, so "after" is noted before "inner again".
    // The @self on "after" shows that the outer script became the current one again.
    ASSERT_EQ(outer.Run("note('before') start(\"note('inner') pause(0) note('inner again')\") note('after')", "=s"),
              0);
    EXPECT_EQ(g_events, (std::vector<std::string>{"before@self", "inner@self", "after@self"}));
    EXPECT_EQ(Manager().GetCurrentScript(), nullptr);
    // The inner script paused and stays listed; the frame resumes it as the current one.
    ASSERT_EQ(Manager().GetScripts().size(), 1u);
    // With the clock at 0, pause(0) set a wake time of 0, so the inner script is due on this
    // frame.
    Manager().Frame();
    EXPECT_EQ(g_events.back(), "inner again@self");
    EXPECT_TRUE(Manager().GetScripts().empty());
    EXPECT_EQ(Manager().GetCurrentScript(), nullptr);
}

TEST_F(LuaScriptTest, ScriptsStartingScriptsCannotNestWithoutBound) {
    // Each script starts the next from inside its own run; the native-call level carries
    // over, so the chain ends in Lua's own error instead of exhausting the native stack.
    lua_pushstring(Manager().GetState(), "note('level') start(chain)");
    // The text starts itself by this name, so without a limit the nesting would never end.
    lua_setglobal(Manager().GetState(), "chain");
    CLuaScript& first = Script();
    first.Run("start(chain)", "=s");
    // The exact depth depends on how many native call levels one script takes up, so a range is
    // checked: deep enough to show real nesting, yet bounded.
    EXPECT_GT(g_events.size(), 10u);
    EXPECT_LT(g_events.size(), 200u);
    // The overflow may be logged next to other lines, so one match anywhere is enough.
    bool overflowReported = false;
    for (const std::string& line : LoggedLines()) {
        overflowReported = overflowReported || line.find("C stack overflow") != std::string::npos;
    }
    EXPECT_TRUE(overflowReported);
    EXPECT_TRUE(Manager().GetScripts().empty());
    EXPECT_EQ(Manager().GetCurrentScript(), nullptr);
}

// ---- Through the manager's frame ----

TEST_F(LuaScriptTest, WaitingScriptWakesOnTheFirstFrameAtItsTime) {
    Manager().RunScript("note('1') pause(100) note('2')", "=s");
    EXPECT_EQ(g_events, (std::vector<std::string>{"1@self"}));
    ASSERT_EQ(Manager().GetScripts().size(), 1u);
    // Frames run at 0, 33, 66 and 99, all before the wake time. The loop leaves the clock at 132.
    for (g_now = 0; g_now < 100; g_now += 33) {
        Manager().Frame();
        EXPECT_EQ(g_events.size(), 1u) << g_now;
    }
    // Set back to exactly the wake time, to show that a script is due when the clock equals it and
    // not just once it has passed.
    g_now = 100;
    Manager().Frame();
    EXPECT_EQ(g_events, (std::vector<std::string>{"1@self", "2@self"}));
    EXPECT_TRUE(Manager().GetScripts().empty());
}

TEST_F(LuaScriptTest, ScriptsThatFailToLoadOrEndAreNotKept) {
    // One script fails to load and the next ends in its first run; neither has anything to resume,
    // so the list stays empty.
    Manager().RunScript("x = = 1", "=s");
    Manager().RunScript("note('done')", "=s");
    EXPECT_TRUE(Manager().GetScripts().empty());
    EXPECT_EQ(g_events, (std::vector<std::string>{"done@self"}));
    EXPECT_EQ(LoggedLines(), (std::vector<std::string>{"s:1: unexpected symbol near '='"}));
}

}  // namespace
