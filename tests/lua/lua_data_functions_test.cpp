/*
 * Tests the Lua data library: writing tables as JSON, reading JSON and PHP serialized text into
 * tables, and drawing random numbers. Most tests run short scripts through Eval() or Error() and
 * compare the resulting text. The fixture seeds the generator it gives the library, so tests with
 * a second generator of the same seed can predict each draw, provided both sides draw equally
 * often. The plain tests near the end call the drawing templates directly with a scripted
 * generator, to reach the cases in which draws are thrown away.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lua/lua_data_functions.h"
#include "lua/lua_functions.h"
#include "lua_fixture.h"

namespace {

using lua_test::LuaTest;

// The library with a generator and a secure source the test controls.
class LuaDataTest : public LuaTest {
protected:
    void SetUp() override {
        LuaTest::SetUp();
        // Tests that predict draws seed their reference generator with this same number, so the
        // two must be changed together.
        random.seed(20240611u);
        SLuaLibraryHost host;
        host.random = &random;
        // The lambda reads secureFails on each call, so a test can switch the failure on after
        // registration. An empty string is how the source reports failure.
        host.randomHex = [this](uint32_t length) { return secureFails ? std::string() : std::string(length, 'c'); };
        RegisterLuaFunctionLibrary(host);
    }

    // A single-precision result of a call: nine digits give every float back exactly.
    float DrawnFloat(const std::string& call) {
        return static_cast<float>(std::stod(Eval("return string.format('%.9g', " + call + ")")));
    }

    std::mt19937 random;
    bool secureFails = false;
};

// ---- TableToJSON ----

struct DataJSONCase {
    // Names the generated test, so it must be unique and hold only letters, digits or underscores.
    std::string name;
    std::string value;  // a Lua expression
    std::string json;
};

// GoogleTest finds this overload by the argument's type and prints the case's name instead of its
// raw bytes.
void PrintTo(const DataJSONCase& c, std::ostream* os) {
    *os << c.name;
}

class TableToJSONTest : public LuaDataTest, public ::testing::WithParamInterface<DataJSONCase> {};

TEST_P(TableToJSONTest, WritesCompactJSON) {
    const DataJSONCase& c = GetParam();
    // Assigning to a local first cuts the expression down to exactly one value before it is passed
    // on.
    EXPECT_EQ(Eval("local v = " + c.value + " return TableToJSON(v)"), c.json);
}

// A boolean __array decides the form; without it, only a table that is a plain sequence becomes an
// array. An object writes string keys alone, which is why {1, 2, __array = false} gives {}. A
// table is left out only inside itself, so a shared one is written twice. A function in an array
// closes up, [1,3], while a hole in a forced array becomes null. Numbers keep six significant
// digits, so 1234567 turns into 1.23457e+06.
const DataJSONCase kJSONCases[] = {
    {"Sequence", "{1, 2, 3}", "[1,2,3]"},
    {"OneField", "{a = 1}", "{\"a\":1}"},
    {"Empty", "{}", "{}"},
    {"EmptyForcedArray", "{__array = true}", "[]"},
    {"SequenceForcedObject", "{1, 2, __array = false}", "{}"},
    {"MixedIsObjectOfStringKeys", "{1, 2, x = 'y'}", "{\"x\":\"y\"}"},
    {"HoleIsObject", "{1, nil, 3}", "{}"},
    {"HoleForcedArrayWritesNull", "{1, nil, 3, __array = true}", "[1,null,3]"},
    {"MarkThatIsNoBooleanMarksNothing", "{__array = 'yes', a = 1}", "{\"a\":1}"},
    {"MarkThroughIndexMetamethod", "setmetatable({}, {__index = {__array = true}})", "[]"},
    {"SelfUnderAKeyIsLeftOut", "(function() local t = {a = 1} t.self = t return t end)()", "{\"a\":1}"},
    {"CycleInsideArrayIsLeftOut", "(function() local t = {1} t[2] = t return t end)()", "[1]"},
    {"SharedTableWrittenTwice", "(function() local s = {7} return {s, s} end)()", "[[7],[7]]"},
    {"FunctionMemberLeftOut", "{f = print, a = true}", "{\"a\":true}"},
    {"FunctionElementLeftOut", "{1, print, 3}", "[1,3]"},
    {"NumberKeysOfObjectLeftOut", "{[5] = 'x', k = false}", "{\"k\":false}"},
    {"SixSignificantDigits", "{2/3, 1234567, 0.1, 100, 1e300, -2.5e-7}",
     "[0.666667,1.23457e+06,0.1,100,1e+300,-2.5e-07]"},
    {"SpecialNumbersAreNull", "{0/0, 1/0, -1/0}", "[null,null,null]"},
    {"Escapes", "{'a\"b\\\\c/d\\b\\t\\n\\f\\r\\1\\31\\127'}", "[\"a\\\"b\\\\c/d\\b\\t\\n\\f\\r\\u0001\\u001F\x7f\"]"},
    {"ZeroByte", "{'a\\0b'}", "[\"a\\u0000b\"]"},
    {"UTF8PassesUnchecked", "{'\\195\\188\\255'}", "[\"\xc3\xbc\xff\"]"},
    {"TopLevelNil", "nil", "null"},
    {"TopLevelBoolean", "true", "true"},
    {"TopLevelNumber", "3", "3"},
    {"TopLevelString", "'x'", "\"x\""},
    {"TopLevelFunction", "print", ""},
    {"TopLevelThread", "coroutine.create(function() end)", ""},
};

INSTANTIATE_TEST_SUITE_P(LuaData, TableToJSONTest, ::testing::ValuesIn(kJSONCases),
                         [](const ::testing::TestParamInfo<DataJSONCase>& info) { return info.param.name; });

TEST_F(LuaDataTest, TableToJSONNestsAndRoundTrips) {
    const std::string json = Eval("return TableToJSON({a = {b = {}}, c = {{}}})");
    // Lua gives no fixed order for the keys of a table, so both orders count as correct.
    EXPECT_TRUE(json == "{\"a\":{\"b\":{}},\"c\":[{}]}" || json == "{\"c\":[{}],\"a\":{\"b\":{}}}") << json;
    // Reading the values back by key makes this check independent of the order in which the
    // members were written.
    EXPECT_EQ(Eval("local t = JSONToTable(TableToJSON({x = {1, 2, 'three'}, y = 'z'})) "
                   "return t.x[1] .. t.x[2] .. t.x[3] .. t.y"),
              "12threez");
}

TEST_F(LuaDataTest, TableToJSONWithoutArgumentIsNull) {
    EXPECT_EQ(Eval("return TableToJSON()"), "null");
}

TEST_F(LuaDataTest, TableToJSONPassesAMetamethodErrorOn) {
    // The inner table has no __array field, so looking for the mark calls its __index, which
    // raises. The error arrives in the middle of the outer array and must still leave the stack
    // empty.
    EXPECT_EQ(Error("TableToJSON({setmetatable({1}, {__index = function() error('no mark') end})})"),
              "t:1: no mark");
    EXPECT_EQ(lua_gettop(L()), 0);
}

TEST_F(LuaDataTest, TableToJSONLeavesOutWhatTheStackCannotHold) {
    // Far deeper than the Lua stack: the tables below the 512th level are left out, nothing
    // fails; 512 levels are written whole.
    const auto nested = [](int below) {
        // Makes one table more than the argument says, because top itself counts: nested(512) has
        // 513 levels and is the first to pass the bound. The loop builds the chain without
        // recursion, so depth costs the script nothing.
        return "local t = {} local top = t for i = 1, " + std::to_string(below) +
               " do t[1] = {} t = t[1] end return TableToJSON(top)";
    };
    // Wraps inner in the given number of brackets: arrays(2, "{}") is [[{}]].
    const auto arrays = [](int levels, const std::string& inner) {
        return std::string(static_cast<size_t>(levels), '[') + inner + std::string(static_cast<size_t>(levels), ']');
    };
    for (const int below : {20000, 4000, 512}) {
        // The 512th table's only element is too deep: it keeps its place as null.
        EXPECT_EQ(Eval(nested(below)), arrays(512, "null")) << below;
    }
    // The elements after one too deep keep their indices.
    EXPECT_EQ(Eval("local t = {} local top = t for i = 1, 511 do t[1] = {} t = t[1] end "
                   "t[1] = 'a' t[2] = {{}} t[3] = 'b' t[4] = {} return TableToJSON(top)"),
              arrays(511, "[\"a\",null,\"b\",null]"));
    // Exactly 512 tables. The innermost is empty and so written as {}, inside the 511 arrays
    // around it.
    EXPECT_EQ(Eval(nested(511)), arrays(511, "{}"));
    EXPECT_EQ(Eval(nested(510)), arrays(510, "{}"));
    // In an object the member that is too deep is dropped, key and all.
    std::string objects;
    // Opens the 511 outer objects. The 512th stays {} because its only member, the table {1},
    // would be level 513.
    for (int i = 0; i < 511; ++i) objects += "{\"a\":";
    objects += "{}" + std::string(511, '}');
    EXPECT_EQ(Eval("local t = {} local top = t for i = 1, 511 do t.a = {} t = t.a end t.a = {1} "
                   "return TableToJSON(top)"),
              objects);
}

// A chain of tables, each an array (its child at [1]) or an object (its child at "a"),
// the innermost holding a value, against a plain model of the writer's depth bound: the
// tables below the 512th level are left out, an array keeps the place of its element as
// null, an object drops the member.
TEST_F(LuaDataTest, TableToJSONDepthBoundMatchesAModel) {
    constexpr size_t kBound = 512;
    // Hides the fixture's generator of the same name, so choosing the shapes takes no draws from
    // the library's sequence.
    std::mt19937 random(20261217);
    for (int trial = 0; trial < 60; ++trial) {
        // Even trials spread over 1 to 600 levels. Odd ones stay within 8 of the bound, from 504
        // to 520, where an error of one level would show.
        const size_t levels = trial % 2 == 0 ? std::uniform_int_distribution<size_t>(1, 600)(random)
                                             : std::uniform_int_distribution<size_t>(kBound - 8, kBound + 8)(random);
        // One letter for each table from the outside in, 'a' for array and 'o' for object. The
        // script below builds its chain from the same string.
        std::string kinds;
        for (size_t i = 0; i < levels; ++i) {
            kinds += std::bernoulli_distribution(0.5)(random) ? 'a' : 'o';
        }
        std::string expected;
        // Tables past the bound add nothing to the text, neither opening nor closing brackets.
        const size_t written = std::min(levels, kBound);
        for (size_t i = 0; i < written; ++i) {
            // The innermost table holds the value. This is reached only if the whole chain fits,
            // since the loop stops at the bound.
            if (i + 1 == levels) {
                expected += kinds[i] == 'a' ? "[7" : "{\"v\":\"x\"";
            } else if (kinds[i] == 'a') {
                // When i + 1 equals the bound, the child would be table 513, so its place is
                // filled with null here.
                expected += i + 1 < kBound ? "[" : "[null";
            } else if (i + 1 < kBound) {
                expected += "{\"a\":";
            } else {
                expected += "{";
            }
        }
        // Closes the brackets from the inside out. Kinds "ao" first give [{"v":"x" and then }].
        // The index is lowered inside the condition because an unsigned value cannot go below zero
        // to end the loop.
        for (size_t i = written; i-- > 0;) {
            expected += kinds[i] == 'a' ? "]" : "}";
        }
        SCOPED_TRACE(kinds);
        EXPECT_EQ(Eval("local kinds = '" + kinds +
                       "' local top = {} local t = top "
                       "for i = 1, #kinds - 1 do local child = {} "
                       "if kinds:sub(i, i) == 'a' then t[1] = child else t.a = child end t = child end "
                       "if kinds:sub(-1) == 'a' then t[1] = 7 else t.v = 'x' end "
                       "return TableToJSON(top)"),
                  expected);
    }
}

// ---- JSONToTable ----

TEST_F(LuaDataTest, JSONToTableFillsTables) {
    const struct {
        std::string json;  // a Lua string literal
        std::string check;  // an expression over t
        std::string expected;
    } cases[] = {
        {"'[1,null,3]'", "tostring(t[1]) .. tostring(t[2]) .. tostring(t[3])", "1nil3"},
        {"'{\"a\":{\"b\":[true,false]},\"n\":null,\"s\":\"x\"}'",
         "tostring(t.a.b[1]) .. tostring(t.a.b[2]) .. tostring(t.n) .. t.s", "truefalsenilx"},
        {"'{\"f\":1.5,\"i\":-7}'", "t.f .. ' ' .. t.i", "1.5 -7"},
        {"'not json'", "tostring(next(t))", "nil"},
        {"'5'", "tostring(next(t))", "nil"},
        {"'\"text\"'", "tostring(next(t))", "nil"},
        {"5", "tostring(next(t))", "nil"},
        {"'[\"a\\\\u0000b\"]'", "t[1]", "a"},
        {"'[1]\\0[2]'", "t[1]", "1"},
        {"string.rep('[', 600) .. string.rep(']', 600)", "tostring(next(t))", "nil"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Eval("local t = JSONToTable(" + c.json + ") return " + c.check), c.expected) << c.json;
    }
    EXPECT_EQ(Error("JSONToTable({})"), "t:1: bad argument #1 to 'JSONToTable' (string expected, got table)");
}

// ---- PHP.Deserialize ----

TEST_F(LuaDataTest, PHPDeserializeFillsATable) {
    // Keys become text, so the element with index 0 is found under '0' and not under 0. A value
    // that is no array is stored under the empty key. A null is left out, both inside an array and
    // alone, and unreadable text gives an empty table.
    const struct {
        std::string text;
        std::string check;
        std::string expected;
    } cases[] = {
        {"a:2:{i:0;s:1:\"x\";i:1;s:1:\"y\";}", "t['0'] .. t['1'] .. tostring(t[0])", "xynil"},
        {"i:5;", "t['']", "5"},
        {"b:1;", "t['']", "1"},
        {"a:1:{s:1:\"k\";a:1:{s:1:\"n\";N;}}", "type(t.k) .. tostring(next(t.k))", "tablenil"},
        {"N;", "tostring(next(t))", "nil"},
        {"garbage", "tostring(next(t))", "nil"},
        {"", "tostring(next(t))", "nil"},
    };
    for (const auto& c : cases) {
        // Passing the text through a global spares it from being quoted as a Lua literal.
        lua_pushlstring(L(), c.text.data(), c.text.size());
        lua_setglobal(L(), "text");
        EXPECT_EQ(Eval("local t = PHP.Deserialize(text) return " + c.check), c.expected) << c.text;
    }
    EXPECT_EQ(Error("PHP.Deserialize()"), "t:1: bad argument #1 to 'Deserialize' (string expected, got no value)");
}

// ---- Random numbers ----

// The generator's rule written out again: the sequence the library must draw.
int32_t HandDrawnInt(std::mt19937& reference, int32_t low, int32_t high) {
    // Widened to 64 bits because the full range holds 2^32 values, which fits neither the
    // subtraction nor the result in 32 bits.
    const uint64_t size = static_cast<uint64_t>(static_cast<int64_t>(high) - low + 1);
    // Returns without drawing. A draw here would put the reference one step ahead of the library
    // for all later ranges.
    if (size == 1) return low;
    if (size == (uint64_t{1} << 32)) return static_cast<int32_t>(static_cast<int64_t>(low) + reference());
    // Draws from the last incomplete block of size values are thrown away.
    const uint64_t limit = (uint64_t{1} << 32) / size * size;
    for (;;) {
        const uint64_t r = reference();
        if (r < limit) return static_cast<int32_t>(low + static_cast<int64_t>(r % size));
    }
}

TEST_F(LuaDataTest, RandomIntDrawsTheSeededSequence) {
    // Both generators run on through all ranges, so a single draw too many or too few makes the
    // comparisons after it fail.
    std::mt19937 reference(20240611u);
    // The range ending at 1073741823 has 3 * 2^30 values, so a quarter of all draws is rejected
    // and the redraw is exercised often. The full range and the range of one value take the
    // special paths.
    const struct {
        int32_t low;
        int32_t high;
    } ranges[] = {{1, 6}, {-5, 5}, {0, 1}, {INT32_MIN, INT32_MAX}, {INT32_MIN, 1073741823}, {7, 7}, {-100, 1000000}};
    for (const auto& range : ranges) {
        for (int i = 0; i < 200; ++i) {
            const std::string call =
                "return RandomInt(" + std::to_string(range.low) + ", " + std::to_string(range.high) + ")";
            // Dropping the first seven characters removes "return ", so the call can stand inside
            // string.format, which writes all digits without an exponent.
            const double drawn = std::stod(Eval("return string.format('%.0f', " + call.substr(7) + ")"));
            ASSERT_EQ(drawn, HandDrawnInt(reference, range.low, range.high)) << call << " draw " << i;
        }
    }
}

TEST_F(LuaDataTest, RandomIntStaysInItsRange) {
    std::set<std::string> seen;
    // The seed is fixed, so the 600 draws are the same in each run and the test cannot fail by bad
    // luck.
    for (int i = 0; i < 600; ++i) seen.insert(Eval("return RandomInt(1, 6)"));
    EXPECT_EQ(seen, (std::set<std::string>{"1", "2", "3", "4", "5", "6"}));
    // Numbers are truncated toward zero.
    EXPECT_EQ(Eval("return RandomInt(2.9, 2.1)"), "2");
    EXPECT_EQ(Error("RandomInt(1, 'x')"), "t:1: bad argument #2 to 'RandomInt' (number expected, got string)");
    EXPECT_EQ(Error("RandomInt(nil, 1)"), "t:1: bad argument #1 to 'RandomInt' (number expected, got nil)");
    // The bounds are not swapped when they are in the wrong order; the second one is reported.
    EXPECT_EQ(Error("RandomInt(5, 1)"), "t:1: bad argument #2 to 'RandomInt' (interval is empty)");
}

TEST_F(LuaDataTest, RandomIntOfOneValueDrawsNothing) {
    std::mt19937 reference(20240611u);
    // This is the seed's very first draw. RandomFloat can only return it below if RandomInt(4, 4)
    // took nothing from the generator.
    const float expected = DrawRandomFloat(reference, 0.0f, 1.0f);
    EXPECT_EQ(Eval("return RandomInt(4, 4)"), "4");
    EXPECT_EQ(DrawnFloat("RandomFloat(0, 1)"), expected);
}

TEST_F(LuaDataTest, RandomFloatAndNormalFollowTheGenerator) {
    std::mt19937 reference(20240611u);
    for (int i = 0; i < 100; ++i) {
        const uint32_t r = static_cast<uint32_t>(reference());
        // The factor is 2^-32, so a draw of 2^31 gives u = 0.5 and the result 2, the middle of -2
        // and 6. The steps stay in single precision because the comparison is exact.
        const float u = static_cast<float>(r) * 2.3283064365386963e-10f;
        const float expected = -2.0f + (6.0f - -2.0f) * u;
        EXPECT_EQ(DrawnFloat("RandomFloat(-2, 6)"), expected);
    }
    for (int i = 0; i < 100; ++i) {
        // The reference carries on after the 100 floats. The same template computes the expected
        // value, so this checks the arguments and the number of draws, not the formula.
        const float expected = DrawRandomNormal(reference, 10.0f, 2.0f);
        EXPECT_EQ(DrawnFloat("RandomNormalDist(10, 2)"), expected);
    }
    EXPECT_EQ(Error("RandomFloat(0)"), "t:1: bad argument #2 to 'RandomFloat' (number expected, got no value)");
    EXPECT_EQ(Error("RandomNormalDist(nil, 1)"),
              "t:1: bad argument #1 to 'RandomNormalDist' (number expected, got nil)");
}

TEST_F(LuaDataTest, RandomFloatStaysWithinItsBounds) {
    for (int i = 0; i < 500; ++i) {
        const float value = DrawnFloat("RandomFloat(0, 1)");
        ASSERT_GE(value, 0.0f);
        // The upper bound itself is possible: converting 0xFFFFFFFF to float rounds it up to 2^32,
        // which scales to exactly 1.
        ASSERT_LE(value, 1.0f);
    }
}

// Hands out a fixed list of values, then counts on from the last.
struct ScriptedGenerator {
    // Must not be empty, because the last value is still read after the list has run out.
    std::vector<uint32_t> values;
    // Goes on counting past the end of the list, so it is also the number of draws made, which the
    // tests check.
    size_t next = 0;
    // Past the end, the count of earlier calls is added to the last value: the list {5} gives 5,
    // 6, 7.
    uint32_t operator()() { return next < values.size() ? values[next++] : values.back() + static_cast<uint32_t>(next++); }
};

TEST(RandomDrawTest, NormalRedrawsAPairAtTheCentre) {
    // 2^31 is exactly one half: a = b = 0 and s = 0, which would divide by zero.
    ScriptedGenerator generator{{0x80000000u, 0x80000000u, 0xC0000000u, 0x80000000u}};
    const float value = DrawRandomNormal(generator, 1.0f, 1.0f);
    // Four draws mean that the first pair was thrown away. 0xC0000000 is three quarters of 2^32,
    // and 2 * 0.75 - 1 gives the a = 0.5 used below.
    EXPECT_EQ(generator.next, 4u);
    // The second pair: a = 0.5, b = 0, s = 0.25.
    const float x = static_cast<float>(0.5 * std::sqrt(-2.0 * std::log(0.25) / 0.25));
    // The deviate is scaled by the deviation and then moved by the mean; x is about 1.665, so the
    // value is about 2.665.
    EXPECT_EQ(value, 1.0f * x + 1.0f);
    EXPECT_TRUE(std::isfinite(value));
}

TEST(RandomDrawTest, NormalRedrawsPairsOutsideTheUnitCircle) {
    // The first pair maps to almost 1 and 1, so s is near 2 and lies outside the circle. In the
    // second, 0x40000000 is a quarter of 2^32 and gives a = -0.5, with b = 0.
    ScriptedGenerator generator{{0xFFFFFFFFu, 0xFFFFFFFFu, 0x40000000u, 0x80000000u}};
    const float value = DrawRandomNormal(generator, 0.0f, 2.0f);
    EXPECT_EQ(generator.next, 4u);
    const float x = static_cast<float>(-0.5 * std::sqrt(-2.0 * std::log(0.25) / 0.25));
    EXPECT_EQ(value, 2.0f * x);
}

TEST(RandomDrawTest, IntRejectsDrawsOfTheIncompleteLastBlock) {
    // Range of three: 2^32 - 1 = 0xFFFFFFFF is the last value of the incomplete block.
    ScriptedGenerator generator{{0xFFFFFFFFu, 7u}};
    // 2^32 leaves a remainder of 1 when divided by 3, so just one value is rejected. The next
    // draw, 7, gives 10 + 1 = 11.
    EXPECT_EQ(DrawRandomInt(generator, 10, 12), 10 + 7 % 3);
    EXPECT_EQ(generator.next, 2u);
    // A range that divides 2^32 rejects nothing.
    ScriptedGenerator whole{{0xFFFFFFFFu}};
    // The highest draw is kept, and its remainder by 4 is 3.
    EXPECT_EQ(DrawRandomInt(whole, 0, 3), 3);
    EXPECT_EQ(whole.next, 1u);
}

TEST_F(LuaDataTest, CryptRandHexUsesTheSecureSource) {
    EXPECT_EQ(Eval("return CryptRandHex(10)"), "cccccccccc");
    // Zero and negative lengths both give an empty text and no error.
    EXPECT_EQ(Eval("return CryptRandHex(0)"), "");
    EXPECT_EQ(Eval("return CryptRandHex(-3)"), "");
    secureFails = true;
    EXPECT_EQ(Error("CryptRandHex(8)"), "t:1: the secure random generator failed");
    // An empty text is the right answer for length 0, so it must not be taken for the failure that
    // the source reports in the same way.
    EXPECT_EQ(Eval("return CryptRandHex(0)"), "");
    EXPECT_EQ(Error("CryptRandHex('x')"), "t:1: bad argument #1 to 'CryptRandHex' (number expected, got string)");
}

TEST_F(LuaDataTest, WithoutAGeneratorRandomFunctionsRaise) {
    // Registers the library again with an empty host. The functions can still be called, but each
    // raises its own error for the source it lacks.
    RegisterLuaFunctionLibrary(SLuaLibraryHost());
    EXPECT_EQ(Error("RandomInt(1, 2)"), "t:1: no random generator");
    EXPECT_EQ(Error("CryptRandHex(2)"), "t:1: no secure random generator");
}

}  // namespace
