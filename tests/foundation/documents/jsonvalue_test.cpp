/*
 * Pins down how CJSONValue parses, converts, reads, grows, copies and prints. Table-driven suites
 * run each row through one shared body, and separate tests cover behaviour that takes several
 * steps. Dump turns a value into its Print text, so one string comparison checks types, order and
 * nesting together, while ParsedOrNull supplies ready-made containers for the conversion table and
 * the later tests. The tests change no shared state, so they can run in any order.
 */
#include "foundation/documents/c_jsonvalue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/text/c_stringstream.h"

namespace {

// Print names the type of every node, so an integer 7 and a string "7" differ here, although
// ToString gives 7 for both.
std::string Dump(const CJSONValue& value) {
    CStringStream out;
    value.Print(out);
    return out.GetText();
}

// Writes all openers before all closers, so ("[", "]", 2) gives "[[]]" and the depth equals the
// number of nested containers.
std::string Nested(const std::string& open, const std::string& close, int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
}

// ---- Parsing ----------------------------------------------------------------

struct JsonParseCase {
    const char* name;
    // An owning string, because the deep cases are built at run time by Nested.
    std::string text;
    bool ok;
    const char* dump;  // expected Print output when ok; null: not compared
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// JsonParseCase. It makes messages show the case name instead of the bytes of the struct.
void PrintTo(const JsonParseCase& c, std::ostream* os) { *os << c.name; }

class JSONParseTest : public testing::TestWithParam<JsonParseCase> {};

TEST_P(JSONParseTest, ParsesOrRefuses) {
    const JsonParseCase& c = GetParam();
    CJSONValue value;
    ASSERT_EQ(value.Parse(c.text), c.ok) << c.text;
    if (!c.ok) {
        // The value was null before Parse, so this shows that a refused text leaves no half-built
        // tree behind. Keeping older content is tested separately in
        // FailedParseLeavesValueUnchanged.
        EXPECT_EQ(value.GetType(), CJSONValue::TYPE_NULL);
    } else if (c.dump != nullptr) {
        EXPECT_EQ(Dump(value), c.dump);
    }
}

// Integers keep their low 32 bits as a signed number: 4294967296 gives 0, 2147483648 gives
// -2147483648 and -2147483649 gives 2147483647. Integers that fit only an unsigned 64-bit type,
// 9223372036854775808 to 18446744073709551615, refuse the whole text even when nested, while
// 18446744073709551616 fits no integer type and is read as a float. Names are compared after the
// cut at an escaped NUL, so two names that both become k share one member, and the later value
// wins.
const JsonParseCase kParseCases[] = {
    {"EmptyArray", "[]", true, "ARRAY:\n"},
    {"EmptyObjectWithSpace", " { } ", true, "OBJECT:\n"},
    {"Scalars", "[null, true, false, \"s\", 7]", true,
     "ARRAY:\n  0, NULL\n  1, BOOL: true\n  2, BOOL: false\n  3, STRING: s\n  4, INT: 7\n"},
    {"NestedObject", "{\"a\":[1,{\"b\":null}],\"c\":\"x\"}", true,
     "OBJECT:\n  a, ARRAY:\n    0, INT: 1\n    1, OBJECT:\n      b, NULL\n  c, STRING: x\n"},
    {"RepeatedNameKeepsFirstPlaceLastValue", "{\"a\":1,\"b\":2,\"a\":3}", true,
     "OBJECT:\n  a, INT: 3\n  b, INT: 2\n"},
    {"IntegersKeepLow32Bits",
     "[4294967296, 4294967295, -1, 2147483648, -2147483649, -9223372036854775808]", true,
     "ARRAY:\n  0, INT: 0\n  1, INT: -1\n  2, INT: -1\n  3, INT: -2147483648\n"
     "  4, INT: 2147483647\n  5, INT: 0\n"},
    {"BeyondSixtyFourBitsIsFloat", "[18446744073709551616]", true,
     "ARRAY:\n  0, FLOAT: 18446744073709551616.0\n"},
    {"FractionKeepsSinglePrecision", "[0.1, 1.5e3, -2.0]", true,
     "ARRAY:\n  0, FLOAT: 0.10000000149012\n  1, FLOAT: 1500.0\n  2, FLOAT: -2.0\n"},
    {"EscapedNulEndsString", "[\"ab\\u0000cd\", \"\\u00e9\\n\"]", true,
     "ARRAY:\n  0, STRING: ab\n  1, STRING: \xc3\xa9\n\n"},
    {"EscapedNulEndsName", "{\"k\\u0000x\":1}", true, "OBJECT:\n  k, INT: 1\n"},
    {"NulNamesMeetAfterCut", "{\"k\\u0000x\":1,\"k\\u0000y\":2}", true, "OBJECT:\n  k, INT: 2\n"},
    {"EmptyText", "", false, ""},
    {"OnlySpace", "   ", false, ""},
    {"NumberRoot", "5", false, ""},
    {"StringRoot", "\"x\"", false, ""},
    {"NullRoot", "null", false, ""},
    {"TwoRoots", "[1] [2]", false, ""},
    {"TrailingText", "{} x", false, ""},
    {"TrailingComma", "[1,]", false, ""},
    {"Unclosed", "{\"a\":1", false, ""},
    {"BadEscape", "[\"\\q\"]", false, ""},
    {"UnsignedOnly64Bit", "[9223372036854775808]", false, ""},
    {"LargestUnsigned64Bit", "{\"a\":[1, 18446744073709551615]}", false, ""},
    {"DeepestAllowed", Nested("[", "]", 512), true, nullptr},
    {"OneTooDeep", Nested("[", "]", 513), false, ""},
    {"FarTooDeepObjects", Nested("{\"a\":", "}", 200000), false, ""},
    {"FarTooDeepUnclosed", std::string(1000000, '['), false, ""},
};

// The row name becomes part of the test name, so it must be unique within the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Texts, JSONParseTest, testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JSONValue, DeepestAllowedDocumentHasItsDepth) {
    CJSONValue value;
    ASSERT_TRUE(value.Parse(Nested("[", "]", 512)));
    const CJSONValue* level = &value;
    // The root counts as level 1. Each of the 512 arrays holds one child except the innermost,
    // whose count of 0 ends the loop after 511 steps.
    int depth = 1;
    while (level->GetCount() == 1) {
        level = &level->GetElement(0);
        ++depth;
    }
    EXPECT_EQ(depth, 512);
    EXPECT_EQ(level->GetType(), CJSONValue::TYPE_ARRAY);
}

TEST(JSONValue, FailedParseLeavesValueUnchanged) {
    CJSONValue value;
    ASSERT_TRUE(value.Parse("{\"keep\":[1,2]}"));
    const std::string before = Dump(value);
    // The first two texts are well-formed JSON that Parse still refuses, for an integer out of
    // range and a scalar root. The other two are broken syntax. Either way the old tree has to
    // survive.
    for (const char* bad : {"[9223372036854775808]", "7", "[1,", ""}) {
        EXPECT_FALSE(value.Parse(bad)) << bad;
        EXPECT_EQ(Dump(value), before) << bad;
    }
}

TEST(JSONValue, ManyMembersWithRepeatsKeepFirstPlaces) {
    std::string text = "{";
    for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // The loop leaves a trailing comma, so this part continues the list directly. It repeats two
    // existing names and adds one new one, which makes 40 + 1 = 41 members.
    text += "\"k3\":100,\"k39\":-1,\"new\":true}";
    CJSONValue value;
    ASSERT_TRUE(value.Parse(text));
    ASSERT_EQ(value.GetCount(), 41u);
    EXPECT_EQ(value.GetMembers()[3].name, "k3");
    EXPECT_EQ(value.GetElement(3).ToInt(), 100);
    // The neighbour of the replaced k3 keeps its place and value, so a repeat overwrites in place
    // and shifts nothing.
    EXPECT_EQ(value.GetElement(4).ToInt(), 4);
    EXPECT_EQ(value.GetElement(39).ToInt(), -1);
    EXPECT_EQ(value.GetMembers()[40].name, "new");
}

TEST(JSONValue, FromDocumentConvertsAnyNode) {
    rapidjson::Document doc;
    // A bare number is accepted as the root here, whereas Parse refuses the text "5".
    doc.SetInt(-12);
    CJSONValue out("before");
    ASSERT_TRUE(CJSONValue::FromDocument(doc, out));
    EXPECT_EQ(Dump(out), "INT: -12\n");

    // This is one more than the largest signed 64-bit integer. The conversion fails and must leave
    // the earlier result in out.
    doc.SetUint64(9223372036854775808ull);
    EXPECT_FALSE(CJSONValue::FromDocument(doc, out));
    EXPECT_EQ(Dump(out), "INT: -12\n");
}

TEST(JSONValue, FromDocumentRefusesTreesBeyondTheDepthLimit) {
    // Built by hand, this document never went through the parser's limit.
    rapidjson::Document doc;
    doc.SetArray();
    rapidjson::Value* innermost = &doc;
    // Each pass nests one more empty array in the last one, so together with the root the tree
    // ends up kJSONMaxDepth + 1 levels deep, one too many.
    for (uint32_t i = 0; i < kJSONMaxDepth; ++i) {
        innermost->PushBack(rapidjson::Value(rapidjson::kArrayType), doc.GetAllocator());
        // The pointer stays valid because an array that has received its single element is not
        // grown again.
        innermost = &(*innermost)[0];
    }
    CJSONValue out;
    EXPECT_FALSE(CJSONValue::FromDocument(doc, out));
    EXPECT_TRUE(out.IsNull());
    // The same tree without its root has exactly kJSONMaxDepth levels, which is still accepted.
    EXPECT_TRUE(CJSONValue::FromDocument(doc[0], out));
    EXPECT_EQ(out.GetType(), CJSONValue::TYPE_ARRAY);
}

// ---- Conversions --------------------------------------------------------------

struct ConversionCase {
    const char* name;
    CJSONValue value;
    int64_t asInt;
    // Compared exactly, so the expected value must carry the right precision. Integers and strings
    // go through single precision (16777217 reads as 16777216, "0.1" as 0.1f), while a value built
    // from a double keeps all its digits.
    double asFloat;
    bool asBool;
    std::string text;
};

void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.name; }

