/*
 * Checks the four writers that turn Lua values into text: printr and vardump for reading,
 * serialize and varexport for loading back. A value is produced by a Lua chunk at stack index 1,
 * each writer dumps it into a string stream, and the text is compared with an expected one after
 * run-dependent addresses are masked. Further tests cover keys in the hash part, the depth and
 * stack limits, and cycles. Random values are written, loaded again and compared, with strings
 * that try to break out of their literals. The last fixture runs the same writers as script
 * functions through the manager and the console.
 */
#include <gtest/gtest.h>

#include <lua.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <random>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "console/c_console.h"
#include "foundation/text/c_stringstream.h"
#include "foundation/text/number_format.h"
#include "foundation/text/string_utils.h"
#include "lua/c_luamanager.h"
#include "lua/lua_print.h"

namespace {

// Lets a unique_ptr own the state, so it is closed with the fixture even when a test stops early.
struct LuaCloser {
    void operator()(lua_State* L) const { lua_close(L); }
};
using LuaStatePtr = std::unique_ptr<lua_State, LuaCloser>;

// A fresh Lua state per test; Value() runs a chunk and leaves its first result at index 1.
class LuaPrintTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The state is checked before the libraries are opened, since luaL_newstate returns null
        // when it runs out of memory.
        state_.reset(luaL_newstate());
        ASSERT_NE(state_, nullptr);
        luaL_openlibs(L());
    }

    lua_State* L() { return state_.get(); }

    // Runs source and keeps exactly its first result at index 1 ("return" with no value
    // leaves the stack empty, so index 1 holds no value).
    void Value(const std::string& source) {
        // Values of an earlier call are dropped, so a test may call Value again and still find the
        // new result at index 1.
        lua_settop(L(), 0);
        // A failed ASSERT returns from this function only, which is why it has to be void; the Lua
        // error message on top of the stack goes into the failure text.
        ASSERT_EQ(luaL_loadstring(L(), source.c_str()), 0) << lua_tostring(L(), -1);
        ASSERT_EQ(lua_pcall(L(), 0, LUA_MULTRET, 0), 0) << lua_tostring(L(), -1);
        // The stack is cut only when it is too tall. An unconditional lua_settop to 1 would fill
        // an empty stack with nil, and the case without a value would test nil instead.
        if (lua_gettop(L()) > 1) lua_settop(L(), 1);
    }

    std::string PrintR() { return Run([this](CStringStream& out) { LuaDumpPrintR(L(), out); }); }
    std::string Serialize() { return Run([this](CStringStream& out) { LuaDumpSerialize(L(), out); }); }
    std::string VarExport() { return Run([this](CStringStream& out) { LuaDumpVarExport(L(), out); }); }
    // Unlike the other three writers this one takes an index, which defaults to where Value leaves
    // its result.
    std::string VarDump(int index = 1) {
        return Run([this, index](CStringStream& out) { LuaDumpVarDump(L(), index, out); });
    }

    // Runs a writer and checks that it left the stack as it found it.
    template <typename Fn>
    std::string Run(Fn writer) {
        // The height alone would miss a writer that pops the value and pushes another, so the type
        // at index 1 is compared as well.
        const int top = lua_gettop(L());
        const int type = lua_type(L(), 1);
        CStringStream out;
        writer(out);
        EXPECT_EQ(lua_gettop(L()), top);
        EXPECT_EQ(lua_type(L(), 1), type);
        return out.GetText();
    }

private:
    LuaStatePtr state_;
};

// Addresses differ per run: every table address ("0x" + 16 digits) becomes @ and every
// bare function, userdata or thread address becomes #.
std::string MaskAddresses(const std::string& text) {
    // Tables print as "0x" and exactly 16 digits, functions, full userdata and threads as bare
    // digits in brackets. So "table(0x00007f0012345678, 1, 0)" becomes "table(@, 1, 0)" and
    // "function(7f0012)" becomes "function(#)". An address in any other form stays unmasked and
    // fails the comparison.
    static const std::regex prefixed("0x[0-9a-f]{16}");
    static const std::regex bare("(function|userdata|thread)\\([0-9a-f]+\\)");
    return std::regex_replace(std::regex_replace(text, prefixed, "@"), bare, "$1(#)");
}

std::string Spaces(int count) {
    return std::string(static_cast<size_t>(count), ' ');
}

// ---- Golden outputs of the four writers ----

struct GoldenCase {
    // Becomes the suffix of the test name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    std::string name;
    std::string source;  // a chunk whose first result is written
    // The strings hold functions and full userdata with their addresses masked as well.
    std::string printr;
    std::string serialize;
    std::string varexport;
    std::string vardump;  // addresses masked
};

// GoogleTest finds this function by the type of its argument and uses it when it prints a
// parameter, which keeps the long expected texts out of the messages.
void PrintTo(const GoldenCase& c, std::ostream* os) {
    *os << c.name;
}

class LuaPrintGoldenTest : public LuaPrintTest, public ::testing::WithParamInterface<GoldenCase> {};

