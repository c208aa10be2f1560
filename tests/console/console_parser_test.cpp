/*
 * Feeds console text to the interpreter and checks three things: the results left in the context,
 * what Echo wrote to the context's stream, and the messages logged to the console. Run returns the
 * first and fills in the second, while OutputLines shows the third, so an error message never
 * appears in a test's output string. A table covers the syntax. The tests after it cover minimum
 * argument counts, the bounds on nesting, value bytes and statements, the replacement of commands,
 * and script files.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "console/c_console.h"
#include "console/c_consoleelement.h"
#include "console_fixture.h"
#include "foundation/files/c_path.h"

namespace console_test {
namespace {

// One text with what it must leave behind. The results are those standing when the text ends, so a
// later Echo wipes what an earlier Set returned.
struct ParseCase {
    const char* name;
    std::string text;
    std::vector<std::string> results;
    std::string output;  // what Echo wrote
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name on a failure, so
// it has to stay in the namespace of ParseCase.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

class ParserTest : public ConsoleTest, public ::testing::WithParamInterface<ParseCase> {};

// Both sides are compared even when the expected one is empty, so stray output or leftover results
// fail a case too.
TEST_P(ParserTest, ResultsAndOutput) {
    const ParseCase& c = GetParam();
    std::string output;
    const std::vector<std::string> results = Run(c.text, &output);
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(output, c.output);
}

using R = std::vector<std::string>;

// Quotes and braces open only at the start of a word. In "a""b" the first pair gives a and the
// word goes on, so the second pair stays as ordinary bytes: a"b". An escaped byte or a bracket
// result leaves the parser at the word start, so \a"b" gives the two words a and b. A bad hex
// digit counts as zero, so \xg1 is the byte 1. EvalJoinsSeveralArguments prints only a, since Eval
// runs Echo a b and the Echo here writes its first argument alone.
const ParseCase kParseCases[] = {
    // Words and statements.
    {"BlanksAndTabsSplitWords", "Return a  b\tc", R{"a", "b", "c"}, ""},
    {"SemicolonAndLineFeedEndStatements", "Echo a; Echo b\nEcho c", R{}, "a\nb\nc\n"},
    {"CommandNameInAnyCase", "eCHO hi", R{}, "hi\n"},
    {"CarriageReturnIsIgnored", "Echo a\r\nEcho b\r\r", R{}, "a\nb\n"},
    {"ControlAndHighBytesAreOrdinary", "Return a\x01\xc3\xa9", R{"a\x01\xc3\xa9"}, ""},

    // Quotes.
    {"QuotedArgumentKeepsBlanks", "Return \"a b\" c", R{"a b", "c"}, ""},
    {"QuotedArgumentKeepsSemicolonAndLineFeed", "Return \"a;b\nc\"", R{"a;b\nc"}, ""},
    {"WordGoesOnAfterClosingQuote", "Return \"a b\"c", R{"a bc"}, ""},
    {"QuoteInsideWordIsOrdinary", "Return a\"b\"", R{"a\"b\""}, ""},
    {"TwoQuotesGiveEmptyArgument", "Return \"\" x", R{"", "x"}, ""},
    {"QuotedAThenQuotedBIsOneWord", "Return \"a\"\"b\"", R{"a\"b\""}, ""},
    {"FourQuotesAreTwoEmptyWords", "Return \"\"\"\"", R{"", ""}, ""},
    {"UnclosedQuoteTakesTheRest", "Return \"a b; c", R{"a b; c"}, ""},

    // Braces.
    {"BracedArgumentIsLiteral", "Return {a $b [c] d;e \\n}", R{"a $b [c] d;e \\n"}, ""},
    {"InnerBracesStay", "Return {a {b} c}", R{"a {b} c"}, ""},
    {"BracedWordSpansLines", "Return {a\nb}\n", R{"a\nb"}, ""},
    {"TwoEmptyBracePairsAreTwoWords", "Return {}{}", R{"", ""}, ""},
    {"BracedAThenBracedBIsOneWord", "Return {a}{b}", R{"a{b}"}, ""},
    {"BraceInsideWordIsOrdinary", "Return a{b}", R{"a{b}"}, ""},
    {"BraceInsideQuotesIsOrdinary", "Return \"{a\"", R{"{a"}, ""},

    // Backslash escapes.
    {"HexEscape", "Return \\x41\\x6a", R{"Aj"}, ""},
    {"HexEscapeWithBadDigitCountsZero", "Return \\xg1", R{"\x01"}, ""},
    {"HexEscapeCutShortDropsTheX", "Return \\x4", R{"4"}, ""},
    {"LineFeedAndTabEscapes", "Return a\\nb\\tc", R{"a\nb\tc"}, ""},
    {"EscapedSpecialsAreLiteral", "Return \\$a \\[x\\] \\\\ \\\" \\{ \\;", R{"$a", "[x]", "\\", "\"", "{", ";"}, ""},
    {"EscapedLineFeedJoinsLines", "Return a\\\nb", R{"a\nb"}, ""},
    {"EscapedByteKeepsWordStart", "Return \\a\"b\"", R{"a", "b"}, ""},
    {"EscapedCarriageReturnIsKept", "Return a\\\rb", R{"a\rb"}, ""},

    // Dollar substitution.
    {"CvarSubstitution", "Set a b\nEcho $a", R{}, "b\n"},
    {"BracedNameSubstitution", "Set a b\nEcho ${a}x", R{}, "bx\n"},
    {"DotEndsTheName", "Set a b\nEcho $a.x", R{}, "b.x\n"},
    {"SubstitutionInsideQuotes", "Set a b\nEcho \"x$a y\"", R{}, "xb y\n"},
    {"SubstitutionInsideBracesIsLiteral", "Set a b\nEcho {$a}", R{}, "$a\n"},
    {"UnknownNameIsUndefined", "Echo $nothing", R{}, "(UNDEFINED)\n"},
    {"LoneDollarIsUndefined", "Echo $ ", R{}, "(UNDEFINED)\n"},
    {"BracedNameMayHoldBlanks", "Set {a b} 1\nEcho ${a b}", R{}, "1\n"},
    {"UnclosedBracedNameIsDropped", "Echo ${abc", R{}, "\n"},
    {"NameAtEndOfText", "Set a b\nReturn x$a", R{"xb"}, ""},
    {"CvarNameInAnyCase", "Set Mixed v\nEcho $MIXED", R{}, "v\n"},
    {"ProcedureLocalsShadowCvars", "Set a cvar\nProc p {a} {Return $a}\np local", R{"local"}, ""},
    {"LocalsAreExactCase", "Proc p {a} {Return $A}\np local", R{"(UNDEFINED)"}, ""},

    // Bracketed sub-commands.
    {"BracketResultJoinsTheWord", "Return x[Not 0]y", R{"x1y"}, ""},
    {"BracketKeepsWordStart", "Return [Not 0]\"b\"", R{"1", "b"}, ""},
    {"BracketInsideWordQuoteIsOrdinary", "Return x[Not 0]\"b\"", R{"x1\"b\""}, ""},
    {"NestedBrackets", "Return [Not [Not 0]]", R{"0"}, ""},
    {"BracketInsideQuotes", "Return \"a [Not 0] b\"", R{"a 1 b"}, ""},
    {"BracketInsideBracesIsLiteral", "Return {[Not 0]}", R{"[Not 0]"}, ""},
    {"ClosingBracketOutsideSubCommandIsOrdinary", "Return a]b", R{"a]b"}, ""},
    {"QuotedClosingBracketStillEndsSubCommand", "Echo [Not \"0]\"", R{}, "1\n"},
    {"UnclosedBracketEndsTheWholeText", "Return [Not 0", R{"1"}, ""},
    {"ReturnInsideBracketStopsEverything", "Echo [Return x y]\nEcho after", R{"x", "y"}, ""},
    {"ReturnStopsTheRestOfTheText", "Return a; Echo after", R{"a"}, ""},
    {"EvalRunsInItsOwnContext", "Eval Return x\nReturn y", R{"y"}, ""},
    {"EvalJoinsSeveralArguments", "Eval Echo a b", R{}, "a\n"},
    {"ProcedureHandsBackResults", "Proc p {a b} {Return $b $a}\np x y", R{"y", "x"}, ""},
};

// The case name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Console, ParserTest, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConsoleTest, EchoWithoutArgumentReportsTheMinimum) {
    std::string output;
    Run("Echo", &output);
    EXPECT_EQ(output, "");
    // The refusal goes to the log, not to the stream of the context that ran the command, hence
    // the empty output above.
    EXPECT_EQ(OutputLines(), R{"Insufficient number of arguments to command 'Echo', have 0 expected at least 1"});
}

TEST_F(ConsoleTest, UnknownCommandIsReportedWithCaretsDoubled) {
    std::string output;
    Run("foo^1 a b\nEcho next", &output);
    // The arguments a and b are not reported, and the caret is written twice: foo^1 becomes
    // foo^^1.
    EXPECT_EQ(OutputLines(), R{"Invalid command name: 'foo^^1'"});
    EXPECT_EQ(output, "next\n");  // parsing goes on with the next statement
}

TEST_F(ConsoleTest, ProcedureWithTooFewArgumentsDoesNotRun) {
    std::string output;
    Run("Proc p {a b} {Echo ran}\np one", &output);
    EXPECT_EQ(output, "");
    // The minimum of a procedure is the number of its parameters, here two.
    EXPECT_EQ(OutputLines(), R{"Insufficient number of arguments to command 'p', have 1 expected at least 2"});
}

// Minimum codes: -2 supplies one empty argument, -3 asks for one, -1 asks for none.
struct MinimumCase {
    // Zero or more is the smallest argument count accepted; negative values are codes.
    int32_t code;
    std::string text;
    int32_t argsSeen;  // -1: the command did not run
};

// Count is static and cannot reach the fixture object, so it reports through a static field that
// outlives a single test.
class MinimumArgsTest : public ConsoleTest, public ::testing::WithParamInterface<MinimumCase> {
protected:
    static inline int32_t s_seen = -1;
    static void Count(CConsoleContext& context) { s_seen = context.GetArgCount(); }
};

TEST_P(MinimumArgsTest, AppliedByRunCommand) {
    const MinimumCase& c = GetParam();
    // The console is given the address of a local object, so Probe may be run only while this body
    // lasts.
    CConsoleCommand command("Probe", &MinimumArgsTest::Count, c.code);
    console.AddElement(&command);
    // Clears what an earlier case left; a command that is refused must leave -1 here.
    s_seen = -1;
    Run(c.text);
    EXPECT_EQ(s_seen, c.argsSeen);
}

// With -2 a bare Probe sees one argument, the supplied empty one, but two given arguments stay
// two. With -3 or 2, too few arguments keep the handler from running, so -1 remains. The code -7
// acts like no minimum.
INSTANTIATE_TEST_SUITE_P(Console, MinimumArgsTest,
                         ::testing::Values(MinimumCase{-1, "Probe", 0}, MinimumCase{-2, "Probe", 1},
                                           MinimumCase{-2, "Probe a b", 2}, MinimumCase{-3, "Probe", -1},
                                           MinimumCase{-3, "Probe a", 1}, MinimumCase{2, "Probe a", -1},
                                           MinimumCase{2, "Probe a b", 2}, MinimumCase{-7, "Probe", 0}));

TEST_F(ConsoleTest, SuppliedEmptyArgumentIsOfTypeEmpty) {
    // Static so that the lambda can write to it without a capture.
    static CConsoleValue seen;
    CConsoleCommand command("Probe", [](CConsoleContext& context) { seen = context.args.at(0); }, -2);
    console.AddElement(&command);
    // Old text makes sure that the empty value below was really written by the command.
    seen.SetText("stale");
    Run("Probe");
    EXPECT_EQ(seen.type, CConsoleValue::kTypeEmpty);
    EXPECT_TRUE(seen.bytes.empty());
}

TEST_F(ConsoleTest, DeepBracketNestingIsRefusedWithoutCrashing) {
    // The brackets are never closed, so each one would open a further level. Echo itself does not
    // run, because its argument never gets finished.
    const std::string deep = "Echo " + std::string(100000, '[') + "Not 0";
    std::string output;
    Run(deep, &output);
    EXPECT_EQ(output, "");
    const auto lines = OutputLines();
    // One message for the whole text: the refusal stops all the outer levels instead of being
    // reported again by each.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("nested deeper than"), std::string::npos) << lines[0];

    // The console is usable again right after.
    Run("Echo fine", &output);
    EXPECT_EQ(output, "fine\n");
}

TEST_F(ConsoleTest, NestingJustBelowTheLimitStillRuns) {
    const int32_t levels = CConsole::kMaxNesting - 1;  // the outer text is one level
    std::string text = "Return ";
    for (int32_t i = 0; i < levels; ++i) {
        text += "[Not ";
    }
    text += "0" + std::string(static_cast<size_t>(levels), ']');
    // Each Not flips the value, so an odd number of levels turns 0 into 1. With three levels it
    // goes 0, 1, 0, 1.
    EXPECT_EQ(Run(text), R{levels % 2 == 1 ? "1" : "0"});
    EXPECT_TRUE(OutputLines().empty());
}

TEST_F(ConsoleTest, SelfRecursiveProcedureIsStoppedWithAMessage) {
    std::string output;
    // The argument gains one x per call: 0, x0, xx0 and so on. Nothing in the body ends the
    // recursion, so only the nesting limit can.
    Run("Proc down {n} {Echo $n; down x$n}\ndown 0\nEcho after", &output);
    const auto lines = OutputLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("nested deeper than"), std::string::npos);
    // Every level echoed once before the limit; the text after the call was stopped too.
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), CConsole::kMaxNesting - 1);
    EXPECT_EQ(output.find("after"), std::string::npos);

    Run("Echo again", &output);
    EXPECT_EQ(output, "again\n");
}

TEST_F(ConsoleTest, ValueThatDoublesAtEveryCallIsStoppedAtTheSizeBound) {
    std::string output;
    // The argument doubles in length at each call: 1, 2, 4 and so on. The bound is 2 to the 24th,
    // so it is passed by the 24th doubling at the latest.
    Run("Proc f {a} {f $a$a}; f x; Echo after", &output);
    const auto lines = OutputLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Console text held more than 16777216 bytes of values; the text was stopped.");
    EXPECT_EQ(output.find("after"), std::string::npos);
    // The bytes held by the stopped calls must be given back, or the next text would start with
    // less room.
    EXPECT_EQ(console.GetHeldValueBytes(), 0u);

    // The bound counts every running call's words: a big value handed down calls that
    // each keep a copy stops as well, long before the nesting limit.
    console.Clear();
    // Each call of keep holds its own copy of a million bytes, so the 17th copy passes the bound
    // at the latest, although no single value comes near it.
    Run("Set big " + std::string(1000000, 'v') + "; Proc keep {a n} {keep $a x$n}; keep $big 0", &output);
    ASSERT_EQ(OutputLines().size(), 1u);
    EXPECT_NE(OutputLines()[0].find("bytes of values"), std::string::npos) << OutputLines()[0];

    Run("Echo fine", &output);
    EXPECT_EQ(output, "fine\n");
}

TEST_F(ConsoleTest, TextThatFansOutIsStoppedAtTheStatementBound) {
    // Nine procedures, each calling the next ten times: 10^8 calls of the last one.
    static uint64_t leaves = 0;
    // The leaf count is static because a lambda without captures can still reach it.
    CConsoleCommand leaf("Leaf", [](CConsoleContext&) { ++leaves; }, 0);
    console.AddElement(&leaf);
    std::string text;
    for (int level = 1; level <= 9; ++level) {
        // A body may name a procedure that is not defined yet: braces keep it as plain text, and
        // the name is looked up when the body runs.
        const std::string next = level == 9 ? "Leaf" : "p" + std::to_string(level + 1);
        std::string body;
        for (int call = 0; call < 10; ++call) {
            body += next + ";";
        }
        text += "Proc p" + std::to_string(level) + " {} {" + body + "}\n";
    }
    leaves = 0;
    std::string output;
    Run(text + "p1\nEcho after", &output);
    const auto lines = OutputLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Console text ran more than 1000000 statements; the text was stopped.");
    EXPECT_EQ(output.find("after"), std::string::npos);
    EXPECT_GT(leaves, 0u);
    // The procedure calls count as statements too, so the leaves alone stay below the bound.
    EXPECT_LT(leaves, CConsole::kMaxStatementsPerText);

    // The count starts again with the next text: a smaller fan-out runs to its end.
    leaves = 0;
    Run("p7", &output);
    // p7 calls p8 ten times, which makes 100 calls of p9 and 1000 of Leaf.
    EXPECT_EQ(leaves, 1000u);
    // The single line is still the message from the first text, so this one added none.
    EXPECT_EQ(OutputLines().size(), 1u);
}

TEST_F(ConsoleTest, ProcedureThatRedefinesItselfFinishesItsOldBody) {
    std::string output;
    // The first call replaces p in its opening statement, yet must still echo old and return 1
    // from the body it began with. The running call therefore cannot depend on the stored body
    // staying unchanged.
    const auto results = Run("Proc p {} {Proc p {} {Echo new}; Echo old; Return [Not 0]}\np", &output);
    EXPECT_EQ(output, "old\n");
    EXPECT_EQ(results, R{"1"});
    Run("p", &output);
    EXPECT_EQ(output, "new\n");
}

// A Lua console command stand-in that registers a new command under its own name while
// it runs, then still reads its own fields.
class SelfReplacingCommand : public CConsoleElement {
public:
    // The reply tells the generations apart: each replacement answers with one more plus sign than
    // the command that registered it.
    SelfReplacingCommand(const std::string& name, std::string reply)
        : CConsoleElement(name, kKindLuaCommand), reply_(std::move(reply)) {}
    int32_t GetMinArgs() const override { return 0; }
    void Execute(CConsoleContext& context) override {
        // The console may let go of its reference to this object here. Reading reply_ afterwards
        // works only if whoever runs the command holds one of its own, so the order of these two
        // statements is the point of the test.
        context.console->AddLuaCommand(std::make_shared<SelfReplacingCommand>(GetName(), reply_ + "+"));
        context.AddResult(reply_);
    }

private:
    std::string reply_;
};

TEST_F(ConsoleTest, LuaCommandReplacedWhileRunningStaysValid) {
    ASSERT_TRUE(console.AddLuaCommand(std::make_shared<SelfReplacingCommand>("Again", "a")));
    // The running command answers a even though its successor is already registered; the second
    // run reaches the successor, which answers a+.
    EXPECT_EQ(Run("Again"), R{"a"});
    EXPECT_EQ(Run("Again"), R{"a+"});
}

// Names are matched without regard to case and across kinds. A definition may replace an element
// of its own kind, but a procedure cannot take over a built-in command, nor can a Lua command take
// over a built-in or a procedure.
TEST_F(ConsoleTest, ReplacementKeepsToItsOwnKind) {
    EXPECT_FALSE(console.DefineProcedure("echo", {}, "Return x"));
    EXPECT_FALSE(console.AddLuaCommand(std::make_shared<SelfReplacingCommand>("ECHO", "x")));
    // Comparing addresses shows that the original command is still the one registered.
    EXPECT_EQ(console.FindElement("Echo"), &g_echo);

    EXPECT_TRUE(console.DefineProcedure("p", {}, "Return 1"));
    EXPECT_FALSE(console.AddLuaCommand(std::make_shared<SelfReplacingCommand>("P", "x")));
    EXPECT_TRUE(console.DefineProcedure("P", {}, "Return 2"));
    EXPECT_EQ(Run("p"), R{"2"});
    // The replacement brings its own spelling of the name, which a lookup in the other case still
    // finds.
    EXPECT_EQ(console.FindElement("p")->GetName(), "P");
}

TEST_F(ConsoleTest, EmptyStatementClearsTheResults) {
    // A line feed at the end of the text adds no empty statement, so the value of Set survives.
    // This first Set creates x; the next one goes through the cvar's own Execute.
    EXPECT_EQ(Run("Set x 3\n"), R{"3"});
    // Between the semicolon and the line feed stands an empty statement, and it wipes the 4.
    EXPECT_EQ(Run("Set x 4;\n"), R{});
}

// Text given directly to the parser keeps a carriage return after a backslash, as the table shows.
// In a file it must vanish there and inside braces as well, or the two outputs would differ.
TEST_F(ConsoleTest, ScriptFilesWithCrLfRunLikeLf) {
    const std::string directory = ::testing::TempDir();
    struct Script {
        std::string path;
        std::string text;
    };
    const std::vector<Script> scripts = {
        {directory + "console_lf.gcl", "Echo one\nEcho two\\\nlines\nEcho {a\nb}\n"},
        {directory + "console_crlf.gcl", "Echo one\r\nEcho two\\\r\nlines\r\nEcho {a\r\nb}\r\n"},
    };
    std::vector<std::vector<std::string>> outputs;
    for (const Script& script : scripts) {
        // Binary mode keeps the line ends as written; text mode on Windows would turn each line
        // feed into a pair.
        FILE* file = std::fopen(script.path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(script.text.data(), 1, script.text.size(), file);
        std::fclose(file);

        // Drops the previous script's lines so that each entry holds one script's output.
        console.Clear();
        // Script output goes to the console itself.
        EXPECT_TRUE(console.ExecuteFile(CPath(script.path, CPath::kSystem)));
        outputs.push_back(OutputLines());
        std::remove(script.path.c_str());
    }
    // Three Echo statements give five lines, because the escaped and the braced line feed each
    // stay inside one argument and split it when printed.
    EXPECT_EQ(outputs[0], (R{"one", "two", "lines", "a", "b"}));
    EXPECT_EQ(outputs[1], outputs[0]);
}

TEST_F(ConsoleTest, MissingScriptFileIsLogged) {
    // A file that cannot be found gives false and one logged line, with no text run.
    EXPECT_FALSE(console.ExecuteFile(CPath(::testing::TempDir() + "no_such_script.gcl", CPath::kSystem)));
    EXPECT_EQ(OutputLines(), R{"File not found."});
}

}  // namespace
}  // namespace console_test
