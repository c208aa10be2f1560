/*
 * Exercises the console's text handling and its shell: input histories and their escaped text
 * form, statements typed over several lines, name completion, word selection and the hiding of
 * sensitive commands. Many tests type lines through the fixture's console or its shell, then
 * compare the recorded history, the printed output lines or the results left in a context. Table
 * cases feed parameterised fixtures, so a new case needs a new row and no new test body. A history
 * is followed from adding entries, through WriteHistory, to running the written text in a second
 * console.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "console/c_console.h"
#include "console/c_consoleshell.h"
#include "console/console_text.h"
#include "console_fixture.h"
#include "foundation/files/c_path.h"

namespace console_test {
namespace {

using R = std::vector<std::string>;

// Copies the list in its own order, newest first, so that it can be compared with a literal and
// later additions leave the copy unchanged.
R History(CConsole& console, int32_t mode) {
    const auto& history = console.GetInputHistory(mode);
    return R(history.begin(), history.end());
}

// ---- Input histories ----

TEST_F(ConsoleTest, HistoryKeepsNewestFirstWithoutRepeats) {
    // A repeat is dropped when it equals the newest entry: the second "a" is skipped, but the "a"
    // after "b" is kept, which leaves a, b, a. The empty line adds nothing.
    for (const char* line : {"a", "a", "b", "a", ""}) {
        console.AddInputHistory(0, line);
    }
    EXPECT_EQ(History(console, 0), (R{"a", "b", "a"}));
    EXPECT_TRUE(History(console, 1).empty());
    console.AddInputHistory(1, "lua");
    EXPECT_EQ(History(console, 1), R{"lua"});
    // Comparing addresses shows that the unknown mode 7 falls back to the very list of mode 0 and
    // not to a copy of it.
    EXPECT_EQ(&console.GetShell().GetHistory(7), &console.GetInputHistory(0));
}

TEST_F(ConsoleTest, HistoryLimitDropsTheOldest) {
    // One addition more than the limit of 64 pushes out line1, so line2 becomes the oldest entry.
    for (int i = 1; i <= 65; ++i) {
        console.AddInputHistory(0, "line" + std::to_string(i));
    }
    const R history = History(console, 0);
    ASSERT_EQ(history.size(), 64u);
    EXPECT_EQ(history.front(), "line65");
    EXPECT_EQ(history.back(), "line2");
}

TEST_F(ConsoleTest, LoweredLimitDropsOneEntryPerAddition) {
    for (int i = 1; i <= 64; ++i) {
        console.AddInputHistory(0, "line" + std::to_string(i));
    }
    // An addition removes at most one old entry, so the list does not shrink to the new limit. It
    // holds 64 entries; new1 pushes out line1 and new2 pushes out line2, which leaves 64 entries
    // with line3 at the back.
    con_maxInputHistory.value = 10;
    console.AddInputHistory(0, "new1");
    console.AddInputHistory(0, "new2");
    const R history = History(console, 0);
    ASSERT_EQ(history.size(), 64u);
    EXPECT_EQ(history.back(), "line3");

    CStringStream written;
    console.WriteHistory(written);
    // Writing does not apply the lowered limit either: the 64 entries give 64 lines.
    EXPECT_EQ(std::count(written.GetText().begin(), written.GetText().end(), '\n'), 64);
}

TEST_F(ConsoleTest, HistoryRoundTripsThroughTheConfigurationFile) {
    // The entries cover what would break a quoted word when it is read back: quotes, variables,
    // brackets, backslashes, control characters and bytes above ASCII. Braces, semicolons and
    // carets are included because they need no escape.
    const std::vector<std::string> consoleEntries = {
        "plain",
        "Echo \"quoted\" $name [Not 0] back\\slash",
        "line\nfeed\rcarriage\ttab \xc3\xa9 \x7f end]",
        "{braces} ; semicolon ^caret",
    };
    const std::vector<std::string> luaEntries = {"print(\"x\")", "a = [[long]]\n"};
    for (const std::string& entry : consoleEntries) {
        console.AddInputHistory(0, entry);
    }
    for (const std::string& entry : luaEntries) {
        console.AddInputHistory(1, entry);
    }
    CStringStream written;
    ASSERT_TRUE(console.WriteHistory(written));
    const std::string& text = written.GetText();
    // The rfind from position 0 tests for a prefix. "plain" was added first and is written first:
    // the file runs from oldest to newest, so that replaying it rebuilds the newest-first order.
    EXPECT_EQ(text.rfind("ConsoleHistoryAppend \"plain\"\n", 0), 0u) << text;
    EXPECT_NE(text.find("ConsoleHistoryAppend \"Echo \\\"quoted\\\" \\$name \\[Not 0\\] back\\\\slash\"\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"line\\nfeed\\x0dcarriage\\x09tab \\xc3\\xa9 \\x7f end\\]\"\n"), std::string::npos) << text;
    // One line per entry.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);

    const std::string path = ::testing::TempDir() + "console_history.gcl";
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);

    // The written lines are commands, so the second console needs both append commands before it
    // can run the file.
    CConsole restored;
    restored.MakeCurrent();
    restored.AddElement(&g_historyAppend);
    restored.AddElement(&g_historyAppendLua);
    ASSERT_TRUE(restored.ExecuteFile(CPath(path, CPath::kSystem)));
    std::remove(path.c_str());
    EXPECT_EQ(History(restored, 0), History(console, 0));
    EXPECT_EQ(History(restored, 1), History(console, 1));
    // A single empty output line means that the replay printed nothing, neither an echo nor an
    // error message.
    EXPECT_TRUE(restored.GetOutput().size() == 1 && restored.GetOutput().front().text.empty());
    // The restored console ends with this scope, so the fixture's console has to be the current
    // one again before that.
    console.MakeCurrent();
}

TEST(ConsoleTextTest, EscapeConsoleTextForms) {
    EXPECT_EQ(EscapeConsoleText("a\"$[\\]b"), "a\\\"\\$\\[\\\\\\]b");
    // Only the line feed has a short form here. The tab, the other control character, 0x7f and the
    // bytes from 0x80 up become \x with two lowercase digits, a fixed width that keeps a following
    // character out of the escape.
    EXPECT_EQ(EscapeConsoleText(std::string("\n\t\x01\x7f\x80\xff", 6)), "\\n\\x09\\x01\\x7f\\x80\\xff");
    EXPECT_EQ(EscapeConsoleText("{};^ ok"), "{};^ ok");
}

TEST(ConsoleTextTest, EscapeCaretsDoublesEveryCaret) {
    EXPECT_EQ(EscapeCarets("^1a^^"), "^^1a^^^^");
    EXPECT_EQ(EscapeCaretsWide(u"\u00e9^"), u"\u00e9^^");
    EXPECT_EQ(EscapeCarets(""), "");
}

// ---- Statements over several lines ----

struct CompleteCase {
    std::string text;
    bool complete;
};

class CompleteStatementTest : public ::testing::TestWithParam<CompleteCase> {};

TEST_P(CompleteStatementTest, MirrorsTheParser) {
    EXPECT_EQ(CConsole::IsCompleteStatement(GetParam().text), GetParam().complete) << GetParam().text;
}

// A brace or quote opens a group only at the start of a word, so "Echo a{" is complete while "Echo
// {" waits. Braces nest, so "{{a}" still lacks one, but a bracket ends at the first "]", so "[[Not
// 0]" is complete. A backslash at the very end waits for the next line unless it is itself
// escaped. Inside braces it does not protect the closing brace, as "{\}" shows.
INSTANTIATE_TEST_SUITE_P(Console, CompleteStatementTest,
                         ::testing::Values(CompleteCase{"", true}, CompleteCase{"Echo a", true},
                                           CompleteCase{"Echo {", false}, CompleteCase{"Echo {a}", true},
                                           CompleteCase{"Echo {{a}", false}, CompleteCase{"Echo a{", true},
                                           CompleteCase{"Echo \"a", false}, CompleteCase{"Echo a\"", true},
                                           CompleteCase{"Echo \"{\"", true}, CompleteCase{"Echo [Not 0", false},
                                           CompleteCase{"Echo [[Not 0]", true}, CompleteCase{"Echo a\\", false},
                                           CompleteCase{"Echo a\\\\", true}, CompleteCase{"Echo ${a", false},
                                           CompleteCase{"Echo ${a}", true}, CompleteCase{"Echo {\\}", true},
                                           CompleteCase{"Echo \\{", true}));

TEST_F(ConsoleTest, OpenBraceWaitsForTheRestOfTheStatement) {
    CConsoleShell& shell = console.GetShell();
    std::string prompt;
    EXPECT_EQ(shell.GetPrompt(prompt, 0), ">");
    CStringStream stream;
    CConsoleContext context(console, stream);
    // ExecuteInput returns false while it holds unfinished text. The lines are joined with line
    // feeds, so the statement finally run is "Return {a\nb\nc} d", which gives two results, and
    // the pending text is empty afterwards.
    EXPECT_FALSE(console.ExecuteInput(context, "Return {a"));
    EXPECT_EQ(shell.GetPrompt(prompt, 0), ">>");
    EXPECT_FALSE(console.ExecuteInput(context, "b"));
    EXPECT_TRUE(console.ExecuteInput(context, "c} d"));
    EXPECT_EQ(ResultTexts(context), (R{"a\nb\nc", "d"}));
    EXPECT_EQ(shell.GetPrompt(prompt, 0), ">");
    EXPECT_TRUE(console.GetPendingInput().empty());
}

TEST_F(ConsoleTest, TrailingBackslashContinuesTheWord) {
    CStringStream stream;
    CConsoleContext context(console, stream);
    // The backslash escapes the line feed that joins the two lines. The line feed therefore
    // becomes part of the word instead of ending the statement, and the one result is "a\nb".
    EXPECT_FALSE(console.ExecuteInput(context, "Return a\\"));
    EXPECT_TRUE(console.ExecuteInput(context, "b"));
    EXPECT_EQ(ResultTexts(context), R{"a\nb"});
}

TEST_F(ConsoleTest, ShellRecordsRunsAndPrintsResults) {
    CConsoleShell& shell = console.GetShell();
    EXPECT_EQ(shell.name, "Shell");
    shell.Execute(0, "Set x 3", nullptr);
    shell.Execute(0, "Return {a", nullptr);  // unfinished input is recorded too
    shell.Execute(0, "b}", nullptr);
    // The result "a\nb" is printed as two lines, while the history keeps the typed lines as
    // separate entries and not the joined statement.
    EXPECT_EQ(OutputLines(), (R{"3", "a", "b"}));
    EXPECT_EQ(History(console, 0), (R{"b}", "Return {a", "Set x 3"}));
    EXPECT_EQ(shell.GetChangeCount(0), 0);
}

TEST_F(ConsoleTest, ShellPassesItsSourceToTheContext) {
    // Static, because a lambda without captures can use it and so still converts to a plain
    // function pointer. The address of view serves as a mere identity and is not read through.
    static const void* seen = nullptr;
    CConsoleCommand probe("Probe", [](CConsoleContext& context) { seen = context.source; }, 0);
    console.AddElement(&probe);
    int view = 0;
    console.GetShell().Execute(0, "Probe", &view);
    EXPECT_EQ(seen, &view);
}

TEST_F(ConsoleTest, LuaModeWithoutLuaSideDoesNothingHarmful) {
    std::string prompt;
    EXPECT_EQ(console.GetShell().GetPrompt(prompt, 1), "Lua> ");
    console.GetShell().Execute(1, "print(1)", nullptr);
    EXPECT_EQ(History(console, 1), R{"print(1)"});
    EXPECT_EQ(OutputLines(), R{"Lua is not available."});
}

// ---- Completion ----

struct CompletionCase {
    const char* name;
    std::u16string line;
    int32_t cursor;
    bool completes;
    std::u16string lineAfter;
    int32_t cursorAfter;
    R printed;
};

// googletest finds this overload through the parameter's namespace and prints the name instead of
// the raw bytes of the struct.
void PrintTo(const CompletionCase& c, std::ostream* os) {
    *os << c.name;
}

class CompletionTest : public ConsoleTest, public ::testing::WithParamInterface<CompletionCase> {};

TEST_P(CompletionTest, CompletesElementNames) {
    const CompletionCase& c = GetParam();
    std::u16string line = c.line;
    int32_t cursor = c.cursor;
    // The line and the cursor are both read and rewritten. The third argument is the text echoed
    // above the candidates, here a prompt followed by the line as it was before completion.
    EXPECT_EQ(console.CompleteInput(line, cursor, u">" + c.line), c.completes);
    EXPECT_EQ(line, c.lineAfter);
    EXPECT_EQ(cursor, c.cursorAfter);
    EXPECT_EQ(OutputLines(), c.printed);
}

// The whole word around the cursor counts, not just the part before it: with the cursor at 3 in
// "con_add" the match is still unique. Its 16 letters and the added blank put the cursor at 17.
// Several matches extend the word to their common start, so "con_ma" grows to "con_max", and the
// call succeeds even if nothing can be added, as for "E". A lone command is completed silently, a
// lone variable is printed with its value.
INSTANTIATE_TEST_SUITE_P(
    Console, CompletionTest,
    ::testing::Values(
        CompletionCase{"UniqueCommandInAnyCase", u"ec", 2, true, u"Echo ", 5, R{}},
        CompletionCase{"OnlyBlanksDelimitTheWord", u"Set x [nO", 9, false, u"Set x [nO", 9, R{}},
        CompletionCase{"UniqueAfterBlank", u"Set x no", 8, true, u"Set x Not ", 10, R{}},
        CompletionCase{"UniqueCvarIsPrinted", u"con_add", 3, true, u"con_addLogHeader ", 17,
                       R{">con_add", "  con_addLogHeader = false"}},
        CompletionCase{"SeveralListedLineKept", u"con_max", 7, true, u"con_max", 7,
                       R{">con_max", "  con_maxInputHistory = 64", "  con_maxOutputHistory = 5000"}},
        CompletionCase{"CommonContinuationAppended", u"con_ma", 6, true, u"con_max", 7,
                       R{">con_ma", "  con_maxInputHistory = 64", "  con_maxOutputHistory = 5000"}},
        CompletionCase{"CommandsListedByName", u"E", 1, true, u"E", 1, R{">E", "  Echo", "  Eval"}},
        CompletionCase{"CursorOnBlankBetweenWords", u"Echo  x", 5, false, u"Echo  x", 5, R{}},
        CompletionCase{"NoCandidate", u"zzz", 3, false, u"zzz", 3, R{}},
        CompletionCase{"EmptyLine", u"", 0, false, u"", 0, R{}},
        CompletionCase{"CursorPastTheEndIsClamped", u"ec", 99, true, u"Echo ", 5, R{}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Word selection ----

struct BoundsCase {
    std::u16string text;
    int32_t start;
    int32_t end;
    int32_t startAfter;
    int32_t endAfter;
};

void PrintTo(const BoundsCase& c, std::ostream* os) {
    *os << '"' << WideToUTF8(c.text) << "\" " << c.start << ".." << c.end;
}

class WordBoundsTest : public ::testing::TestWithParam<BoundsCase> {};

TEST_P(WordBoundsTest, WidensToWholeRuns) {
    const BoundsCase& c = GetParam();
    int32_t start = c.start;
    int32_t end = c.end;
    FindWordBounds(c.text, start, end);
    EXPECT_EQ(start, c.startAfter);
    EXPECT_EQ(end, c.endAfter);
}

// A run is made of word characters, punctuation, blanks or one line break. In "ab  \r\ncd",
// position 2 selects the blanks 2..4 and position 4 the pair \r\n, 4..6. A position at the end of
// the text takes the run before it, so 7 in "abc def" gives 4..7. A negative start leaves both
// values alone, and values past the end are clamped.
INSTANTIATE_TEST_SUITE_P(Console, WordBoundsTest,
                         ::testing::Values(BoundsCase{u"abc def", 1, 1, 0, 3}, BoundsCase{u"..", 0, 0, 0, 2},
                                           BoundsCase{u"abc def", 7, 7, 4, 7}, BoundsCase{u"abc def", -1, 3, -1, 3},
                                           BoundsCase{u"a_1\u00e9+x", 0, 0, 0, 4},
                                           BoundsCase{u"ab  \r\ncd", 2, 2, 2, 4},
                                           BoundsCase{u"ab  \r\ncd", 4, 4, 4, 6},
                                           BoundsCase{u"abc def", 1, 6, 0, 7}, BoundsCase{u"x", 50, 60, 0, 1},
                                           BoundsCase{u"", 0, 0, 0, 0}));

// ---- Commands that carry secrets ----

class SensitiveTest : public ConsoleTest {
protected:
    // Login is handed over as a plain function pointer without an object, so what it saw goes into
    // a static. That outlives a single test, which is why SetUp clears it.
    static inline std::string s_lastPassword;
    static void Login(CConsoleContext& context) { s_lastPassword = context.GetArg(1); }

    void SetUp() override {
        ConsoleTest::SetUp();
        console.AddElement(&login_);
        s_lastPassword.clear();
    }

    CConsoleCommand login_{"Login", &SensitiveTest::Login, 2, CConsoleElement::kFlagSensitive};
};

TEST_F(SensitiveTest, LinesNamingASensitiveCommandStayOutOfTheHistory) {
    CConsoleShell& shell = console.GetShell();
    shell.Execute(0, "login user hunter2", nullptr);
    shell.Execute(0, "Echo x; Login user hunter2", nullptr);
    shell.Execute(1, "Cmd(\"Login user hunter2\")", nullptr);
    console.AddInputHistory(0, "LOGIN a b");  // the configuration file path is refused too
    // The command did run; only the recording was refused. The name is matched without regard to
    // case, in later statements and inside quoted Lua text.
    EXPECT_EQ(s_lastPassword, "hunter2");
    EXPECT_TRUE(History(console, 0).empty());
    EXPECT_TRUE(History(console, 1).empty());

    shell.Execute(0, "Echo LoginName", nullptr);  // only the whole word counts
    EXPECT_EQ(History(console, 0), R{"Echo LoginName"});
}

TEST_F(SensitiveTest, SecretReachedThroughAProcedureLeavesTheHistory) {
    CConsoleShell& shell = console.GetShell();
    Run("Proc L {u p} {Login $u $p}");
    shell.Execute(0, "Echo before", nullptr);
    // The line names only the procedure L, so nothing marks it as sensitive yet. Once the closing
    // brace lets L run and reach Login, both typed lines disappear from the history, while the
    // unrelated older entry stays.
    shell.Execute(0, "L user hunter2 {", nullptr);  // unfinished: recorded for now
    EXPECT_EQ(History(console, 0), (R{"L user hunter2 {", "Echo before"}));
    shell.Execute(0, "}", nullptr);
    EXPECT_EQ(s_lastPassword, "hunter2");
    EXPECT_EQ(History(console, 0), R{"Echo before"});

    CStringStream written;
    console.WriteHistory(written);
    EXPECT_EQ(written.GetText().find("hunter2"), std::string::npos);
}

TEST_F(SensitiveTest, WriteHistoryLeavesOutSensitiveEntries) {
    console.AddInputHistory(0, "Echo Login");  // refused as it is added
    // Pushing straight into the list bypasses the check in AddInputHistory, which proves that
    // WriteHistory filters on its own.
    console.GetInputHistory(0).push_front("Login old secret");  // as if recorded before the mark existed
    console.AddInputHistory(0, "Echo ok");
    CStringStream written;
    console.WriteHistory(written);
    EXPECT_EQ(written.GetText(), "ConsoleHistoryAppend \"Echo ok\"\n");
}

struct RedactCase {
    std::string text;
    std::string echoed;
};

class RedactTest : public SensitiveTest, public ::testing::WithParamInterface<RedactCase> {};

TEST_P(RedactTest, HidesWhatFollowsTheName) {
    EXPECT_EQ(console.RedactSensitiveInput(GetParam().text), GetParam().echoed);
    EXPECT_EQ(console.RedactSensitiveInputWide(UTF8ToWide(GetParam().text)), UTF8ToWide(GetParam().echoed));
}

// What follows the name becomes eight asterisks whatever its length, so the echo does not give the
// length away. The text before the name and its typed case are kept, and with nothing after the
// name there is nothing to hide.
INSTANTIATE_TEST_SUITE_P(Console, RedactTest,
                         ::testing::Values(RedactCase{"Login user pass", "Login ********"},
                                           RedactCase{">login user pass", ">login ********"},
                                           RedactCase{"Echo a; LOGIN u p", "Echo a; LOGIN ********"},
                                           RedactCase{"Help Login", "Help Login"},
                                           RedactCase{"Echo Logins are fine", "Echo Logins are fine"}));

TEST_F(SensitiveTest, ViewsEchoTypedLinesRedactedWithTheirCaretsDoubled) {
    CConsoleShell& shell = console.GetShell();
    EXPECT_EQ(shell.GetEchoText(u"Login user s3cret"), u"Login ********");
    EXPECT_EQ(shell.GetEchoText(u"Echo ^rred"), u"Echo ^^rred") << "typed colour codes are shown, not applied";
}

TEST_F(SensitiveTest, CompletionEchoIsRedacted) {
    CCvarInt cvar("LoginRetries", 3);
    console.AddElement(&cvar);
    // Only the echo is redacted. The line being edited keeps its full text, or completion would
    // destroy what the user typed.
    std::u16string line = u"Login user secret LoginR";
    int32_t cursor = static_cast<int32_t>(line.size());
    ASSERT_TRUE(console.CompleteInput(line, cursor, u">" + line));
    EXPECT_EQ(line, u"Login user secret LoginRetries ");
    EXPECT_EQ(OutputLines(), (R{">Login ********", "  LoginRetries = 3"}));
}

}  // namespace
}  // namespace console_test
