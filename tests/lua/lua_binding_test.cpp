/*
 * Tests the layer between native code and Lua by running short scripts against small native
 * functions and comparing results and exact error texts. Each function is wrapped by LuaNative,
 * described by a descriptor and registered in the fixture's SetUp; scripts then reach it through
 * Run, which gives the error text or nothing, or Eval, which gives the result as text. The tests
 * cover object identity and lifetime, self checks, clean-up on errors, argument readers, and JSON
 * and PHP values. Destruction counters are globals reset for each test, and many tests compare the
 * stack height before and after a call.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/documents/c_jsonvalue.h"
#include "foundation/documents/c_phpvalue.h"
#include "lua_fixture.h"

namespace lua_test {
namespace {

// ---- Native functions the tests install ----------------------------------------------------

// A native object owned by the test, bound to Lua by pointer.
struct Thing {
    int value;
};

// The check either returns a usable pointer or raises, so no null test is needed before the value
// is read. As in every function here, the return value is the number of results left on the stack.
int32_t ThingGet(lua_State* L) {
    Thing* thing = LuaCheckLiveObject<Thing>(L, "Thing");
    lua_pushnumber(L, thing->value);
    return 1;
}

// Gives the tests a second bound class, so that an object of the wrong class can be handed to
// Thing.Get.
int32_t OtherGet(lua_State* L) {
    LuaCheckLiveObject(L, "Other");
    return 0;
}

// An object that lives inside its userdata; counts its destructions.
int g_boxDestroyed = 0;
struct Box {
    explicit Box(int v) : value(v) {}
    ~Box() { ++g_boxDestroyed; }
    int value;
};

int32_t BoxNew(lua_State* L) {
    // The argument is read before LuaNewObject is entered, so a bad number raises while no
    // half-built Box exists.
    LuaNewObject<Box>(L, "Box", LuaCheckInt32(L, 1));
    return 1;
}

int32_t BoxValue(lua_State* L) {
    lua_pushnumber(L, LuaCheckUserdata<Box>(L, "Box")->value);
    return 1;
}

// Registered as __gc, so both the collector and a script can call it. The destroy helper has to
// remember that the body is gone, or a second call would run ~Box() again on dead memory.
int32_t BoxGc(lua_State* L) {
    return LuaDestroyObjectBody<Box>(L, "Box");
}

// Counts destructions of objects alive in a native body when it fails.
int g_sentinelDestroyed = 0;
struct Sentinel {
    ~Sentinel() { ++g_sentinelDestroyed; }
};

// The exception leaves the body first, which destroys both locals, and only then does the
// LuaNative wrapper raise the Lua error. Raising it here with lua_error would jump over the
// destructors. The positioned form puts the script's chunk and line in front: "t:1: boom".
int32_t FailPositioned(lua_State*) {
    Sentinel sentinel;
    // Owns heap memory, so a skipped destructor would leak it.
    std::string held = "held text that owns heap memory, longer than any small-string buffer";
    throw CLuaError::Positioned("boom");
}

// An ordinary C++ exception is turned into a Lua error as well, with the text of what() behind the
// script position.
int32_t FailStd(lua_State*) {
    Sentinel sentinel;
    throw std::runtime_error("std failure");
}

// The plain form reaches the script without a position.
int32_t FailPlain(lua_State*) {
    Sentinel sentinel;
    throw CLuaError::Plain("plain failure");
}

// Calls its argument protected; the callee's error passes on unchanged.
int32_t CallThrough(lua_State* L) {
    Sentinel sentinel;
    LuaCheckFunction(L, 1);
    // The protected call consumes the function it calls, so it gets a copy and the argument stays
    // in place.
    lua_pushvalue(L, 1);
    // Runs with no arguments and no results. If the callee fails, this must leave as a C++
    // exception, since the sentinel above still has to be destroyed.
    LuaProtectedCall(L, 0, 0);
    return 0;
}

int32_t Str(lua_State* L) {
    // The text travels with its length, so a zero byte inside it survives: 'a\0b' comes back with
    // length 3.
    LuaPushString(L, LuaCheckString(L, 1));
    return 1;
}

// Reads the second stack slot, which is the first real argument in M:str2(x) because self takes
// slot 1.
int32_t Str2(lua_State* L) {
    LuaPushString(L, LuaCheckString(L, 2));
    return 1;
}

int32_t Fn(lua_State* L) {
    lua_pushboolean(L, LuaCheckFunction(L, 1));
    return 1;
}

// The reader takes no index: it looks at the second argument, as the messages for tbl(1) show.
int32_t Tbl(lua_State* L) {
    LuaCheckTableArg(L);
    return 0;
}

// Also reads the second argument, but falls back to false for a missing or unsuitable value
// instead of raising.
int32_t Opt(lua_State* L) {
    lua_pushboolean(L, LuaOptBoolean(L));
    return 1;
}

int32_t Int(lua_State* L) {
    lua_pushnumber(L, LuaCheckInt32(L, 1));
    return 1;
}

// Every element of the table argument (2 for a plain call, 1 after self) must be a string.
int32_t Arr(lua_State* L) {
    // The last argument is the table, slot 1 in arr(t) and slot 2 in M:arr(t), so one body serves
    // both. The index counts from the bottom and stays right while values are pushed above it.
    const int table = lua_gettop(L);
    for (int i = 1; i <= static_cast<int>(lua_objlen(L, table)); ++i) {
        lua_rawgeti(L, table, i);
        // Looks at the actual type, so a number is refused here although str(12) accepts one.
        if (lua_type(L, -1) != LUA_TSTRING) {
            LuaArrayArgError(L, i, LuaTypeMessage(L, -1, "string"));
        }
        // Takes off the element pushed by lua_rawgeti; without it the stack would grow by one for
        // each element.
        lua_pop(L, 1);
    }
    return 0;
}

// Class, name, result type, argument list and wrapped function. The last flag is set on the
// functions that take an object of their class as self.
const CLuaFunctionDescriptor kThingGet("Thing", "Get", "number", "", LuaNative<ThingGet>, true);
const CLuaFunctionDescriptor kOtherGet("Other", "Get", "void", "", LuaNative<OtherGet>, true);
const CLuaFunctionDescriptor kBoxNew("Box", "New", "Box", "number v", LuaNative<BoxNew>);
const CLuaFunctionDescriptor kBoxValue("Box", "Value", "number", "", LuaNative<BoxValue>, true);
const CLuaFunctionDescriptor kBoxGc("Box", "__gc", "void", "", LuaNative<BoxGc>, true);
// An empty class name makes a global function, called as failpositioned() without a table in
// front.
const CLuaFunctionDescriptor kFailPositioned("", "failpositioned", "void", "", LuaNative<FailPositioned>);
const CLuaFunctionDescriptor kFailStd("", "failstd", "void", "", LuaNative<FailStd>);
const CLuaFunctionDescriptor kFailPlain("", "failplain", "void", "", LuaNative<FailPlain>);
const CLuaFunctionDescriptor kCallThrough("", "callthrough", "void", "function f", LuaNative<CallThrough>);
const CLuaFunctionDescriptor kStr("", "str", "string", "string s", LuaNative<Str>);
// The same body as the global str, but inside the table M, so that the messages for plain and
// method calls can be compared.
const CLuaFunctionDescriptor kStrM("M", "str", "string", "string s", LuaNative<Str>);
const CLuaFunctionDescriptor kStr2M("M", "str2", "string", "string s", LuaNative<Str2>);
const CLuaFunctionDescriptor kFn("", "fn", "boolean", "function f", LuaNative<Fn>);
const CLuaFunctionDescriptor kTbl("", "tbl", "void", "any, table t", LuaNative<Tbl>);
const CLuaFunctionDescriptor kOpt("", "opt", "boolean", "any, boolean b", LuaNative<Opt>);
const CLuaFunctionDescriptor kInt("", "int", "number", "number n", LuaNative<Int>);
const CLuaFunctionDescriptor kArr("", "arr", "void", "table t", LuaNative<Arr>);
const CLuaFunctionDescriptor kArrM("M", "arr", "void", "table t", LuaNative<Arr>);

class BindingTest : public LuaTest {
protected:
    void SetUp() override {
        // Has to run first, as it provides the Lua state that the registrations below go into.
        LuaTest::SetUp();
        for (const CLuaFunctionDescriptor* d :
             {&kThingGet, &kOtherGet, &kBoxNew, &kBoxValue, &kBoxGc, &kFailPositioned, &kFailStd, &kFailPlain,
              &kCallThrough, &kStr, &kStrM, &kStr2M, &kFn, &kTbl, &kOpt, &kInt, &kArr, &kArrM}) {
            Register(*d);
        }
        // Global counters carry over between tests, so each test starts them at zero.
        g_boxDestroyed = 0;
        g_sentinelDestroyed = 0;
        // A light userdata that scripts can reach, for the forgery cases.
        lua->SetNamespaceConstant("Thing", "token", &kThingGet);
    }

    // Sets the global name to the Lua object of thing.
    void SetGlobalObject(const char* name, void* object, const char* className) {
        // Leaves exactly one value, even for a null object, and lua_setglobal takes it off again.
        LuaPushObject(L(), object, className);
        lua_setglobal(L(), name);
    }

    // Whether the object cache holds an entry for the address.
    bool Cached(void* object) {
        // The cache is a table in the registry, stored under a light userdata key. The first raw
        // read fetches that table, the second looks up the object's address in it, with the table
        // at -2 because the address lies on top.
        lua_pushlightuserdata(L(), CLuaManager::GetObjectCacheKey());
        lua_rawget(L(), LUA_REGISTRYINDEX);
        lua_pushlightuserdata(L(), object);
        lua_rawget(L(), -2);
        // Must be read before the pop below, which removes both the entry and the cache table.
        const bool cached = !lua_isnil(L(), -1);
        lua_pop(L(), 2);
        return cached;
    }
};

// ---- Objects ------------------------------------------------------------------------------

TEST_F(BindingTest, OneUserdataPerLiveObjectUntilCollected) {
    Thing thing{7};
    SetGlobalObject("a", &thing, "Thing");
    SetGlobalObject("b", &thing, "Thing");
    // rawequal ignores metamethods, so true means that both names hold the very same userdata.
    EXPECT_EQ(Eval("return rawequal(a, b)"), "true");
    EXPECT_EQ(Eval("return a:Get()"), "7");

    Thing other{8};
    SetGlobalObject("c", &other, "Thing");
    EXPECT_EQ(Eval("return rawequal(a, c)"), "false");

    // Once Lua holds it no more, the weak cache lets it go and a push makes a new one.
    EXPECT_EQ(Run("a, b = nil, nil"), "");
    // A full collection is needed: setting the globals to nil only makes the userdata collectable.
    // The other object is still held by c and keeps its entry.
    lua_gc(L(), LUA_GCCOLLECT, 0);
    EXPECT_FALSE(Cached(&thing));
    EXPECT_TRUE(Cached(&other));
    SetGlobalObject("a", &thing, "Thing");
    EXPECT_TRUE(Cached(&thing));
    EXPECT_EQ(Eval("return a:Get()"), "7");
}

// A null object still yields one value, so callers can count on a fixed number of results.
TEST_F(BindingTest, NullPushesNilAndLeavesOneValue) {
    const int top = lua_gettop(L());
    LuaPushObject(L(), nullptr, "Thing");
    EXPECT_EQ(lua_gettop(L()), top + 1);
    EXPECT_TRUE(lua_isnil(L(), -1));
    lua_pop(L(), 1);
}

// Invalidation cuts the held userdata off from the native object and removes its cache entry.
// Native code has to do this before the object dies, as Lua holds only the address.
TEST_F(BindingTest, InvalidatedObjectRaisesInvalidAndAddressGetsFreshUserdata) {
    Thing thing{3};
    SetGlobalObject("held", &thing, "Thing");
    const int top = lua_gettop(L());
    LuaInvalidateObject(L(), &thing, "Thing");
    EXPECT_EQ(lua_gettop(L()), top);
    EXPECT_FALSE(Cached(&thing));
    EXPECT_EQ(Run("return held:Get()"), "t:1: invalid Thing");

    // A new object at the same address is a new Lua object.
    SetGlobalObject("fresh", &thing, "Thing");
    // The next push must not revive the old userdata; otherwise a stale reference would quietly
    // reach whatever now lives at that address.
    EXPECT_EQ(Eval("return rawequal(held, fresh)"), "false");
    EXPECT_EQ(Eval("return fresh:Get()"), "3");
    EXPECT_EQ(Run("return held:Get()"), "t:1: invalid Thing");

    // Nothing to do for what was never pushed, a null state or a null object.
    Thing never{1};
    LuaInvalidateObject(L(), &never, "Thing");
    LuaInvalidateObject(nullptr, &thing, "Thing");
    LuaInvalidateObject(L(), nullptr, "Thing");
    EXPECT_EQ(lua_gettop(L()), top);
}

// The class name has to match before the userdata is cut off, so held keeps working. The cache
// entry is removed by address alone.
TEST_F(BindingTest, InvalidationOfAnotherClassLeavesTheObjectButDropsTheEntry) {
    Thing thing{5};
    SetGlobalObject("held", &thing, "Thing");
    LuaInvalidateObject(L(), &thing, "Other");
    EXPECT_EQ(Eval("return held:Get()"), "5");
    EXPECT_FALSE(Cached(&thing));
}

struct SelfCase {
    // Becomes part of the test's name, so it may hold only letters and digits, without blanks.
    std::string name;
    std::string code;
    std::string error;
};

class BindingSelfTest : public BindingTest, public ::testing::WithParamInterface<SelfCase> {};

TEST_P(BindingSelfTest, OnlyRealObjectsOfTheClassPass) {
    // Both objects must outlive the script, because Lua keeps their addresses and not copies.
    Thing thing{1};
    Thing otherThing{2};
    SetGlobalObject("thing", &thing, "Thing");
    SetGlobalObject("other", &otherThing, "Other");
    EXPECT_EQ(Run(GetParam().code), GetParam().error);
}

// Two refusals are told apart. A table with the class metatable counts as the class but holds no
// native object, so it ends as "invalid Thing". A userdata must really have been made for the
// class: one with a swapped metatable fails as a wrong type, since otherwise the memory of an
// Other or a Box would be read as a Thing. The wording also depends on the call, as o:Get()
// complains about a bad self and Thing.Get(o) about argument #1.
INSTANTIATE_TEST_SUITE_P(
    Binding, BindingSelfTest,
    ::testing::Values(
        SelfCase{"OtherClassAsMethod", "return Thing.Get(other)",
                 "t:1: bad argument #1 to 'Get' (Thing expected, got userdata)"},
        SelfCase{"OtherClassCalledOnSelf", "local o = setmetatable({}, {__index = {Get = Thing.Get}}) return o:Get()",
                 "t:1: calling 'Get' on bad self (Thing expected, got table)"},
        SelfCase{"NoArgument", "return Thing.Get()", "t:1: bad argument #1 to 'Get' (Thing expected, got no value)"},
        SelfCase{"Number", "return Thing.Get(1)", "t:1: bad argument #1 to 'Get' (Thing expected, got number)"},
        SelfCase{"LightUserdata", "return Thing.Get(Thing.token)",
                 "t:1: bad argument #1 to 'Get' (Thing expected, got userdata)"},
        SelfCase{"ClassGlobalTable", "return Thing.Get(Thing)", "t:1: invalid Thing"},
        // A script-made table with the class metatable never carries a native pointer.
        SelfCase{"ForgedTable",
                 "local t = setmetatable({lightuserdata = Thing.token}, getmetatable(thing)) return t:Get()",
                 "t:1: invalid Thing"},
        // Nor does a userdata the script dressed in the class metatable.
        SelfCase{"ForgedProxy", "local u = newproxy() debug.setmetatable(u, getmetatable(thing)) return Thing.Get(u)",
                 "t:1: bad argument #1 to 'Get' (Thing expected, got userdata)"},
        SelfCase{"OtherObjectRedressed",
                 "debug.setmetatable(other, getmetatable(thing)) return Thing.Get(other)",
                 "t:1: bad argument #1 to 'Get' (Thing expected, got userdata)"},
        SelfCase{"InUserdataObjectRedressed",
                 "local b = Box.New(1) debug.setmetatable(b, getmetatable(thing)) return Thing.Get(b)",
                 "t:1: bad argument #1 to 'Get' (Thing expected, got userdata)"},
        SelfCase{"BoundObjectAsInUserdata", "debug.setmetatable(thing, getmetatable(Box)) return Box.Value(thing)",
                 "t:1: bad argument #1 to 'Value' (Box expected, got userdata)"}),
    [](const ::testing::TestParamInfo<SelfCase>& info) { return info.param.name; });

TEST_F(BindingTest, InUserdataObjectIsDestroyedOnceEvenWhenTheScriptCallsTheFinaliser) {
    EXPECT_EQ(Eval("b = Box.New(42) return b:Value()"), "42");
    // The first call destroys the Box; the second finds it gone and does nothing, without an
    // error.
    EXPECT_EQ(Run("b:__gc() b:__gc()"), "");
    EXPECT_EQ(g_boxDestroyed, 1);
    EXPECT_EQ(Run("return b:Value()"), "t:1: invalid Box");
    EXPECT_EQ(Run("b = nil"), "");
    // The collector now runs the finaliser a third time on the same userdata, and the count must
    // stay at 1.
    lua_gc(L(), LUA_GCCOLLECT, 0);
    EXPECT_EQ(g_boxDestroyed, 1);

    // Collection alone destroys exactly once too.
    EXPECT_EQ(Run("Box.New(1)"), "");
    lua_gc(L(), LUA_GCCOLLECT, 0);
    EXPECT_EQ(g_boxDestroyed, 2);

    // And closing the state finalises what is left.
    EXPECT_EQ(Run("keep = Box.New(2)"), "");
    // Finalises the Box still held by keep, which brings the count to 3. L() must not be used
    // after this.
    lua->Close();
    EXPECT_EQ(g_boxDestroyed, 3);
}

// Thing registers no __gc of its own and gets a default one. That one checks its argument like any
// method but leaves the native object usable, because the test owns it.
TEST_F(BindingTest, DefaultFinaliserChecksItsArgument) {
    Thing thing{1};
    SetGlobalObject("thing", &thing, "Thing");
    EXPECT_EQ(Run("getmetatable(thing).__gc(thing)"), "");
    EXPECT_EQ(Eval("return thing:Get()"), "1");
    EXPECT_EQ(Run("getmetatable(thing).__gc(1)"), "t:1: bad argument #1 to '__gc' (Thing expected, got number)");
}

// ---- Errors never skip native clean-up ------------------------------------------------------

struct FailCase {
    std::string name;
    std::string code;
    // The whole message, with the position only where one is expected.
    std::string error;
};

class BindingFailTest : public BindingTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(BindingFailTest, BodyObjectsAreDestroyedBeforeTheLuaErrorUnwinds) {
    EXPECT_EQ(Run(GetParam().code), GetParam().error);
    // Each failing body holds one sentinel, so 1 means it was destroyed, and not twice.
    EXPECT_EQ(g_sentinelDestroyed, 1);
    // The error text has been taken off as well, so a failure leaves nothing on the stack.
    EXPECT_EQ(lua_gettop(L()), 0);
}

// Errors raised inside the callee keep their text: error('inner', 0) asks Lua for no position, and
// error('deep') stands on the chunk's second line, so "t:2:" stays and no "t:1:" is put before it.
INSTANTIATE_TEST_SUITE_P(
    Binding, BindingFailTest,
    ::testing::Values(FailCase{"Positioned", "failpositioned()", "t:1: boom"},
                      FailCase{"StdException", "failstd()", "t:1: std failure"},
                      FailCase{"Plain", "failplain()", "plain failure"},
                      FailCase{"CalleeErrorPassesThrough", "callthrough(function() error('inner', 0) end)", "inner"},
                      FailCase{"CalleeErrorKeepsPosition", "callthrough(function()\n error('deep') end)",
                               "t:2: deep"}),
    [](const ::testing::TestParamInfo<FailCase>& info) { return info.param.name; });

// Called from pcall (native code) there is no Lua position to prefix.
TEST_F(BindingTest, ProtectedCallFromLuaGetsTheErrorAsAValue) {
    EXPECT_EQ(Eval("local ok, e = pcall(failpositioned) return tostring(ok) .. '|' .. e"), "false|boom");
    // pcall stops the error inside Lua, yet the native body had already been unwound by then.
    EXPECT_EQ(g_sentinelDestroyed, 1);
}

// ---- Argument readers ------------------------------------------------------------------

struct ArgCase {
    std::string code;
    std::string expected;  // the result, or "error: " + message
};

class BindingArgTest : public BindingTest, public ::testing::WithParamInterface<ArgCase> {};

TEST_P(BindingArgTest, ReadsOrRaisesTheFixedText) {
    EXPECT_EQ(Eval(GetParam().code), GetParam().expected);
}

// Numbers are cut towards zero and held within 32 bits: -3.7 gives -3, 1e12 gives 2147483647 and
// NaN gives 0. Numeric strings count as numbers. For booleans any non-zero number and '1' are
// true, while 0, 'yes' and tables are false, unlike Lua's own rule. A method call doesn't count
// self, so M:str2({}) reads slot 2 but reports argument #1. Under pcall the function has no name
// to report, so '?' stands in for it. The rows have no names and are numbered by their place.
INSTANTIATE_TEST_SUITE_P(
    Binding, BindingArgTest,
    ::testing::Values(
        ArgCase{"return str('abc')", "abc"}, ArgCase{"return str(12)", "12"}, ArgCase{"return str(0.1)", "0.1"},
        ArgCase{"return #str('a\\0b')", "3"},
        ArgCase{"return str({})", "error: t:1: bad argument #1 to 'str' (string expected, got table)"},
        ArgCase{"return str()", "error: t:1: bad argument #1 to 'str' (string expected, got no value)"},
        ArgCase{"return str(nil)", "error: t:1: bad argument #1 to 'str' (string expected, got nil)"},
        // A method call counts arguments after self, and self has its own form.
        ArgCase{"return M:str2({})", "error: t:1: bad argument #1 to 'str2' (string expected, got table)"},
        ArgCase{"return M:str()", "error: t:1: calling 'str' on bad self (string expected, got table)"},
        ArgCase{"return M.str2(1, true)", "error: t:1: bad argument #2 to 'str2' (string expected, got boolean)"},
        ArgCase{"return fn(print)", "true"},
        ArgCase{"return fn(1)", "error: t:1: bad argument #1 to 'fn' (function expected, got number)"},
        ArgCase{"return fn()", "error: t:1: bad argument #1 to 'fn' (function expected, got no value)"},
        ArgCase{"tbl(1, {}) return 'ok'", "ok"},
        ArgCase{"return tbl(1, 'x')", "error: t:1: bad argument #2 to 'tbl' (table expected, got string)"},
        ArgCase{"return tbl(1)", "error: t:1: bad argument #2 to 'tbl' (table expected, got no value)"},
        ArgCase{"return opt(0, 1)", "true"}, ArgCase{"return opt(0, '1')", "true"},
        ArgCase{"return opt(0, true)", "true"}, ArgCase{"return opt(0, 0.5)", "true"},
        ArgCase{"return opt(0, 0)", "false"}, ArgCase{"return opt(0, 'yes')", "false"},
        ArgCase{"return opt(0, nil)", "false"}, ArgCase{"return opt(0)", "false"},
        ArgCase{"return opt(0, false)", "false"}, ArgCase{"return opt(0, {})", "false"},
        ArgCase{"return int(-3.7)", "-3"}, ArgCase{"return int('12')", "12"},
        ArgCase{"return int(1e12)", "2147483647"}, ArgCase{"return int(-1e12)", "-2147483648"},
        ArgCase{"return int(0/0)", "0"},
        ArgCase{"return int('x')", "error: t:1: bad argument #1 to 'int' (number expected, got string)"},
        ArgCase{"arr({'a', 'b'}) return 'ok'", "ok"},
        ArgCase{"return arr({'a', true})",
                "error: t:1: bad data in argument #2 at array index #2 to 'arr' (string expected, got boolean)"},
        ArgCase{"return M:arr({{}})",
                "error: t:1: bad data in argument #1 at array index #1 to 'arr' (string expected, got table)"},
        ArgCase{"local ok, e = pcall(arr, {1}) return e",
                "bad data in argument #2 at array index #1 to '?' (string expected, got number)"}));

// ---- JSON and PHP values ---------------------------------------------------------------

struct JSONCase {
    std::string json;
    std::string check;  // Lua code over the global j that returns true
};

class BindingJSONTest : public BindingTest, public ::testing::WithParamInterface<JSONCase> {};

// The value is pushed as one table, stored in the global j and examined from Lua, so the check
// sees just what a script would see.
TEST_P(BindingJSONTest, PushesTablesWithTextArrayKeys) {
    CJSONValue value;
    ASSERT_TRUE(value.Parse(GetParam().json));
    const int top = lua_gettop(L());
    EXPECT_TRUE(LuaPushJSON(L(), value));
    // Stops on a wrong height, since lua_setglobal would then store some other value as j.
    ASSERT_EQ(lua_gettop(L()), top + 1);
    lua_setglobal(L(), "j");
    EXPECT_EQ(Eval("return " + GetParam().check), "true") << GetParam().json;
}

// Array elements get text keys counted from '1', so j[1] finds nothing. A null leaves its key out
// without moving the rest: in [true, null, "x"] the text is still found under '3'. When an object
// repeats a key, the last value wins.
INSTANTIATE_TEST_SUITE_P(
    Binding, BindingJSONTest,
    ::testing::Values(JSONCase{"[10, 20]", "j['1'] == 10 and j['2'] == 20 and j[1] == nil"},
                      JSONCase{"[]", "next(j) == nil"},
                      JSONCase{R"({"a": {"b": [true, null, "x"]}})",
                               "j.a.b['1'] == true and j.a.b['2'] == nil and j.a.b['3'] == 'x'"},
                      JSONCase{R"({"f": 1.5, "n": -7, "s": "qr"})", "j.f == 1.5 and j.n == -7 and j.s == 'qr'"},
                      JSONCase{R"({"k": 1, "k": 2})", "j.k == 2"},
                      JSONCase{R"({"big": 2147483647, "neg": -2147483648})",
                               "j.big == 2147483647 and j.neg == -2147483648"}));

// Only the low 32 bits survive, read as signed: 4294967297 is 2^32 + 1 and gives 1, 4294967295 has
// all 32 bits set and gives -1, and 2147483648 is the sign bit alone and gives -2147483648.
TEST_F(BindingTest, JSONIntegersKeepTheirLow32BitsSigned) {
    const std::vector<std::pair<int64_t, double>> cases = {
        {4294967297LL, 1}, {4294967295LL, -1}, {2147483648LL, -2147483648.0}, {-1, -1}, {12, 12}};
    for (const auto& [input, expected] : cases) {
        ASSERT_TRUE(LuaPushJSON(L(), CJSONValue(input)));
        EXPECT_EQ(lua_tonumber(L(), -1), expected) << input;
        lua_pop(L(), 1);
    }
}

TEST_F(BindingTest, JSONNestingBeyondTheLimitPushesNilAndStaysBalanced) {
    // Tries the deepest level still accepted and the first one refused.
    for (const int depth : {kLuaMaxPushDepth, kLuaMaxPushDepth + 1}) {
        CJSONValue value = CJSONValue::MakeArray();
        // Starts at 1 because the empty array above is already one level; depth - 1 wrappers give
        // exactly depth levels.
        for (int i = 1; i < depth; ++i) {
            CJSONValue outer = CJSONValue::MakeArray();
            outer.Append(value);
            value = std::move(outer);
        }
        const int top = lua_gettop(L());
        const bool pushed = LuaPushJSON(L(), value);
        ASSERT_EQ(lua_gettop(L()), top + 1) << depth;
        // One level too many refuses the whole value: the result is a single nil, not a table cut
        // off at the limit, so the pop below fits both outcomes.
        EXPECT_EQ(pushed, depth <= kLuaMaxPushDepth) << depth;
        EXPECT_EQ(lua_istable(L(), -1), depth <= kLuaMaxPushDepth) << depth;
        lua_pop(L(), 1);
    }
}

struct PHPCase {
    std::string text;
    // When true, the entries of an outer array go straight into the table; when false, the array
    // is stored as one value under the empty key. Scalars use the empty key either way.
    bool root;
    std::string check;  // Lua code over the global t (the table filled) that returns true
};

class BindingPHPTest : public BindingTest, public ::testing::WithParamInterface<PHPCase> {};

TEST_P(BindingPHPTest, StoresUnderKeyTexts) {
    CPHPValue value(GetParam().text);
    ASSERT_TRUE(value.IsValid()) << GetParam().text;
    // The target table is made by the caller and lies on top; the values are stored into it and
    // nothing is added to the stack.
    lua_newtable(L());
    const int top = lua_gettop(L());
    EXPECT_TRUE(LuaPushPHPValue(L(), value, GetParam().root));
    ASSERT_EQ(lua_gettop(L()), top);
    lua_setglobal(L(), "t");
    EXPECT_EQ(Eval("return " + GetParam().check), "true") << GetParam().text;
}

// Booleans arrive as the numbers 1 and 0, and since 0 counts as true in Lua a script has to
// compare them. Array keys become texts, so i:0 is found under '0' and not under 0. Null and
// serialised objects store nothing.
INSTANTIATE_TEST_SUITE_P(
    Binding, BindingPHPTest,
    ::testing::Values(PHPCase{"b:1;", true, "t[''] == 1"}, PHPCase{"b:0;", true, "t[''] == 0"},
                      PHPCase{"i:-5;", true, "t[''] == -5"}, PHPCase{"d:0.5;", true, "t[''] == 0.5"},
                      PHPCase{"s:3:\"abc\";", false, "t[''] == 'abc'"}, PHPCase{"N;", true, "next(t) == nil"},
                      PHPCase{"a:2:{i:0;s:1:\"x\";i:1;b:1;}", true, "t['0'] == 'x' and t['1'] == 1 and t[0] == nil"},
                      PHPCase{"a:1:{s:1:\"k\";a:1:{i:0;i:9;}}", false, "t[''].k['0'] == 9"},
                      PHPCase{"O:3:\"Foo\":1:{s:1:\"p\";N;}", true, "next(t) == nil"}));

TEST_F(BindingTest, PHPNestingBeyondTheLimitStopsAndStaysBalanced) {
    for (const int depth : {kLuaMaxPushDepth, kLuaMaxPushDepth + 1}) {
        // Builds nested one-entry arrays; for depth 2 the text is a:1:{i:0;a:1:{i:0;i:1;}}.
        std::string text;
        for (int i = 0; i < depth; ++i) {
            text += "a:1:{i:0;";
        }
        text += "i:1;";
        // One closing brace for each array opened above, or the text would not parse.
        text += std::string(static_cast<size_t>(depth), '}');
        CPHPValue value(text);
        ASSERT_TRUE(value.IsValid());
        lua_newtable(L());
        const int top = lua_gettop(L());
        EXPECT_EQ(LuaPushPHPValue(L(), value, true), depth <= kLuaMaxPushDepth) << depth;
        // Unlike the JSON push, a refusal adds no nil here: the caller's table is still the top
        // value, and it is what the pop below removes.
        EXPECT_EQ(lua_gettop(L()), top) << depth;
        lua_pop(L(), 1);
    }
}

}  // namespace
}  // namespace lua_test
