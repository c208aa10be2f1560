/*
 * Keeps a wrapped copy of the console's output, lays it out together with the input line as
 * display rows counted from the bottom, and turns keys and pointer moves into scrolling, selecting
 * and editing. SyncOutputLines fills lines_, LayoutRows builds rows_ from them, and the hit tests
 * go back from rows_ to text positions, so they answer for the last layout. Output positions are
 * running offsets in which a line takes its length plus one for its break; dropping older lines
 * does not shift them. changesCounter_ and ForceLayout tell LayoutRows that its rows are stale.
 */
#include "ui/c_consoleview.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>

#include "console/c_console.h"
#include "console/console_text.h"
#include "foundation/text/string_utils.h"
#include "system/c_system.h"
#include "system/key_codes.h"
#include "ui/c_inputevent.h"

namespace {

// Capped at INT32_MAX because lengths and offsets are kept as signed 32-bit numbers.
int32_t LengthOf(const std::u16string& text) {
    return static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
}

int32_t SpanCount(const ConsoleOutputLine& line) {
    return static_cast<int32_t>(line.spans.size());
}

// The console's maximum as the views compare it: unsigned, so a negative value keeps all.
size_t MaxOutputLines() {
    return static_cast<size_t>(static_cast<uint32_t>(con_maxOutputHistory.value));
}

}  // namespace

CConsoleView::CConsoleView() {
    // Without a console no shell is pushed here; the key, character and pointer handlers return
    // early while there is no current shell.
    if (CConsole* console = CConsole::GetInstance()) {
        PushShell(&console->GetShell());
    }
}

CConsoleView::~CConsoleView() = default;

