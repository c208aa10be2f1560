/*
 * Builds Lua tables from C++ through a builder that remembers its table's stack position and
 * identity, then checks the result from Lua. A new state starts with an empty stack, so the first
 * builder's table sits at index 1, and the tests watch the stack height to see that additions
 * leave nothing behind. Publish makes the table the global t, and Eval reads fields back as type
 * and text. Other tests disturb the stack and expect the builder to refuse and log, and the last
 * group fills tables from JSON, including nesting beyond the depth limit.
 */
#include <gtest/gtest.h>

#include <lua.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/documents/rapidjson_wrap.h"
#include "foundation/text/c_logline.h"
#include "lua/c_luatable.h"

namespace {

// Lets unique_ptr own a Lua state, which has to be freed with lua_close and not with delete.
struct TableLuaCloser {
    void operator()(lua_State* L) const { lua_close(L); }
};

// Log lines written during the test, without headers.
std::vector<std::string>& TableLoggedLines() {
    static std::vector<std::string> lines;
    return lines;
}

// A fresh Lua state per test with log lines captured; Eval runs a Lua expression over the
// global t (the table under test) and gives its value as text.
class LuaTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        TableLoggedLines().clear();
        // Splits a text into lines, as one write may carry several. A line feed at the end adds no
        // empty entry, which keeps the line counts in the tests exact.
        output_.write = [](const std::string& text) {
            std::string rest = text;
            while (!rest.empty()) {
                const size_t end = rest.find('\n');
                TableLoggedLines().push_back(rest.substr(0, end));
                rest = end == std::string::npos ? std::string() : rest.substr(end + 1);
            }
        };
        output_.addHeader = [] { return false; };
        SetLogOutput(&output_);
        state_.reset(luaL_newstate());
        ASSERT_NE(state_, nullptr);
        luaL_openlibs(L());
    }
    // Members are destroyed in reverse order, so output_ is gone before the state closes; the
    // pointer to it has to be withdrawn here.
    void TearDown() override { SetLogOutput(nullptr); }

    lua_State* L() { return state_.get(); }

    // Makes the value at index the global t.
    void Publish(int index) {
        // lua_setglobal pops the copy and leaves the original slot alone. The global and the
        // builder's slot are the same table, so later additions show up in t as well.
        lua_pushvalue(L(), index);
        lua_setglobal(L(), "t");
    }

    // The text of a Lua expression: strings as they are, other values through tostring.
    std::string Eval(const std::string& expression) {
        // The height is restored on every way out, so Eval can be called while a builder still
        // relies on its slot.
        const int top = lua_gettop(L());
        // The type in front tells the number 1 ("number:1") from the string '1' ("string:1"). The
        // local cuts the expression to one value, so a missing field reads as "nil:nil".
        const std::string source = "local v = " + expression + " return type(v) .. ':' .. tostring(v)";
        if (luaL_loadstring(L(), source.c_str()) != 0 || lua_pcall(L(), 0, 1, 0) != 0) {
            // Loading and running both leave their message on top. It is copied before the stack
            // is cut, since the pointer is good only while the string is held by Lua.
            std::string error = lua_tostring(L(), -1);
            lua_settop(L(), top);
            return "error: " + error;
        }
        size_t length = 0;
        // Taken with its length because a Lua string may hold zero bytes.
        const char* text = lua_tolstring(L(), -1, &length);
        std::string result(text, length);
        lua_settop(L(), top);
        return result;
    }

private:
    std::unique_ptr<lua_State, TableLuaCloser> state_;
    LogOutput output_;
};

// ---- Adding fields ----

TEST_F(LuaTableTest, KeylessFieldsTakeTheNextIndicesInOrder) {
    CLuaTable table(L());
    ASSERT_EQ(table.GetStackIndex(), 1);
    EXPECT_EQ(table.GetIdentity(), lua_topointer(L(), 1));
    // The explicit length keeps the zero byte in the value; the checks below expect all three
    // bytes to arrive.
    table.AddString(std::string("a\0b", 3), nullptr);
    table.AddNil(nullptr);
    table.AddBool(true, nullptr);
    table.AddNumber(2.5, nullptr);
    // Four additions starting at 1. The nil used up index 2 although it left a hole there, so true
    // landed at 3 and not at 2.
    EXPECT_EQ(table.GetNextIndex(), 5);
    EXPECT_EQ(lua_gettop(L()), 1);
    Publish(1);
    EXPECT_EQ(Eval("#t[1]"), "number:3");
    EXPECT_EQ(Eval("t[1] == 'a\\0b'"), "boolean:true");
    EXPECT_EQ(Eval("t[2]"), "nil:nil");
    EXPECT_EQ(Eval("t[3]"), "boolean:true");
    EXPECT_EQ(Eval("t[4]"), "number:2.5");
    EXPECT_TRUE(TableLoggedLines().empty());
}

