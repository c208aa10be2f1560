// The text model of the graphical console views: how they take the console's output,
// lay out rows from the bottom, scroll, hit-test pointer positions and copy.

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "ui/console_view_fixture.h"

namespace {

using namespace console_view_test;

// Drives a console view without a display and compares its text model with expected lines, rows
// and offsets. Tests print to the console or send keys and clicks to the view, then call Frame,
// which drops excess lines, takes over new output and lays out the rows; row contents and
// selection marks are stale until it has run. Output positions are offsets that count characters
// plus one for a line break, while rows count upwards from the input line at row 0. Time passes
// through the fixture's clock value, so click timing does not depend on the machine.
std::vector<std::u16string> Texts(const CConsoleView& view) {
    std::vector<std::u16string> texts;
    for (const ConsoleOutputLine& line : view.GetOutputLines()) {
        texts.push_back(line.text);
    }
    return texts;
}

// The offsets add up as 3 characters and a break for "one", which puts the empty line at 4, its
// break puts "three" at 5, and 5 characters and a break more end the output at 11.
TEST_F(ConsoleViewTest, TakesFinishedLinesWithTheirOffsetsAndShowsThemAboveThePrompt) {
    Print("one");
    Print("");
    Print("three");
    view.Frame();
    ASSERT_EQ(Texts(view), (std::vector<std::u16string>{u"one", u"", u"three"}));
    const auto& lines = view.GetOutputLines();
    EXPECT_EQ(lines[0].offset, 0);
    EXPECT_EQ(lines[1].offset, 4);
    EXPECT_EQ(lines[2].offset, 5) << "an empty line still takes its line break";
    EXPECT_EQ(lines[2].firstDisplayLine, 2);
    EXPECT_EQ(view.GetEndOffset(), 11);
    EXPECT_EQ(view.GetDisplayLineCounter(), 3);

    EXPECT_EQ(view.RowText(0), u">");
    EXPECT_TRUE(view.GetRows()[0].IsInput());
    EXPECT_EQ(view.RowText(1), u"three");
    EXPECT_EQ(view.RowText(2), u"");
    EXPECT_TRUE(view.GetRows()[2].IsOutput());
    EXPECT_EQ(view.RowText(3), u"one");
    // Rows above the oldest line are fillers, numbered downwards from -1000 as they go up, so they
    // cannot be mistaken for line indexes, which start at 0.
    EXPECT_EQ(view.GetRows()[4].lineRef, -1000);
    EXPECT_EQ(view.GetRows()[5].lineRef, -1001);
    // The fixture reports a caret position as a count of characters, so 1 here is one character
    // and not one pixel.
    EXPECT_EQ(view.GetRows()[0].caretX, 1) << "the caret after the prompt";
}

TEST_F(ConsoleViewTest, ColourCodesLeaveTheTextAndBecomeMarks) {
    // Two of the sequences are colour codes and give one mark each. The doubled caret is an
    // escape: it leaves a single caret in the text and adds no mark.
    Print("^rred ^*plain ^^");
    view.Frame();
    ASSERT_EQ(view.GetOutputLines().size(), 1u);
    EXPECT_EQ(view.GetOutputLines()[0].text, u"red plain ^");
    EXPECT_EQ(view.GetOutputLines()[0].colourMarks.size(), 2u);
}

TEST_F(ConsoleViewTest, TheLineBeingWrittenIsTakenOnceItHoldsTextAndAsItStood) {
    view.Frame();
    EXPECT_TRUE(view.GetOutputLines().empty()) << "the empty open line waits";
    console.AppendOutput(u"part");
    view.Frame();
    ASSERT_EQ(Texts(view), (std::vector<std::u16string>{u"part"}));
    // This finishes the open line as "part more" and adds "next" as a second line. The view took
    // the first one as "part" in the frame before, so its copy stays at that length.
    console.AppendOutput(u" more\nnext\n");
    view.Frame();
    EXPECT_EQ(Texts(view), (std::vector<std::u16string>{u"part", u"next"}))
        << "text added to a line already taken does not reach the view";
}

TEST_F(ConsoleViewTest, ClearingTheConsoleDropsEveryLineAndKeepsTheNumbering) {
    Print("a");
    Print("b");
    view.Frame();
    // The counter is read before the clear because the check is relative: two lines go, and the
    // counter is expected to be higher by two.
    const int32_t changes = view.GetChangesCounter();
    console.Clear();
    view.Frame();
    EXPECT_TRUE(view.GetOutputLines().empty());
    EXPECT_EQ(view.GetChangesCounter(), changes + 2);
    EXPECT_EQ(view.GetDisplayLineCounter(), 2) << "display lines continue from where they were";
    EXPECT_EQ(view.RowText(0), u">");
    for (size_t row = 1; row < view.GetRows().size(); ++row) {
        EXPECT_TRUE(view.GetRows()[row].IsFiller()) << row;
    }
    Print("c");
    view.Frame();
    ASSERT_EQ(view.GetOutputLines().size(), 1u);
    EXPECT_EQ(view.GetOutputLines()[0].firstDisplayLine, 2);
    // Offsets are not reused after a clear. "a" and "b" took two positions each with their breaks,
    // so the next line starts at 4 although the view was empty.
    EXPECT_EQ(view.GetOutputLines()[0].offset, 4);
    EXPECT_EQ(view.RowText(1), u"c");
}

TEST_F(ConsoleViewTest, HoldsAtMostTheConsolesMaximumComparedUnsigned) {
    for (int i = 0; i < 5; ++i) {
        Print("line " + std::to_string(i));
    }
    con_maxOutputHistory.value = 3;
    view.Frame();
    EXPECT_EQ(Texts(view), (std::vector<std::u16string>{u"line 2", u"line 3", u"line 4"}));

    // Compared unsigned, -1 is the largest possible maximum. The three lines kept so far and the
    // seven new ones therefore stay, which makes ten.
    con_maxOutputHistory.value = -1;
    for (int i = 5; i < 12; ++i) {
        Print("line " + std::to_string(i));
    }
    view.Frame();
    EXPECT_EQ(view.GetOutputLines().size(), 10u) << "a negative maximum drops nothing (lines 2 to 11)";
    con_maxOutputHistory.value = 2;
    // Called without the rest of the frame to show that trimming alone, with no new output taken,
    // brings the held lines down from ten to the newest two.
    view.DropExcessOutputLines();
    EXPECT_EQ(Texts(view), (std::vector<std::u16string>{u"line 10", u"line 11"}));
}

// The grid is 20 columns wide. The first four words and the space after each make exactly 20
// characters, so the trailing space stays on the upper row and the second row starts at offset 20.
TEST_F(ConsoleViewTest, LongLinesWrapOntoRowsThatEndTheirLineLast) {
    Print("aaaa bbbb cccc dddd eeee ffff");
    view.Frame();
    EXPECT_EQ(view.RowText(1), u"eeee ffff");
    EXPECT_TRUE(view.GetRows()[1].endsLine);
    EXPECT_EQ(view.RowText(2), u"aaaa bbbb cccc dddd ");
    EXPECT_FALSE(view.GetRows()[2].endsLine);
    EXPECT_EQ(view.GetRows()[2].offset, 0);
    EXPECT_EQ(view.GetRows()[1].offset, 20);
}

TEST_F(ConsoleViewTest, FollowsNewOutputAtTheEndButNotWhenScrolledUp) {
    for (int i = 0; i < 10; ++i) {
        Print("line " + std::to_string(i));
    }
    view.Frame();
    EXPECT_EQ(view.RowText(1), u"line 9");
    EXPECT_EQ(view.GetScrollOffset(), view.GetEndOffset());

    Print("line 10");
    view.Frame();
    EXPECT_EQ(view.RowText(1), u"line 10") << "scrolled to the end, the view follows";

    view.ScrollByLines(-3);
    view.Frame();
    EXPECT_EQ(view.RowText(1), u"line 7");
    Print("line 11");
    view.Frame();
    EXPECT_EQ(view.RowText(1), u"line 7") << "scrolled up, new output leaves the view where it is";

    view.ScrollByLines(100);
    view.Frame();
    EXPECT_EQ(view.GetScrollOffset(), view.GetEndOffset()) << "past the last line is the end";
    Print("line 12");
    view.Frame();
    EXPECT_EQ(view.RowText(1), u"line 12") << "and the view follows again";
}

// The limit is the first line reaching the lowest output row, not the top of the view. Scrolled up
// fully, the view shows one output line with fillers above it.
TEST_F(ConsoleViewTest, ScrollingUpStopsAtTheFirstDisplayLine) {
    for (int i = 0; i < 10; ++i) {
        Print("line " + std::to_string(i));
    }
    view.Frame();
    view.ScrollByLines(-100);
    view.Frame();
    EXPECT_EQ(view.RowText(1), u"line 0");
    EXPECT_EQ(view.GetRows()[2].lineRef, -1000) << "nothing above the first line";
    EXPECT_EQ(view.GetScrollInfo().position, 0);
}

TEST_F(ConsoleViewTest, ScrollBarValuesAndItsEndValue) {
    for (int i = 0; i < 10; ++i) {
        Print("line " + std::to_string(i));
    }
    view.Frame();
    SConsoleScrollInfo info = view.GetScrollInfo();
    EXPECT_EQ(info.first, 0);
    EXPECT_EQ(info.last, 9);
    EXPECT_EQ(info.position, 9);
    // The page is the full height of 6 rows, the input row included, while first, last and
    // position are display line numbers of what row 1 can show.
    EXPECT_EQ(info.page, 6);

    view.SetScrollPosition(4);
    view.Frame();
    EXPECT_EQ(view.RowText(1), u"line 4");
    EXPECT_EQ(view.GetScrollInfo().position, 4);
    // The largest int stands for the end of the bar rather than for a line number. It puts the
    // view back into following, which the line printed before the next frame proves.
    view.SetScrollPosition(INT_MAX);
    Print("line 10");
    view.Frame();
    EXPECT_EQ(view.RowText(1), u"line 10") << "the bar at its end follows the output again";
}

TEST_F(ConsoleViewTest, ReWrappingKeepsTheSameTextAtTheBottom) {
    for (int i = 0; i < 8; ++i) {
        Print("word" + std::to_string(i) + " second third fourth");
    }
    view.Frame();
    view.ScrollByLines(-5);
    view.Frame();
    // Offset and text are copied before the grid changes, because wrapping again renumbers the
    // display lines and only the text offset can still identify the place.
    const int32_t bottomOffset = view.GetRows()[1].offset;
    const std::u16string bottom = view.RowText(1);
    view.SetGrid(9, 6);
    view.Frame();
    const ConsoleDisplayRow& row = view.GetRows()[1];
    EXPECT_LE(row.offset, bottomOffset + static_cast<int32_t>(bottom.size()));
    EXPECT_GE(row.offset + row.length + 1, bottomOffset + static_cast<int32_t>(bottom.size()))
        << "the row that held the end of the old bottom row is at the bottom again";
    // The counter is one past the last display line in use: the number where the last output line
    // begins plus the rows it covers.
    EXPECT_EQ(view.GetDisplayLineCounter(), view.GetOutputLines().back().firstDisplayLine +
                                                static_cast<int32_t>(view.GetOutputLines().back().spans.size()));
}

TEST_F(ConsoleViewTest, AnInputLineLongerThanTheRowsKeepsItsEnd) {
    // The prompt and 26 letters are 27 characters, which at 5 columns need six rows. Three fit,
    // and the lowest three are kept so that the place of typing stays visible.
    view.SetGrid(5, 3);
    Type(u"abcdefghijklmnopqrstuvwxyz");
    view.Frame();
    // ">abcd", "efghi", ... "tuvwx", "yz": the prompt and the start are not shown.
    EXPECT_EQ(view.RowText(0), u"yz");
    EXPECT_EQ(view.RowText(1), u"tuvwx");
    EXPECT_EQ(view.RowText(2), u"opqrs");
    // Offsets in input rows leave out the prompt: "o" is at index 14 of the typed line, though it
    // is the sixteenth character shown.
    EXPECT_EQ(view.GetRows()[2].offset, 14);
    EXPECT_EQ(view.GetRows()[0].caretX, 2);
    view.OnKey(KeyEvent(key_code::kHome));
    view.Frame();
    for (const ConsoleDisplayRow& row : view.GetRows()) {
        EXPECT_EQ(row.caretX, -1) << "the caret in a row that is not shown is not shown";
    }
}

TEST_F(ConsoleViewTest, LayoutRunsOnlyWhenSomethingShownChanged) {
    for (int i = 0; i < 10; ++i) {
        Print("line " + std::to_string(i));
    }
    view.Frame();
    // The fixture counts a layout in OnRowsLaidOut. Two idle frames must leave the count alone,
    // while one typed character and one scroll step add one each, even though Frame asks for a
    // layout every time.
    const int layouts = view.layouts;
    view.Frame();
    view.Frame();
    EXPECT_EQ(view.layouts, layouts);
    Type(u"a");
    view.Frame();
    EXPECT_EQ(view.layouts, layouts + 1);
    view.ScrollByLines(-1);
    view.Frame();
    EXPECT_EQ(view.layouts, layouts + 2);
}

TEST_F(ConsoleViewTest, HitTestingOutputRowsAndTheirEdges) {
    Print("hello world");
    Print("second");
    view.Frame();
    bool overInput = true;
    // Row 2 is "hello world" at offset 0.
    EXPECT_EQ(view.HitTestOutput(view.X(3), view.Y(2), overInput), 3);
    EXPECT_FALSE(overInput);
    // Column 3 spans the pixels 30 to 40. At 37 the pointer is 3 pixels from the right edge and
    // counts as the next position; at 35 it is 5 away and stays on 3.
    EXPECT_EQ(view.HitTestOutput(3 * kCell + 7, view.Y(2), overInput), 4) << "within 4 pixels of the right edge";
    EXPECT_EQ(view.HitTestOutput(3 * kCell + 5, view.Y(2), overInput), 3);
    EXPECT_EQ(view.HitTestOutput(195, view.Y(2), overInput), 11) << "right of the text is the end of the row";
    EXPECT_EQ(view.HitTestOutput(view.X(1), view.Y(5), overInput), 0) << "above the text: the topmost row's start";
    // "second" starts at offset 12, after 11 characters and a break, so column 2 gives 14. The
    // result stays an output offset even over the input row, and the flag tells the caller where
    // the pointer really was.
    EXPECT_EQ(view.HitTestOutput(view.X(2), view.Y(0), overInput), 14);
    EXPECT_TRUE(overInput) << "on the input row, taken on the lowest output row";
    EXPECT_EQ(view.HitTestOutput(view.X(2), 1000.0f, overInput), 14) << "below the view counts as the bottom";
    // A captured drag goes past every edge: the rows it lands on stay inside the view.
    EXPECT_EQ(view.HitTestOutput(-50.0f, -1000.0f, overInput), 0);
    EXPECT_FALSE(overInput);
    EXPECT_EQ(view.HitTestOutput(5000.0f, 1.0e9f, overInput), 18) << "the end of \"second\", the lowest output row";
}

TEST_F(ConsoleViewTest, HitTestingTheInputLineSkipsThePrompt) {
    Type(u"abc");
    view.Frame();
    EXPECT_EQ(view.HitTestInput(view.X(0), view.Y(0)), 0) << "on the prompt";
    // Column 2 is the "b" of ">abc". Taking off the one character of the prompt gives index 1 in
    // the typed line.
    EXPECT_EQ(view.HitTestInput(view.X(2), view.Y(0)), 1);
    EXPECT_EQ(view.HitTestInput(195, view.Y(0)), 3);
    EXPECT_EQ(view.HitTestInput(view.X(2), view.Y(4)), 1) << "above the input rows: the topmost input row";
}

TEST_F(ConsoleViewTest, SelectionAcrossALineBreakShowsTheBreakAndCopiesWithCrLf) {
    Print("first");
    Print("second");
    view.Frame();
    // The press lands on offset 2 in "first". "second" starts at 6, so moving to its column 3
    // gives 9, and the break at offset 5 falls inside the selection.
    Press(view.X(2), view.Y(2));
    view.OnPointer(PointerEvent(view.X(3), view.Y(1)));
    Release(view.X(3), view.Y(1));
    view.Frame();
    EXPECT_EQ(view.GetOutputAnchor(), 2);
    EXPECT_EQ(view.GetOutputEnd(), 9);
    const ConsoleDisplayRow& firstRow = view.GetRows()[2];
    EXPECT_EQ(firstRow.selectFrom, 2);
    EXPECT_EQ(firstRow.selectTo, 6) << "the line break is shown selected";
    EXPECT_EQ(view.GetRows()[1].selectFrom, 0);
    EXPECT_EQ(view.GetRows()[1].selectTo, 3);
    EXPECT_EQ(view.GetRows()[1].caretX, 3) << "the output caret shows with its selection";

    view.OnKey(KeyEvent(key_code::kC, key_code::kModifierCtrl));
    EXPECT_EQ(desktop.clipboard, "rst\r\nsec");
    // A range reaching past the output is cut at its end, and the last line adds no line break.
    EXPECT_EQ(view.GetOutputText(0, 100), u"first\r\nsecond");
}

TEST_F(ConsoleViewTest, DoubleClickSelectsAWordTripleTheLineAndAFourthStartsAgain) {
    Print("alpha beta_gamma delta");
    Print("next");
    view.Frame();
    // Row 3 holds "alpha beta_gamma del", its word "beta_gamma" at 6.
    const float x = view.X(8);
    // The text has 22 characters and wraps onto two rows. With "next" on row 1, its first part is
    // on row 3, and column 8 falls inside the word that spans 6 to 16.
    const float y = view.Y(3);
    // count clicks on the same place 100 ms apart, a second after the last run.
    const auto clicks = [&](int count) {
        now += 1000;
        for (int i = 0; i < count; ++i) {
            if (i > 0) now += 100;
            Click(x, y);
        }
    };
    clicks(2);
    EXPECT_EQ(view.GetClickMode(), 1);
    view.Frame();
    EXPECT_EQ(view.GetRows()[3].selectFrom, 6) << "shown expanded while the click is being finished";
    EXPECT_EQ(view.GetRows()[3].selectTo, 16);
    // Copying also completes the pending click: the selection is widened to the whole word first,
    // and the click mode then returns to 0.
    view.OnKey(KeyEvent(key_code::kC, key_code::kModifierCtrl));
    EXPECT_EQ(desktop.clipboard, "beta_gamma");
    EXPECT_EQ(view.GetClickMode(), 0);

    clicks(3);
    EXPECT_EQ(view.GetClickMode(), 2);
    view.OnKey(KeyEvent(key_code::kC, key_code::kModifierCtrl));
    EXPECT_EQ(desktop.clipboard, "alpha beta_gamma delta\r\n") << "the whole line with its line break";

    clicks(4);
    EXPECT_EQ(view.GetClickMode(), 0) << "a fourth click is a plain one";
    EXPECT_FALSE(view.HasOutputSelection());
}

TEST_F(ConsoleViewTest, ClicksTooFarApartOrTooLateAreNoDoubleClick) {
    Print("alpha beta");
    view.Frame();
    Click(view.X(1), view.Y(1));
    now += 100;
    // Four pixels away is already too far, although 100 ms would be quick enough. The next click
    // hits the same place again but comes 600 ms later, so each limit is tested by itself.
    Click(view.X(1) + 4, view.Y(1));
    EXPECT_EQ(view.GetClickMode(), 0);
    now += 600;
    Click(view.X(1) + 4, view.Y(1));
    EXPECT_EQ(view.GetClickMode(), 0);
}

TEST_F(ConsoleViewTest, TypingWhileAnOutputCaretIsSetGoesToTheEndOfTheLine) {
    Print("output");
    view.Frame();
    Type(u"ab");
    // Home puts the input cursor at 0, so a "c" inserted there would give "cab". The output caret
    // set by the click makes typing jump to the end first and is then cleared to -1.
    view.OnKey(KeyEvent(key_code::kHome));
    Click(view.X(1), view.Y(1));
    EXPECT_EQ(view.GetOutputCaret(), 1);
    EXPECT_FALSE(view.HasOutputSelection()) << "a plain click selects nothing";
    Type(u"c");
    EXPECT_EQ(Line(), u"abc");
    EXPECT_EQ(Cursor(), 3);
    EXPECT_EQ(view.GetOutputCaret(), -1);
}

TEST_F(ConsoleViewTest, DraggingInTheInputLineSelectsThere) {
    Type(u"abcdef");
    view.Frame();
    // With the prompt in column 0, column 2 is index 1 and column 5 is index 4, so the drag covers
    // "bcd".
    Press(view.X(2), view.Y(0));
    view.OnPointer(PointerEvent(view.X(5), view.Y(0)));
    Release(view.X(5), view.Y(0));
    EXPECT_EQ(view.GetSelectionAnchor(), 1);
    EXPECT_EQ(view.GetSelectionEnd(), 4);
    EXPECT_EQ(Cursor(), 4);
    view.Frame();
    EXPECT_EQ(view.GetRows()[0].selectFrom, 2) << "relative to the row, which starts in the prompt";
    EXPECT_EQ(view.GetRows()[0].selectTo, 5);
    view.OnKey(KeyEvent(key_code::kX, key_code::kModifierCtrl));
    EXPECT_EQ(desktop.clipboard, "bcd");
    EXPECT_EQ(Line(), u"aef");
}

TEST_F(ConsoleViewTest, APressOnAnEmptyInputLineOfTheBitmapSelectsNothing) {
    // The fixture lets a press on the empty input line start a selection by default. With this
    // off, even a drag that goes on into an output row must leave no selection and no caret.
    view.selectsFromEmptyLine = false;
    Print("output text");
    view.Frame();
    Press(view.X(1), view.Y(0));
    view.OnPointer(PointerEvent(view.X(4), view.Y(1)));
    Release(view.X(4), view.Y(1));
    EXPECT_FALSE(view.HasOutputSelection());
    EXPECT_FALSE(view.HasInputSelection());
    EXPECT_EQ(view.GetOutputCaret(), -1);
}

TEST_F(ConsoleViewTest, WheelAndPageKeysScroll) {
    for (int i = 0; i < 40; ++i) {
        Print("line " + std::to_string(i));
    }
    view.Frame();
    // A wheel step moves 3 lines, from 39 to 36, and 30 with Ctrl, to 6. Page down then moves half
    // of the 6 rows, to 9.
    view.OnKey(KeyEvent(key_code::kWheelUp));
    view.Frame();
    EXPECT_EQ(view.RowText(1), u"line 36");
    view.OnKey(KeyEvent(key_code::kWheelUp, key_code::kModifierCtrl));
    view.Frame();
    EXPECT_EQ(view.RowText(1), u"line 6");
    view.OnKey(KeyEvent(key_code::kPageDown));
    view.Frame();
    EXPECT_EQ(view.RowText(1), u"line 9") << "half the rows";
    view.OnKey(KeyEvent(key_code::kEscape));
    view.Frame();
    EXPECT_EQ(view.RowText(1), u"line 39") << "escape goes back to the end";
}

}  // namespace
