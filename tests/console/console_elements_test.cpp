/*
 * Checks the parts the console is built from: typed variables, commands and procedures, the values
 * they exchange, the context that carries arguments and results, and the registry that finds
 * elements by name. Tables of cases drive the parsing, argument count and listing tests. Tests on
 * the ConsoleTest fixture use its console and tell apart three outputs: the console's lines, a
 * context's stream and the results of a call.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "console/c_console.h"
#include "console/c_consolecommand.h"
#include "console/c_consolecontext.h"
#include "console/c_consoleprocedure.h"
#include "console/c_cvar.h"
#include "console_fixture.h"

namespace console_test {
namespace {

using R = std::vector<std::string>;

// ---- Typed cvars: text in, value, text out ----

struct UIntCase {
    std::string text;
    uint32_t value;
};

class CvarUIntTest : public ::testing::TestWithParam<UIntCase> {};

TEST_P(CvarUIntTest, ParsesLikeStrtoul) {
    // No case expects 7, so a FromString that leaves the value alone fails each of them.
    CCvarUInt cvar("u", 7);
    cvar.FromString(GetParam().text);
    EXPECT_EQ(cvar.value, GetParam().value);
    EXPECT_EQ(cvar.ToString(), std::to_string(GetParam().value));
}

// "-1" wraps modulo 2^32 and "99999999999" saturates, so both give 4294967295. Reading stops at
// the first character that is no digit, and a text without digits gives 0.
INSTANTIATE_TEST_SUITE_P(Console, CvarUIntTest,
                         ::testing::Values(UIntCase{"-1", 4294967295u}, UIntCase{"12abc", 12},
                                           UIntCase{"abc", 0}, UIntCase{"99999999999", 4294967295u},
                                           UIntCase{" 42", 42}));

struct IntCase {
    std::string text;
    int32_t value;
    std::string printed;
};

class CvarIntTest : public ::testing::TestWithParam<IntCase> {};

TEST_P(CvarIntTest, ParsesLikeAtoiWithSaturation) {
    CCvarInt cvar("i", 7);
    cvar.FromString(GetParam().text);
    EXPECT_EQ(cvar.value, GetParam().value);
    EXPECT_EQ(cvar.ToString(), GetParam().printed);
}

// The lowest value is written as a subtraction because 2147483648 does not fit an int. Texts
// beyond either end of the range stop at that end.
INSTANTIATE_TEST_SUITE_P(Console, CvarIntTest,
                         ::testing::Values(IntCase{"-5", -5, "-5"}, IntCase{"12abc", 12, "12"},
                                           IntCase{"x", 0, "0"}, IntCase{"5000000000", 2147483647, "2147483647"},
                                           IntCase{"-5000000000", -2147483647 - 1, "-2147483648"}));

struct BoolCase {
    std::string text;
    bool value;
};

class CvarBoolTest : public ::testing::TestWithParam<BoolCase> {};

TEST_P(CvarBoolTest, TrueInAnyCaseOrNonZero) {
    // Starting from the opposite value makes a FromString that changes nothing fail.
    CCvarBool cvar("b", !GetParam().value);
    cvar.FromString(GetParam().text);
    EXPECT_EQ(cvar.value, GetParam().value);
    EXPECT_EQ(cvar.ToString(), GetParam().value ? "true" : "false");
}

// "0.5" is true, so the number is read with its fraction; cut to an integer it would be 0. "yes"
// is neither the word "true" nor a number, and gives false.
INSTANTIATE_TEST_SUITE_P(Console, CvarBoolTest,
                         ::testing::Values(BoolCase{"TRUE", true}, BoolCase{"True", true}, BoolCase{"1", true},
                                           BoolCase{"0.5", true}, BoolCase{"yes", false},
                                           BoolCase{"0.0", false}, BoolCase{"", false}, BoolCase{"false", false}));

TEST(CvarTest, FloatPrintsWithAtLeastOneDecimal) {
    CCvarFloat cvar("f", 60.0f);
    EXPECT_EQ(cvar.ToString(), "60.0");
    // The trailing "x" is ignored. 0.25 has an exact binary form, so comparing with == is sound
    // here.
    cvar.FromString("0.25x");
    EXPECT_EQ(cvar.value, 0.25f);
    EXPECT_EQ(cvar.ToString(), "0.25");
    // Printing rounds to six decimals: 1.23456789 becomes 1.234568. Trailing zeros go, but one
    // decimal stays, as in "60.0".
    cvar.FromString("1.23456789");
    EXPECT_EQ(cvar.ToString(), "1.234568");
    cvar.Reset();
    EXPECT_EQ(cvar.value, 60.0f);
}

TEST(CvarTest, StringKeepsTextAndResets) {
    CCvarString cvar("s", "start");
    EXPECT_TRUE(cvar.IsString());
    // The blanks at both ends must survive, since a string variable takes its text untrimmed.
    cvar.FromString(" two words ");
    EXPECT_EQ(cvar.ToString(), " two words ");
    cvar.Reset();
    EXPECT_EQ(cvar.value, "start");
    EXPECT_EQ(cvar.GetMinArgs(), CConsoleElement::kNoMinimum);
    EXPECT_EQ(cvar.GetKind(), CConsoleElement::kKindCvar);
}

TEST_F(ConsoleTest, CvarPrintQuotesOnlyStrings) {
    CCvarString text("Greeting", "hi there");
    CCvarInt number("Count", -3);
    text.Print();
    number.Print();
    // The parentheses around R{...} keep the preprocessor from taking the comma in the braces as
    // one between macro arguments.
    EXPECT_EQ(OutputLines(), (R{"Greeting = \"hi there\"", "Count = -3"}));
}

TEST_F(ConsoleTest, CvarExecuteHandsBackAndSetsItsValue) {
    CCvarInt cvar("Level", 5);
    console.AddElement(&cvar);
    EXPECT_EQ(Run("Level"), R{"5"});
    // The name matches in another case, the first argument becomes the value, and further ones are
    // dropped. The result is the new value.
    EXPECT_EQ(Run("level 9 ignored"), R{"9"});
    EXPECT_EQ(cvar.value, 9);
    EXPECT_EQ(Run("Set Level 11"), R{"11"});
    // Set without a value changes nothing and hands back the current one.
    EXPECT_EQ(Run("Set LEVEL"), R{"11"});
}

// ---- Commands ----

struct CheckArgsCase {
    // A negative number is a code and not a count: such a command accepts a call without
    // arguments.
    int32_t minArgs;
    int32_t argCount;
    bool passes;
};

class CheckArgsTest : public ConsoleTest, public ::testing::WithParamInterface<CheckArgsCase> {
protected:
    // The handler is a plain function without access to the fixture object, so the count is
    // static. It outlives each case, which is why the test resets it.
    static inline int32_t s_calls = 0;
    static void Handler(CConsoleContext&) { ++s_calls; }
};

TEST_P(CheckArgsTest, NegativeCodesAlwaysPass) {
    const CheckArgsCase& c = GetParam();
    CConsoleCommand command("Probe", &CheckArgsTest::Handler, c.minArgs);
    CStringStream stream;
    CConsoleContext context(console, stream);
    // The added values are empty; only their number matters to the check.
    context.args.resize(static_cast<size_t>(c.argCount));
    s_calls = 0;
    EXPECT_EQ(command.CheckArgs(context), c.passes);
    command.Execute(context);
    EXPECT_EQ(s_calls, c.passes ? 1 : 0);
    // The text appears twice on refusal: the direct CheckArgs call writes it once, and Execute
    // checks again and writes it a second time without calling the handler.
    const std::string message = "Command requires at least " + std::to_string(c.minArgs) + " arguments.\n";
    EXPECT_EQ(stream.GetText(), c.passes ? "" : message + message);
}

INSTANTIATE_TEST_SUITE_P(Console, CheckArgsTest,
                         ::testing::Values(CheckArgsCase{-1, 0, true}, CheckArgsCase{-2, 0, true},
                                           CheckArgsCase{-3, 0, true}, CheckArgsCase{0, 0, true},
                                           CheckArgsCase{2, 1, false}, CheckArgsCase{2, 2, true}));

TEST_F(ConsoleTest, BaseHelpSaysNoneIsAvailable) {
    CStringStream stream;
    CConsoleContext context(console, stream);
    g_echo.PrintHelp(context);
    // Help goes to the console's output, while the stream of the context stays empty.
    EXPECT_EQ(OutputLines(), R{"No help available"});
    EXPECT_EQ(stream.GetText(), "");
}

TEST_F(ConsoleTest, ProcedureBindsParametersToLeadingArguments) {
    // The two parameters set the minimum of two arguments. With $a = "1" and $b = "2" the body
    // returns "1-2"; the third argument is accepted but bound to nothing.
    CConsoleProcedure procedure("Pair", {"a", "b"}, "Return $a-$b");
    EXPECT_EQ(procedure.GetMinArgs(), 2);
    CStringStream stream;
    CConsoleContext context(console, stream);
    context.AddResult("earlier");
    context.args = {CConsoleValue("1"), CConsoleValue("2"), CConsoleValue("3")};
    procedure.Execute(context);
    // The procedure's result goes in front of the one the context already held.
    EXPECT_EQ(ResultTexts(context), (R{"1-2", "earlier"}));
    EXPECT_EQ(procedure.CallFromLua(nullptr), 0);
}

// ---- Values ----

TEST(ConsoleValueTest, AppendingTextsToAnEmptyValue) {
    CConsoleValue value;
    EXPECT_EQ(value.type, CConsoleValue::kTypeEmpty);
    // Even an empty text turns an empty value into a text, whereas AppendValue with an empty value
    // leaves its target as it was.
    value.AppendText("");
    EXPECT_EQ(value.type, CConsoleValue::kTypeText);
    value.AppendText("ab");
    value.AppendText("cd");
    value.AppendChar('e');
    EXPECT_EQ(value.ToString(), "abcde");
    EXPECT_TRUE(value.items.empty());
}

TEST(ConsoleValueTest, AppendingAListMakesAList) {
    CConsoleValue text("ab");
    CConsoleValue list("cd");
    // Setting the type alone makes a list that has its own text "cd" and no items.
    list.type = CConsoleValue::kTypeList;
    // The old text "ab" is kept as the first item and the appended list becomes the second, so the
    // value has two items.
    text.AppendValue(list);
    EXPECT_EQ(text.type, CConsoleValue::kTypeList);
    ASSERT_EQ(text.items.size(), 2u);
    EXPECT_EQ(text.items[0].ToString(), "ab");
    EXPECT_EQ(text.items[0].type, CConsoleValue::kTypeText);
    EXPECT_EQ(text.items[1].ToString(), "cd");
    EXPECT_EQ(text.ToString(), "ab");  // the text it had before it became a list

    // A text appended to a list becomes its next item; the list's own text stays.
    text.AppendText("ef");
    ASSERT_EQ(text.items.size(), 3u);
    EXPECT_EQ(text.items[2].ToString(), "ef");
    EXPECT_EQ(text.ToString(), "ab");
}

TEST(ConsoleValueTest, AppendValueRules) {
    CConsoleValue empty;
    CConsoleValue target("a");
    target.AppendValue(empty);  // no bytes: nothing happens
    EXPECT_EQ(target.ToString(), "a");

    CConsoleValue fresh;
    fresh.AppendValue(CConsoleValue("b"));
    EXPECT_EQ(fresh.type, CConsoleValue::kTypeText);
    EXPECT_EQ(fresh.ToString(), "b");

    // Two texts join into one, "a" and "c" giving "ac"; a list arises only when one side is a list
    // already.
    target.AppendValue(CConsoleValue("c"));
    EXPECT_EQ(target.ToString(), "ac");
    EXPECT_EQ(target.type, CConsoleValue::kTypeText);
}

TEST(ConsoleValueTest, WideTextRoundTrip) {
    CConsoleValue value;
    value.SetWideText(u"\u00e9t\u20ac");
    // Three UTF-16 units become six UTF-8 bytes: two for U+00E9, one for "t" and three for U+20AC.
    EXPECT_EQ(value.ToString(), "\xc3\xa9t\xe2\x82\xac");
    EXPECT_EQ(value.ToWString(), u"\u00e9t\u20ac");
    EXPECT_EQ(CConsoleValue().ToWString(), u"");
}

// ---- Context helpers ----

TEST_F(ConsoleTest, ContextArgumentAccessors) {
    CStringStream stream;
    CConsoleContext context(console, stream);
    context.args = {CConsoleValue(""), CConsoleValue("a"), CConsoleValue("b c  d")};
    EXPECT_EQ(context.GetArgCount(), 3);
    EXPECT_EQ(context.GetArg(1), "a");
    // Indexes count from 0, so 3 is just past the end. Out-of-range indexes, negative ones too,
    // give the fallback, which is empty unless passed.
    EXPECT_EQ(context.GetArg(3), "");
    EXPECT_EQ(context.GetArg(-1, "def"), "def");
    EXPECT_EQ(context.GetArg(2, "def"), "b c  d");
    EXPECT_EQ(context.GetArgW(5, u"w"), u"w");
    EXPECT_EQ(context.JoinArgs(), "a b c  d");  // a leading empty argument adds no blank

    context.args.erase(context.args.begin());
    // The arguments are now "a" and "b c  d". The list leaves out the first and splits the rest at
    // each blank, so the double blank yields an empty piece.
    EXPECT_EQ(context.GetArgList(), (R{"b", "c", "", "d"}));
    context.args.resize(1);
    EXPECT_TRUE(context.GetArgList().empty());
}

TEST_F(ConsoleTest, ContextResultMoves) {
    CStringStream stream;
    CConsoleContext context(console, stream);
    CConsoleContext other(console, stream);
    context.AddResult("mine");
    other.AddResult("1");
    other.AddResultWide(u"2");
    // The taken results go before those already present, in their own order, and the source is
    // left without any.
    context.TakeResults(other);
    EXPECT_EQ(ResultTexts(context), (R{"1", "2", "mine"}));
    EXPECT_TRUE(other.results.empty());

    other.args = {CConsoleValue("Name"), CConsoleValue("x"), CConsoleValue("y")};
    context.args = {CConsoleValue("kept")};
    // "Name" is skipped and "x" and "y" are added behind "kept", which makes three arguments.
    context.CopyArgsAfterFirst(other);
    ASSERT_EQ(context.GetArgCount(), 3);
    EXPECT_EQ(context.GetArg(1), "x");
    EXPECT_EQ(context.GetArg(2), "y");
}

// ---- Registry ----

TEST_F(ConsoleTest, RegistryIsCaseInsensitiveAndKeepsTheFirst) {
    CConsoleCommand other("ECHO", EchoHandler, 0);
    // The name is taken in another case, so this leaves the first element in place without
    // reporting it; TryAddElement answers false for the same clash.
    console.AddElement(&other);
    EXPECT_EQ(console.FindElement("echo"), &g_echo);
    EXPECT_EQ(console.FindElement("eChO"), &g_echo);
    EXPECT_FALSE(console.TryAddElement(&other));
    EXPECT_EQ(console.FindElement("missing"), nullptr);
    // The name exists but belongs to a command, so the search for variables gives null.
    EXPECT_EQ(console.FindCvar("Echo"), nullptr);
    EXPECT_EQ(console.FindCvar("CON_MAXOUTPUTHISTORY"), &con_maxOutputHistory);
}

TEST_F(ConsoleTest, StringCvarsMadeAtRunTime) {
    CCvarString* made = CreateStringCvar("Fresh", "v1");
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(FindCvar("fresh"), made);
    // A name already used by a variable or a command, in whatever case, gives null instead of a
    // second element.
    EXPECT_EQ(CreateStringCvar("FRESH", "other"), nullptr);
    EXPECT_EQ(CreateStringCvar("echo", "other"), nullptr);
    EXPECT_EQ(Run("Set Fresh v2"), R{"v2"});
    // Set changes the value only; the default stays the text given at creation.
    EXPECT_EQ(made->defaultValue, "v1");
    EXPECT_EQ(Run("Set Echo x"), R{});  // the name of a command: nothing happens
}

TEST_F(ConsoleTest, RegisterAddsToTheCurrentConsole) {
    CConsoleCommand command("Registered", EchoHandler, 1);
    command.Register();
    // The same pointer comes back: the registry refers to the element itself and not to a copy, so
    // the element must outlive its use there.
    EXPECT_EQ(console.FindElement("registered"), &command);
}

struct ListCase {
    // This becomes part of the test's name, so it must be unique among the cases and hold only
    // letters, digits or underscores.
    const char* name;
    std::string pattern;
    R commands;
};

class ListCommandsTest : public ConsoleTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ListCommandsTest, MatchesByContentOrWildcard) {
    console.DefineProcedure("MyProc", {}, "");
    console.ListCommands(GetParam().pattern);
    EXPECT_EQ(OutputLines(), GetParam().commands);
}

// A pattern without wildcards matches anywhere in a name, while one with them must cover the whole
// name: "e*" finds Echo and Eval but not Set. "con_" finds nothing because variables are not
// listed here.
INSTANTIATE_TEST_SUITE_P(
    Console, ListCommandsTest,
    ::testing::Values(ListCase{"Substring", "HIST", R{"ConsoleHistoryAppend", "ConsoleHistoryAppendLua"}},
                      ListCase{"WildcardWholeKey", "e*", R{"Echo", "Eval"}},
                      ListCase{"QuestionMark", "?o?", R{"Not"}},
                      ListCase{"ProceduresListed", "proc", R{"MyProc", "Proc"}},
                      ListCase{"CvarsLeftOut", "con_", R{}},
                      ListCase{"Everything", "",
                               R{"ConsoleHistoryAppend", "ConsoleHistoryAppendLua", "Echo", "Eval", "MyProc",
                                 "Not", "Proc", "Return", "Set"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConsoleTest, ListCvarsPrintsEachMatch) {
    console.ListCvars("con_max*");
    EXPECT_EQ(OutputLines(), (R{"con_maxInputHistory = 64", "con_maxOutputHistory = 5000"}));
    // Clearing the output lets the second listing be compared on its own.
    console.Clear();
    console.ListCvars("LOGHEAD");
    EXPECT_EQ(OutputLines(), R{"con_addLogHeader = false"});
}

}  // namespace
}  // namespace console_test