TEST_F(LuaTableTest, KeyedFieldsGoUnderTheirNamesAndLeaveTheIndexAlone) {
    CLuaTable table(L());
    table.AddString("text", "s");
    table.AddBool(false, "b");
    table.AddNumber(-7, "n");
    table.AddNumber(1, nullptr);
    // Adding nil under a name already in use removes that field.
    table.AddNil("s");
    EXPECT_EQ(table.GetNextIndex(), 2);
    Publish(1);
    EXPECT_EQ(Eval("t.s"), "nil:nil");
    EXPECT_EQ(Eval("t.b"), "boolean:false");
    EXPECT_EQ(Eval("t.n"), "number:-7");
    EXPECT_EQ(Eval("t[1]"), "number:1");
}

TEST_F(LuaTableTest, KeyedSetsRunMetamethodsAndKeylessSetsDoNot) {
    // The chunk returns the table and leaves it on top of the stack for the builder to adopt. Its
    // handler notes the key and stores with rawset, which does not call the handler again.
    ASSERT_EQ(luaL_dostring(L(), "seen = {} return setmetatable({}, {__newindex = function(t, k, v) "
                                 "seen[#seen + 1] = tostring(k) rawset(t, k, v) end})"),
              0);
    CLuaTable table(L(), CLuaTable::AdoptTop{});
    EXPECT_EQ(table.GetStackIndex(), 1);
    table.AddNumber(1, "keyed");
    table.AddNumber(2, nullptr);
    Publish(1);
    // The handler saw the named key but not index 1, so additions without a key bypass
    // metamethods.
    EXPECT_EQ(Eval("table.concat(seen, ',')"), "string:keyed");
    EXPECT_EQ(Eval("t.keyed + t[1]"), "number:3");
}

TEST_F(LuaTableTest, SetTopStoresTheValueAboveTheTable) {
    CLuaTable table(L());
    // SetTop takes the value off the stack when it stores it, so the height is back at 1 after
    // each of the two calls.
    lua_pushstring(L(), "first");
    table.SetTop(nullptr);
    lua_pushnumber(L(), 9);
    table.SetTop("nine");
    EXPECT_EQ(lua_gettop(L()), 1);
    // Nothing above the table: refused instead of storing the table into itself.
    table.SetTop("self");
    EXPECT_EQ(lua_gettop(L()), 1);
    Publish(1);
    EXPECT_EQ(Eval("t[1]"), "string:first");
    EXPECT_EQ(Eval("t.nine"), "number:9");
    EXPECT_EQ(Eval("t.self"), "nil:nil");
    // One value was stored without a key; the named one and the refused one did not move the
    // index.
    EXPECT_EQ(table.GetNextIndex(), 2);
}

TEST_F(LuaTableTest, AddTableHandsTheSubTableOverAndTakesItOffTheStack) {
    CLuaTable parent(L());
    // The parent is at 1 and the sub-table at 2, and "above" follows at 3. Handing the sub-table
    // over closes the gap, so "above" ends up at 2.
    CLuaTable sub(L());
    sub.AddString("inner", nullptr);
    lua_pushstring(L(), "above");  // a slot above the sub-table moves down
    parent.AddTable(sub, "child");
    EXPECT_EQ(sub.GetStackIndex(), 0);
    EXPECT_EQ(sub.GetIdentity(), nullptr);
    ASSERT_EQ(lua_gettop(L()), 2);
    EXPECT_STREQ(lua_tostring(L(), 2), "above");
    // Takes off the extra string, which leaves the parent alone on the stack for the rest of the
    // test.
    lua_pop(L(), 1);
    Publish(1);
    EXPECT_EQ(Eval("t.child[1]"), "string:inner");

    // The sub-builder owns nothing any more.
    sub.AddNumber(1, nullptr);
    ASSERT_EQ(TableLoggedLines().size(), 1u);
    EXPECT_EQ(TableLoggedLines()[0], "Table is no longer on the stack");
    // Handing it over a second time stores nothing either.
    parent.AddTable(sub, "again");
    EXPECT_EQ(Eval("t.again"), "nil:nil");
    EXPECT_EQ(lua_gettop(L()), 1);
}