class JSONConversionTest : public testing::TestWithParam<ConversionCase> {};

TEST_P(JSONConversionTest, Converts) {
    const ConversionCase& c = GetParam();
    EXPECT_EQ(c.value.ToInt(), c.asInt);
    EXPECT_EQ(c.value.ToFloat(), c.asFloat);
    EXPECT_EQ(c.value.ToBool(), c.asBool);
    EXPECT_EQ(c.value.ToString(), c.text);
    EXPECT_EQ(c.value.AsString(), c.text);
}

// Used in case tables built before any test runs; a text that fails to parse leaves
// null, which no case expects.
CJSONValue ParsedOrNull(const std::string& text) {
    CJSONValue value;
    value.Parse(text);
    return value;
}

// A float becomes an integer without truncation, as -1.5 gives -2, and it saturates at the 32-bit
// limits, as does a string of digits, although an integer value itself holds 64 bits. A string
// converts by its numeric prefix, so "42abc" gives 42, while "TRUE" is true yet reads as 0.
// Containers read as 0 and false. Their text joins the children with ", ", a null child adds an
// empty text, and object members carry their quoted names.
const ConversionCase kConversionCases[] = {
    {"Null", CJSONValue(), 0, 0.0, false, ""},
    {"Int", CJSONValue(7), 7, 7.0, true, "7"},
    {"IntZero", CJSONValue(0), 0, 0.0, false, "0"},
    {"IntBeyondFloatPrecision", CJSONValue(16777217), 16777217, 16777216.0, true, "16777217"},
    {"Int64Min", CJSONValue(std::numeric_limits<int64_t>::min()),
     std::numeric_limits<int64_t>::min(), -9223372036854775808.0, true, "-9223372036854775808"},
    {"FloatNegativeHalf", CJSONValue(-1.5), -2, -1.5, true, "-1.5"},
    {"FloatZero", CJSONValue(0.0f), 0, 0.0, false, "0.0"},
    {"FloatWholeNumber", CJSONValue(3.0), 3, 3.0, true, "3.0"},
    {"FloatManyDecimals", CJSONValue(1.0 / 3.0), 0, 1.0 / 3.0, true, "0.33333333333333"},
    {"FloatHugeSaturates", CJSONValue(1e20), 2147483647, 1e20, true, "100000000000000000000.0"},
    {"FloatHugeNegativeSaturates", CJSONValue(-1e20), -2147483648LL, -1e20, true,
     "-100000000000000000000.0"},
    {"BoolTrue", CJSONValue(true), 1, 1.0, true, "true"},
    {"BoolFalse", CJSONValue(false), 0, 0.0, false, "false"},
    {"StringNumberPrefix", CJSONValue("42abc"), 42, 42.0, true, "42abc"},
    {"StringTrueWord", CJSONValue(std::string("TRUE")), 0, 0.0, true, "TRUE"},
    {"StringFraction", CJSONValue("0.1"), 0, static_cast<double>(0.1f), true, "0.1"},
    {"StringSaturates", CJSONValue("99999999999"), 2147483647, 99999999999.0f, true,
     "99999999999"},
    {"StringEmpty", CJSONValue(""), 0, 0.0, false, ""},
    {"Array", ParsedOrNull("[1, true, \"x\", null, [2, 3]]"), 0, 0.0, false,
     "1, true, x, , 2, 3"},
    {"Object", ParsedOrNull("{\"a\":[1,true,\"x\"],\"b\":{\"c\":0.5}}"), 0, 0.0, false,
     "\"a\": 1, true, x, \"b\": \"c\": 0.5"},
};

