/*
 * Tests CSystemConsole from its pure text functions up to its interactive input line. Colour-code
 * splitting and control-character filtering are checked without a terminal; the fixtures then put
 * pipes in place of the terminal and standard output and compare the exact bytes that arrive.
 * Input tests queue characters and keys, call Frame to have them handled and drawn, and then look
 * at the pipe, the line or what the shell recorded. Reading a pipe empties it, so a comparison
 * covers only what was written since the last read.
 */
#include "system/c_systemconsole.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <deque>
#include <string>
#include <unistd.h>
#include <vector>

#include "foundation/text/c_stringstream.h"
#include "platform/desktop_services.h"
#include "system/c_shell.h"
#include "system/key_codes.h"

namespace {

using Run = CSystemConsole::TextRun;

constexpr uint16_t kDefault = CSystemConsole::kDefaultAttribute;
constexpr uint16_t kRed = CSystemConsole::kBrightRed;
constexpr uint16_t kGreen = CSystemConsole::kBrightGreen;
constexpr uint16_t kBlue = CSystemConsole::kBrightBlue;
constexpr uint16_t kYellow = CSystemConsole::kBrightYellow;
constexpr uint16_t kWhite = CSystemConsole::kBrightWhite;

struct ColourCase {
    // Becomes the suffix of the test name, so it must be unique in the suite and made of letters
    // and digits.
    const char* name;
    std::u16string text;
    // The attribute in force before the text, as left behind by earlier output.
    uint16_t start;
    std::vector<Run> runs;
    // The attribute left in force for the next text, which can differ from that of the last run
    // when a code stands at the end.
    uint16_t end;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ColourCase. Failures then show the case name instead of a raw dump of the struct.
void PrintTo(const ColourCase& c, std::ostream* os) {
    *os << c.name;
}

class ColourCodeTest : public ::testing::TestWithParam<ColourCase> {};

TEST_P(ColourCodeTest, SplitsTextIntoRunsOfOneAttribute) {
    // Passed by reference: the call reads it as the starting attribute and leaves the final one in
    // it, so it has to be checked after the call.
    uint16_t current = GetParam().start;
    EXPECT_EQ(CSystemConsole::SplitColourCodes(GetParam().text, current), GetParam().runs);
    EXPECT_EQ(current, GetParam().end);
}

// Runs join neighbouring text of the same attribute, so a repeated ^r or a dropped code such as ^q
// does not split one. In "^rA\nB" the reset comes before the line feed is stored: "A" is red, and
// "\nB" is one default run. In "x^b" no empty blue run appears, yet the end attribute is blue.
INSTANTIATE_TEST_SUITE_P(
    Codes, ColourCodeTest,
    ::testing::Values(
        ColourCase{"Plain", u"hello", kDefault, {{kDefault, u"hello"}}, kDefault},
        ColourCase{"Empty", u"", kRed, {}, kRed},
        ColourCase{"RedTwiceStaysRed",
                   u"a ^rred words^r more",
                   kDefault,
                   {{kDefault, u"a "}, {kRed, u"red words more"}},
                   kRed},
        ColourCase{"EveryColourAndBackToDefault",
                   u"^rR^gG^bB^yY^wW^*D",
                   kDefault,
                   {{kRed, u"R"}, {kGreen, u"G"}, {kBlue, u"B"}, {kYellow, u"Y"}, {kWhite, u"W"},
                    {kDefault, u"D"}},
                   kDefault},
        ColourCase{"DoubledCaretIsOneCaret", u"2^^3", kDefault, {{kDefault, u"2^3"}}, kDefault},
        ColourCase{"TrailingCaretIsKept", u"up^", kDefault, {{kDefault, u"up^"}}, kDefault},
        ColourCase{"OtherCodesVanishWithoutAColour",
                   u"^qa^1b",
                   kGreen,
                   {{kGreen, u"ab"}},
                   kGreen},
        ColourCase{"ColourCarriesOverFromTheLastText", u"more", kYellow, {{kYellow, u"more"}},
                   kYellow},
        ColourCase{"LineFeedReturnsToTheDefault",
                   u"^rA\nB",
                   kDefault,
                   {{kRed, u"A"}, {kDefault, u"\nB"}},
                   kDefault},
        ColourCase{"CodeAtTheEndChangesOnlyWhatFollows", u"x^b", kDefault, {{kDefault, u"x"}},
                   kBlue}),
    [](const ::testing::TestParamInfo<ColourCase>& info) { return std::string(info.param.name); });

TEST(SystemConsoleText, ControlCharactersNeverReachTheTerminal) {
    // Only the control characters go: ESC, BEL, carriage return and the C1 code U+009B, while tab
    // and line feed stay. The printable rest of a sequence, such as "]0;evil", remains as harmless
    // text. The literal is split after \x07 because the hex escape would otherwise swallow the "b"
    // as another digit.
    EXPECT_EQ(CSystemConsole::ToTerminalText(u"a\x1b]0;evil\x07" u"b\rc\td\ne\u009b2J"),
              "a]0;evilbc\td\ne2J");
    // The last character is a surrogate pair in UTF-16 and must come out as one four-byte UTF-8
    // sequence, not as two three-byte ones.
    EXPECT_EQ(CSystemConsole::ToTerminalText(u"\u66F4\u65B0 \U0001F600"),
              "\xE6\x9B\xB4\xE6\x96\xB0 \xF0\x9F\x98\x80");
}

// Reads everything written so far to the read end of a pipe.
std::string Drain(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t got;
    // The pipes are non-blocking, so an empty one makes read return -1 and ends the loop. With a
    // blocking pipe this would hang, because the write end is still open.
    while ((got = ::read(fd, buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

// A console whose terminal and standard output are pipes the test reads.
class SystemConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::pipe2(terminal_, O_CLOEXEC | O_NONBLOCK), 0);
        ASSERT_EQ(::pipe2(output_, O_CLOEXEC | O_NONBLOCK), 0);
        console.SetStandardOutput(output_[1]);
    }

    // The terminal's write end is left out on purpose: after OpenOn the console owns it, and a
    // second close could hit a descriptor number already in use again. A test that never hands it
    // over closes it itself.
    void TearDown() override {
        ::close(terminal_[0]);
        ::close(output_[0]);
        ::close(output_[1]);
    }

    // Opens on the terminal pipe, which the console then owns.
    void OpenOnPipe(const std::string& title) {
        console.OpenOn(CFileHandle(terminal_[1]), title);
        // Throws away the title sequence written on opening, so that tests start with an empty
        // pipe.
        Drain(terminal_[0]);
    }

    std::string TerminalText() { return Drain(terminal_[0]); }
    std::string OutputText() { return Drain(output_[0]); }

    CSystemConsole console;
    int terminal_[2] = {-1, -1};
    int output_[2] = {-1, -1};
};

TEST_F(SystemConsoleTest, ClosedConsoleIgnoresEverything) {
    EXPECT_FALSE(console.IsOpen());
    console.Print(u"text");
    console.NewLine();
    console.Clear();
    EXPECT_FALSE(console.SetTitle("title"));
    EXPECT_EQ(console.GetTitle(), "");
    EXPECT_EQ(OutputText(), "");
    ::close(terminal_[1]);
}

TEST_F(SystemConsoleTest, OpenShowsTheTitleAndPrintsInColour) {
    console.OpenOn(CFileHandle(terminal_[1]), "Vellmark\x1b[31m Updater");
    EXPECT_TRUE(console.IsOpen());
    // The title is kept exactly as given; only the copy sent to the terminal is filtered. An ESC
    // left in there could break off the title sequence and let "[31m" act as a colour change.
    EXPECT_EQ(console.GetTitle(), "Vellmark\x1b[31m Updater");
    EXPECT_EQ(TerminalText(), "\x1b]0;Vellmark[31m Updater\x07");

    console.Print(u"ok ^rfailed^* done");
    console.NewLine();
    // Default text needs no sequence, so "ok " comes out bare. ^* has already restored the default
    // colour, so the line end adds no second reset.
    EXPECT_EQ(TerminalText(), "ok \x1b[0;91mfailed\x1b[0m done\n");
    EXPECT_EQ(OutputText(), "") << "no copy while no console is present";
}

TEST_F(SystemConsoleTest, ColourLastsUntilTheLineEnds) {
    OpenOnPipe("t");
    console.Print(u"^gstart");
    console.Print(u" more");
    // The second Print carries on in green without sending the colour sequence again.
    EXPECT_EQ(TerminalText(), "\x1b[0;92mstart more");
    console.NewLine();
    // The reset is sent before the line feed, so the colour does not reach into the next line.
    EXPECT_EQ(TerminalText(), "\x1b[0m\n");
    EXPECT_EQ(console.GetCurrentAttribute(), kDefault);
    console.Print(u"plain");
    EXPECT_EQ(TerminalText(), "plain");
}

TEST_F(SystemConsoleTest, PresentConsoleCopiesPlainTextToStandardOutput) {
    console.SetConsolePresent(true);
    EXPECT_TRUE(console.IsOpen()) << "in use without a terminal";
    console.Print(u"^ywarn^^ing\x1b[2J");
    console.NewLine();
    // The copy has no colour sequences: ^y disappears, ^^ becomes one caret, and ESC is dropped
    // while its "[2J" stays as text.
    EXPECT_EQ(OutputText(), "warn^ing[2J\n");
    ::close(terminal_[1]);
}

TEST_F(SystemConsoleTest, PresentConsoleWithTerminalWritesBoth) {
    console.SetConsolePresent(true);
    OpenOnPipe("t");
    console.Print(u"^bblue");
    console.NewLine();
    // The text never switches back itself; the reset comes from NewLine and goes to the terminal
    // alone.
    EXPECT_EQ(TerminalText(), "\x1b[0;94mblue\x1b[0m\n");
    EXPECT_EQ(OutputText(), "blue\n");
}

TEST_F(SystemConsoleTest, TitleChangesOnlyWhileInUse) {
    OpenOnPipe("first");
    EXPECT_TRUE(console.SetTitle("second\n"));
    EXPECT_EQ(console.GetTitle(), "second\n");
    // Title filtering is stricter than that of printed text: the line feed, which ToTerminalText
    // keeps, is removed here.
    EXPECT_EQ(TerminalText(), "\x1b]0;second\x07");

    console.Close();
    EXPECT_FALSE(console.IsOpen());
    EXPECT_FALSE(console.SetTitle("third"));
    EXPECT_EQ(console.GetTitle(), "second\n") << "the title stays after Close";

    // Presence alone counts as being in use, so the title can change again although the terminal
    // is gone.
    console.SetConsolePresent(true);
    EXPECT_TRUE(console.SetTitle("fourth"));
    EXPECT_EQ(console.GetTitle(), "fourth");
    EXPECT_EQ(OutputText(), "") << "standard output is no terminal, so no title sequence";
}

TEST_F(SystemConsoleTest, OpenWithoutTerminalOrPresenceKeepsTheOldTitle) {
    // An empty handle with no console present leaves the console closed, and the title passed in
    // is not taken over.
    console.OpenOn(CFileHandle(), "ignored");
    EXPECT_FALSE(console.IsOpen());
    EXPECT_EQ(console.GetTitle(), "");
    ::close(terminal_[1]);
}

TEST_F(SystemConsoleTest, ClearBlanksTheTerminalOnly) {
    console.SetConsolePresent(true);
    OpenOnPipe("t");
    console.Print(u"^rred");
    TerminalText();
    console.Clear();
    // Red is still in force, so the colour is reset first; then the screen is erased and the
    // cursor sent home.
    EXPECT_EQ(TerminalText(), "\x1b[0m\x1b[2J\x1b[H");
    EXPECT_EQ(console.GetCurrentAttribute(), kDefault);
    // Discards the copy of "red" so that the last check sees only what Clear writes after Close,
    // which must be nothing.
    OutputText();
    console.Close();
    console.Clear();
    EXPECT_EQ(OutputText(), "");
}

TEST_F(SystemConsoleTest, CloseRestoresTheDefaultColour) {
    OpenOnPipe("t");
    console.Print(u"^wwhite");
    TerminalText();
    console.Close();
    EXPECT_EQ(TerminalText(), "\x1b[0m");
    EXPECT_FALSE(console.HasTerminal());
}

// A shell that only answers to its name; the system console never runs it while stacking.
class NamedShell : public CShell {
public:
    explicit NamedShell(std::string name) : CShell(std::move(name)) {}
    void Execute(int32_t, const std::string&, const void*) override {}
    std::deque<std::string>& GetHistory(int32_t) override { return history_; }
    std::string& GetPrompt(std::string& out, int32_t) override { return out = name + ">"; }
    int32_t GetChangeCount(int32_t) override { return 0; }
    bool CompleteInput(std::u16string&, int32_t&, const std::u16string&) override { return false; }
    std::u16string GetEchoText(const std::u16string& line) override { return line; }

private:
    std::deque<std::string> history_;
};

using Context = ConsoleShellContext;

// The context a push is expected to create: default values throughout, with only the shell filled
// in.
Context FreshContext(CShell* shell) {
    Context context;
    context.shell = shell;
    return context;
}

TEST(SystemConsoleShells, NoInputContextUntilAShellIsPushed) {
    CSystemConsole console;
    EXPECT_TRUE(console.GetContexts().empty());
    EXPECT_EQ(console.GetCurrentContext(), nullptr);
}

TEST(SystemConsoleShells, PushedConsoleShellTakesConsoleTextAndBecomesCurrent) {
    CSystemConsole console;
    NamedShell first("first");
    NamedShell second("second");

    console.PushConsoleShell(first);
    EXPECT_EQ(console.GetContexts(), (std::vector<Context>{FreshContext(&first)}));
    ASSERT_NE(console.GetCurrentContext(), nullptr);
    EXPECT_EQ(console.GetCurrentContext()->shell, &first);

    // A later push lies on top; the earlier context stays below it, unchanged.
    console.PushConsoleShell(second);
    EXPECT_EQ(console.GetContexts(),
              (std::vector<Context>{FreshContext(&first), FreshContext(&second)}));
    ASSERT_NE(console.GetCurrentContext(), nullptr);
    EXPECT_EQ(*console.GetCurrentContext(), FreshContext(&second));
}

// ---- Input line ----------------------------------------------------------------------------

// A shell with a history of its own that records the lines it runs.
class LineShell : public CShell {
public:
    // Execute records "mode:text" and puts the text at the front of that mode's history, so the
    // newest line is at index 0. There are two histories, so the mode must be 0 or 1.
    LineShell() : CShell("Lines") {}
    void Execute(int32_t mode, const std::string& text, const void*) override {
        executed.push_back(std::to_string(mode) + ":" + text);
        history[mode].push_front(text);
    }
    std::deque<std::string>& GetHistory(int32_t mode) override { return history[mode]; }
    std::string& GetPrompt(std::string& out, int32_t mode) override { return out = mode == 1 ? "Lua> " : ">"; }
    int32_t GetChangeCount(int32_t) override { return 0; }
    void OnCtrlD() override { ++ctrlD; }
    // Appends the same ending to whatever was typed, so "com" becomes "completed", and moves the
    // cursor behind it.
    bool CompleteInput(std::u16string& line, int32_t& cursor, const std::u16string&) override {
        line += u"pleted";
        cursor = static_cast<int32_t>(line.size());
        return true;
    }
    std::u16string GetEchoText(const std::u16string& line) override { return u"[" + line + u"]"; }

    std::deque<std::string> history[2];
    std::vector<std::string> executed;
    int ctrlD = 0;
};

// Keeps the clipboard in a string, so tests can set and read it directly without touching the
// desktop's own.
class MemoryClipboard : public IDesktopServices {
public:
    std::optional<EMessageBoxAnswer> ShowMessageBox(const std::string&, const std::string&,
                                                    EMessageBoxButtons) override {
        return std::nullopt;
    }
    bool GetClipboardText(std::string& out) override {
        out = text;
        return true;
    }
    bool SetClipboardText(const std::string& in) override {
        text = in;
        return true;
    }
    bool GetCursorPosition(int32_t&, int32_t&) override { return false; }
    std::string text;
};

class SystemConsoleInputTest : public SystemConsoleTest {
protected:
    void SetUp() override {
        // The base creates the pipes that OpenOnPipe needs, so it has to run first.
        SystemConsoleTest::SetUp();
        SetDesktopServices(&clipboard);
        console.PushShell(&shell);
        OpenOnPipe("t");
    }
    void TearDown() override {
        // The clipboard is a member of the fixture and dies with it, so the registered pointer is
        // withdrawn first.
        SetDesktopServices(nullptr);
        SystemConsoleTest::TearDown();
    }
    // Only queues the characters; tests must call Frame before they look at the result.
    void Type(const std::u16string& text) {
        for (const char16_t c : text) {
            console.QueueChar(c);
        }
    }
    void Key(int32_t code, int32_t modifiers = 0) { console.QueueKey(code, modifiers); }
    const std::u16string& Line() { return console.GetCurrentInput().line; }

    LineShell shell;
    MemoryClipboard clipboard;
};

TEST_F(SystemConsoleInputTest, DrawsTheLineOnceAndThenOnlyWhatChanged) {
    Type(u"abc");
    console.Frame();
    // Return to column 0, write prompt and text, erase the rest, then place the cursor: one column
    // of prompt plus three characters gives column 4.
    EXPECT_EQ(TerminalText(), "\r>abc\x1b[K\r\x1b[4C");
    console.Frame();
    EXPECT_EQ(TerminalText(), "") << "nothing changed, nothing drawn";
    Type(u"d");
    console.Frame();
    // Drawing starts at the first changed column, 4, and writes only the "d"; the cursor ends in
    // column 5.
    EXPECT_EQ(TerminalText(), "\r\x1b[4Cd\r\x1b[5C");
    Key(key_code::kLeft, key_code::kModifierShift);
    console.Frame();
    EXPECT_EQ(TerminalText(), "\r\x1b[4C\x1b[0;30;47md\x1b[0m\r\x1b[4C") << "the selection in black on grey";
    Key(key_code::kBackspace);
    console.Frame();
    // Backspace removes the selected "d" and not the "c" before the cursor. Nothing is left to
    // write from column 4 on, so the rest of the line is just erased.
    EXPECT_EQ(TerminalText(), "\r\x1b[4C\x1b[K\r\x1b[4C");
    EXPECT_EQ(Line(), u"abc");
}

TEST_F(SystemConsoleInputTest, OutputGoesAboveTheLineWhichIsDrawnAgain) {
    Type(u"ab");
    console.Frame();
    TerminalText();
    console.Print(u"^rout");
    console.NewLine();
    console.Frame();
    // The input line is erased before the output takes its place. Once the output line has ended,
    // the prompt and text are drawn in full from column 0, because nothing of them is on the new
    // line yet.
    EXPECT_EQ(TerminalText(), "\r\x1b[K\x1b[0;91mout\x1b[0m\n\r>ab\x1b[K\r\x1b[3C");
}

TEST_F(SystemConsoleInputTest, ALongLineShowsItsEndInOneColumnLessThanTheWidth) {
    Type(std::u16string(100, u'x') + u"\u66F4");
    console.Frame();
    const std::string drawn = TerminalText();
    // A pipe tells no width: 80 columns; the wide character takes two of the 79.
    EXPECT_EQ(drawn, "\r" + std::string(77, 'x') + "\xE6\x9B\xB4\x1b[K\r\x1b[79C");
}

TEST_F(SystemConsoleInputTest, EnterEchoesAndRunsAndUpBringsTheLineBack) {
    Type(u"first");
    Key(key_code::kEnter);
    // Handled in the same Frame as Enter but after it, so the line is already in the history when
    // Up asks for it.
    Key(key_code::kUp);
    console.Frame();
    EXPECT_EQ(shell.executed, (std::vector<std::string>{"0:first"}));
    EXPECT_EQ(Line(), u"first");
    // Steps past the newest history entry, back to an empty line.
    Key(key_code::kDown);
    Key(key_code::kEnter);
    console.Frame();
    EXPECT_EQ(shell.executed.size(), 1u) << "an empty line runs nothing";
}

TEST_F(SystemConsoleInputTest, KeyTableOfTheTextConsole) {
    Type(u"foo  bar");
    Key(key_code::kLeft, key_code::kModifierCtrl);
    console.Frame();
    // The word jump goes from 8 over "bar" to its first letter at 5. Shift+Home then selects from
    // 5 back to 0, which takes in both spaces.
    EXPECT_EQ(console.GetCurrentInput().cursor, 5);
    Key(key_code::kHome, key_code::kModifierShift);
    Key(key_code::kC, key_code::kModifierAlt);
    console.Frame();
    EXPECT_EQ(clipboard.text, "foo  ") << "alt+c copies the selection";
    Key(key_code::kX, key_code::kModifierCtrl);
    console.Frame();
    EXPECT_EQ(Line(), u"bar");
    clipboard.text = "X";
    Key(key_code::kEnd);
    Key(key_code::kV, key_code::kModifierCtrl);
    Key(key_code::kA, key_code::kModifierCtrl);
    console.Frame();
    EXPECT_EQ(Line(), u"barX");
    EXPECT_EQ(console.GetSelectionAnchor(), 0);
    EXPECT_EQ(console.GetSelectionEnd(), 4);
    Key(key_code::kEscape);
    Key(key_code::kEscape);
    console.Frame();
    EXPECT_EQ(Line(), u"") << "escape clears the selection, then the line";
    Type(u"com");
    Key(key_code::kTab);
    console.Frame();
    EXPECT_EQ(Line(), u"completed");
    // Switches to mode 1, which has an input line of its own: "lua" is typed there while
    // "completed" waits in the first mode. Ctrl+D later switches back and finds it unchanged.
    Key(key_code::kL, key_code::kModifierCtrl);
    Type(u"lua");
    Key(key_code::kEnter);
    Key(key_code::kD, key_code::kModifierCtrl);
    console.Frame();
    EXPECT_EQ(shell.executed, (std::vector<std::string>{"1:lua"}));
    EXPECT_EQ(console.GetMode(), CShell::kModeConsole);
    EXPECT_EQ(shell.ctrlD, 0) << "one shell stacked: it is not told";
    EXPECT_EQ(Line(), u"completed");
}

TEST_F(SystemConsoleInputTest, F2WritesBangAndCtrlEHandsTheConsoleToAWindow) {
    CStringStream output;
    console.SetConsoleOutput(&output);
    int opened = 0;
    console.SetConsoleWindowOpener([&opened] { ++opened; });
    Key(key_code::kF2);
    console.Frame();
    EXPECT_EQ(output.GetText(), "Bang!\n");
    Key(key_code::kE, key_code::kModifierCtrl);
    console.Frame();
    EXPECT_EQ(opened, 1);
    EXPECT_FALSE(console.HasTerminal()) << "the text console closes";
    // The stream is local to this test while the console lives on in the fixture, so it is
    // detached before it goes out of scope.
    console.SetConsoleOutput(nullptr);
}

TEST_F(SystemConsoleInputTest, KeysOfTheInputFlagAndWithoutAShellDoNothing) {
    console.QueueKey(key_code::kA, key_code::kModifierCtrl | key_code::kModifierInput);
    Type(u"x");
    console.Frame();
    EXPECT_EQ(Line(), u"x");
    EXPECT_FALSE(console.HasInputSelection());
    console.PopShell();
    Type(u"y");
    console.Frame();
    // With no shell left the queued character is dropped, and GetCurrentInput still gives an empty
    // line to read.
    EXPECT_EQ(console.GetCurrentInput().line, u"");
}

}  // namespace
