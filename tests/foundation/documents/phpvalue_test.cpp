/*
 * Checks CPHPValue, which reads PHP serialize() text into a tree of keyed values, by feeding it
 * short texts and comparing printed dumps, end positions and converted results. Tables drive the
 * parsing, scalar conversion and JSON conversion checks, while single tests cover truncation, key
 * parsing, reuse of a value and indentation. JSON results go through the same dump route as PHP
 * values, so both are compared as indented text. The debug printing tests share process-wide
 * state, a log output and a switch bound to a fixture flag, which their fixture installs before
 * each test and releases afterwards.
 */
#include "foundation/documents/c_phpvalue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/text/c_logline.h"
#include "foundation/text/c_stringstream.h"

namespace {

// Returns a std::string so that the dump outlives the local stream and can be compared by length,
// including a zero byte inside it.
std::string PhpDump(const CPHPValue& value) {
    CStringStream out;
    value.Print(out);
    return out.GetText();
}

// The overload for JSON trees lets the conversion tests compare with the same call as the PHP
// ones.
std::string PhpDump(const CJSONValue& value) {
    CStringStream out;
    value.Print(out);
    return out.GetText();
}

// depth arrays, each holding the next under the key 0, around a null.
std::string NestedArrays(int depth) {
    // Depth 2 gives a:1:{i:0;a:1:{i:0;N;}}. The opening parts come first and the braces last, so
    // the text grows in a loop and even a depth of 100000 needs no recursion here.
    std::string text;
    for (int i = 0; i < depth; ++i) text += "a:1:{i:0;";
    text += "N;";
    for (int i = 0; i < depth; ++i) text += "}";
    return text;
}

using namespace std::string_literals;

// ---- Parsing ----------------------------------------------------------------

struct PhpParseCase {
    // Becomes part of the test's name, so it must be unique in the table and hold just letters,
    // digits or underscores.
    const char* name;
    // A std::string, since a text may hold a zero byte that would cut a C string short.
    std::string text;
    std::string dump;  // Print output; "INVALID" for text that does not parse
};

// googletest finds this by argument-dependent lookup and shows the case name in its output instead
// of the struct's raw bytes.
void PrintTo(const PhpParseCase& c, std::ostream* os) { *os << c.name; }

class PHPParseTest : public testing::TestWithParam<PhpParseCase> {};

TEST_P(PHPParseTest, ParsesTheFirstValue) {
    const PhpParseCase& c = GetParam();
    const CPHPValue value(c.text);
    EXPECT_EQ(PhpDump(value), c.dump);
    // Validity is derived from the expected dump, so a new row needs no separate flag; a row that
    // must fail has to use exactly INVALID.
    EXPECT_EQ(value.IsValid(), c.dump != "INVALID");
}

// String lengths count bytes and decide where the string ends: in s:5:"a";bc"; the five bytes are
// a";bc, quote and semicolon included. The base of a length depends on its place: 010 before a
// string means octal 8, but before an object's class name it means decimal 10. Integers outside 32
// bits are clamped, while lengths and counts that the text cannot satisfy make the parse fail.
const PhpParseCase kPhpParseCases[] = {
    {"Null", "N;", "NULL\n"},
    {"NullWithoutSemicolon", "N", "INVALID"},
    {"NullWrongTerminator", "N:", "INVALID"},
    {"Empty", "", "INVALID"},
    {"UnknownTag", "x:1;", "INVALID"},
    {"Int", "i:-42;", "INT: -42\n"},
    {"IntSaturatesHigh", "i:2147483648;", "INT: 2147483647\n"},
    {"IntSaturatesLow", "i:-99999999999999999999;", "INT: -2147483648\n"},
    {"IntAnyTerminator", "i:5}", "INT: 5\n"},
    {"IntAtEndOfText", "i:5", "INT: 5\n"},
    {"IntMissingColon", "i5;", "INVALID"},
    {"IntNothingAfterColon", "i:", "INVALID"},
    {"BoolTrue", "b:1;", "BOOL: true\n"},
    {"BoolAnyNonZero", "b:-3;", "BOOL: true\n"},
    {"BoolFalse", "b:0;", "BOOL: false\n"},
    {"FloatSinglePrecision", "d:0.1;", "FLOAT: 0.1\n"},
    {"FloatExponent", "d:-2.5e2;", "FLOAT: -250.0\n"},
    {"String", "s:5:\"hello\";", "STRING: hello\n"},
    {"StringEmpty", "s:0:\"\";", "STRING: \n"},
    {"StringHoldsQuoteAndSemicolon", "s:5:\"a\";bc\";", "STRING: a\";bc\n"},
    {"StringHoldsZeroByte", "s:3:\"a\0b\";"s, "STRING: a\0b\n"s},
    {"StringOctalLength", "s:010:\"12345678\";", "STRING: 12345678\n"},
    {"StringHexLength", "s:0x3:\"abc\";", "STRING: abc\n"},
    {"StringLengthPastEnd", "s:10:\"abc\";", "INVALID"},
    {"StringNegativeLength", "s:-1:\"\";", "INVALID"},
    {"StringHugeLength", "s:99999999999:\"a\";", "INVALID"},
    {"StringNoClosingQuote", "s:3:\"abcd;", "INVALID"},
    {"StringEndsAfterQuote", "s:3:\"abc\"", "INVALID"},
    {"StringEndsInside", "s:3:\"ab", "INVALID"},
    {"StringMissingOpeningQuote", "s:3:abc\";", "INVALID"},
    {"TrailingTextIgnored", "i:1;i:2;garbage", "INT: 1\n"},
    {"ArrayEmpty", "a:0:{}", "ARRAY:\n"},
    {"ArrayMixed", "a:3:{i:0;i:1;i:1;s:1:\"x\";s:1:\"k\";a:1:{i:0;b:1;}}",
     "ARRAY:\n  0, INT: 1\n  1, STRING: x\n  k, ARRAY:\n    0, BOOL: true\n"},
    {"KeyKinds", "a:5:{b:1;N;b:0;N;d:2;N;N;i:7;s:3:\"a b\";d:1.5;}",
     "ARRAY:\n  true, NULL\n  false, NULL\n  2.0, NULL\n  , INT: 7\n  a b, FLOAT: 1.5\n"},
    {"ArrayAsKey", "a:1:{a:0:{}i:1;}", "INVALID"},
    {"ObjectAsKey", "a:1:{O:1:\"C\":0:{}i:1;}", "INVALID"},
    {"BadKeyTag", "a:1:{x:0;i:1;}", "INVALID"},
    {"ArrayNegativeCount", "a:-1:{}", "INVALID"},
    {"ArrayCountBeyondText", "a:1000:{i:0;N;}", "INVALID"},
    {"ArrayHugeCount", "a:2147483647:{i:0;N;}", "INVALID"},
    {"ArrayTooFewPairs", "a:2:{i:0;i:1;}", "INVALID"},
    {"ArrayMissingBrace", "a:1:{i:0;i:1;", "INVALID"},
    {"ArrayMissingOpenBrace", "a:0:}", "INVALID"},
    {"ArrayOpenBraceAtEnd", "a:0:{", "INVALID"},
    {"Object", "O:3:\"Foo\":2:{s:1:\"a\";i:5;s:1:\"b\";N;}",
     "OBJECT(Foo):\n  a, INT: 5\n  b, NULL\n"},
    {"ObjectNameShort", "O:3:\"Fo\":0:{}", "INVALID"},
    {"ObjectNameMissingColon", "O:3:\"Foo\"0:{}", "INVALID"},
    {"ObjectNameOctalIsDecimal", "O:010:\"abcdefghij\":0:{}", "OBJECT(abcdefghij):\n"},
    {"DeepestAllowed", NestedArrays(512), ""},
    {"OneTooDeep", NestedArrays(513), "INVALID"},
    {"FarTooDeep", NestedArrays(100000), "INVALID"},
};

INSTANTIATE_TEST_SUITE_P(Texts, PHPParseTest,
                         testing::ValuesIn(std::vector<PhpParseCase>([] {
                             // Works on a copy because the table is const and one expected dump is
                             // built by a loop.
                             std::vector<PhpParseCase> cases(std::begin(kPhpParseCases),
                                                          std::end(kPhpParseCases));
                             // The deepest text prints one line per level.
                             for (PhpParseCase& c : cases) {
                                 // The row is found by its name. Renaming it in the table without
                                 // changing this line would leave its expected dump empty, and the
                                 // test would fail.
                                 if (std::string(c.name) != "DeepestAllowed") continue;
                                 for (int i = 0; i < 512; ++i) {
                                     // Each level ends its own line and starts the next with the
                                     // key, two spaces deeper: i = 0 adds two spaces before the
                                     // key, i = 511 adds 1024.
                                     c.dump += "ARRAY:\n" + std::string(2 * i + 2, ' ') + "0, ";
                                 }
                                 // Completes the line that the last key began, giving "0, NULL" at
                                 // the deepest level.
                                 c.dump += "NULL\n";
                             }
                             return cases;
                         }())),
                         [](const auto& info) { return std::string(info.param.name); });

// Every proper prefix of a text whose outer value is an array must fail, and none may
// be read past its end: each prefix lives in a buffer of exactly its own length.
TEST(PHPValue, TruncatedTextNeverReadsPastItsEnd) {
    // Uses each value tag the parser knows at least once, with nested containers, so cuts fall
    // inside every kind of value. The first string's four bytes are ab;" and thus hold characters
    // that otherwise end a string.
    const std::string full =
        "a:4:{i:0;s:4:\"ab;\"\";s:3:\"key\";d:1.5e3;b:1;O:1:\"C\":1:{s:1:\"p\";i:-7;}"
        "i:3;a:1:{N;b:0;}}";
    {
        // The whole text must parse up to its last byte first; otherwise the failures expected
        // below could come from a mistake in the text rather than from the cut.
        CPHPValue value;
        std::vector<char> bytes(full.begin(), full.end());
        ASSERT_EQ(value.Parse(bytes.data(), bytes.data() + bytes.size()),
                  bytes.data() + bytes.size());
    }
    for (size_t length = 0; length < full.size(); ++length) {
        // A vector of exactly this length lets a memory checker notice a read one byte too far. At
        // length 0 the vector is empty and data() may be null, so the parser must cope with an
        // empty range.
        std::vector<char> bytes(full.begin(), full.begin() + length);
        CPHPValue value;
        const char* begin = bytes.data();
        EXPECT_EQ(value.Parse(begin, begin + length), nullptr) << full.substr(0, length);
        // The same prefix through the constructor. A std::string keeps a zero after its last byte,
        // so the vector above is the stricter check for overreads.
        const CPHPValue fromText(full.substr(0, length));
        EXPECT_FALSE(fromText.IsValid()) << full.substr(0, length);
    }
}

TEST(PHPValue, ParseReturnsThePositionAfterTheValue) {
    struct Case {
        const char* text;
        size_t consumed;
    };
    // A number takes one following character with it, whatever that is: d:1.5x consumes six
    // characters, the x included. Containers end right after their closing brace.
    const std::vector<Case> cases = {
        {"N;rest", 2},
        {"i:12;rest", 5},
        {"i:12", 4},  // the number runs to the end: nothing is skipped past it
        {"d:1.5xrest", 6},
        {"s:2:\"ab\";rest", 9},
        {"a:0:{}rest", 6},
        {"O:1:\"C\":0:{}rest", 12},
    };
    for (const Case& c : cases) {
        CPHPValue value;
        // Both sides are char pointers, so EXPECT_EQ compares addresses rather than characters,
        // which is what a position check needs.
        EXPECT_EQ(value.Parse(c.text), c.text + c.consumed) << c.text;
    }
    CPHPValue value;
    EXPECT_EQ(value.Parse(nullptr), nullptr);
    EXPECT_EQ(value.Parse(""), nullptr);
}

TEST(PHPValue, ParseKeySetsOnlyTheKey) {
    struct Case {
        const char* text;
        const char* key;
        // Zero can stand for failure because a successful key takes at least its tag character.
        size_t consumed;  // 0: fails
    };
    // Keys are stored as text whatever their tag, so i:-3; gives "-3" and b:2; gives "true". A
    // null key succeeds with an empty name, which differs from a failure only in the returned
    // pointer.
    const std::vector<Case> cases = {
        {"i:-3;", "-3", 5},
        {"b:2;", "true", 4},
        {"b:0;", "false", 4},
        {"d:2;", "2.0", 4},
        {"d:0.25;", "0.25", 7},
        {"s:3:\"a;b\";", "a;b", 10},
        // The two characters after a string key's bytes are passed over unread.
        {"s:1:\"k\"xyz", "k", 8},
        {"N;", "", 2},
        {"a:0:{}", "", 0},
        {"O:1:\"C\":0:{}", "", 0},
        {"z", "", 0},
        {"s:5:\"ab\";", "", 0},
    };
    for (const Case& c : cases) {
        CPHPValue value;
        const char* end = value.ParseKey(c.text);
        if (c.consumed == 0) {
            EXPECT_EQ(end, nullptr) << c.text;
            // After a failure the key and type are left unchecked, so callers can't rely on them
            // from this test.
            continue;
        }
        EXPECT_EQ(end, c.text + c.consumed) << c.text;
        EXPECT_EQ(value.GetKey(), c.key) << c.text;
        // The tag of the key must not leak into the value: after i:-3; the type is still TYPE_NULL
        // and not an integer type.
        EXPECT_EQ(value.GetType(), CPHPValue::TYPE_NULL) << c.text;
    }
}

// Follows the order key first, then value, so parsing a value must reset its content but leave the
// key alone.
TEST(PHPValue, ParseKeepsTheKeyOfAReusedValue) {
    CPHPValue value;
    ASSERT_NE(value.ParseKey("s:4:\"name\";"), nullptr);
    // Leaves one child behind, so the string parse below has something to clear.
    ASSERT_NE(value.Parse("a:1:{i:0;i:9;}"), nullptr);
    EXPECT_EQ(value.GetKey(), "name");
    ASSERT_NE(value.Parse("s:1:\"v\";"), nullptr);
    EXPECT_EQ(value.GetType(), CPHPValue::TYPE_STRING);
    EXPECT_TRUE(value.GetChildren().empty());
    EXPECT_EQ(value.GetKey(), "name");
}

TEST(PHPValue, ChildrenKeepTextOrderAndKeys) {
    // The keys z, 5, a are in neither ascending nor descending order, so a container that sorted
    // them would fail here. The integer key 5 is read back as text.
    const CPHPValue value("a:3:{s:1:\"z\";i:1;i:5;s:2:\"hi\";s:1:\"a\";N;}");
    ASSERT_EQ(value.GetType(), CPHPValue::TYPE_ARRAY);
    const std::vector<CPHPValue>& children = value.GetChildren();
    // Stops the test on a wrong count, since the indexing below would otherwise run past the end.
    ASSERT_EQ(children.size(), 3u);
    EXPECT_EQ(children[0].GetKey(), "z");
    EXPECT_EQ(children[0].ToInt(), 1);
    EXPECT_EQ(children[1].GetKey(), "5");
    EXPECT_EQ(children[1].GetString(), "hi");
    EXPECT_EQ(children[2].GetKey(), "a");
    EXPECT_EQ(children[2].GetType(), CPHPValue::TYPE_NULL);
    EXPECT_EQ(value.GetKey(), "");
}

// ---- Conversions --------------------------------------------------------------

struct PhpConversionCase {
    const char* name;
    std::string text;
    bool asBool;
    int32_t asInt;
    float asFloat;
    std::string asString;
};

void PrintTo(const PhpConversionCase& c, std::ostream* os) { *os << c.name; }

class PHPConversionTest : public testing::TestWithParam<PhpConversionCase> {};

TEST_P(PHPConversionTest, Converts) {
    const PhpConversionCase& c = GetParam();
    const CPHPValue value(c.text);
    EXPECT_EQ(value.ToBool(), c.asBool);
    EXPECT_EQ(value.ToInt(), c.asInt);
    // Exact comparison works because the expected value is a float literal, rounded to the same
    // precision as the result.
    EXPECT_EQ(value.ToFloat(), c.asFloat);
    EXPECT_EQ(value.ToString(), c.asString);
}

// Invalid, null and container values convert to false and zero, yet containers still have text:
// their elements joined by commas, nested ones flattened and null as nothing, as in "x,true,". A
// float of -1.5 becomes -2, where a plain C++ cast would give -1, and values beyond 32 bits clamp.
// 16777217 is 2^24 + 1, which a float cannot hold, so it reads as 16777216.
const PhpConversionCase kPhpConversionCases[] = {
    {"Invalid", "x", false, 0, 0.0f, ""},
    {"Null", "N;", false, 0, 0.0f, ""},
    {"ArrayOfInts", "a:2:{i:0;i:1;i:1;i:2;}", false, 0, 0.0f, "1,2"},
    {"NestedArray", "a:2:{i:0;s:1:\"x\";i:1;a:2:{i:0;b:1;i:1;N;}}", false, 0, 0.0f, "x,true,"},
    {"Object", "O:1:\"C\":1:{s:1:\"p\";d:0.5;}", false, 0, 0.0f, "0.5"},
    {"Int", "i:-7;", true, -7, -7.0f, "-7"},
    {"IntZero", "i:0;", false, 0, 0.0f, "0"},
    {"IntBeyondFloatPrecision", "i:16777217;", true, 16777217, 16777216.0f, "16777217"},
    {"StringNumberPrefix", "s:6:\"3.7xyz\";", true, 3, 3.7f, "3.7xyz"},
    {"StringTrueWord", "s:4:\"True\";", true, 0, 0.0f, "True"},
    {"StringSaturates", "s:11:\"99999999999\";", true, 2147483647, 99999999999.0f,
     "99999999999"},
    {"FloatNegative", "d:-1.5;", true, -2, -1.5f, "-1.5"},
    {"FloatZero", "d:0;", false, 0, 0.0f, "0.0"},
    {"FloatThird", "d:0.333333333;", true, 0, 0.333333333f, "0.333333"},
    {"FloatHugeSaturates", "d:1e20;", true, 2147483647, 1e20f, "100000002004087734272.0"},
    {"FloatHugeNegativeSaturates", "d:-1e20;", true, std::numeric_limits<int32_t>::min(),
     -1e20f, "-100000002004087734272.0"},
    {"BoolTrue", "b:1;", true, 1, 1.0f, "true"},
    {"BoolFalse", "b:0;", false, 0, 0.0f, "false"},
};

INSTANTIATE_TEST_SUITE_P(Values, PHPConversionTest, testing::ValuesIn(kPhpConversionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PHPValue, FloatNaNReadsAsZeroInt) {
    const CPHPValue value("d:nan;");
    // An invalid value also converts to 0, so the type is checked first to prove that the zero
    // comes from a NaN. Casting NaN to an integer is undefined in C++, so the conversion needs a
    // defined answer of its own.
    ASSERT_EQ(value.GetType(), CPHPValue::TYPE_FLOAT);
    EXPECT_EQ(value.ToInt(), 0);
}

// ---- Conversion to JSON -------------------------------------------------------

struct JSONCase {
    const char* name;
    std::string text;
    std::string json;  // Print output of the JSON tree
};

void PrintTo(const JSONCase& c, std::ostream* os) { *os << c.name; }

class PHPToJSONTest : public testing::TestWithParam<JSONCase> {};

TEST_P(PHPToJSONTest, Converts) {
    const JSONCase& c = GetParam();
    const CPHPValue value(c.text);
    // The top-level value has no key, so wrapping changes nothing.
    EXPECT_EQ(PhpDump(value.ToJSON(false)), c.json);
    EXPECT_EQ(PhpDump(value.ToJSON(true)), c.json);
}

// A PHP array becomes a JSON array when each key's text equals its position, so "0","1" qualifies
// while "00", a gap or swapped keys give an object. A PHP object stays an object even with such
// keys. The float row shows 0.1 in single precision, printed with more digits than the PHP dump
// uses.
const JSONCase kJSONCases[] = {
    {"Invalid", "a:1:{", "NULL\n"},
    {"Null", "N;", "NULL\n"},
    {"Int", "i:-5;", "INT: -5\n"},
    {"String", "s:2:\"hi\";", "STRING: hi\n"},
    {"Float", "d:0.1;", "FLOAT: 0.10000000149012\n"},
    {"Bool", "b:1;", "BOOL: true\n"},
    {"SequentialKeysMakeArray", "a:2:{i:0;s:1:\"a\";i:1;i:2;}",
     "ARRAY:\n  0, STRING: a\n  1, INT: 2\n"},
    {"StringDigitKeysCount", "a:2:{s:1:\"0\";i:1;s:1:\"1\";i:2;}", "ARRAY:\n  0, INT: 1\n  1, INT: 2\n"},
    {"EmptyArray", "a:0:{}", "ARRAY:\n"},
    {"SwappedKeysMakeObject", "a:2:{i:1;i:1;i:0;i:2;}", "OBJECT:\n  1, INT: 1\n  0, INT: 2\n"},
    {"GapMakesObject", "a:2:{i:0;i:1;i:2;i:2;}", "OBJECT:\n  0, INT: 1\n  2, INT: 2\n"},
    {"PaddedKeyMakesObject", "a:1:{s:2:\"00\";N;}", "OBJECT:\n  00, NULL\n"},
    {"NamedKeys", "a:2:{s:1:\"a\";a:1:{i:0;b:0;}s:1:\"b\";N;}",
     "OBJECT:\n  a, ARRAY:\n    0, BOOL: false\n  b, NULL\n"},
    {"RepeatedKeyKeepsFirstPlaceLastValue",
     "a:3:{s:1:\"a\";i:1;s:1:\"b\";i:2;s:1:\"a\";i:3;}", "OBJECT:\n  a, INT: 3\n  b, INT: 2\n"},
    {"ObjectDropsClassName", "O:3:\"Foo\":1:{s:1:\"a\";i:5;}", "OBJECT:\n  a, INT: 5\n"},
    {"ObjectWithSequentialKeysStaysObject", "O:1:\"C\":1:{i:0;i:5;}", "OBJECT:\n  0, INT: 5\n"},
};

INSTANTIATE_TEST_SUITE_P(Texts, PHPToJSONTest, testing::ValuesIn(kJSONCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PHPValue, WrapPutsAKeyedValueUnderItsKey) {
    // Children are used because they carry keys, unlike the top-level value.
    const CPHPValue value("a:2:{s:4:\"body\";a:1:{i:0;i:7;}i:3;N;}");
    ASSERT_EQ(value.GetChildren().size(), 2u);
    EXPECT_EQ(PhpDump(value.GetChildren()[0].ToJSON(true)),
              "OBJECT:\n  body, ARRAY:\n    0, INT: 7\n");
    EXPECT_EQ(PhpDump(value.GetChildren()[0].ToJSON(false)), "ARRAY:\n  0, INT: 7\n");
    EXPECT_EQ(PhpDump(value.GetChildren()[1].ToJSON(true)), "OBJECT:\n  3, NULL\n");
}

// Keys 0 to 99 come round three times. The first hundred match their positions, but the next pair
// has key 0 at position 100, so the result must be an object.
TEST(PHPValue, ManyRepeatedKeysConvertInOrder) {
    std::string text = "a:300:{";
    for (int i = 0; i < 300; ++i) {
        // The length prefix is computed from the key's digits: i = 142 adds s:2:"42";i:142; to the
        // text.
        text += "s:" + std::to_string(std::to_string(i % 100).size()) + ":\"" +
                std::to_string(i % 100) + "\";i:" + std::to_string(i) + ";";
    }
    text += "}";
    const CPHPValue value(text);
    ASSERT_TRUE(value.IsValid());
    const CJSONValue json = value.ToJSON(false);
    ASSERT_EQ(json.GetType(), CJSONValue::TYPE_OBJECT);
    ASSERT_EQ(json.GetCount(), 100u);
    for (uint32_t i = 0; i < 100; ++i) {
        EXPECT_EQ(json.GetMembers()[i].name, std::to_string(i));
        // The third round wins: key 42 is set to 42, then 142, then 242, which is 200 + 42, while
        // its place stays that of the first round.
        EXPECT_EQ(json.GetElement(i).ToInt(), 200 + i);
    }
}

// ---- Printing -----------------------------------------------------------------

TEST(PHPValue, PrintIndentsByDepth) {
    const CPHPValue value("O:2:\"Ab\":2:{s:1:\"x\";a:1:{i:4;d:2.5;}s:1:\"y\";b:0;}");
    CStringStream out;
    // The starting depth shifts the children but not the first line, which continues whatever the
    // caller has already written. At depth 1 they get four spaces and the nested array's element
    // six.
    value.PrintIndented(out, 1);
    EXPECT_EQ(out.GetText(),
              "OBJECT(Ab):\n"
              "    x, ARRAY:\n"
              "      4, FLOAT: 2.5\n"
              "    y, BOOL: false\n");
}

// Collects what log lines write while it is installed; the debug switch is bound to a
// flag of the fixture.
class PHPDebugPrintTest : public testing::Test {
protected:
    void SetUp() override {
        captured().clear();
        output_.write = [](const std::string& text) { captured() += text; };
        // Without a header the captured text is the dump alone and can be compared whole.
        output_.addHeader = [] { return false; };
        SetLogOutput(&output_);
        // Binds the address and not the current value, so a test switches printing by assigning
        // flag_ with no further call.
        CPHPValue::BindPrintDebugInfo(&flag_);
    }
    // Both registrations point into this fixture object, which is destroyed after each test;
    // leaving them in place would give later code dangling pointers.
    void TearDown() override {
        CPHPValue::BindPrintDebugInfo(nullptr);
        SetLogOutput(nullptr);
    }
    // Static so that the write callback can reach it without capturing the fixture. It therefore
    // outlives each test, which is why SetUp clears it.
    static std::string& captured() {
        static std::string text;
        return text;
    }

    // Registered by pointer, so it has to live as long as it is installed.
    LogOutput output_;
    bool flag_ = false;
};

TEST_F(PHPDebugPrintTest, PrintsEveryNonEmptyParseWhileSwitchedOn) {
    struct Case {
        std::string text;
        std::string printed;
    };
    const std::vector<Case> cases = {
        {"a:1:{i:0;s:1:\"v\";}", "ARRAY:\n  0, STRING: v\n"},
        {"N;", "NULL\n"},
        {"N", "INVALID\n"},  // a failed parse prints too
        {"", ""},            // an empty text prints nothing
    };
    for (const Case& c : cases) {
        flag_ = true;
        EXPECT_TRUE(CPHPValue::GetPrintDebugInfo());
        // Cleared right before the parse, so the comparison sees the output of this one
        // construction.
        captured().clear();
        { const CPHPValue value(c.text); }
        EXPECT_EQ(captured(), c.printed) << c.text;

        flag_ = false;
        captured().clear();
        { const CPHPValue value(c.text); }
        EXPECT_EQ(captured(), "") << c.text;
    }
    // An unbound switch must read as off. TearDown makes the same call again, so unbinding twice
    // has to work.
    CPHPValue::BindPrintDebugInfo(nullptr);
    EXPECT_FALSE(CPHPValue::GetPrintDebugInfo());
}

TEST_F(PHPDebugPrintTest, PrintToConsoleWritesTheDump) {
    const CPHPValue value("a:1:{s:1:\"k\";i:1;}");
    captured().clear();
    // flag_ is still false here, so an explicit print must reach the log whether or not debug
    // printing is on.
    value.PrintToConsole();
    EXPECT_EQ(captured(), "ARRAY:\n  k, INT: 1\n");
}

}  // namespace