TEST_P(LuaPrintGoldenTest, WritesExpectedText) {
    const GoldenCase& c = GetParam();
    // The value is built once and dumped by all four writers in turn, so a writer that changed the
    // table would spoil the output of the next.
    Value(c.source);
    EXPECT_EQ(MaskAddresses(PrintR()), c.printr);
    EXPECT_EQ(MaskAddresses(Serialize()), c.serialize);
    EXPECT_EQ(MaskAddresses(VarExport()), c.varexport);
    EXPECT_EQ(MaskAddresses(VarDump()), c.vardump);
}

// In vardump the two numbers after the address are the sequence length and the remaining pairs:
// {10, 20, x = 1} gives 2 and 1. With a hole, {1, nil, 3} has length 3 but two pairs, hence 3 and
// -1. A table met again inside itself is cut short, as "{ ... }" by printr and as an empty table
// by the loadable writers. A table that is merely shared is written out each time, because only
// the tables still open around it count as a cycle.
const GoldenCase kGoldenCases[] = {
    {"NoValue", "return", "none", "nil", "nil --[[none]]", "none"},
    {"Nil", "return nil", "nil", "nil", "nil", "nil"},
    {"True", "return true", "true", "true", "true", "boolean(true)"},
    {"False", "return false", "false", "false", "false", "boolean(false)"},
    {"Integer", "return 3", "3", "3", "3", "number(3)"},
    {"Fraction", "return 0.1", "0.1", "0.1", "0.1", "number(0.1)"},
    {"Negative", "return -2.5", "-2.5", "-2.5", "-2.5", "number(-2.5)"},
    {"Large", "return 1e20", "100000000000000000000", "100000000000000000000", "100000000000000000000",
     "number(100000000000000000000)"},
    {"FourteenDecimals", "return 1/3", "0.33333333333333", "0.33333333333333", "0.33333333333333",
     "number(0.33333333333333)"},
    // Lua has no literal for the special numbers: the writers meant to be loaded back
    // write the expressions that make them.
    {"Infinity", "return -1/0", "#INF", "-1/0", "-1/0", "number(#INF)"},
    {"NaN", "return 0/0", "#NAN", "0/0", "0/0", "number(#NAN)"},
    {"TopLevelString", "return 'a b'", "a b", "\"a b\"", "\"a b\"", "string(3) \"a b\""},
    // printr and vardump show text as it is; serialize and varexport write literals that
    // load back as the same bytes.
    {"StringWithQuote", "return 'say \"hi\"\\n'", "say \"hi\"\n", "\"say \\\"hi\\\"\\n\"",
     "\"say \\\"hi\\\"\\n\"", "string(9) \"say \"hi\"\n\""},
    {"StringWithZero", "return 'a\\0b'", std::string("a\0b", 3), "\"a\\000b\"", "\"a\\000b\"",
     std::string("string(3) \"a\0b\"", 15)},
    {"StringEndingTheLiteral", "return 'a\"b'", "a\"b", "\"a\\\"b\"", "\"a\\\"b\"", "string(3) \"a\"b\""},
    {"StringWithBackslashAndControls", "return 'x\\\\\\r\\t\\1270'", "x\\\r\t\x7f" "0",
     "\"x\\\\\\r\\009\\1270\"", "\"x\\\\\\r\\009\\1270\"", "string(6) \"x\\\r\t\x7f" "0\""},
    {"EmptyTable", "return {}", "{}", "{}", "{}", "table(@, 0, 0) {}"},
    {"SequenceAndField", "return {10, 20, x = 1}",
     "{\n    [1] = 10\n    [2] = 20\n    x = 1\n}",
     "{10,20,x=1}",
     "{\n    10,\n    20,\n    x = 1,\n}",
     "table(@, 2, 1) {\n    [index(1)] = number(10)\n    [index(2)] = number(20)\n"
     "    [string(1) \"x\"] = number(1)\n}"},
    {"StringsQuotedInside", "return {'a b'}",
     "{\n    [1] = \"a b\"\n}",
     "{\"a b\"}",
     "{\n    \"a b\",\n}",
     "table(@, 1, 0) {\n    [index(1)] = string(3) \"a b\"\n}"},
    {"Hole", "return {1, nil, 3}",
     "{\n    [1] = 1\n    [2] = nil\n    [3] = 3\n}",
     "{1,nil,3}",
     "{\n    1,\n    nil,\n    3,\n}",
     "table(@, 3, -1) {\n    [index(1)] = number(1)\n    [index(2)] = nil\n    [index(3)] = number(3)\n}"},
    {"Nested", "return {a = {b = {c = 'x'}}}",
     "{\n    a = {\n        b = {\n            c = \"x\"\n        }\n    }\n}",
     "{a={b={c=\"x\"}}}",
     "{\n    a = {\n        b = {\n            c = \"x\",\n        },\n    },\n}",
     "table(@, 0, 1) {\n    [string(1) \"a\"] = table(@, 0, 1) {\n"
     "        [string(1) \"b\"] = table(@, 0, 1) {\n            [string(1) \"c\"] = string(1) \"x\"\n"
     "        }\n    }\n}"},
    {"NonIdentifierKey", "return {['two words'] = 1}",
     "{\n    [\"two words\"] = 1\n}",
     "{[\"two words\"]=1}",
     "{\n    [\"two words\"] = 1,\n}",
     "table(@, 0, 1) {\n    [string(9) \"two words\"] = number(1)\n}"},
    {"DigitFirstKey", "return {['1x'] = 1}", "{\n    [\"1x\"] = 1\n}", "{[\"1x\"]=1}",
     "{\n    [\"1x\"] = 1,\n}", "table(@, 0, 1) {\n    [string(2) \"1x\"] = number(1)\n}"},
    {"EmptyKey", "return {[''] = 1}", "{\n    [\"\"] = 1\n}", "{[\"\"]=1}", "{\n    [\"\"] = 1,\n}",
     "table(@, 0, 1) {\n    [string(0) \"\"] = number(1)\n}"},
    // printr shows a reserved word bare; the loadable writers bracket it.
    {"ReservedWordKey", "return {['end'] = true}", "{\n    end = true\n}", "{[\"end\"]=true}",
     "{\n    [\"end\"] = true,\n}", "table(@, 0, 1) {\n    [string(3) \"end\"] = boolean(true)\n}"},
    {"UnderscoreDigitKey", "return {_a1 = 0}", "{\n    _a1 = 0\n}", "{_a1=0}", "{\n    _a1 = 0,\n}",
     "table(@, 0, 1) {\n    [string(3) \"_a1\"] = number(0)\n}"},
    {"NumberKeyBeyondSequence", "return {[5] = 'v'}",
     "{\n    [5] = \"v\"\n}",
     "{[5]=\"v\"}",
     "{\n    [5] = \"v\",\n}",
     "table(@, 0, 1) {\n    [number(5)] = string(1) \"v\"\n}"},
    {"FractionKey", "return {[1.5] = 'v'}", "{\n    [1.5] = \"v\"\n}", "{[1.5]=\"v\"}",
     "{\n    [1.5] = \"v\",\n}", "table(@, 0, 1) {\n    [number(1.5)] = string(1) \"v\"\n}"},
    {"BooleanKey", "return {[true] = 0}", "{\n    [true] = 0\n}", "{[true]=0}", "{\n    [true] = 0,\n}",
     "table(@, 0, 1) {\n    [boolean(true)] = number(0)\n}"},
    {"TableKey", "local k = {1} return {[k] = 2}",
     "{\n    [{\n        [1] = 1\n    }] = 2\n}",
     "{[{1}]=2}",
     "{\n    [{\n        1,\n    }] = 2,\n}",
     "table(@, 0, 1) {\n    [table(@, 1, 0) {\n        [index(1)] = number(1)\n    }] = number(2)\n}"},
    {"FunctionValue", "return {print}",
     "{\n    [1] = function(#)\n}",
     "{nil}",
     "{\n    nil --[[function(#)]],\n}",
     "table(@, 1, 0) {\n    [index(1)] = function(#)\n}"},
    {"ThreadValue", "return coroutine.create(function() end)", "thread(#)", "nil", "nil --[[thread(#)]]", "thread(#)"},
    // No text makes such a key: serialize leaves the pair out and varexport comments it
    // out, since "[nil]=" would stop the text loading.
    {"FunctionKey", "return {[print] = 1}",
     "{\n    [function(#)] = 1\n}",
     "{}",
     "{\n    -- [function(#)] = ...\n}",
     "table(@, 0, 1) {\n    [function(#)] = number(1)\n}"},
    {"UserdataValue", "return io.stdout", "userdata(#)", "nil", "nil --[[userdata(#)]]", "userdata(#)"},
    {"SelfCycle", "local t = {1} t.self = t return t",
     "{\n    [1] = 1\n    self = { ... }\n}",
     "{1,self={}}",
     "{\n    1,\n    self = {\n" + Spaces(12) + "},\n}",
     "table(@, 1, 1) {\n    [index(1)] = number(1)\n    [string(4) \"self\"] = table(@, 1, 1) {\n"
     "        ...\n    }\n}"},
    {"TwoTableCycle", "local a = {} local b = {a} a[1] = b return a",
     "{\n    [1] = {\n        [1] = { ... }\n    }\n}",
     "{{{}}}",
     "{\n    {\n        {\n" + Spaces(20) + "},\n    },\n}",
     "table(@, 1, 0) {\n    [index(1)] = table(@, 1, 0) {\n        [index(1)] = table(@, 1, 0) {\n"
     "            ...\n        }\n    }\n}"},
    {"SharedSubtableWrittenTwice", "local s = {7} return {s, s}",
     "{\n    [1] = {\n        [1] = 7\n    }\n    [2] = {\n        [1] = 7\n    }\n}",
     "{{7},{7}}",
     "{\n    {\n        7,\n    },\n    {\n        7,\n    },\n}",
     "table(@, 2, 0) {\n    [index(1)] = table(@, 1, 0) {\n        [index(1)] = number(7)\n    }\n"
     "    [index(2)] = table(@, 1, 0) {\n        [index(1)] = number(7)\n    }\n}"},
    {"SharedSubtableAsKeyAndValue", "local s = {} s[1] = 's' return {[s] = s}",
     "{\n    [{\n        [1] = \"s\"\n    }] = {\n        [1] = \"s\"\n    }\n}",
     "{[{\"s\"}]={\"s\"}}",
     "{\n    [{\n        \"s\",\n    }] = {\n        \"s\",\n    },\n}",
     "table(@, 0, 1) {\n    [table(@, 1, 0) {\n        [index(1)] = string(1) \"s\"\n    }] = "
     "table(@, 1, 0) {\n        [index(1)] = string(1) \"s\"\n    }\n}"},
};

