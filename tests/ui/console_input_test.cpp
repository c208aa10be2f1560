// The input line of the graphical console views as scripts of key and character events,
// each with the line, cursor, selection, clipboard and executed lines it must leave.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "system/c_system.h"
#include "ui/console_view_fixture.h"

namespace {

using namespace console_view_test;
using namespace key_code;

// One step of a script: a key press (auto-repeat when !changed), a typed text, or text
// put on the clipboard by another program.
struct Step {
    // A kKey step uses code, modifiers and changed; kType and kClipboard steps use only text.
    enum Kind { kKey, kType, kClipboard };
    Kind kind = kKey;
    int32_t code = 0;
    int32_t modifiers = 0;
    bool changed = true;
    std::u16string text;
};

// These builders fill Step by position, so a change to the order of its fields must be repeated in
// all four.
Step Press(int32_t code, int32_t modifiers = 0) {
    return Step{Step::kKey, code, modifiers, true, {}};
}
Step Repeat(int32_t code, int32_t modifiers = 0) {
    return Step{Step::kKey, code, modifiers, false, {}};
}
Step Type(std::u16string text) {
    return Step{Step::kType, 0, 0, true, std::move(text)};
}
Step Offer(std::u16string text) {
    return Step{Step::kClipboard, 0, 0, true, std::move(text)};
}

// The fields from line onwards are the state expected after the last step; nothing is compared
// between steps.
struct Script {
    const char* name;
    std::vector<std::string> history;  // newest first
    std::vector<Step> steps;
    std::u16string line;
    int32_t cursor;
    // Anchor first, then the moving end, as character positions: {1, 4} selects "bcd" of "abcd".
    std::pair<int32_t, int32_t> selection;
    // Without a value the clipboard is not compared at all, which is not the same as expecting it
    // to be empty.
    std::optional<std::string> clipboard;
    std::vector<std::string> executed;
    // Last and with a default, so only a script that ends in another mode has to name it.
    int32_t mode = CShell::kModeConsole;
};

// GoogleTest finds this through the parameter's namespace and prints the name in place of the raw
// bytes of the struct.
void PrintTo(const Script& script, std::ostream* os) {
    *os << script.name;
}

// Both ends at -1 stand for no selection.
constexpr std::pair<int32_t, int32_t> kNone{-1, -1};

// The parameter interface is added to the plain fixture, which leaves ConsoleViewTest itself
// usable for the TEST_F cases below.
class InputScripts : public ConsoleViewTest, public ::testing::WithParamInterface<Script> {};

TEST_P(InputScripts, LeaveTheLineAsExpected) {
    const Script& script = GetParam();
    // Walks from the oldest entry to the newest, because push_front reverses the order: "older"
    // goes in first, and "newest" then lands in front of it.
    for (auto it = script.history.rbegin(); it != script.history.rend(); ++it) {
        shell.history[0].push_front(*it);
    }
    for (const Step& step : script.steps) {
        switch (step.kind) {
            case Step::kKey:
                view.OnKey(KeyEvent(step.code, step.modifiers, true, step.changed));
                break;
            case Step::kType:
                Type(step.text);
                break;
            case Step::kClipboard:
                // Sets only the text on the fake desktop; the view gets no event and meets the
                // text when a later step pastes it.
                desktop.clipboard = WideToUTF8(step.text);
                break;
        }
        // A frame follows each step, as in a running window, so cursor and selection have to
        // survive the frames between two keys.
        view.Frame();
    }
    // Both sides are converted to UTF-8 so that a failure prints readable text.
    EXPECT_EQ(WideToUTF8(Line()), WideToUTF8(script.line));
    EXPECT_EQ(Cursor(), script.cursor);
    EXPECT_EQ(view.GetSelectionAnchor(), script.selection.first);
    EXPECT_EQ(view.GetSelectionEnd(), script.selection.second);
    if (script.clipboard) {
        EXPECT_EQ(desktop.clipboard, *script.clipboard);
    }
    std::vector<std::string> executed;
    // Only the texts are kept. The mode each one ran in is dropped, and the view's final mode is
    // checked on its own.
    for (const auto& [mode, text] : shell.executed) {
        executed.push_back(text);
    }
    EXPECT_EQ(executed, script.executed);
    EXPECT_EQ(view.GetMode(), script.mode);
}

// Each script runs as a test of its own, named by the function at the end, so names must be unique
// and usable as identifiers. Some traces: in "foo  bar" Left goes from 8 to 7, Ctrl+Left to the b
// at 5, and a second one to 0. Three Ups over two entries stop at "older", so one Down shows
// "newest". Ctrl+X without a selection copies all of "abcd" but deletes only the c at cursor 2.
// Pasting "xy" over the selected c gives "abxy", and the repeat gives "abxyxy".
INSTANTIATE_TEST_SUITE_P(
    Scripts, InputScripts,
    ::testing::Values(
        Script{"UpShowsTheNewestEntryAndDownRestoresTheTypedText",
               {"newest", "older"},
               {Type(u"typed"), Press(kLeft), Press(kUp), Press(kDown)},
               u"typed", 4, kNone, std::nullopt, {}},
        Script{"UpTwiceThenDownShowsTheNewerEntry",
               {"newest", "older"},
               {Press(kUp), Press(kUp), Press(kUp), Press(kDown)},
               u"newest", 6, kNone, std::nullopt, {}},
        Script{"UpWithAnEmptyHistoryDoesNothing", {}, {Type(u"x"), Press(kUp)}, u"x", 1, kNone, std::nullopt, {}},
        Script{"CtrlLeftStopsAtWordStarts",
               {},
               {Type(u"foo  bar"), Press(kLeft), Press(kLeft, kModifierCtrl)},
               u"foo  bar", 5, kNone, std::nullopt, {}},
        Script{"SecondCtrlLeftReachesTheFirstWord",
               {},
               {Type(u"foo  bar"), Press(kLeft), Press(kLeft, kModifierCtrl), Press(kLeft, kModifierCtrl)},
               u"foo  bar", 0, kNone, std::nullopt, {}},
        Script{"CtrlRightStopsBeforeTheNextWord",
               {},
               {Type(u"foo  bar baz"), Press(kHome), Press(kRight, kModifierCtrl)},
               u"foo  bar baz", 5, kNone, std::nullopt, {}},
        Script{"ShiftHomeThenBackspaceRemovesWhatWasBeforeTheCursor",
               {},
               {Type(u"abcdef"), Press(kLeft), Press(kLeft), Press(kHome, kModifierShift), Press(kBackspace)},
               u"ef", 0, kNone, std::nullopt, {}},
        Script{"ShiftLeftTwiceThenTypingReplacesTheSelection",
               {},
               {Type(u"abcd"), Press(kLeft, kModifierShift), Press(kLeft, kModifierShift), Type(u"X")},
               u"abX", 3, kNone, std::nullopt, {}},
        Script{"ShiftEndSelectsToTheEnd",
               {},
               {Type(u"abcd"), Press(kHome), Press(kRight), Press(kEnd, kModifierShift)},
               u"abcd", 4, {1, 4}, std::nullopt, {}},
        Script{"CtrlXWithoutSelectionCopiesTheLineAndDeletesAtTheCursor",
               {},
               {Type(u"abcd"), Press(kLeft), Press(kLeft), Press(kX, kModifierCtrl)},
               u"abd", 2, kNone, std::string("abcd"), {}},
        Script{"CtrlXCutsTheSelection",
               {},
               {Type(u"abcd"), Press(kLeft, kModifierShift), Press(kLeft, kModifierShift), Press(kX, kModifierCtrl)},
               u"ab", 2, kNone, std::string("cd"), {}},
        Script{"CtrlCCopiesTheWholeLineAndLeavesIt",
               {},
               {Type(u"copy me"), Press(kC, kModifierCtrl)},
               u"copy me", 7, kNone, std::string("copy me"), {}},
        Script{"PastedLineBreaksStayAndRunAsOneText",
               {},
               {Offer(u"first\nsecond"), Type(u"> "), Press(kV, kModifierCtrl), Press(kEnter)},
               u"", 0, kNone, std::nullopt, {"> first\nsecond"}},
        Script{"PasteReplacesTheSelectionAndRepeats",
               {},
               {Offer(u"xy"), Type(u"abc"), Press(kLeft, kModifierShift), Press(kV, kModifierCtrl),
                Repeat(kV, kModifierCtrl)},
               u"abxyxy", 6, kNone, std::nullopt, {}},
        Script{"CtrlASelectsAllAndDeleteEmptiesTheLine",
               {},
               {Type(u"abc"), Press(kHome), Press(kA, kModifierCtrl), Press(kDelete)},
               u"", 0, kNone, std::nullopt, {}},
        Script{"CtrlAOnAnEmptyLineOnlyPutsTheCursorAtTheStart",
               {}, {Press(kA, kModifierCtrl)}, u"", 0, kNone, std::nullopt, {}},
        Script{"AutoRepeatedCtrlASelectsNothing",
               {}, {Type(u"abc"), Repeat(kA, kModifierCtrl)}, u"abc", 3, kNone, std::nullopt, {}},
        Script{"EscapeClearsTheSelectionFirstThenTheLine",
               {},
               {Type(u"abc"), Press(kLeft, kModifierShift), Press(kEscape)},
               u"abc", 2, kNone, std::nullopt, {}},
        Script{"SecondEscapeEmptiesTheLine",
               {},
               {Type(u"abc"), Press(kLeft, kModifierShift), Press(kEscape), Press(kEscape)},
               u"", 0, kNone, std::nullopt, {}},
        Script{"EnterOnAnEmptyLineRunsNothing", {}, {Press(kEnter)}, u"", 0, kNone, std::nullopt, {}},
        Script{"EnterRunsTheLineAndEmptiesIt",
               {},
               {Type(u"Echo ^rhi"), Press(kEnter), Press(kUp)},
               u"Echo ^rhi", 9, kNone, std::nullopt, {"Echo ^rhi"}},
        Script{"TabCompletesTheWordAtTheCursor", {}, {Type(u"he"), Press(kTab)}, u"help ", 5, kNone, std::nullopt, {}},
        Script{"BackspaceAndDeleteAtTheEdgesDoNothing",
               {},
               {Type(u"ab"), Press(kDelete), Press(kHome), Press(kBackspace)},
               u"ab", 0, kNone, std::nullopt, {}},
        Script{"ControlCharactersAreNotTyped",
               {}, {Type(u"a\tb\x01\nc")}, u"abc", 3, kNone, std::nullopt, {}},
        Script{"CharacterZeroDeletesTheSelection",
               {},
               {Type(u"abc"), Press(kLeft, kModifierShift), Type(std::u16string(1, u'\0'))},
               u"ab", 2, kNone, std::nullopt, {}},
        Script{"KeysOfTheInputFlagAreIgnored",
               {}, {Type(u"abc"), Press(kHome, kModifierInput)}, u"abc", 3, kNone, std::nullopt, {}},
        Script{"CtrlLTypesIntoALineOfItsOwn",
               {},
               {Type(u"console"), Press(kL, kModifierCtrl), Type(u"lua"), Press(kEnter)},
               u"", 0, kNone, std::nullopt, {"lua"}, CShell::kModeLua},
        Script{"CtrlDReturnsToTheConsoleLine",
               {},
               {Type(u"console"), Press(kL, kModifierCtrl), Type(u"lua"), Press(kD, kModifierCtrl)},
               u"console", 7, kNone, std::nullopt, {}}),
    [](const ::testing::TestParamInfo<Script>& info) { return std::string(info.param.name); });

// The echo goes through the console, where ^r would be taken as a colour code; doubled, the caret
// shows as one. The shell is still given the line as typed, as the EnterRunsTheLineAndEmptiesIt
// script shows.
TEST_F(ConsoleViewTest, EnterEchoesThePromptAndTheLineWithItsCaretsDoubled) {
    Type(u"Echo ^rhi");
    view.OnKey(KeyEvent(kEnter));
    view.OnKey(KeyEvent(kEnter));
    const auto& output = console.GetOutput();
    // The last entry is the one that follows the second echo, so the two echoes are found at size
    // - 3 and size - 2.
    ASSERT_GE(output.size(), 3u);
    EXPECT_EQ(output[output.size() - 3].text, u">Echo ^^rhi");
    EXPECT_EQ(output[output.size() - 2].text, u">") << "an empty line echoes only the prompt";
    // Enter was pressed twice but only one text ran: the empty line is echoed and not executed.
    ASSERT_EQ(shell.executed.size(), 1u);
    // The cast gives the address of the interface part of the view, which may differ from the
    // address of the view itself.
    EXPECT_EQ(shell.lastSource, static_cast<const IConsoleView*>(&view)) << "the shell hears which view it was";
}

TEST_F(ConsoleViewTest, CompletionIsGivenThePromptAndTheLine) {
    Type(u"he");
    view.OnKey(KeyEvent(kTab));
    // The echo holds the line as it stood before completion, with the prompt in front.
    EXPECT_EQ(shell.completionEcho, u">he");
}

TEST_F(ConsoleViewTest, CtrlDCallsTheShellOnlyWhenShellsAreStacked) {
    view.OnKey(KeyEvent(kD, kModifierCtrl));
    EXPECT_EQ(shell.ctrlD, 0) << "one context: the shell is not told";
    // The view is given a plain pointer, so this shell has to be popped before it goes out of
    // scope.
    RecordingShell top;
    view.PushShell(&top);
    view.OnKey(KeyEvent(kD, kModifierCtrl));
    EXPECT_EQ(top.ctrlD, 1);
    // With the flag off the key still reaches the view, but the count of the top shell stays at 1.
    view.callsShellOnCtrlD = false;
    view.OnKey(KeyEvent(kD, kModifierCtrl));
    EXPECT_EQ(top.ctrlD, 1) << "the bitmap view only changes the mode";
    // The first pop removes top and the second the fixture's own shell, which leaves none. Keys
    // and typed text must then be harmless.
    view.PopShell();
    view.PopShell();
    view.OnKey(KeyEvent(kD, kModifierCtrl));
    Type(u"ignored");
    EXPECT_EQ(Line(), u"") << "without a shell nothing is edited";
}

TEST_F(ConsoleViewTest, F2WritesBangToTheConsole) {
    // Sent as an auto-repeat (changed is false), which F2 accepts, unlike Ctrl+A in the scripts
    // above.
    view.OnKey(KeyEvent(kF2, 0, true, false));
    EXPECT_EQ(console.GetOutput()[console.GetOutput().size() - 2].text, u"Bang!");
}

TEST_F(ConsoleViewTest, CtrlQEndsTheMainLoop) {
    // The view is not handed this object, so the key has to reach it through shared state; it must
    // therefore exist before the key is sent.
    CSystem system("process", "Rathen\\Updater");
    view.OnKey(KeyEvent(kQ, kModifierCtrl));
    EXPECT_TRUE(system.IsQuitting());
    EXPECT_EQ(system.GetExitCode(), 0);
}

}  // namespace