TEST_F(LuaTableTest, AddTableKeylessUsesTheNextIndex) {
    CLuaTable parent(L());
    parent.AddNumber(1, nullptr);
    CLuaTable sub(L());
    sub.AddNumber(2, nullptr);
    parent.AddTable(sub, nullptr);
    // The sub-table took index 2, after the number at 1. The sub-table's own count is separate and
    // plays no part here.
    EXPECT_EQ(parent.GetNextIndex(), 3);
    Publish(1);
    EXPECT_EQ(Eval("t[2][1]"), "number:2");
}

TEST_F(LuaTableTest, FailedParentCheckLeavesTheSubTableOnTheStack) {
    CLuaTable parent(L());
    CLuaTable sub(L());
    // The nil slipped in at the bottom pushes the parent to 2 and the sub-table to 3. The parent's
    // builder still looks at 1, finds the nil and refuses.
    lua_pushnil(L());
    lua_insert(L(), 1);  // the parent moves from 1 to 2
    parent.AddTable(sub, "child");
    // The sub-builder still owns its table, which moved up with everything else.
    EXPECT_EQ(sub.GetStackIndex(), 2);
    EXPECT_EQ(lua_gettop(L()), 3);
    EXPECT_EQ(lua_topointer(L(), 3), sub.GetIdentity());
    ASSERT_EQ(TableLoggedLines().size(), 1u);
    EXPECT_EQ(TableLoggedLines()[0], "Table at stack position 1 is not the current table.");
}

// ---- Check ----

struct CheckCase {
    std::string name;
    // Disturbs the builder (made over a new table at position 1, or not at all).
    std::function<void(lua_State*, std::unique_ptr<CLuaTable>&)> disturb;
    // The line expected from each of the three refused calls.
    std::string logLine;
};

void PrintTo(const CheckCase& c, std::ostream* os) {
    *os << c.name;
}

class LuaTableCheckTest : public LuaTableTest, public ::testing::WithParamInterface<CheckCase> {};

// Makes a builder, lets the case disturb the stack or replace the builder, then expects Check and
// both additions to refuse. Stack height and next index have to stay as they were, and each of the
// three calls logs the same line.
TEST_P(LuaTableCheckTest, RefusesAndLogs) {
    auto table = std::make_unique<CLuaTable>(L());
    GetParam().disturb(L(), table);
    const int top = lua_gettop(L());
    const int32_t nextIndex = table->GetNextIndex();
    // Drops whatever was logged while disturbing, so that the count below covers just the three
    // calls.
    TableLoggedLines().clear();
    EXPECT_FALSE(table->Check());
    table->AddNumber(1, nullptr);
    table->AddString("x", "key");
    EXPECT_EQ(lua_gettop(L()), top);
    EXPECT_EQ(table->GetNextIndex(), nextIndex);
    ASSERT_EQ(TableLoggedLines().size(), 3u);
    for (const std::string& line : TableLoggedLines()) EXPECT_EQ(line, GetParam().logLine);
    // No table left on the stack was written to.
    lua_settop(L(), std::min(lua_gettop(L()), 2));
    for (int i = 1; i <= lua_gettop(L()); ++i) {
        if (!lua_istable(L(), i)) continue;
        // A nil key starts the traversal. For an empty table lua_next pops the key and returns 0,
        // so the height is the same for the next turn.
        lua_pushnil(L());
        EXPECT_EQ(lua_next(L(), i), 0);
    }
}