// The lambda supplies the case name in place of a running number, so one case can be picked with a
// test filter.
INSTANTIATE_TEST_SUITE_P(LuaPrint, LuaPrintGoldenTest, ::testing::ValuesIn(kGoldenCases),
                         [](const ::testing::TestParamInfo<GoldenCase>& info) { return info.param.name; });

// ---- Addresses ----

TEST_F(LuaPrintTest, AddressesAreTheValuesOwnAddresses) {
    Value("return {print}");
    // The function is pushed only to read its address and popped again, which leaves the table
    // alone on the stack for the dumps.
    lua_rawgeti(L(), 1, 1);
    // Functions are printed without prefix or padding and tables padded to full width, so the
    // expected texts need the two different formats.
    const std::string function = PointerToStringFmt(lua_topointer(L(), -1), FMT_NO_PREFIX);
    const std::string table = PointerToStringFmt(lua_topointer(L(), 1), FMT_ZERO_PAD);
    lua_pop(L(), 1);
    EXPECT_EQ(PrintR(), "{\n    [1] = function(" + function + ")\n}");
    EXPECT_EQ(VarDump(), "table(" + table + ", 1, 0) {\n    [index(1)] = function(" + function + ")\n}");
}

TEST_F(LuaPrintTest, LightUserdataShowsFullWidthAddress) {
    lua_settop(L(), 0);
    // The pointer is never followed, so any number will do. This one has 8 hexadecimal digits, so
    // the full width of 16 shows 8 leading zeros.
    lua_pushlightuserdata(L(), reinterpret_cast<void*>(static_cast<uintptr_t>(0xdeadbeef)));
    EXPECT_EQ(PrintR(), "lightuserdata(0x00000000deadbeef)");
    // A pointer has no literal in Lua. Serialize puts nil in its place, and varexport adds the
    // lost text as a comment behind the nil.
    EXPECT_EQ(Serialize(), "nil");
    EXPECT_EQ(VarExport(), "nil --[[lightuserdata(0x00000000deadbeef)]]");
    EXPECT_EQ(VarDump(), "lightuserdata(0x00000000deadbeef)");
}

