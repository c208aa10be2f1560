/*
 * Drives the Lua manager through its public calls and compares return values, log lines and stack
 * heights with exact expectations. Small native functions are registered as Lua globals, so a
 * script can record its progress in g_notes, pause itself, start another script or nest native
 * calls. Since g_notes and g_finalised are globals shared by the tests, they are reset before a
 * test relies on them. The script tests set the fixture's clock through now and then call Frame,
 * so a waiting script moves on only when the test says so. Tables of descriptors feed the tests of
 * registration and of the printed function list.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "lua/c_luascript.h"
#include "lua_fixture.h"

namespace lua_test {
namespace {

// ---- Native functions the tests install ----------------------------------------------------

std::vector<std::string> g_notes;

// Appends its text argument to g_notes, so the order of the entries shows the order in which
// pieces of script ran, even across several scripts.
int32_t Note(lua_State* L) {
    g_notes.push_back(LuaCheckString(L, 1));
    return 0;
}

// Pauses the running script for the given milliseconds of the manager's clock.
int32_t TestWait(lua_State* L) {
    // The argument is read before anything else, so a wrong argument type is reported ahead of the
    // check for a running script.
    const int32_t milliseconds = LuaCheckInt32(L, 1);
    CLuaManager* lua = CLuaManager::GetInstance();
    CLuaScript* script = lua->GetCurrentScript();
    // Text run outside a script has no current script and nothing that could resume it later, so
    // the wait has to fail instead of yielding.
    if (script == nullptr) {
        LuaRaiseError("cannot yield from master state");
    }
    // The wake time is an absolute time on the manager's clock: at 1000 a wait of 100 stores 1100.
    // It must be set before the yield, because the walk in Frame decides by it whether the script
    // is due.
    script->SetWakeTime(lua->GetMilliseconds() + static_cast<uint32_t>(milliseconds));
    // lua_yield has to be the return expression of a native function; the 0 means that no values
    // are passed to whoever resumed the script.
    return lua_yield(L, 0);
}

// Starts a new script while the calling one is still running. The new script runs at once up to
// its first yield, and only then does the caller go on.
int32_t SpawnScript(lua_State* L) {
    CLuaManager::GetInstance()->RunScript(LuaCheckString(L, 1), std::string());
    return 0;
}

// Calls its argument protected, one native level deeper each time.
int32_t Reenter(lua_State* L) {
    // A Lua function that passes itself to this one recurses through native code, so the native
    // call limit has to stop it, not the size of the Lua stack.
    LuaCheckFunction(L, 1);
    lua_pushvalue(L, 1);
    LuaProtectedCall(L, 0, 0);
    return 0;
}

// Runs its argument in a coroutine of its own, resumed from native code.
int32_t Spawn(lua_State* L) {
    LuaCheckFunction(L, 1);
    // Two slots are needed on the caller's stack: one for the new thread and one for the copy of
    // the function before it is moved across.
    LuaEnsureStack(L, 2);
    // The thread object stays on the caller's stack while it runs. That slot is what keeps the
    // collector from freeing the coroutine during the resume.
    lua_State* co = lua_newthread(L);
    lua_pushvalue(L, 1);
    lua_xmove(L, co, 1);
    const int32_t status = LuaResume(L, co, 0);
    // A yield counts as success here: the coroutine is simply left suspended and is never resumed.
    // Any other non-zero status is an error.
    if (status != 0 && status != LUA_YIELD) {
        // The error value lies on the coroutine's own stack, so it is moved to the caller's stack
        // before the throw, which takes no value itself.
        lua_xmove(co, L, 1);
        throw CLuaError::TopValue();
    }
    return 0;
}

// Stands in as the body of descriptors whose registration or listing is tested; its results are
// never looked at.
int32_t Nothing(lua_State*) {
    return 0;
}

// Counts finaliser calls that arrived with the expected class name. A call with another name or
// none leaves it unchanged, so the test sees a wrong upvalue as a missing count.
int g_finalised = 0;
int32_t CountingFinaliser(lua_State* L) {
    const char* className = lua_tostring(L, lua_upvalueindex(1));
    // lua_tostring gives null for a value that is neither string nor number, and building a
    // std::string from null is undefined, so the null test has to come first.
    if (className != nullptr && std::string(className) == "Cls") {
        ++g_finalised;
    }
    return 0;
}

// Lua calls an __index function with the object first and the key second, hence argument 2:
// reading obj.whatever yields "dyn:whatever".
int32_t DynamicIndex(lua_State* L) {
    LuaPushString(L, "dyn:" + LuaCheckString(L, 2));
    return 1;
}

// The fields are table name, function name, return type, parameter text and native function; an
// empty table name makes a global function. The manager is handed the address of a descriptor, so
// these live at namespace scope and outlast each test. The type and parameter texts reappear in
// the output of PrintFunctions.
const CLuaFunctionDescriptor kNote("", "note", "void", "string s", LuaNative<Note>);
const CLuaFunctionDescriptor kTestWait("", "testwait", "void", "number milliseconds", LuaNative<TestWait>);
const CLuaFunctionDescriptor kSpawnScript("", "spawnscript", "void", "string text", LuaNative<SpawnScript>);
const CLuaFunctionDescriptor kReenter("", "reenter", "void", "function f", LuaNative<Reenter>);
const CLuaFunctionDescriptor kSpawn("", "spawn", "void", "function f", LuaNative<Spawn>);

// Adds the five native functions and two helpers to the common Lua fixture. The base SetUp has to
// run first, since Register needs its manager.
class ManagerTest : public LuaTest {
protected:
    void SetUp() override {
        LuaTest::SetUp();
        for (const CLuaFunctionDescriptor* d : {&kNote, &kTestWait, &kSpawnScript, &kReenter, &kSpawn}) {
            Register(*d);
        }
        // Both records are globals and would otherwise carry entries over from the test that ran
        // before in the same process.
        g_notes.clear();
        g_finalised = 0;
    }

    // The log lines written since the mark.
    std::vector<std::string> LinesSince(size_t mark) const {
        const std::vector<std::string> all = Lines();
        // The mark is a line count taken earlier. Capping it at the current size keeps the start
        // iterator inside the vector, so a mark of 12 with only 10 lines left gives an empty list.
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())),
                                        all.end());
    }

    // Calls the global function name with string arguments through Call.
    int32_t CallGlobal(const char* name, const std::vector<std::string>& args, std::vector<std::string>* results) {
        // Lua expects the function below its arguments, and the arguments in order from first to
        // last, so the global is pushed before the loop.
        lua_getglobal(L(), name);
        for (const std::string& arg : args) {
            LuaPushString(L(), arg);
        }
        return lua->Call(L(), static_cast<int32_t>(args.size()), results);
    }
};

// ---- Console Lua input ------------------------------------------------------------------

struct ChunkStep {
    // The two flags describe three outcomes: false and false for text that waits for more lines,
    // false and true for text rejected with a syntax error, true and true for text that was run.
    std::string line;
    bool ran;
    bool complete;
};

struct ChunkCase {
    std::string name;
    std::vector<ChunkStep> steps;
    std::vector<std::string> results;  // of the last step
    std::string logged;  // a text some log line holds, or empty
};

class RunChunkTest : public ManagerTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(RunChunkTest, JoinsUnfinishedLines) {
    std::vector<std::string> results;
    for (const ChunkStep& step : GetParam().steps) {
        // Clearing before every step means that the comparison after the loop sees the results of
        // the last step alone.
        results.clear();
        EXPECT_EQ(lua->RunChunk(step.line, &results), step.ran) << step.line;
        EXPECT_EQ(lua->IsChunkComplete(), step.complete) << step.line;
        // Checked after each line, including unfinished and rejected ones, because the console
        // reuses the same state for the next line and leftovers would pile up.
        EXPECT_EQ(lua_gettop(L()), 0) << step.line;
    }
    EXPECT_EQ(results, GetParam().results);
    if (!GetParam().logged.empty()) {
        EXPECT_TRUE(Logged(GetParam().logged)) << GetParam().logged;
    }
}

// The loop case adds 1, 2 and 3 to x and so returns 6. The long string case expects a newline
// between "abc" and "def", which shows that lines are joined with one. After a rejected line,
// "return 5" works only if the unfinished text was dropped, and "buffer:2:" shows that the bad
// line was compiled together with the one before it. An error at run time still counts as ran,
// since the text did compile.
INSTANTIATE_TEST_SUITE_P(
    Manager, RunChunkTest,
    ::testing::Values(
        ChunkCase{"OneLine", {{"return 'a', 1 + 1", true, true}}, {"a", "2"}, ""},
        ChunkCase{"ForLoopOverThreeLines",
                  {{"for i = 1, 3 do", false, false},
                   {"x = (x or 0) + i", false, false},
                   {"end", true, true},
                   {"return x", true, true}},
                  {"6"},
                  ""},
        ChunkCase{"ExpressionContinued", {{"return 1 +", false, false}, {"2", true, true}}, {"3"}, ""},
        ChunkCase{"LongStringContinued",
                  {{"s = [[abc", false, false}, {"def]]", true, true}, {"return s", true, true}},
                  {"abc\ndef"},
                  ""},
        ChunkCase{"SyntaxErrorDropsTheUnfinishedText",
                  {{"if true then", false, false}, {"x = = 1", false, true}, {"return 5", true, true}},
                  {"5"},
                  "buffer:2:"},
        ChunkCase{"SyntaxErrorAlone", {{"x = = 1", false, true}}, {}, "buffer:1:"},
        // '<eof>' elsewhere than at the end is a real error, not an unfinished chunk.
        ChunkCase{"EofNamedInsideTheMessage", {{"x = '<eof>' +", false, false}, {"}", false, true}}, {}, ""},
        ChunkCase{"RuntimeErrorStillRan", {{"error('late')", true, true}}, {}, "buffer:1: late"}),
    [](const ::testing::TestParamInfo<ChunkCase>& info) { return info.param.name; });

// ---- Call, references, stored chunks ---------------------------------------------------

TEST_F(ManagerTest, CallTurnsResultsIntoTextsAndLeavesTheStackBalanced) {
    ASSERT_EQ(Run("function f() return 1.5, nil, true, {}, 10, 1e15, 'a\\0b', false end"), "");
    // A value below the call shows that Call removes just the function, its arguments and its
    // results, and not whatever the caller had on the stack.
    lua_pushstring(L(), "below");
    std::vector<std::string> results;
    EXPECT_EQ(CallGlobal("f", {}, &results), 0);
    // Nil and the table both become empty texts but keep their places in the list. The text with a
    // zero byte is built with an explicit length, as a plain literal would end at that byte.
    EXPECT_EQ(results, (std::vector<std::string>{"1.5", "", "true", "", "10", "1e+15", std::string("a\0b", 3), "false"}));
    EXPECT_EQ(lua_gettop(L()), 1);
    EXPECT_STREQ(lua_tostring(L(), 1), "below");

    // Without a result list the results are dropped all the same.
    EXPECT_EQ(CallGlobal("f", {}, nullptr), 0);
    EXPECT_EQ(lua_gettop(L()), 1);
    lua_settop(L(), 0);
}

TEST_F(ManagerTest, CallReportsErrorsAndLeavesTheStackBalanced) {
    ASSERT_EQ(Run("function g(x) error('bad ' .. x) end function h() error({}) end"), "");
    lua_pushstring(L(), "below");
    const size_t mark = Lines().size();
    // The surplus argument is dropped by Lua itself, so g still sees "1". The error text carries
    // the position "t:1:" because Run names its chunk t.
    EXPECT_EQ(CallGlobal("g", {"1", "extra"}, nullptr), LUA_ERRRUN);
    EXPECT_EQ(lua_gettop(L()), 1);
    EXPECT_EQ(LinesSince(mark), std::vector<std::string>{"t:1: bad 1"});

    // An error value that is no text is not logged, and the stack is still cut back.
    std::vector<std::string> results;
    EXPECT_EQ(CallGlobal("h", {}, &results), LUA_ERRRUN);
    EXPECT_EQ(lua_gettop(L()), 1);
    EXPECT_TRUE(results.empty());
    // The count since the mark is still the one line from g, so the failed call of h added
    // nothing.
    EXPECT_EQ(LinesSince(mark).size(), 1u);
    lua_settop(L(), 0);
}

TEST_F(ManagerTest, ReferenceIdsAreReusedLastFreedFirst) {
    const auto make = [this](const char* text) {
        lua_pushstring(L(), text);
        return lua->CreateReference();
    };
    // The ids run as follows: a and b get 1 and 2, 1 is freed and goes to c, 2 is freed twice but
    // goes to d only, and e therefore gets the new id 3. Then 1 and 3 are freed in that order, so
    // f gets 3 and g gets 1.
    const int32_t a = make("a");
    const int32_t b = make("b");
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    lua->ReleaseReference(a);
    EXPECT_EQ(make("c"), a);

    // Releasing twice frees the id once: after one reuse the next id is a new one.
    lua->ReleaseReference(b);
    lua->ReleaseReference(b);
    EXPECT_EQ(make("d"), b);
    EXPECT_EQ(make("e"), 3);

    // Freed last, reused first.
    lua->ReleaseReference(1);
    lua->ReleaseReference(3);
    EXPECT_EQ(make("f"), 3);
    EXPECT_EQ(make("g"), 1);
    // Creating a reference reports failure as -1, so releasing that value has to be harmless. The
    // empty stack afterwards shows that CreateReference takes the value it stores.
    lua->ReleaseReference(-1);
    EXPECT_EQ(lua_gettop(L()), 0);
}

TEST_F(ManagerTest, ReferencesKeepValuesAliveAndPushNothingOnceReleased) {
    ASSERT_EQ(Run("kept = {}"), "");
    lua_getglobal(L(), "kept");
    const int32_t id = lua->CreateReference(L());
    // With the global cleared and a full collection run, the reference is the only thing left that
    // can hold the table.
    ASSERT_EQ(Run("kept = nil collectgarbage()"), "");
    ASSERT_TRUE(lua->PushReference(L(), id));
    EXPECT_TRUE(lua_istable(L(), -1));
    lua_pop(L(), 1);

    lua->ReleaseReference(id);
    // A failed push returns false and leaves the stack alone, so a caller must pop only after a
    // true result. Released, unused and negative ids are treated alike.
    EXPECT_FALSE(lua->PushReference(L(), id));
    EXPECT_FALSE(lua->PushReference(L(), 9999));
    EXPECT_FALSE(lua->PushReference(L(), -1));
    EXPECT_EQ(lua_gettop(L()), 0);
}

TEST_F(ManagerTest, CallReferenceCallsStoredFunctionsAndStoredChunks) {
    // Storing compiles the text without running it: x reaches 2 after exactly two calls.
    const int32_t stored = lua->StoreChunk("x = (x or 0) + 1");
    ASSERT_GT(stored, 0);
    lua->CallReference(stored);
    lua->CallReference(stored);
    EXPECT_EQ(Eval("return x"), "2");

    ASSERT_EQ(Run("function bad() error('oops') end"), "");
    lua_getglobal(L(), "bad");
    const int32_t bad = lua->CreateReference();
    // The error raised by the function ends in the log and is not passed on to the native caller.
    lua->CallReference(bad);
    EXPECT_TRUE(Logged("t:1: oops"));

    lua->ReleaseReference(stored);
    // Calling a released id does nothing, so x keeps its value of 2.
    lua->CallReference(stored);
    EXPECT_EQ(Eval("return x"), "2");
    EXPECT_EQ(lua_gettop(L()), 0);

    const size_t mark = Lines().size();
    EXPECT_EQ(lua->StoreChunk("x = = 1"), -1);
    EXPECT_EQ(LinesSince(mark).size(), 1u);
}

TEST_F(ManagerTest, RunTextPassesArgumentsAndNamesTheChunk) {
    std::vector<std::string> results;
    // The extra texts reach the chunk as its varargs, here two of them. The leading "=" tells Lua
    // to use the rest of the name as it stands in messages.
    lua->RunText("local a, b = ... return a .. b, select('#', ...)", "=named", {"x", "y"}, &results);
    EXPECT_EQ(results, (std::vector<std::string>{"xy", "2"}));

    lua->RunText("error('in named')", "=named", {}, nullptr);
    EXPECT_TRUE(Logged("named:1: in named"));
    // Without a name the text names the chunk.
    lua->RunText("x = = 1", "", {}, nullptr);
    EXPECT_TRUE(Logged("[string \"x = = 1\"]:1:"));
    EXPECT_EQ(lua_gettop(L()), 0);
}

// ---- Installation ---------------------------------------------------------------------

const CLuaFunctionDescriptor kClsGet("Cls", "Get", "number", "", LuaNative<Nothing>, true);
const CLuaFunctionDescriptor kClsNew("Cls", "New", "Cls", "", LuaNative<Nothing>);
// The own finaliser is registered like any other member, under the name __gc.
const CLuaFunctionDescriptor kClsGc("Cls", "__gc", "void", "", LuaNative<CountingFinaliser>, true);
const CLuaFunctionDescriptor kIdxKnown("Idx", "Known", "void", "", LuaNative<Nothing>, true);
const CLuaFunctionDescriptor kIdxIndex("Idx", "__index", "any", "", LuaNative<DynamicIndex>, true);
// Its table name is taken by a plain number in the test, so there is no table to put F into.
const CLuaFunctionDescriptor kClash("Clash", "F", "void", "", LuaNative<Nothing>);

TEST_F(ManagerTest, AClassWhoseFirstDescriptorIsAMethodGetsMetatableAndGlobalTable) {
    Register(kClsGet);
    // A method goes into the metatable only. The global Cls table has no raw Get and finds it
    // through that metatable, whose __index is the metatable itself.
    EXPECT_EQ(Eval("local mt = debug.getregistry().Cls "
                   "return type(mt) == 'table' and mt.__index == mt and type(mt.__gc) == 'function' "
                   "and type(Cls) == 'table' and getmetatable(Cls) == mt and package.loaded.Cls == Cls "
                   "and rawget(Cls, 'Get') == nil and Cls.Get == mt.Get"),
              "true");
    // A later plain function of the same name lands in the same global table.
    Register(kClsNew);
    // A plain function goes the other way: it is stored raw in the global table, and objects do
    // not see it through the metatable.
    EXPECT_EQ(Eval("local mt = debug.getregistry().Cls "
                   "return getmetatable(Cls) == mt and rawget(Cls, 'New') ~= nil and mt.New == nil"),
              "true");
}

TEST_F(ManagerTest, OwnFinaliserGetsTheClassNameAsUpvalue) {
    Register(kClsGet);
    Register(kClsGc);
    int object = 0;
    // Only the address of the local matters. Popping the object drops its last reference, so the
    // full collection that follows must run the finaliser exactly once.
    LuaPushObject(L(), &object, "Cls");
    lua_pop(L(), 1);
    lua_gc(L(), LUA_GCCOLLECT, 0);
    EXPECT_EQ(g_finalised, 1);
}

TEST_F(ManagerTest, IndexFunctionRunsAfterTheClassFields) {
    Register(kIdxKnown);
    Register(kIdxIndex);
    int object = 0;
    LuaPushObject(L(), &object, "Idx");
    lua_setglobal(L(), "obj");
    // Known is found among the class fields and comes back as a function. Had DynamicIndex been
    // asked first, the answer would have been the text "dyn:Known".
    EXPECT_EQ(Eval("return type(obj.Known)"), "function");
    EXPECT_EQ(Eval("return obj.whatever"), "dyn:whatever");
}

TEST_F(ManagerTest, RegistrationErrorsAreCaughtAndLogged) {
    ASSERT_EQ(Run("Clash = 5"), "");
    Register(kClash);
    EXPECT_TRUE(Logged("Clash"));
    // The failed registration must leave the global that was in the way as it was.
    EXPECT_EQ(Eval("return Clash"), "5");
    // The manager goes on working.
    Register(kClsNew);
    EXPECT_EQ(Eval("return type(Cls.New)"), "function");
}

const CLuaFunctionDescriptor kListSHA1("", "SHA1", "string", "string s", LuaNative<Nothing>);
const CLuaFunctionDescriptor kListAbc("", "Abc", "void", "", LuaNative<Nothing>);
const CLuaFunctionDescriptor kListZB("Z", "B", "number", "table t", LuaNative<Nothing>);
const CLuaFunctionDescriptor kListZA("Z", "A", "void", "", LuaNative<Nothing>);
const CLuaFunctionDescriptor kListOnlyX("Only", "X", "self", "", LuaNative<Nothing>, true);

TEST_F(ManagerTest, PrintFunctionsListsGlobalsThenEachTableSorted) {
    // The order is mixed on purpose of the sort, and SHA1 is registered twice yet listed once. Cls
    // has both kinds of function and gets a library and a members heading, while Only has just a
    // member and gets no library heading.
    for (const CLuaFunctionDescriptor* d :
         {&kListZB, &kListSHA1, &kClsGet, &kListOnlyX, &kClsNew, &kListAbc, &kListZA, &kListSHA1}) {
        Register(*d);
    }
    const size_t mark = Lines().size();
    lua->PrintFunctions();
    EXPECT_EQ(LinesSince(mark), (std::vector<std::string>{
                                    // Byte order: capitals first. The fixture's own functions are listed too.
                                    "Global functions", "  void Abc()", "  string SHA1(string s)",
                                    "  void note(string s)", "  void reenter(function f)", "  void spawn(function f)",
                                    "  void spawnscript(string text)", "  void testwait(number milliseconds)",
                                    "Cls library",
                                    "  Cls New()", "Cls members", "  number Get()", "Only members", "  self X()",
                                    "Z library", "  void A()", "  number B(table t)"}));
}

TEST_F(ManagerTest, PrintStackShowsEverySlot) {
    lua_pushstring(L(), "abc");
    lua_pushnumber(L(), 12);
    lua_pushnil(L());
    lua_pushboolean(L(), 1);
    lua_newtable(L());
    const size_t mark = Lines().size();
    lua->PrintStack();
    const std::vector<std::string> lines = LinesSince(mark);
    // Five slots give three lines each, namely number, value and an empty line, and one last line
    // holds the slot count: 5 * 3 + 1 = 16.
    ASSERT_EQ(lines.size(), 16u);
    const std::vector<std::string> expected = {"1: ", "abc", "", "2: ", "12", "", "3: ", "nil", "",
                                               "4: ", "true", "", "5: "};
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 13), expected);
    EXPECT_TRUE(std::regex_match(lines[13], std::regex("table:0x[0-9a-f]{16}"))) << lines[13];
    EXPECT_EQ(lines[14], "");
    EXPECT_EQ(lines[15], "5");
    lua_settop(L(), 0);
}

// ---- Native nesting limits --------------------------------------------------------------

TEST_F(ManagerTest, MetamethodRecursionStopsAtTheNativeCallLimit) {
    // The key is missing, so the handler runs and asks the same table for the same key, which
    // calls the handler again without end.
    const std::string error = Run("local t = setmetatable({}, {__index = function(t, k) return t[k] end}) return t.x");
    EXPECT_NE(error.find("C stack overflow"), std::string::npos) << error;
}

TEST_F(ManagerTest, NativeReentryStopsAtTheNativeCallLimit) {
    // depth is a global so that Eval can read it after the error has unwound the calls.
    const std::string error = Run("depth = 0 local function f() depth = depth + 1 reenter(f) end reenter(f)");
    EXPECT_NE(error.find("stack overflow"), std::string::npos) << error;
    const int depth = std::stoi(Eval("return depth"));
    // One round may use more than one native level, so the depth is held to a range and not to one
    // exact number.
    EXPECT_GT(depth, LUAI_MAXCCALLS / 4);
    EXPECT_LE(depth, LUAI_MAXCCALLS);
}

TEST_F(ManagerTest, CoroutinesResumedFromNativeCodeCannotNestWithoutBound) {
    // Each coroutine brings a fresh Lua stack, so no single stack fills up and only the depth of
    // native calls can end this.
    const std::string error = Run("depth = 0 local function f() depth = depth + 1 spawn(f) end spawn(f)");
    EXPECT_NE(error.find("C stack overflow"), std::string::npos) << error;
    const int depth = std::stoi(Eval("return depth"));
    EXPECT_GT(depth, 1);
    EXPECT_LE(depth, LUAI_MAXCCALLS);
}

// ---- Scripts and the frame walk -------------------------------------------------------

TEST_F(ManagerTest, WaitingScriptWakesOnTheFirstFrameItsTimeHasCome) {
    now = 1000;
    lua->RunScript("note('1') testwait(100) note('2')", "");
    // RunScript runs the script at once up to its first wait, so the first note is there before
    // any Frame.
    EXPECT_EQ(g_notes, std::vector<std::string>{"1"});
    EXPECT_EQ(lua->GetScripts().size(), 1u);
    EXPECT_EQ(lua->GetCurrentScript(), nullptr);

    // The wake time is 1000 + 100 = 1100. At 1099 the script must still sleep, and at exactly 1100
    // it must run.
    now = 1099;
    lua->Frame();
    EXPECT_EQ(g_notes, std::vector<std::string>{"1"});
    now = 1100;
    lua->Frame();
    EXPECT_EQ(g_notes, (std::vector<std::string>{"1", "2"}));
    EXPECT_TRUE(lua->GetScripts().empty());
    EXPECT_EQ(lua->GetCurrentScript(), nullptr);
}

TEST_F(ManagerTest, ScriptThatFailsAfterWaitingIsReportedAndRemoved) {
    lua->RunScript("testwait(10) error('late')", "=late");
    EXPECT_EQ(lua->GetScripts().size(), 1u);
    now = 10;
    lua->Frame();
    // An error after a resume has no caller to return to, so it is logged, and the dead script
    // leaves the list.
    EXPECT_TRUE(Logged("late:1: late"));
    EXPECT_TRUE(lua->GetScripts().empty());
}

TEST_F(ManagerTest, PlainYieldResumesOnTheNextWalkOnly) {
    lua->RunScript("note('a') coroutine.yield() note('b') coroutine.yield() note('c')", "");
    EXPECT_EQ(g_notes, std::vector<std::string>{"a"});
    // A plain yield sets no wake time, so the script is due on the next walk; still, one walk
    // resumes it only once.
    lua->Frame();
    EXPECT_EQ(g_notes, (std::vector<std::string>{"a", "b"}));
    lua->Frame();
    EXPECT_EQ(g_notes, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(lua->GetScripts().empty());
}

TEST_F(ManagerTest, ScriptWithASyntaxErrorNeverRuns) {
    // The whole text is compiled before any of it runs, so even the valid call ahead of the
    // mistake leaves no note.
    lua->RunScript("note('x') x = = 1", "=broken");
    EXPECT_TRUE(g_notes.empty());
    EXPECT_TRUE(lua->GetScripts().empty());
    EXPECT_TRUE(Logged("broken:1:"));
}

TEST_F(ManagerTest, ScriptsStartedDuringTheWalkAreVisitedInTheSameWalk) {
    lua->RunScript("testwait(5) spawnscript(\"note('b1') coroutine.yield() note('b2')\") note('a2')", "");
    now = 5;
    lua->Frame();
    // The first script wakes at 5 and starts the second, which notes b1 and yields. The first then
    // notes a2 and ends, and the same walk goes on to the second, which notes b2.
    EXPECT_EQ(g_notes, (std::vector<std::string>{"b1", "a2", "b2"}));
    EXPECT_TRUE(lua->GetScripts().empty());
}

TEST_F(ManagerTest, WaitOutsideAScriptIsAnError) {
    EXPECT_EQ(Run("testwait(1)"), "t:1: cannot yield from master state");
}

// ---- Close --------------------------------------------------------------------------------

TEST_F(ManagerTest, AfterCloseEveryOperationDoesNothing) {
    // Leaves a suspended script behind, so that Close has one to drop.
    lua->RunScript("coroutine.yield()", "");
    lua->Close();
    EXPECT_EQ(lua->GetState(), nullptr);
    EXPECT_TRUE(lua->GetScripts().empty());
    std::vector<std::string> results;
    EXPECT_FALSE(lua->RunChunk("return 1", &results));
    EXPECT_EQ(lua->CreateReference(), -1);
    // The closed manager is given a null state here, so it has to refuse before touching that
    // state.
    EXPECT_FALSE(lua->PushReference(nullptr, 1));
    EXPECT_EQ(lua->StoreChunk("return 1"), -1);
    lua->RunText("return 1", "", {}, &results);
    // These calls return nothing to compare; the test is that they come back at all.
    lua->RegisterFunction(&kClsNew);
    lua->ReleaseReference(1);
    lua->CallReference(1);
    lua->Frame();
    lua->PrintStack();
    EXPECT_TRUE(results.empty());
}

// ---- Files and the module path ------------------------------------------------------------

using ManagerFileTest = LuaFileTest;

TEST_F(ManagerFileTest, RunFileRunsTextOrScriptAndNamesTheChunkByPath) {
    // The file fixture does not install the native functions or clear g_notes, so the test does
    // both itself.
    Register(kNote);
    Register(kTestWait);
    g_notes.clear();
    // The Windows line ends check that a carriage return before the newline does no harm.
    WriteRootFile("args.lua", "local a, b = ...\r\nnote(a .. b)\r\n");
    lua->RunFile(CPath("/args.lua"), false, {"p", "q"});
    EXPECT_EQ(g_notes, std::vector<std::string>{"pq"});

    WriteRootFile("script.lua", "note('s1')\ntestwait(0)\nnote('s2')\n");
    lua->RunFile(CPath("/script.lua"), true, {});
    // The true flag made it a script, and even a wait of 0 yields, so s2 needs one Frame.
    EXPECT_EQ(lua->GetScripts().size(), 1u);
    lua->Frame();
    EXPECT_EQ(g_notes, (std::vector<std::string>{"pq", "s1", "s2"}));

    WriteRootFile("fail.lua", "\nerror('in file')\n");
    lua->RunFile(CPath("/fail.lua"), false, {});
    EXPECT_TRUE(Logged("/fail.lua:2: in file"));

    const size_t before = Lines().size();
    lua->RunFile(CPath("/missing.lua"), false, {});
    ASSERT_EQ(Lines().size(), before + 1);
    EXPECT_EQ(Lines().back(), "File not found.");
}

TEST_F(ManagerFileTest, ModulePathFollowsTheLatestScriptDirectory) {
    EXPECT_EQ(Eval("return package.path:sub(-#';/lua-test-root/?.lua') == ';/lua-test-root/?.lua'"), "true");
    WriteRootFile("mod.lua", "return {answer = 42}");
    // The new directory takes the place of the earlier one: mod is found in it, and the old entry
    // is gone from the path.
    lua->AddScriptDirectory(root_);
    EXPECT_EQ(Eval("return require('mod').answer"), "42");
    // The last argument of find turns off patterns, because the "-" in the directory name would
    // otherwise be read as a repetition.
    EXPECT_EQ(Eval("return package.path:find('lua-test-root', 1, true) == nil"), "true");
}

}  // namespace
}  // namespace lua_test