// The builder is passed by reference to its unique_ptr so that a case can put another in its
// place, as the first two do. The rest keep the builder and change the stack under it.
const CheckCase kCheckCases[] = {
    {"NoState", [](lua_State*, std::unique_ptr<CLuaTable>& t) { t = std::make_unique<CLuaTable>(nullptr); },
     "Invalid lua_State"},
    {"AdoptedEmptyStack",
     [](lua_State* L, std::unique_ptr<CLuaTable>& t) {
         // Emptied first, so that there is no top value to adopt.
         lua_settop(L, 0);
         t = std::make_unique<CLuaTable>(L, CLuaTable::AdoptTop{});
     },
     "Table is no longer on the stack"},
    {"ValueInsertedBelow",
     [](lua_State* L, std::unique_ptr<CLuaTable>&) {
         lua_pushboolean(L, 1);
         lua_insert(L, 1);
     },
     "Table at stack position 1 is not the current table."},
    {"TablePopped", [](lua_State* L, std::unique_ptr<CLuaTable>&) { lua_settop(L, 0); },
     "Table at stack position 1 is not the current table."},
    {"ReplacedByAnotherTable",
     [](lua_State* L, std::unique_ptr<CLuaTable>&) {
         // Ends with a different table at position 1. The slot holds a table again, so a check of
         // the type alone would pass and it takes the identity to notice the change.
         lua_settop(L, 0);
         lua_newtable(L);
         lua_newtable(L);  // the first new table might reuse the old address; keep both alive
         lua_remove(L, 1);
     },
     "Table at stack position 1 is not the current table."},
    {"StackFull",
     [](lua_State* L, std::unique_ptr<CLuaTable>&) {
         // The builder's table already fills one slot, so one fewer is requested to reach the
         // limit exactly.
         ASSERT_TRUE(lua_checkstack(L, LUAI_MAXCSTACK - 1));
         while (lua_gettop(L) < LUAI_MAXCSTACK) lua_pushnil(L);
     },
     "Failed to allocate additional Lua stack slots to push a new field."},
};