// Milliseconds from the first source at hand: the clock set on the view, the system, then the
// steady clock. Their zero points differ, so values are meaningful only as differences within one
// source.
uint64_t CConsoleView::Now() const {
    if (clock_) {
        return clock_();
    }
    if (const CSystem* system = CSystem::GetInstance()) {
        return system->GetMilliseconds();
    }
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// ---- Output model ----------------------------------------------------------------------

void CConsoleView::DropOldestLine() {
    // Rows refer to lines by index, so removing the front one shifts them all; the raised counter
    // makes the next LayoutRows rebuild them.
    lines_.pop_front();
    ++changesCounter_;
}

void CConsoleView::DropExcessOutputLines() {
    const size_t limit = MaxOutputLines();
    // A limit of 0 empties the list.
    while (!lines_.empty() && lines_.size() > limit) {
        DropOldestLine();
    }
}

// Stamps the line with the current running counters but does not advance them; SyncOutputLines
// does that after each call. The colour codes are parsed out first because widths, spans and
// offsets all count the remaining text.
void CConsoleView::BuildOutputLine(int32_t serial, const std::u16string& text, ConsoleOutputLine& line) const {
    line.consoleSerial = serial;
    ParseConsoleColourCodes(text, line.text, line.colourMarks);
    line.lineNumber = linesAppended_;
    line.offset = endOffset_;
    line.firstDisplayLine = displayLineCounter_;
    MeasureCharWidths(line.text, line.widths);
    WrapText(line.text, line.widths, line.spans);
    // A line keeps at least one span, even when empty. Other methods index the last span without
    // checking.
    if (line.spans.empty()) {
        line.spans.push_back(ConsoleLineSpan{0, LengthOf(line.text), 0.0f});
    }
}

// Brings lines_ up to date with the console: drops lines whose entries are gone from the front,
// finds the first entry not yet held, then appends from there.
void CConsoleView::SyncOutputLines() {
    const CConsole* console = CConsole::GetInstance();
    static const std::deque<ConsoleLine> kNoHistory;
    const std::deque<ConsoleLine>& history = console != nullptr ? console->GetOutput() : kNoHistory;

    // Serials rise, so the first held line that is still in the history ends the loop. An empty
    // history drops everything.
    while (!lines_.empty()) {
        if (!history.empty() && lines_.front().consoleSerial >= history.front().lineNumber) {
            break;
        }
        DropOldestLine();
    }
    if (history.empty()) {
        return;
    }

    // The entries after the newest one held; all of them when none is held or its entry
    // is gone. Serials rise by one per entry, so the entry is found by arithmetic.
    size_t next = 0;
    if (!lines_.empty()) {
        // With a history starting at serial 50 and 57 as the newest line held, the index is 7 and
        // copying resumes at 8. The serial found there is compared as well before it is relied on.
        const int64_t index = static_cast<int64_t>(lines_.back().consoleSerial) - history.front().lineNumber;
        if (index >= 0 && static_cast<size_t>(index) < history.size() &&
            history[static_cast<size_t>(index)].lineNumber == lines_.back().consoleSerial) {
            next = static_cast<size_t>(index) + 1;
        }
    }
    const size_t limit = MaxOutputLines();
    for (; next < history.size(); ++next) {
        const ConsoleLine& entry = history[next];
        if (next + 1 == history.size() && entry.text.empty()) {
            break;  // the line still being written is taken once it holds text
        }
        ConsoleOutputLine line;
        BuildOutputLine(entry.lineNumber, entry.text, line);
        // Added as unsigned numbers, because overflow of a signed counter would be undefined.
        linesAppended_ = static_cast<int32_t>(static_cast<uint32_t>(linesAppended_) + 1u);
        displayLineCounter_ += SpanCount(line);
        // The extra one is the line break: "abc" at offset 10 has its characters at 10 to 12 and
        // its break at 13, and the next line starts at 14.
        endOffset_ = static_cast<int32_t>(static_cast<uint32_t>(endOffset_) +
                                          static_cast<uint32_t>(LengthOf(line.text)) + 1u);
        // Makes room before the push, so a positive limit is not exceeded even for a moment.
        while (!lines_.empty() && lines_.size() >= limit) {
            DropOldestLine();
        }
        lines_.push_back(std::move(line));
        ++changesCounter_;
    }
}

// Wraps the held lines for a new width and renumbers their display lines from 0. Offsets stay as
// they are, so the scroll position and selection keep pointing at the same characters. No layout
// is forced here; CreateSurface gets that from the ResizeRows that follows.
void CConsoleView::RewrapOutputLines() {
    int32_t displayLine = 0;
    for (ConsoleOutputLine& line : lines_) {
        WrapText(line.text, line.widths, line.spans);
        if (line.spans.empty()) {
            line.spans.push_back(ConsoleLineSpan{0, LengthOf(line.text), 0.0f});
        }
        line.firstDisplayLine = displayLine;
        displayLine += SpanCount(line);
    }
    // Lines added later continue the numbering from here.
    displayLineCounter_ = displayLine;
}

// ---- Positions and display lines ---------------------------------------------------------

int32_t CConsoleView::OffsetToDisplayLine(int32_t offset) const {
    // Offsets rise with the lines: the first line that reaches the offset is found by halving.
    const auto found = std::partition_point(lines_.begin(), lines_.end(), [offset](const ConsoleOutputLine& line) {
        // The offset just past a line's break still belongs to that line. A scroll offset names
        // the bottom row by the position after its end: for "abc" at 10 that is 14, although the
        // next line starts there.
        return static_cast<int64_t>(line.offset) + LengthOf(line.text) + 1 < offset;
    });
    if (found == lines_.end()) {
        // Past all lines the result is one more than the last display line.
        return displayLineCounter_;
    }
    for (int32_t i = 0; i < SpanCount(*found); ++i) {
        if (static_cast<int64_t>(found->offset) + found->spans[static_cast<size_t>(i)].end + 1 >= offset) {
            return found->firstDisplayLine + i;
        }
    }
    // Reached when the spans stop short of the end of the text; the last one then stands for the
    // rest.
    return found->firstDisplayLine + SpanCount(*found) - 1;
}

// The inverse of OffsetToDisplayLine: gives the offset just after the end of the display line. A
// line at 0 with spans 0-80 and 80-100 yields 81 for its first display line and 101 for its
// second. Past the last line it gives endOffset_.
int32_t CConsoleView::DisplayLineToOffset(int32_t displayLine) const {
    const auto found =
        std::partition_point(lines_.begin(), lines_.end(), [displayLine](const ConsoleOutputLine& line) {
            return static_cast<int64_t>(displayLine) >= static_cast<int64_t>(line.firstDisplayLine) + SpanCount(line);
        });
    if (found == lines_.end()) {
        return endOffset_;
    }
    // A display line before the first one held falls back to the first span.
    const int32_t span = std::max(0, displayLine - found->firstDisplayLine);
    return found->offset + found->spans[static_cast<size_t>(std::min(span, SpanCount(*found) - 1))].end + 1;
}

// The index of the line that covers the offset, its break included: "abc" at 10 covers 10 to 13.
// Offsets before the first held line or after the last give -1.
int32_t CConsoleView::FindLineOfOffset(int32_t offset) const {
    const auto found = std::partition_point(lines_.begin(), lines_.end(), [offset](const ConsoleOutputLine& line) {
        return static_cast<int64_t>(line.offset) + LengthOf(line.text) < offset;
    });
    if (found == lines_.end() || found->offset > offset) {
        return -1;
    }
    return static_cast<int32_t>(found - lines_.begin());
}

bool CConsoleView::GetOutputChar(int32_t offset, char16_t& c) const {
    const int32_t index = FindLineOfOffset(offset);
    if (index < 0) {
        return false;
    }
    const ConsoleOutputLine& line = lines_[static_cast<size_t>(index)];
    const int32_t at = offset - line.offset;
    // The position after the last character reads as the line break.
    c = at < LengthOf(line.text) ? line.text[static_cast<size_t>(at)] : u'\n';
    return true;
}

// ---- Scrolling ---------------------------------------------------------------------------

void CConsoleView::SetScroll(int32_t offset) {
    // No range check is made here; the look-ups cope with offsets outside the held lines.
    if (offset != scrollOffset_) {
        scrollOffset_ = offset;
        ForceLayout();
    }
}

void CConsoleView::ScrollByLines(int32_t count) {
    // Goes through display lines, so a wrapped line scrolls row by row. The sum is made in 64 bits
    // and clamped, and DisplayLineToOffset limits it to the lines held.
    const int64_t target = static_cast<int64_t>(OffsetToDisplayLine(scrollOffset_)) + count;
    SetScroll(DisplayLineToOffset(static_cast<int32_t>(std::clamp<int64_t>(target, INT32_MIN, INT32_MAX))));
}

void CConsoleView::SetScrollOffset(int32_t offset) {
    SetScroll(offset);
}

void CConsoleView::SetScrollPosition(int32_t value) {
    // INT_MAX asks for the bottom. It is set to seenEndOffset_, the value LayoutRows compares with
    // to decide whether the view follows new output.
    SetScroll(value == INT_MAX ? seenEndOffset_ : DisplayLineToOffset(value));
}

SConsoleScrollInfo CConsoleView::GetScrollInfo() const {
    SConsoleScrollInfo info;
    if (!lines_.empty()) {
        info.first = lines_.front().firstDisplayLine;
        info.last = lines_.back().firstDisplayLine + SpanCount(lines_.back()) - 1;
    }
    info.position = OffsetToDisplayLine(scrollOffset_);
    // A position that lies outside the held lines, for example because they were dropped, is
    // reported as the bottom.
    if (info.position < info.first || info.position > info.last) {
        info.position = info.last;
    }
    info.page = GetRowCount();
    return info;
}

// ---- Layout ------------------------------------------------------------------------------

void CConsoleView::ResizeRows(int32_t count) {
    // A negative count gives no rows.
    rows_.assign(static_cast<size_t>(std::max(0, count)), ConsoleDisplayRow{});
    ForceLayout();
}

// Rebuilds rows_ when something they depend on has changed, otherwise returns early. Input rows
// are placed first, from row 0 up, output rows continue above them, and selections are marked last
// because they need the offsets of the finished rows.
void CConsoleView::LayoutRows() {
    const int32_t rowCount = static_cast<int32_t>(rows_.size());
    if (rowCount == 0) {
        return;
    }
    if (endOffset_ != seenEndOffset_) {
        // A view at the old end follows new output, one scrolled up stays put: when the end moves
        // from 200 to 260, a scroll offset of 200 becomes 260 and one of 150 remains.
        if (scrollOffset_ == seenEndOffset_) {
            scrollOffset_ = endOffset_;
        }
        seenEndOffset_ = endOffset_;
        ForceLayout();
    }
    const int32_t cursor = GetCurrentInput().cursor;
    // Selections are missing from this test because changing them forces a layout; the output
    // caret and the input cursor are compared here instead.
    if (!layoutForced_ && laidOutChanges_ == changesCounter_ && laidOutInput_ == GetChangeCounter() &&
        laidOutCaret_ == outputCaret_ && laidOutCursor_ == cursor) {
        return;
    }
    for (ConsoleDisplayRow& row : rows_) {
        row = ConsoleDisplayRow{};
    }
    int32_t used = 0;
    LayoutInputRows(used);
    LayoutOutputRows(used);
    MarkSelections();
    laidOutChanges_ = changesCounter_;
    laidOutInput_ = GetChangeCounter();
    laidOutCaret_ = outputCaret_;
    laidOutCursor_ = cursor;
    layoutForced_ = false;
    OnRowsLaidOut();
}

// Wraps prompt and input line as one text and gives the last span to row 0. When there are more
// spans than rows, the first ones, with the prompt, are cut off. The parameter used returns how
// many rows were taken.
void CConsoleView::LayoutInputRows(int32_t& used) {
    inputText_.clear();
    inputWidths_.clear();
    promptLength_ = 0;
    const CSystem* system = CSystem::GetInstance();
    // With no shell or with the system's input flag set, no row is taken and output starts at row
    // 0.
    if (GetCurrentShell() == nullptr || (system != nullptr && system->GetInputFlag())) {
        return;
    }
    const ConsoleInputState& input = GetCurrentInput();
    const std::u16string prompt = GetPrompt();
    promptLength_ = LengthOf(prompt);
    inputText_ = prompt + input.line;
    MeasureCharWidths(inputText_, inputWidths_);
    std::vector<ConsoleLineSpan> spans;
    WrapText(inputText_, inputWidths_, spans);
    if (spans.empty()) {
        spans.push_back(ConsoleLineSpan{0, LengthOf(inputText_), 0.0f});
    }

    int32_t caret = input.cursor;
    int32_t lower = 0;
    int32_t upper = 0;
    int32_t dragged = 0;
    // While a double or triple click is pending, the caret sits at the dragged end of the expanded
    // selection.
    if (clickMode_ != 0 && GetShownInputSelection(lower, upper, dragged)) {
        caret = dragged;
    }
    // An output caret suppresses the one in the input line.
    bool caretShown = outputCaret_ != -1;
    const int32_t rowCount = static_cast<int32_t>(rows_.size());
    const int32_t spanCount = static_cast<int32_t>(spans.size());
    for (int32_t i = 0; i < spanCount && i < rowCount; ++i) {
        const ConsoleLineSpan& span = spans[static_cast<size_t>(spanCount - 1 - i)];
        ConsoleDisplayRow& row = rows_[static_cast<size_t>(i)];
        // Offsets count from the start of the input line, so the prompt lies below zero: with a
        // prompt of 2 characters the first row has offset -2 and position 0 appears in column 2.
        row.offset = span.start - promptLength_;
        row.lineRef = -1;
        row.length = span.end - span.start;
        row.start = span.start;
        row.endsLine = i == 0;
        // At a wrap the caret belongs to the start of the lower row, which is tried first. Only
        // the last row also accepts the position after its final character.
        if (!caretShown && row.offset <= caret && (caret < row.offset + row.length || row.endsLine)) {
            row.caretX = GetCaretX(inputText_, inputWidths_, row.start, caret - row.offset);
            caretShown = true;
        }
        ++used;
    }
}

// Fills the rows from firstRow upwards with output, starting with the span at the scroll offset
// and walking back through spans and lines. Rows left over at the top become fillers.
void CConsoleView::LayoutOutputRows(int32_t firstRow) {
    const int32_t rowCount = static_cast<int32_t>(rows_.size());
    int32_t row = firstRow;
    int32_t lower = 0;
    int32_t upper = 0;
    // The output caret shows only with a selection; while a double or triple click is
    // being finished, the dragged end of the expanded selection carries it.
    int32_t caret = -1;
    if (outputCaret_ != -1 && HasOutputSelection()) {
        caret = outputCaret_;
        int32_t dragged = 0;
        if (clickMode_ != 0 && GetShownOutputSelection(lower, upper, dragged)) {
            caret = dragged;
        }
    }
    bool caretShown = caret == -1;
    if (!lines_.empty() && row < rowCount) {
        // The line and span that hold the scroll position.
        auto line = std::partition_point(lines_.begin(), lines_.end(), [this](const ConsoleOutputLine& held) {
            // The same rule as in OffsetToDisplayLine; both have to agree on which row is the
            // bottom one.
            return static_cast<int64_t>(held.offset) + LengthOf(held.text) + 1 < scrollOffset_;
        });
        int32_t span = 0;
        if (line == lines_.end()) {
            // The scroll offset lies past all lines, so the last span of the last line is the
            // bottom row.
            line = std::prev(lines_.end());
            span = SpanCount(*line) - 1;
        } else {
            span = SpanCount(*line) - 1;
            for (int32_t i = 0; i < SpanCount(*line); ++i) {
                if (static_cast<int64_t>(line->offset) + line->spans[static_cast<size_t>(i)].end + 1 >=
                    scrollOffset_) {
                    span = i;
                    break;
                }
            }
        }
        for (;;) {
            const ConsoleLineSpan& shown = line->spans[static_cast<size_t>(span)];
            ConsoleDisplayRow& target = rows_[static_cast<size_t>(row)];
            target.offset = line->offset + shown.start;
            // An index into lines_, good until a line is dropped from the front.
            target.lineRef = static_cast<int32_t>(line - lines_.begin());
            target.length = shown.end - shown.start;
            target.start = shown.start;
            target.endsLine = span == SpanCount(*line) - 1;
            // Both ends count, but caretShown lets the lowest matching row win, so a caret at a
            // wrap is not drawn twice.
            if (!caretShown && target.offset <= caret && caret <= target.offset + target.length) {
                target.caretX = GetCaretX(line->text, line->widths, target.start, caret - target.offset);
                caretShown = true;
            }
            if (++row >= rowCount) {
                break;
            }
            if (span > 0) {
                --span;
            } else if (line != lines_.begin()) {
                --line;
                span = SpanCount(*line) - 1;
            } else {
                break;
            }
        }
    }
    for (int32_t filler = 0; row < rowCount; ++row, ++filler) {
        ConsoleDisplayRow& target = rows_[static_cast<size_t>(row)];
        target = ConsoleDisplayRow{};
        // Fillers count downwards from kFirstFillerRef, so each one has a number of its own.
        target.lineRef = ConsoleDisplayRow::kFirstFillerRef - filler;
    }
}

// Cuts the shown selections to each row and stores them as columns relative to the row. Input and
// output have separate offsets, so each kind of row is compared with its own selection.
void CConsoleView::MarkSelections() {
    int32_t inputLower = 0;
    int32_t inputUpper = 0;
    int32_t outputLower = 0;
    int32_t outputUpper = 0;
    int32_t dragged = 0;
    const bool input = GetShownInputSelection(inputLower, inputUpper, dragged);
    const bool output = GetShownOutputSelection(outputLower, outputUpper, dragged);
    for (ConsoleDisplayRow& row : rows_) {
        row.selectFrom = row.selectTo = 0;
        int32_t lower = 0;
        int32_t upper = 0;
        if (row.IsInput() && input) {
            lower = inputLower;
            upper = inputUpper;
        } else if (row.IsOutput() && output) {
            lower = outputLower;
            upper = outputUpper;
        } else {
            continue;
        }
        // A row at offset 100 with 20 characters and a selection from 110 to 130 gives 110 to 120,
        // stored as 10 to 20.
        const int32_t from = std::max(lower, row.offset);
        const int32_t to = std::min(upper, row.offset + row.length);
        if (from < to) {
            row.selectFrom = from - row.offset;
            row.selectTo = to - row.offset;
        }
        // When the selection runs on past the break, one extra column is marked for it, making the
        // example 10 to 21. If nothing but the break is selected, selectFrom moves to it; an empty
        // line inside the selection becomes 0 to 1.
        if (row.IsOutput() && row.endsLine && upper > row.offset + row.length && lower <= row.offset + row.length) {
            if (from >= to) {
                row.selectFrom = std::max(lower, row.offset) - row.offset;
            }
            row.selectTo = row.length + 1;
        }
    }
}

// ---- Selections --------------------------------------------------------------------------

void CConsoleView::ExpandInput(int32_t& lower, int32_t& upper) const {
    const std::u16string& line = GetCurrentInput().line;
    // Mode 1 widens to words and mode 2 to the whole line; in mode 0 the bounds stay as they are.
    if (clickMode_ == 1) {
        FindWordBounds(line, lower, upper);
    } else if (clickMode_ == 2) {
        lower = 0;
        upper = LengthOf(line);
    }
}

// Gives the selection as it should appear, expanded by the click mode, without storing it. The raw
// ends stay untouched, so a drag can shrink the selection again. On false the results are not
// written.
bool CConsoleView::GetShownInputSelection(int32_t& lower, int32_t& upper, int32_t& dragged) const {
    if (!HasInputSelection()) {
        return false;
    }
    const int32_t anchor = GetSelectionAnchor();
    const int32_t end = GetSelectionEnd();
    lower = std::min(anchor, end);
    upper = std::max(anchor, end);
    ExpandInput(lower, upper);
    // The dragged end is the one away from the anchor: the upper bound when dragging forwards, the
    // lower when dragging backwards.
    dragged = end >= anchor ? upper : lower;
    return true;
}

bool CConsoleView::GetShownOutputSelection(int32_t& lower, int32_t& upper, int32_t& dragged) const {
    if (!HasOutputSelection()) {
        return false;
    }
    lower = std::min(outputAnchor_, outputEnd_);
    upper = std::max(outputAnchor_, outputEnd_);
    if (clickMode_ == 1) {
        ExpandToWords(lower, upper);
    } else if (clickMode_ == 2) {
        ExpandToLines(lower, upper);
    }
    dragged = outputEnd_ >= outputAnchor_ ? upper : lower;
    return true;
}

// Widens both bounds to runs of one word class. In "say hello" at offset 100, a press at 106
// widens to 104-109, given that blanks and letters differ in class.
void CConsoleView::ExpandToWords(int32_t& lower, int32_t& upper) const {
    int32_t index = FindLineOfOffset(lower);
    if (index >= 0) {
        const ConsoleOutputLine& line = lines_[static_cast<size_t>(index)];
        // On the break there is no word, so the search starts from the character before it.
        if (lower == line.offset + LengthOf(line.text) && lower > 0) {
            --lower;
        }
        char16_t at = 0;
        char16_t before = 0;
        // Stops where the class changes or where no earlier character is held.
        while (GetOutputChar(lower, at) && GetOutputChar(lower - 1, before) &&
               GetWordClass(before) == GetWordClass(at)) {
            --lower;
        }
    }
    index = FindLineOfOffset(upper);
    char16_t first = 0;
    if (index >= 0 && GetOutputChar(upper, first)) {
        const ConsoleOutputLine& line = lines_[static_cast<size_t>(index)];
        const int32_t lineEnd = line.offset + LengthOf(line.text);
        const int32_t wordClass = GetWordClass(first);
        char16_t c = 0;
        // Unlike the walk back, this one is also bounded by the end of the line.
        while (upper < lineEnd && GetOutputChar(upper, c) && GetWordClass(c) == wordClass) {
            ++upper;
        }
    }
}

// The upper bound takes in the break: a press at 11 in "abc" at 10 selects 10 to 14, so the copied
// text ends with a line break when another line follows.
void CConsoleView::ExpandToLines(int32_t& lower, int32_t& upper) const {
    const int32_t lowerLine = FindLineOfOffset(lower);
    if (lowerLine >= 0) {
        lower = lines_[static_cast<size_t>(lowerLine)].offset;
    }
    const int32_t upperLine = FindLineOfOffset(upper);
    if (upperLine >= 0) {
        const ConsoleOutputLine& line = lines_[static_cast<size_t>(upperLine)];
        upper = std::max(upper, line.offset + LengthOf(line.text) + 1);
    }
}

void CConsoleView::SetOutputSelection(int32_t anchor, int32_t end) {
    // Setting the same ends again, as a resting pointer does, causes no new layout.
    if (anchor != outputAnchor_ || end != outputEnd_) {
        outputAnchor_ = anchor;
        outputEnd_ = end;
        ForceLayout();
    }
}

void CConsoleView::ClearOutputSelection() {
    SetOutputSelection(-1, -1);
}

void CConsoleView::SetOutputCaret(int32_t offset) {
    // Forces nothing, since LayoutRows compares the caret with the one it last laid out.
    outputCaret_ = offset;
}

// Placing the input cursor takes the focus away from the output, so its caret and selection go
// first.
void CConsoleView::SetCursor(int32_t position) {
    outputCaret_ = -1;
    ClearOutputSelection();
    CConsoleInputEditor::SetCursor(position);
}

// Turns the expansion shown for a double or triple click into the stored selection. Editing and
// copying call it first so that they act on what is visible.
void CConsoleView::FinishInputSelection() {
    if (clickMode_ == 0 || !HasInputSelection()) {
        return;
    }
    const int32_t anchor = GetSelectionAnchor();
    const int32_t end = GetSelectionEnd();
    int32_t lower = std::min(anchor, end);
    int32_t upper = std::max(anchor, end);
    ExpandInput(lower, upper);
    const bool anchorWasUpper = anchor > end;
    const int32_t newEnd = anchorWasUpper ? lower : upper;
    // The direction is kept: anchor 7 and end 3, widened to 2-9, become anchor 9 and end 2.
    SetInputSelection(anchorWasUpper ? upper : lower, newEnd);
    // Reset so that the stored bounds are not expanded a second time.
    clickMode_ = 0;
    if (newEnd != -1) {
        // The base version is called on purpose; the override would also clear the output
        // selection.
        CConsoleInputEditor::SetCursor(newEnd);
    }
    ForceLayout();
}

// The counterpart for output. The caret moves to the new end, and a click mode of 0 leaves
// everything unchanged.
void CConsoleView::FinishOutputSelection() {
    if (clickMode_ == 0 || !HasOutputSelection()) {
        return;
    }
    int32_t lower = std::min(outputAnchor_, outputEnd_);
    int32_t upper = std::max(outputAnchor_, outputEnd_);
    if (clickMode_ == 1) {
        ExpandToWords(lower, upper);
    } else {
        ExpandToLines(lower, upper);
    }
    const bool anchorWasUpper = outputAnchor_ > outputEnd_;
    SetOutputSelection(anchorWasUpper ? upper : lower, anchorWasUpper ? lower : upper);
    outputCaret_ = outputEnd_;
    clickMode_ = 0;
    ForceLayout();
}

void CConsoleView::DeleteInputSelection() {
    if (!HasInputSelection()) {
        return;
    }
    // Stores the expanded bounds first; otherwise a word marked by a double click would be deleted
    // only between its raw ends.
    FinishInputSelection();
    CConsoleInputEditor::DeleteInputSelection();
}

bool CConsoleView::IsDoubleClick(float x, float y) const {
    // A negative time means that there has been no press yet.
    if (lastPressTime_ < 0) {
        return false;
    }
    const uint64_t now = Now();
    const auto last = static_cast<uint64_t>(lastPressTime_);
    // The first test guards the unsigned subtraction: a clock that went backwards would otherwise
    // give a huge difference.
    return now >= last && now - last <= kDoubleClickMs && std::fabs(x - lastPressX_) <= kDoubleClickDistance &&
           std::fabs(y - lastPressY_) <= kDoubleClickDistance;
}

// Takes the ends in either order and joins lines with CR LF. With "abc" at 10 and "def" at 14, 12
// to 16 gives "c", a break and "de".
std::u16string CConsoleView::GetOutputText(int32_t a, int32_t b) const {
    const int32_t lower = std::min(a, b);
    const int32_t upper = std::max(a, b);
    std::u16string text;
    bool first = true;
    auto line = std::partition_point(lines_.begin(), lines_.end(), [lower](const ConsoleOutputLine& held) {
        // Lines that end at or before the lower bound are skipped, so a selection starting on a
        // break does not begin with an empty line.
        return static_cast<int64_t>(held.offset) + LengthOf(held.text) <= lower;
    });
    // A line starting exactly at the upper bound is still visited; it adds no text, but its break
    // is included.
    for (; line != lines_.end() && line->offset <= upper; ++line) {
        const int32_t from = std::max(lower, line->offset) - line->offset;
        const int32_t to = std::min(upper, line->offset + LengthOf(line->text)) - line->offset;
        if (!first) {
            text += u"\r\n";
        }
        first = false;
        if (to > from) {
            text.append(line->text, static_cast<size_t>(from), static_cast<size_t>(to - from));
        }
    }
    return text;
}

void CConsoleView::CopyOutputSelection(int32_t a, int32_t b) const {
    CSystem::SetClipboardText(WideToUTF8(GetOutputText(a, b)));
}

// ---- Hit testing -------------------------------------------------------------------------

const std::u16string& CConsoleView::GetRowText(const ConsoleDisplayRow& row) const {
    // A static empty string allows a reference to be returned for fillers. References to output
    // text last as long as the line is held.
    static const std::u16string kEmpty;
    if (row.IsOutput() && static_cast<size_t>(row.lineRef) < lines_.size()) {
        return lines_[static_cast<size_t>(row.lineRef)].text;
    }
    return row.IsInput() ? inputText_ : kEmpty;
}

const std::vector<int32_t>& CConsoleView::GetRowWidths(const ConsoleDisplayRow& row) const {
    static const std::vector<int32_t> kNone;
    if (row.IsOutput() && static_cast<size_t>(row.lineRef) < lines_.size()) {
        return lines_[static_cast<size_t>(row.lineRef)].widths;
    }
    return row.IsInput() ? inputWidths_ : kNone;
}

const std::vector<ConsoleColourMark>* CConsoleView::GetRowMarks(const ConsoleDisplayRow& row) const {
    if (row.IsOutput() && static_cast<size_t>(row.lineRef) < lines_.size()) {
        return &lines_[static_cast<size_t>(row.lineRef)].colourMarks;
    }
    return nullptr;
}

// Returns an index into the row's whole text, not a column, so callers subtract row.start or the
// prompt length. Beyond the last character it gives the end of the row.
int32_t CConsoleView::HitTestColumn(const ConsoleDisplayRow& row, float x) const {
    const std::u16string& text = GetRowText(row);
    const std::vector<int32_t>& widths = GetRowWidths(row);
    float remaining = std::clamp(x, 0.0f, std::max(0.0f, GetViewWidth())) - GetTextOriginX();
    float running = 0.0f;
    const int32_t end = std::min(row.start + row.length, LengthOf(text));
    for (int32_t i = row.start; i < end; ++i) {
        const float width = GetCharAdvance(text, widths, i, running);
        running += width;
        remaining -= width;
        if (remaining <= 0.0f) {
            // What remains is the distance to the right edge of the character. With a width of 8
            // and a tolerance of 4.0001, x = 12 is 4 short of the edge and gives the position
            // after the character; x = 11 gives the one before it.
            return std::fabs(remaining) <= GetColumnTolerance() ? i + 1 : i;
        }
    }
    return row.start + row.length;
}

// Maps a point to an output offset even when it is not over output, so that a drag can leave the
// text. overInput tells the caller that the input area was hit.
int32_t CConsoleView::HitTestOutput(float x, float y, bool& overInput) const {
    overInput = false;
    const int32_t rowCount = static_cast<int32_t>(rows_.size());
    int32_t topmost = -1;
    int32_t lowestOutput = -1;
    for (int32_t i = 0; i < rowCount; ++i) {
        const ConsoleDisplayRow& row = rows_[static_cast<size_t>(i)];
        if (!row.IsFiller()) {
            topmost = i;
        }
        if (row.IsOutput() && lowestOutput == -1) {
            lowestOutput = i;
        }
    }
    // Rows below the view (a drag held outside it) count as the lowest row.
    const int32_t index = std::max(0, GetRowAtPoint(y));
    // Above the topmost text the start of that row is taken, which lets an upward drag reach its
    // first character.
    if (topmost >= 0 && index > topmost) {
        const ConsoleDisplayRow& top = rows_[static_cast<size_t>(topmost)];
        if (top.IsOutput()) {
            return top.offset;
        }
    }
    const ConsoleDisplayRow* row = index < rowCount ? &rows_[static_cast<size_t>(index)] : nullptr;
    // A null row is possible only when the topmost row is input or no row is in use; a point above
    // output has returned already.
    if (row == nullptr || !row->IsOutput()) {
        overInput = row == nullptr || row->IsInput() || (topmost >= 0 && rows_[static_cast<size_t>(topmost)].IsInput());
        // No output is visible, so the end of the output is the nearest position.
        if (lowestOutput == -1) {
            return seenEndOffset_;
        }
        // Points over the input area use the lowest output row at the same x.
        row = &rows_[static_cast<size_t>(lowestOutput)];
    }
    return row->offset + (HitTestColumn(*row, x) - row->start);
}

int32_t CConsoleView::HitTestInput(float x, float y) const {
    int32_t inputRows = 0;
    // Input rows are contiguous from row 0, so the first row of another kind ends the count.
    while (inputRows < static_cast<int32_t>(rows_.size()) && rows_[static_cast<size_t>(inputRows)].IsInput()) {
        ++inputRows;
    }
    if (inputRows == 0) {
        return 0;
    }
    const int32_t index = std::clamp(GetRowAtPoint(y), 0, inputRows - 1);
    const ConsoleDisplayRow& row = rows_[static_cast<size_t>(index)];
    // With a prompt of 2 characters, text index 5 is position 3, and hits inside the prompt give
    // 0. The inner maximum keeps the upper limit from falling below the lower one for a row that
    // holds prompt text alone.
    return std::clamp(HitTestColumn(row, x) - promptLength_, 0, std::max(0, row.offset + row.length));
}

// ---- Input -------------------------------------------------------------------------------

bool CConsoleView::Finish() {
    // True means that the caret is in the output and the key is spent on fixing that selection;
    // callers then skip their own action. False leaves the input selection fixed and the key free
    // to act.
    if (outputCaret_ != -1) {
        FinishOutputSelection();
        return true;
    }
    FinishInputSelection();
    return false;
}

void CConsoleView::SubmitInput() {
    // When the line is not submitted, selections and scroll position stay as they are.
    if (!SubmitInputLine(GetEchoSourceFile(), GetEchoSourceLine())) {
        return;
    }
    outputCaret_ = -1;
    ClearOutputSelection();
    // Setting the last seen end makes the next LayoutRows follow whatever the command prints.
    SetScroll(seenEndOffset_);
}

// Dispatches keys, mouse button and wheel. The left button is handled before the test for key-down
// because its release matters too. Letters act here only with Ctrl; typed text arrives through
// OnChar.
void CConsoleView::OnKey(const CInputEvent& event) {
    using namespace key_code;
    if (GetCurrentShell() == nullptr || (event.modifiers & kModifierInput) != 0) {
        return;
    }
    if (event.code == kMouseLeft) {
        if (event.IsDown() && event.IsChanged()) {
            OnLeftPress(event);
        } else if (!event.IsDown() && event.IsChanged()) {
            OnLeftRelease(event);
        }
        return;
    }
    if (!event.IsDown()) {
        return;
    }
    const bool ctrl = (event.modifiers & kModifierCtrl) != 0;
    const bool shift = (event.modifiers & kModifierShift) != 0;
    const bool pressed = event.IsChanged();
    ConsoleInputState& input = GetCurrentInput();
    const int32_t length = static_cast<int32_t>(std::min<size_t>(input.line.size(), INT32_MAX));
    switch (event.code) {
        case kWheelUp:
        case kWheelDown:
            ScrollByLines((event.code == kWheelUp ? -1 : 1) * (ctrl ? 30 : 3));
            // While the button is held, the wheel extends the selection as a pointer move would.
            FollowPointer(event.x, event.y);
            break;
        case kPageUp:
        case kPageDown:
            // Half a view at a time: 25 rows scroll by 12.
            ScrollByLines((event.code == kPageUp ? -1 : 1) * (GetRowCount() / 2));
            break;
        case kLeft:
            if (Finish()) {
                break;
            }
            StepCursor(false, ctrl, shift);
            break;
        case kRight:
            if (Finish()) {
                break;
            }
            StepCursor(true, ctrl, shift);
            break;
        case kHome:
        case kEnd: {
            if (Finish()) {
                break;
            }
            const int32_t target = event.code == kHome ? 0 : length;
            if (shift) {
                if (input.cursor != target) {
                    // The selection is extended while the cursor still stands at its old place;
                    // the move follows below.
                    ExtendInputSelection(target);
                }
            } else {
                ClearInputSelection();
            }
            if (input.cursor != target) {
                SetCursor(target);
            }
            break;
        }
        case kUp:
            if (!Finish()) {
                BrowseHistoryBack();
            }
            break;
        case kDown:
            if (!Finish()) {
                BrowseHistoryForward();
            }
            break;
        case kBackspace:
            if (HasInputSelection()) {
                DeleteInputSelection();
            } else if (outputCaret_ == -1) {
                DeleteBeforeCursor();
            }
            break;
        case kDelete:
            if (HasInputSelection()) {
                DeleteInputSelection();
            } else if (outputCaret_ == -1) {
                DeleteAtCursor();
            }
            break;
        case kTab:
            CompleteInputLine();
            break;
        case kEnter:
            SubmitInput();
            break;
        case kEscape:
            // Both are called because either selection may own the pending click mode; the first
            // that applies resets it.
            FinishOutputSelection();
            FinishInputSelection();
            SetScrollOffset(endOffset_);
            buttonHeld_ = pressedOnInput_ = selectingInInput_ = false;
            // One press undoes one thing: the output caret with its selection, else the input
            // selection, else the typed line.
            if (outputCaret_ != -1) {
                outputCaret_ = -1;
                ClearOutputSelection();
            } else if (HasInputSelection()) {
                ClearInputSelection();
            } else if (!input.line.empty()) {
                ClearLine();
            }
            StopHistoryBrowsing();
            break;
        case kA:
            if (ctrl && pressed && !Finish()) {
                SelectWholeLine();
            }
            break;
        case kC:
        case kX:
            if (!ctrl || !pressed) {
                break;
            }
            // An output selection comes before the input line. Ctrl+X merely copies it, as output
            // cannot be cut.
            if (HasOutputSelection()) {
                FinishOutputSelection();
                CopyOutputSelection(outputAnchor_, outputEnd_);
                break;
            }
            FinishInputSelection();
            CopyInputText();
            if (event.code == kX) {
                if (HasInputSelection()) {
                    DeleteInputSelection();
                } else if (outputCaret_ == -1) {
                    DeleteAtCursor();
                }
            }
            break;
        case kV:
            // Pasting is refused while the caret is in the output and the input line holds text.
            // Unlike copying it does not ask for a changed key state.
            if (ctrl && !(outputCaret_ != -1 && !input.line.empty())) {
                FinishInputSelection();
                PasteClipboardText();
            }
            break;
        case kD:
            if (ctrl && pressed) {
                // The shell is told only in views that allow it and while more than one context is
                // open; the switch to console mode happens either way.
                if (CallsShellOnCtrlD() && GetContexts().size() > 1) {
                    GetCurrentShell()->OnCtrlD();
                }
                SetShellMode(CShell::kModeConsole);
            }
            break;
        case kL:
            if (ctrl && pressed) {
                SetShellMode(CShell::kModeLua);
            }
            break;
        case kQ:
            if (ctrl && pressed) {
                if (CSystem* system = CSystem::GetInstance()) {
                    system->SetQuit(true, 0);
                }
            }
            break;
        case kF2:
            if (CConsole* console = CConsole::GetInstance()) {
                static constexpr char kBang[] = "Bang!\n";
                console->Write(kBang, sizeof(kBang) - 1);
            }
            break;
        default:
            OnViewKey(event);
            break;
    }
}

void CConsoleView::OnChar(const CInputEvent& event) {
    // Typing is ignored during a drag, which would otherwise go on with positions of a changed
    // line.
    if (GetCurrentShell() == nullptr || buttonHeld_) {
        return;
    }
    const auto unit = static_cast<char16_t>(event.code & 0xFFFF);
    // A zero unit deletes the selection and inserts nothing.
    if (unit == 0) {
        DeleteInputSelection();
        return;
    }
    // Control characters are dropped here; Enter, Tab and Backspace are handled as keys in OnKey.
    if (unit < 32) {
        return;
    }
    // Typing with the caret in the output returns to the end of the input line; SetCursor clears
    // the output caret and selection.
    if (outputCaret_ != -1) {
        ClearInputSelection();
        SetCursor(LengthOf(GetCurrentInput().line));
    }
    // Deleting first makes the typed character replace the selection.
    DeleteInputSelection();
    InsertText(std::u16string(1, unit));
}

void CConsoleView::OnPointer(const CInputEvent& event) {
    if (GetCurrentShell() == nullptr) {
        return;
    }
    FollowPointer(event.x, event.y);
}

// Extends the selection towards the pointer while the button is held. The anchor stays where the
// press put it, and selectingInInput_ decides which of the two texts is followed.
void CConsoleView::FollowPointer(float x, float y) {
    if (!buttonHeld_) {
        return;
    }
    if (selectingInInput_) {
        const int32_t position = HitTestInput(x, y);
        SetCursor(position);
        SetInputSelection(GetSelectionAnchor(), position);
        return;
    }
    bool overInput = false;
    const int32_t offset = HitTestOutput(x, y, overInput);
    if (overInput && pressedOnInput_) {
        outputCaret_ = -1;
        SetOutputSelection(outputAnchor_, outputAnchor_);
    } else {
        SetOutputCaret(offset);
        SetOutputSelection(outputAnchor_, offset);
    }
}

void CConsoleView::OnLeftPress(const CInputEvent& event) {
    // Quick presses at one spot cycle through 0, 1 and 2, that is plain, word and line; a fourth
    // starts over. This has to precede the update of the last press below, which it compares with.
    clickMode_ = IsDoubleClick(event.x, event.y) ? (clickMode_ + 1) % 3 : 0;
    bool overInput = false;
    const int32_t offset = HitTestOutput(event.x, event.y, overInput);
    pressedOnInput_ = overInput;
    buttonHeld_ = true;
    selectingInInput_ = false;
    if (!overInput) {
        SetOutputCaret(offset);
        // Both ends start at the press, so this is an empty selection that a drag or a click mode
        // widens.
        SetOutputSelection(offset, offset);
        ClearInputSelection();
    } else if (GetCurrentInput().line.empty() && !SelectsFromEmptyInputLine()) {
        outputCaret_ = -1;
        ClearOutputSelection();
        ClearInputSelection();
        // With nothing to select the press is treated as finished, so moves and the release do not
        // touch the selections.
        buttonHeld_ = false;
    } else {
        outputCaret_ = -1;
        ClearOutputSelection();
        const int32_t position = HitTestInput(event.x, event.y);
        selectingInInput_ = true;
        SetCursor(position);
        SetInputSelection(position, position);
    }
    lastPressX_ = event.x;
    lastPressY_ = event.y;
    lastPressTime_ = static_cast<int64_t>(Now());
    OnLeftButton(true);
    ForceLayout();
}

void CConsoleView::OnLeftRelease(const CInputEvent& event) {
    // Called before the test below, so a release is reported even when the press did not start a
    // drag.
    OnLeftButton(false);
    if (!buttonHeld_) {
        return;
    }
    buttonHeld_ = false;
    // The final position is taken from the release itself, as there may have been no move event
    // before it.
    if (selectingInInput_) {
        selectingInInput_ = false;
        const int32_t position = HitTestInput(event.x, event.y);
        SetCursor(position);
        SetInputSelection(GetSelectionAnchor(), position);
    } else {
        bool overInput = false;
        const int32_t offset = HitTestOutput(event.x, event.y, overInput);
        if (pressedOnInput_ && overInput) {
            outputCaret_ = -1;
            ClearOutputSelection();
            ClearInputSelection();
        } else {
            SetOutputCaret(offset);
            SetOutputSelection(outputAnchor_, offset);
        }
    }
    // A plain click leaves an empty selection, which is removed. In word and line mode equal ends
    // are kept, because the expansion makes a word or line of them.
    if (clickMode_ == 0) {
        if (HasInputSelection() && GetSelectionAnchor() == GetSelectionEnd()) {
            ClearInputSelection();
        }
        if (HasOutputSelection() && outputAnchor_ == outputEnd_) {
            ClearOutputSelection();
        }
    }
    ForceLayout();
}