// ---- vardump takes any stack index ----

TEST_F(LuaPrintTest, VarDumpWritesTheGivenIndex) {
    Value("return 'first'");
    lua_pushnumber(L(), 42);
    lua_pushboolean(L(), 0);
    // The stack holds "first", 42 and false at 1 to 3, so -1 names the false at 3. Index 4 is one
    // past the top, -4 is one below the bottom and 0 names no slot; all three have to give none
    // instead of reading a stray slot.
    EXPECT_EQ(VarDump(2), "number(42)");
    EXPECT_EQ(VarDump(-1), "boolean(false)");
    EXPECT_EQ(VarDump(1), "string(5) \"first\"");
    EXPECT_EQ(VarDump(4), "none");
    EXPECT_EQ(VarDump(-4), "none");
    EXPECT_EQ(VarDump(0), "none");
}

// ---- Integer keys that live in the hash part ----

// Every line of a printr dump between the outer braces, sorted (hash order is Lua's).
std::vector<std::string> EntryLines(const std::string& dump) {
    // The lines come back in the order of the dump with the outer braces as first and last entry;
    // the caller takes these off and sorts the rest. "{\n    x = 1\n}" gives three lines.
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < dump.size()) {
        size_t end = dump.find('\n', start);
        // The last line has no newline after it, so its end is the end of the text. A text that
        // does end in a newline gives no extra empty line, since the loop stops there.
        if (end == std::string::npos) end = dump.size();
        lines.push_back(dump.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

struct HashKeyCase {
    std::string name;
    // A chunk that builds a table whose sequence keys may lie in the hash part, where a walk over
    // the table meets them a second time after the sequence.
    std::string source;
    std::vector<std::string> sequenceLines;  // in this order, right after "{"
    std::vector<std::string> otherLines;     // in any order, after the sequence
    // The first line of the vardump output, with the address masked.
    std::string vardumpHeader;
};

void PrintTo(const HashKeyCase& c, std::ostream* os) {
    *os << c.name;
}

class LuaPrintHashKeyTest : public LuaPrintTest, public ::testing::WithParamInterface<HashKeyCase> {};

// The sequence has to come first and in order; the other pairs may follow in any order, but none
// may be missing or appear twice.
TEST_P(LuaPrintHashKeyTest, EveryPairWrittenOnce) {
    const HashKeyCase& c = GetParam();
    Value(c.source);
    const std::vector<std::string> lines = EntryLines(PrintR());
    // The 2 stands for the brace lines. This has to be an ASSERT, because the indexing and the
    // slice below rely on the number of lines.
    ASSERT_EQ(lines.size(), c.sequenceLines.size() + c.otherLines.size() + 2);
    EXPECT_EQ(lines.front(), "{");
    EXPECT_EQ(lines.back(), "}");
    for (size_t i = 0; i < c.sequenceLines.size(); ++i) {
        EXPECT_EQ(lines[i + 1], c.sequenceLines[i]);
    }
    // Takes what lies between the sequence and the closing brace: with 3 sequence lines and 4
    // others this is entries 4 to 7 of 9.
    std::vector<std::string> others(lines.begin() + 1 + static_cast<ptrdiff_t>(c.sequenceLines.size()),
                                    lines.end() - 1);
    std::vector<std::string> expected = c.otherLines;
    // The order of the hash part is up to Lua, so both lists are sorted before they are compared.
    std::sort(others.begin(), others.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(others, expected);

    const std::string dump = MaskAddresses(VarDump());
    // Cuts the dump at its first newline. The pairs below the header were already checked through
    // printr.
    EXPECT_EQ(dump.substr(0, dump.find('\n')), c.vardumpHeader);
    // serialize names every non-sequence pair exactly once as well.
    const std::string compact = Serialize();
    for (const std::string& line : c.otherLines) {
        // Drops the four spaces of indent and everything from " = " on, so "    [10] = \"j\""
        // leaves "[10]". Serialize writes the same key directly followed by "=".
        const std::string key = line.substr(4, line.find(" = ") - 4);
        size_t count = 0;
        // Searching on from one character past each hit finds every occurrence, so a pair that was
        // written twice is counted as 2 and fails.
        for (size_t at = compact.find(key + "="); at != std::string::npos; at = compact.find(key + "=", at + 1)) {
            ++count;
        }
        EXPECT_EQ(count, 1u) << key << " in " << compact;
    }
}

// The header counts separate the two groups: in the reverse case six pairs with a sequence of 3
// leave 3 others, and the key 10 is one of them because it does not continue the sequence.
const HashKeyCase kHashKeyCases[] = {
    // A constructor with explicit keys puts 1..3 in the hash part; # still finds 3.
    {"ExplicitSequenceKeysWithFields", "return {[1] = 'a', [2] = 'b', [3] = 'c', x = 1, y = 2, z = 3, w = 4}",
     {"    [1] = \"a\"", "    [2] = \"b\"", "    [3] = \"c\""},
     {"    x = 1", "    y = 2", "    z = 3", "    w = 4"},
     "table(@, 3, 4) {"},
    {"ExplicitKeysInReverse", "return {k = true, [3] = 'c', [2] = 'b', [1] = 'a', [10] = 'j', m = false}",
     {"    [1] = \"a\"", "    [2] = \"b\"", "    [3] = \"c\""},
     {"    k = true", "    [10] = \"j\"", "    m = false"},
     "table(@, 3, 3) {"},
    {"FieldBeforeExplicitKeys", "return {x = 1, [1] = 'a', [2] = 'b', [3] = 'c', [4] = 'd', [5] = 'e'}",
     {"    [1] = \"a\"", "    [2] = \"b\"", "    [3] = \"c\"", "    [4] = \"d\"", "    [5] = \"e\""},
     {"    x = 1"},
     "table(@, 5, 1) {"},
    {"KeysAddedAfterwards", "local t = {a = 1, b = 2, c = 3, d = 4} for i = 1, 3 do t[i] = i * 10 end return t",
     {"    [1] = 10", "    [2] = 20", "    [3] = 30"},
     {"    a = 1", "    b = 2", "    c = 3", "    d = 4"},
     "table(@, 3, 4) {"},
};

// As with the golden cases, the case name becomes part of the test name.
INSTANTIATE_TEST_SUITE_P(LuaPrint, LuaPrintHashKeyTest, ::testing::ValuesIn(kHashKeyCases),
                         [](const ::testing::TestParamInfo<HashKeyCase>& info) { return info.param.name; });

// ---- Bounds: deep nesting and long cycles ----

TEST_F(LuaPrintTest, DeepNestingEndsInStackErrorForm) {
    // The chain is far deeper than kLuaDumpMaxDepth, so the writers have to stop at their own
    // limit before the native stack runs out.
    Value("local t = {} local top = t for i = 1, 20000 do local n = {} t[1] = n t = n end return top");
    const std::string printr = PrintR();
    EXPECT_NE(printr.find("[stack error]"), std::string::npos);
    // First and last occurrence are the same, so the error is written exactly once, at the level
    // where the walk stops.
    EXPECT_EQ(printr.find("[stack error]"), printr.rfind("[stack error]"));
    const size_t levels = static_cast<size_t>(kLuaDumpMaxDepth);
    // The cut leaves a text whose braces still match: as many opening braces as levels, nil for
    // the table that is too deep, and the same number of closing ones.
    EXPECT_EQ(Serialize(), std::string(levels, '{') + "nil" + std::string(levels, '}'));
    // An entry inside the last permitted table is indented by four spaces per level, which puts
    // the error form at kLuaDumpMaxDepth * 4 spaces.
    EXPECT_NE(VarExport().find(Spaces(kLuaDumpMaxDepth * 4) + "nil --[[stack error]],"), std::string::npos);
    EXPECT_NE(VarDump().find("[index(1)] = stack error"), std::string::npos);
}

TEST_F(LuaPrintTest, NoStackRoomGivesTheStackErrorForms) {
    // The table stays at index 1 and nils fill the slots above it. The room has to be reserved
    // before the loop, as pushing beyond the reserved slots is undefined in the Lua API.
    Value("return {1}");
    // Two free slots are left; walking a table needs three.
    ASSERT_TRUE(lua_checkstack(L(), LUAI_MAXCSTACK - 1));
    while (lua_gettop(L()) < LUAI_MAXCSTACK - 2) lua_pushnil(L());
    // Lack of room is noticed before anything is written, so the error form stands for the whole
    // table and no opening brace comes first.
    EXPECT_EQ(PrintR(), "[stack error]");
    EXPECT_EQ(Serialize(), "nil");
    EXPECT_EQ(VarExport(), "nil --[[stack error]]");
    EXPECT_EQ(VarDump(), "stack error");
    // Values other than tables need no room.
    EXPECT_EQ(VarDump(2), "nil");
}

TEST_F(LuaPrintTest, NestingUpToTheLimitIsWrittenInFull) {
    // kLuaDumpMaxDepth tables (depths 0 to the limit - 1) around one string.
    const std::string source = "local t = {} local top = t for i = 1, " + std::to_string(kLuaDumpMaxDepth - 1) +
                               " do local n = {} t[1] = n t = n end t[1] = 'leaf' return top";
    // The loop adds one table fewer than the limit, and together with the outermost one this gives
    // exactly kLuaDumpMaxDepth. One more would bring the error form of the test for deep nesting.
    Value(source);
    const size_t levels = static_cast<size_t>(kLuaDumpMaxDepth);
    EXPECT_EQ(Serialize(), std::string(levels, '{') + "\"leaf\"" + std::string(levels, '}'));
    EXPECT_EQ(PrintR().find("[stack error]"), std::string::npos);
}

TEST_F(LuaPrintTest, LongCycleIsCutWhereItClosesOnItself) {
    Value("local first = {} local t = first for i = 1, 50 do local n = {} t.next = n t = n end "
          "t.next = first return first");
    // The first table and 50 more make a ring of 51, which a check of a table against its direct
    // parent alone would not notice.
    const std::string printr = PrintR();
    size_t cuts = 0;
    // Counts the cut marks: the ring must be cut once, where it comes back to the first table.
    for (size_t at = printr.find("{ ... }"); at != std::string::npos; at = printr.find("{ ... }", at + 1)) ++cuts;
    EXPECT_EQ(cuts, 1u);
    EXPECT_EQ(printr.find("[stack error]"), std::string::npos);
    // The entry that closes the ring belongs to the 51st table, and entries of the nth table are
    // indented by n * 4 spaces, here 204.
    EXPECT_NE(printr.find(Spaces(51 * 4) + "next = { ... }"), std::string::npos);
}

// ---- serialize and varexport load back as the values they wrote ----

// Builds random Lua values whose every number survives 14 decimals, with strings made
// to break out of a literal if they could.
class RandomValueBuilder {
public:
    // The whole value depends on the seed alone, so a seed named in a failure message builds the
    // same value again.
    RandomValueBuilder(lua_State* L, uint32_t seed) : L_(L), random_(seed) {}

    // Pushes one value; tables nest at most depth more levels.
    void Push(int depth) {
        // Without depth left only the numbers 0 to 3 can come up, so the table case is out of
        // reach and the recursion ends. Strings have two of the cases, as they are the likeliest
        // to break a literal.
        switch (Pick(depth > 0 ? 5 : 4)) {
            case 0:
                lua_pushboolean(L_, Pick(2));
                return;
            case 1:
                PushNumber(true);
                return;
            case 2:
            case 3:
                PushString();
                return;
            default:
                PushTable(depth - 1);
                return;
        }
    }

private:
    // A plain remainder is used because the standard fixes the numbers of mt19937 but not those of
    // its distributions; the slight bias does not matter here. The count must not be 0.
    uint32_t Pick(uint32_t count) { return static_cast<uint32_t>(random_() % count); }

    void PushNumber(bool specials) {
        // The special numbers are cases 4 and 5, so they cannot come up when the flag is off. Keys
        // need that, since Lua raises an error for a NaN key.
        switch (Pick(specials ? 6 : 4)) {
            case 0:
                // Whole numbers from -1000000 to 1000000, both ends included.
                lua_pushnumber(L_, static_cast<double>(static_cast<int64_t>(random_() % 2000001) - 1000000));
                return;
            case 1:
                // A draw of at most 4294967295 times 512 stays near 2.2e12, far below 2^53, so the
                // double holds it exactly.
                lua_pushnumber(L_, static_cast<double>(static_cast<int64_t>(random_() % 2000000000001ull)) * 512.0);
                return;
            case 2:
            case 3:
                // A fraction with 1024 = 2^10 below the line needs at most 10 decimals, for
                // example 1/1024 = 0.0009765625, so writing 14 decimals loses nothing.
                lua_pushnumber(L_, static_cast<double>(static_cast<int32_t>(random_())) / 1024.0);
                return;
            case 4:
                lua_pushnumber(L_, Pick(2) != 0 ? HUGE_VAL : -HUGE_VAL);
                return;
            default:
                // NaN is not equal to itself, so the comparison function has to treat it apart.
                lua_pushnumber(L_, std::nan(""));
                return;
        }
    }

    void PushString() {
        // Pieces that would end a quoted or long string, start a comment or look like an escape.
        // Two of them set the global injected if their text ever runs as code, and the test looks
        // for that global.
        static const char* const kHostile[] = {
            "\"", "\\", "\"); injected = true; (\"", "]] injected = true --[[", "\\\"", "\n", "\r\n",
            "--", "end", "\\0", "\\x41", "\\65",
        };
        std::string text;
        const uint32_t pieces = Pick(6);
        for (uint32_t i = 0; i < pieces; ++i) {
            // About one piece in three is a hostile one and the others are single random bytes, so
            // escapes also meet digits, quotes and control characters as their neighbours.
            if (Pick(3) == 0) {
                text += kHostile[Pick(std::size(kHostile))];
            } else {
                text.push_back(static_cast<char>(Pick(256)));
            }
        }
        // The text may hold zero bytes, so it is pushed with its length and not as a C string.
        lua_pushlstring(L_, text.data(), text.size());
    }

    void PushKey() {
        // Reserved words, a text with a space, one that starts with a digit and the empty text
        // cannot stand bare before "="; the others can.
        static const char* const kWords[] = {"end", "and", "nil", "x", "_a1", "two words", "1x", "", "__index"};
        switch (Pick(5)) {
            case 0:
                lua_pushstring(L_, kWords[Pick(std::size(kWords))]);
                return;
            case 1:
                PushString();
                return;
            case 2:
                PushNumber(false);
                return;
            case 3:
                lua_pushboolean(L_, Pick(2));
                return;
            default:
                // A key that no text holds: its pair is not written back.
                lua_pushcfunction(L_, [](lua_State*) { return 0; });
                return;
        }
    }

    // Leaves one new table on the stack. Push never gives nil, so the sequence part has no holes.
    void PushTable(int depth) {
        lua_newtable(L_);
        const uint32_t sequence = Pick(5);
        for (uint32_t i = 1; i <= sequence; ++i) {
            Push(depth);
            // The value is on top and the table right below it; the call pops the value, so the
            // stack is the same in every round.
            lua_rawseti(L_, -2, static_cast<int>(i));
        }
        const uint32_t fields = Pick(5);
        for (uint32_t i = 0; i < fields; ++i) {
            PushKey();
            Push(depth);
            // Key and value lie above the table, hence -3. A key that was drawn twice, or that
            // equals a sequence index, just replaces the earlier value.
            lua_rawset(L_, -3);
        }
    }

    // Borrowed from the fixture, which closes it; the builder must not outlive it.
    lua_State* L_;
    std::mt19937 random_;
};

TEST_F(LuaPrintTest, SerializeAndVarExportLoadBackAsTheSameValues) {
    // Defines the deep comparison that judges the result. Two NaNs count as the same, function
    // keys in the original are skipped because they cannot be written, and the second loop finds
    // keys that exist only in the loaded value.
    ASSERT_EQ(luaL_dostring(L(),
                            "function same(a, b)\n"
                            "  if type(a) ~= type(b) then return false end\n"
                            "  if type(a) == 'number' then return a == b or (a ~= a and b ~= b) end\n"
                            "  if type(a) ~= 'table' then return a == b end\n"
                            "  for k, v in pairs(a) do\n"
                            "    if type(k) ~= 'function' and not same(v, b[k]) then return false end\n"
                            "  end\n"
                            "  for k in pairs(b) do if rawget(a, k) == nil then return false end end\n"
                            "  return true\n"
                            "end"),
              0);
    // Pairs a writer with its name for the messages; both writers share this signature, so one
    // loop can test them.
    struct Writer {
        const char* name;
        void (*write)(lua_State*, ITextStream&);
    };
    for (const Writer writer : {Writer{"serialize", LuaDumpSerialize}, Writer{"varexport", LuaDumpVarExport}}) {
        for (uint32_t seed = 1; seed <= 400; ++seed) {
            // Starts each round on an empty stack, which puts the random value at index 1, where
            // the writers read it.
            lua_settop(L(), 0);
            RandomValueBuilder(L(), seed).Push(3);
            CStringStream out;
            writer.write(L(), out);
            // The written text is an expression and not a statement, so it needs the "return" to
            // load as a chunk.
            const std::string chunk = "return " + out.GetText();
            ASSERT_EQ(luaL_loadbuffer(L(), chunk.data(), chunk.size(), "=loaded"), 0)
                << writer.name << " seed " << seed << ": " << lua_tostring(L(), -1) << "\n" << chunk;
            // The call leaves the loaded value at index 2, above the original.
            ASSERT_EQ(lua_pcall(L(), 0, 1, 0), 0) << writer.name << " seed " << seed << ": " << lua_tostring(L(), -1);
            lua_getglobal(L(), "same");
            // Copies are passed because the call consumes its arguments.
            lua_pushvalue(L(), 1);
            lua_pushvalue(L(), 2);
            ASSERT_EQ(lua_pcall(L(), 2, 1, 0), 0);
            EXPECT_TRUE(lua_toboolean(L(), -1)) << writer.name << " seed " << seed << "\n" << chunk;
            lua_getglobal(L(), "injected");
            // A chunk can load and compare as equal and still have run a piece of a string as
            // code, so the global is checked on its own. The ASSERT ends the test, since the
            // global would stay set for all later seeds.
            ASSERT_TRUE(lua_isnil(L(), -1)) << writer.name << " seed " << seed << " ran code\n" << chunk;
        }
    }
}

// ---- The script functions ----

// A console and a manager with the four functions installed; console output without log
// headers so that lines compare exactly.
class LuaPrintFunctionTest : public ::testing::Test {
protected:
    // The console is made current before the functions are used, so that their output lands in the
    // one that OutputLines reads.
    void SetUp() override {
        console_.MakeCurrent();
        RegisterConsoleCvars();
        // The setting is a global, which is why TearDown has to put it back for the tests that
        // follow.
        con_addLogHeader.value = false;
        for (const CLuaFunctionDescriptor* descriptor :
             {&g_luaVarDumpFunction, &g_luaVarExportFunction, &g_luaSerializeFunction, &g_luaPrintRFunction}) {
            manager_.RegisterFunction(descriptor);
        }
    }
    void TearDown() override { con_addLogHeader.Reset(); }

    // Runs Lua text; its results as texts.
    std::vector<std::string> Run(const std::string& text) {
        // Functions that return nothing leave this list empty, which is how the tests tell the
        // console form from the form that gives the text back.
        std::vector<std::string> results;
        manager_.RunText(text, "=test", {}, &results);
        return results;
    }

    // The console's completed output lines.
    std::vector<std::string> OutputLines() const {
        std::vector<std::string> lines;
        const auto& output = console_.GetOutput();
        // The last entry is the line still being written, so it is left out. Writing i + 1 < size
        // also holds for an empty output, where size - 1 would wrap round to a huge number.
        for (size_t i = 0; i + 1 < output.size(); ++i) lines.push_back(WideToUTF8(output[i].text));
        return lines;
    }

    // Declared before the manager, so it is built first and destroyed last and is there for as
    // long as the manager lives.
    CConsole console_;
    // The directory need not exist, because these tests run text only and load no files.
    CLuaManager manager_{"/nonexistent/"};
};

TEST_F(LuaPrintFunctionTest, ReturnFormsGiveTheTextBack) {
    // printr and varexport end the returned text with a newline, serialize does not.
    EXPECT_EQ(Run("return printr({10, 20, x = 1}, true)"),
              (std::vector<std::string>{"{\n    [1] = 10\n    [2] = 20\n    x = 1\n}\n"}));
    EXPECT_EQ(Run("return varexport({'a'}, 1)"), (std::vector<std::string>{"{\n    \"a\",\n}\n"}));
    // The field keeps its key although the function in it can only be written as nil.
    EXPECT_EQ(Run("return serialize({10, 20, f = print})"), (std::vector<std::string>{"{10,20,f=nil}"}));
    EXPECT_EQ(Run("return serialize()"), (std::vector<std::string>{"nil"}));
    // When the text is given back, nothing may reach the console as well.
    EXPECT_TRUE(OutputLines().empty());
}

TEST_F(LuaPrintFunctionTest, ConsoleFormsWriteLinesAndReturnNothing) {
    EXPECT_TRUE(Run("return printr({1}, false)").empty());
    EXPECT_TRUE(Run("return varexport('s')").empty());
    // vardump writes each of its arguments on a line of its own, the trailing nil included.
    EXPECT_TRUE(Run("return vardump(1, 'ab', nil)").empty());
    EXPECT_EQ(OutputLines(), (std::vector<std::string>{"{", "    [1] = 1", "}", "\"s\"", "number(1)",
                                                        "string(2) \"ab\"", "nil"}));
}

TEST_F(LuaPrintFunctionTest, ReturnFlagIsReadLikeAScriptFlag) {
    // Only a non-zero number, numeric text or true ask for the text back.
    EXPECT_EQ(Run("return printr('x', '1')"), (std::vector<std::string>{"x\n"}));
    // Text that is no number counts as false, although Lua itself would take any string as true.
    // The same holds for 0, so both calls write to the console.
    EXPECT_TRUE(Run("return printr('x', 'yes')").empty());
    EXPECT_TRUE(Run("return printr('x', 0)").empty());
    EXPECT_EQ(OutputLines(), (std::vector<std::string>{"x", "x"}));
}

}  // namespace