INSTANTIATE_TEST_SUITE_P(LuaTable, LuaTableCheckTest, ::testing::ValuesIn(kCheckCases),
                         [](const ::testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

TEST_F(LuaTableTest, NewTableWithoutStackRoomOwnsNothing) {
    // The stack is still empty here, so the whole limit can be requested, unlike in the full-stack
    // case above.
    ASSERT_TRUE(lua_checkstack(L(), LUAI_MAXCSTACK));
    while (lua_gettop(L()) < LUAI_MAXCSTACK) lua_pushnil(L());
    // With no slot free the constructor pushes nothing and ends up with position 0, the same state
    // as a builder whose table was handed over.
    CLuaTable table(L());
    EXPECT_EQ(lua_gettop(L()), LUAI_MAXCSTACK);
    EXPECT_EQ(table.GetStackIndex(), 0);
    EXPECT_FALSE(table.Check());
    ASSERT_EQ(TableLoggedLines().size(), 1u);
    EXPECT_EQ(TableLoggedLines()[0], "Table is no longer on the stack");
}

// ---- JSON ----

struct TableJSONCase {
    std::string name;
    std::string json;
    std::vector<std::pair<std::string, std::string>> checks;  // expression over t, expected text
    // The outer table's next free index. Members of an object are stored under names, so it stays
    // at 1 for objects.
    int32_t nextIndex;
};

void PrintTo(const TableJSONCase& c, std::ostream* os) {
    *os << c.name;
}

// Runs each JSON text through a fresh builder and reads chosen fields back from Lua.
class LuaTableJSONTest : public LuaTableTest, public ::testing::WithParamInterface<TableJSONCase> {};

TEST_P(LuaTableJSONTest, BuildsNestedTables) {
    CLuaTable table(L());
    ASSERT_TRUE(table.AddJSONText(GetParam().json));
    // However deep the nesting, the sub-tables have to be off the stack again, leaving the outer
    // table alone.
    EXPECT_EQ(lua_gettop(L()), 1);
    EXPECT_EQ(table.GetNextIndex(), GetParam().nextIndex);
    Publish(1);
    for (const auto& [expression, expected] : GetParam().checks) {
        EXPECT_EQ(Eval(expression), expected) << expression;
    }
    EXPECT_TRUE(TableLoggedLines().empty());
}

const TableJSONCase kTableJSONCases[] = {
    {"ArrayWithNullLeavesHole", "[1, null, 3]",
     {{"t[1]", "number:1"}, {"t[2]", "nil:nil"}, {"t[3]", "number:3"}, {"t['1']", "nil:nil"}},
     4},
    {"ObjectWithArray", "{\"a\": [true]}", {{"t.a[1]", "boolean:true"}, {"#t.a", "number:1"}}, 1},
    {"ScalarKinds", "[false, \"s\", -2.5, 1e3, 4294967297]",
     {{"t[1]", "boolean:false"}, {"t[2]", "string:s"}, {"t[3]", "number:-2.5"}, {"t[4]", "number:1000"},
      {"t[5]", "number:4294967297"}},
     6},
    {"NestedInBothDirections", "{\"o\": {\"p\": [[1, 2], {\"q\": null}]}, \"e\": [], \"f\": {}}",
     {{"t.o.p[1][2]", "number:2"},
      {"type(t.o.p[2])", "string:table"},
      {"next(t.o.p[2])", "nil:nil"},
      {"next(t.e)", "nil:nil"},
      {"type(t.f)", "string:table"}},
     1},
    {"ZeroCharactersCutStringsAndNames", "{\"ab\\u0000cd\": \"x\\u0000y\"}",
     {{"t.ab", "string:x"}, {"#t.ab", "number:1"}},
     1},
    {"LaterMemberOfSameNameWins", "{\"k\": 1, \"k\": 2}", {{"t.k", "number:2"}}, 1},
};

INSTANTIATE_TEST_SUITE_P(LuaTable, LuaTableJSONTest, ::testing::ValuesIn(kTableJSONCases),
                         [](const ::testing::TestParamInfo<TableJSONCase>& info) { return info.param.name; });

TEST_F(LuaTableTest, JSONTextThatDoesNotParseAddsNothing) {
    CLuaTable table(L());
    // Besides broken text, the list holds complete JSON values whose root is neither an array nor
    // an object; they are refused as well.
    for (const char* text : {"", "5", "\"s\"", "[1,", "{\"a\" 1}", "null"}) {
        EXPECT_FALSE(table.AddJSONText(text)) << text;
    }
    EXPECT_EQ(lua_gettop(L()), 1);
    // Starts a traversal, which has to find no field at all after the refused texts.
    lua_pushnil(L());
    EXPECT_EQ(lua_next(L(), 1), 0);
}

TEST_F(LuaTableTest, JSONAddsToFieldsAlreadyThere) {
    CLuaTable table(L());
    table.AddString("first", nullptr);
    // Array elements go on from the builder's next index and do not restart at 1, so "second"
    // lands at 2 and leaves "first" in place.
    ASSERT_TRUE(table.AddJSONText("[\"second\"]"));
    Publish(1);
    EXPECT_EQ(Eval("t[1] .. t[2]"), "string:firstsecond");
}

TEST_F(LuaTableTest, JSONNestedBeyondTheReaderLimitStopsThere) {
    // Built by hand: the reader itself would refuse this document.
    rapidjson::Document document;
    document.SetArray();
    rapidjson::Value* level = &document;
    // Enough levels to pass the limit clearly, so that the stop comes from the limit and not from
    // the end of the data.
    const uint32_t levels = kJSONMaxDepth + 50;
    for (uint32_t i = 0; i < levels; ++i) {
        rapidjson::Value child(rapidjson::kArrayType);
        // RapidJSON moves the child into the array and leaves the local null, so the next level
        // has to be taken from the stored element. The pointer stays good because no array here
        // gets a second element.
        level->PushBack(child, document.GetAllocator());
        level = &(*level)[0];
    }
    CLuaTable table(L());
    table.AddJSON(document);
    EXPECT_EQ(lua_gettop(L()), 1);
    Publish(1);
    // Counts the steps down through v[1] while the value is a table with a first element, so t
    // itself is not counted.
    const std::string depth = Eval("(function() local d, v = 0, t while type(v) == 'table' and v[1] do "
                                   "d, v = d + 1, v[1] end return d end)()");
    // The outer table is the first level, which leaves one fewer below it. With a limit of 3 there
    // would be t, t[1] and t[1][1], and the loop would count 2.
    EXPECT_EQ(depth, "number:" + std::to_string(kJSONMaxDepth - 1));
}

}  // namespace