INSTANTIATE_TEST_SUITE_P(Values, JSONConversionTest, testing::ValuesIn(kConversionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// NaN is unequal to itself, so the exact comparison in the conversion table could not hold for it.
TEST(JSONValue, FloatNaNReadsAsZeroInt) {
    const CJSONValue value(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(value.ToInt(), 0);
    EXPECT_TRUE(std::isnan(value.ToFloat()));
}

// ---- Reading ------------------------------------------------------------------

TEST(JSONValue, CountsAndElementsByType) {
    struct Case {
        CJSONValue value;
        uint32_t count;
        size_t valueCount;
    };
    const std::vector<Case> cases = {
        {CJSONValue(), 0, 0},
        {CJSONValue(5), 1, 1},
        {CJSONValue("text"), 1, 1},
        {CJSONValue(false), 1, 1},
        {ParsedOrNull("[1,2,3]"), 3, 3},
        {ParsedOrNull("{\"a\":1,\"b\":2}"), 2, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.value.GetCount(), c.count) << c.value.ToString();
        // Null gives no values, a scalar gives itself as the one value, and a container gives its
        // children in order.
        const std::vector<CJSONValue> values = c.value.GetValues();
        ASSERT_EQ(values.size(), c.valueCount);
        if (c.value.GetType() == CJSONValue::TYPE_ARRAY ||
            c.value.GetType() == CJSONValue::TYPE_OBJECT) {
            for (size_t i = 0; i < values.size(); ++i) {
                EXPECT_EQ(values[i].ToString(), c.value.GetElement(i).ToString());
            }
        } else if (c.valueCount == 1) {
            // Dump is used rather than ToString so that the type is compared too.
            EXPECT_EQ(Dump(values[0]), Dump(c.value));
        }
        // Past the end, and for every non-container, the shared null value.
        EXPECT_TRUE(c.value.GetElement(c.count).IsNull());
        // The largest count in the table is 3, so index 5 is past the end for each case.
        EXPECT_TRUE(c.value.GetElement(5).IsNull());
    }
}

TEST(JSONValue, FindsMembersAndMemberTexts) {
    const CJSONValue value = ParsedOrNull("{\"n\":null,\"i\":12,\"s\":\"x\",\"a\":[1,2]}");
    ASSERT_NE(value.FindMember("i"), nullptr);
    EXPECT_EQ(value.FindMember("i")->ToInt(), 12);
    EXPECT_EQ(value.FindMember("missing"), nullptr);
    // Names are matched with regard to case.
    EXPECT_EQ(value.FindMember("I"), nullptr);

    EXPECT_EQ(value.GetMemberString("i", "d"), "12");
    EXPECT_EQ(value.GetMemberString("s", "d"), "x");
    EXPECT_EQ(value.GetMemberString("a", "d"), "1, 2");
    // A member that exists but is null gives the default, just like a missing one.
    EXPECT_EQ(value.GetMemberString("n", "d"), "d");
    EXPECT_EQ(value.GetMemberString("missing", "d"), "d");

    // Array elements are members with empty names.
    const CJSONValue array = ParsedOrNull("[7]");
    ASSERT_NE(array.FindMember(""), nullptr);
    EXPECT_EQ(array.FindMember("")->ToInt(), 7);
}

// ---- Building -----------------------------------------------------------------

TEST(JSONValue, IndexOnScalarMakesObjectAndDropsPayload) {
    CJSONValue value(42);
    // Indexing is a write: a missing name turns the number into an object and adds a null member.
    // Use FindMember to look without changing the value.
    CJSONValue& member = value["a"];
    EXPECT_TRUE(member.IsNull());
    EXPECT_EQ(value.GetType(), CJSONValue::TYPE_OBJECT);
    EXPECT_EQ(value.GetCount(), 1u);
    // The old 42 is really gone and not just hidden behind the new type.
    EXPECT_EQ(value.ToInt(), 0);
    EXPECT_EQ(value.ToString(), "\"a\": ");

    CJSONValue text("old");
    text["k"] = CJSONValue(1);
    EXPECT_EQ(text.ToString(), "\"k\": 1");
}

TEST(JSONValue, IndexFindsFirstMemberOrAppends) {
    CJSONValue value;
    value["a"] = CJSONValue(1);
    value["b"] = CJSONValue(2);
    value["a"] = CJSONValue(3);
    EXPECT_EQ(value.ToString(), "\"a\": 3, \"b\": 2");

    // An array turned into an object keeps its elements.
    CJSONValue array = ParsedOrNull("[5]");
    array["x"] = CJSONValue(true);
    EXPECT_EQ(array.GetType(), CJSONValue::TYPE_OBJECT);
    // The former array element keeps its empty name, which prints as "" before the 5.
    EXPECT_EQ(array.ToString(), "\"\": 5, \"x\": true");
}

TEST(JSONValue, AppendMakesArrayKeepingMembers) {
    CJSONValue value = ParsedOrNull("{\"a\":1}");
    // The returned reference is to the element now stored in the list.
    CJSONValue& added = value.Append(CJSONValue("z"));
    EXPECT_EQ(added.ToString(), "z");
    EXPECT_EQ(value.GetType(), CJSONValue::TYPE_ARRAY);
    EXPECT_EQ(value.GetCount(), 2u);
    EXPECT_EQ(value.GetMembers()[0].name, "a");
    EXPECT_EQ(value.GetMembers()[1].name, "");
    // As an array the value prints without names, although the first member is still called a.
    EXPECT_EQ(value.ToString(), "1, z");

    // Appending one of its own elements copies it before the list grows.
    CJSONValue list = ParsedOrNull("[[1,2]]");
    for (int i = 0; i < 8; ++i) list.Append(list.GetElement(0));
    EXPECT_EQ(list.GetCount(), 9u);
    EXPECT_EQ(list.GetElement(8).ToString(), "1, 2");
}

TEST(JSONValue, CopiesAreDeepAndMovesLeaveNull) {
    CJSONValue original = ParsedOrNull("{\"a\":[1,2],\"s\":\"text\"}");
    CJSONValue copy(original);
    // Changes a nested array, because a copy that shared its children would alter the original
    // here.
    copy["a"].Append(CJSONValue(3));
    EXPECT_EQ(original.ToString(), "\"a\": 1, 2, \"s\": text");
    EXPECT_EQ(copy.ToString(), "\"a\": 1, 2, 3, \"s\": text");

    CJSONValue assigned;
    assigned = original;
    EXPECT_EQ(Dump(assigned), Dump(original));

    CJSONValue moved(std::move(copy));
    EXPECT_EQ(moved.ToString(), "\"a\": 1, 2, 3, \"s\": text");
    // A moved-from value is promised to be null, which is more than C++ requires of a move, so
    // reading it afterwards is well defined.
    EXPECT_TRUE(copy.IsNull());
    EXPECT_EQ(copy.GetCount(), 0u);
    EXPECT_EQ(copy.ToInt(), 0);

    CJSONValue target(5);
    target = std::move(moved);
    EXPECT_EQ(target.GetType(), CJSONValue::TYPE_OBJECT);
    EXPECT_TRUE(moved.IsNull());
    EXPECT_EQ(moved.ToString(), "");

    CJSONValue str("abc");
    CJSONValue takenStr(std::move(str));
    EXPECT_TRUE(str.IsNull());
    EXPECT_EQ(str.ToString(), "");
}

TEST(JSONValue, AssignsFromItsOwnMember) {
    CJSONValue value = ParsedOrNull("{\"inner\":{\"x\":[1,2,3]},\"other\":4}");
    // The source lives inside the target. Clearing the target before the source has been taken out
    // would destroy what is being assigned.
    value = value.GetElement(0);
    EXPECT_EQ(value.ToString(), "\"x\": 1, 2, 3");

    CJSONValue again = ParsedOrNull("[[\"deep\"]]");
    // The same overlap with an rvalue source: the inner array replaces the outer one that holds
    // it.
    again = std::move(again.GetMembers()[0].value);
    EXPECT_EQ(Dump(again), "ARRAY:\n  0, STRING: deep\n");
}

TEST(JSONValue, PrintIndentsByDepth) {
    const CJSONValue value = ParsedOrNull("{\"list\":[1.25,{\"b\":false}],\"s\":\"x y\"}");
    CStringStream out;
    // Children are indented by two spaces for each level, and starting at level 1 moves them from
    // two to four. The first line of the value itself stays at the left edge.
    value.PrintIndented(out, 1);
    EXPECT_EQ(out.GetText(),
              "OBJECT:\n"
              "    list, ARRAY:\n"
              "      0, FLOAT: 1.25\n"
              "      1, OBJECT:\n"
              "        b, BOOL: false\n"
              "    s, STRING: x y\n");
}

}  // namespace
