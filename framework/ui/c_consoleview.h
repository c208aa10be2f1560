#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "system/c_consoleinputeditor.h"
#include "ui/console_text_layout.h"

struct CInputEvent;

// One line of the console's output as a graphical view holds it: colour codes parsed,
// measured (console window) and wrapped once, when the view takes it.
struct ConsoleOutputLine {
    int32_t lineNumber = 0;  // lines the view appended before this one
    int32_t offset = 0;  // first character in the view's output text (each line takes length + 1)
    int32_t firstDisplayLine = 0;
    int32_t consoleSerial = 0;  // the console history entry it came from
    std::u16string text;  // without colour codes
    std::vector<ConsoleColourMark> colourMarks;
    std::vector<int32_t> widths;  // pixel width per character (console window only)
    std::vector<ConsoleLineSpan> spans;  // at least one
};

// One row on the screen; row 0 is the lowest.
struct ConsoleDisplayRow {
    static constexpr int32_t kFirstFillerRef = -1000;

    int32_t offset = -1;  // output text offset, input line index (negative inside the prompt), -1 filler
    int32_t lineRef = kFirstFillerRef;  // held line index; -1 input row; -1000, -1001, ... fillers
    int32_t length = 0;
    int32_t start = 0;  // first character in the wrapped text
    int32_t selectFrom = 0;  // the selected part, relative to offset
    int32_t selectTo = 0;
    int32_t caretX = -1;  // pixels from the text origin (console bitmap: the column); -1 none
    bool endsLine = true;

    bool IsFiller() const { return lineRef <= kFirstFillerRef; }
    bool IsInput() const { return lineRef == -1; }
    bool IsOutput() const { return lineRef >= 0; }
    bool operator==(const ConsoleDisplayRow&) const = default;
};

// The four values of a vertical scroll bar as the views publish them.
struct SConsoleScrollInfo {
    int32_t first = 0;
    int32_t last = 0;  // the last display line (not yet widened by the page)
    int32_t position = 0;
    int32_t page = 0;
};

// What the two graphical console views (the console window and the console bitmap) share:
// they mirror the console's output history as coloured, wrapped, scrollable text, show
// the current shell's prompt and input line below it in rows counted from the bottom,
// turn pointer positions into text positions, select and copy, and edit the input line
// with the developer console's key bindings. The views give the metrics, measurement and
// drawing.
class CConsoleView : public CConsoleInputEditor {
public:
    // How long two presses may lie apart to count as a double click, and how far.
    static constexpr uint64_t kDoubleClickMs = 500;
    static constexpr float kDoubleClickDistance = 3.0f;

    // Stacks a context for the console's own shell when there is a console.
    CConsoleView();
    ~CConsoleView() override;

    // ---- Output model ----
    // Drops the oldest lines while more than con_maxOutputHistory are held (compared
    // unsigned: a negative maximum keeps every line).
    void DropExcessOutputLines();
    // Takes what the console wrote since the last call, and lets go of what it dropped.
    void SyncOutputLines();
    // Wraps every held line again at the current width.
    void RewrapOutputLines();
    const std::deque<ConsoleOutputLine>& GetOutputLines() const { return lines_; }
    int32_t GetEndOffset() const { return endOffset_; }
    int32_t GetDisplayLineCounter() const { return displayLineCounter_; }
    int32_t GetChangesCounter() const { return changesCounter_; }

    // ---- Scrolling and rows ----
    int32_t OffsetToDisplayLine(int32_t offset) const;
    int32_t DisplayLineToOffset(int32_t displayLine) const;
    void ScrollByLines(int32_t count);
    void SetScrollOffset(int32_t offset);
    // A scroll-bar value: INT_MAX is the end, anything else a display line.
    void SetScrollPosition(int32_t value);
    int32_t GetScrollOffset() const { return scrollOffset_; }
    SConsoleScrollInfo GetScrollInfo() const;
    // Rebuilds the rows when something they show changed (or a rebuild was forced).
    void LayoutRows();
    void ForceLayout() { layoutForced_ = true; }
    const std::vector<ConsoleDisplayRow>& GetRows() const { return rows_; }

    // ---- Pointer positions ----
    // The output offset under a point; overInput tells that the point lay on the input rows.
    int32_t HitTestOutput(float x, float y, bool& overInput) const;
    // The position in the input line under a point.
    int32_t HitTestInput(float x, float y) const;
    // The index in the row's wrapped text under x.
    int32_t HitTestColumn(const ConsoleDisplayRow& row, float x) const;

    // ---- Selection and copying ----
    // The output text between two offsets, lines joined by CR LF.
    std::u16string GetOutputText(int32_t a, int32_t b) const;
    void CopyOutputSelection(int32_t a, int32_t b) const;
    void SetCursor(int32_t position) override;
    void SetOutputCaret(int32_t offset);
    int32_t GetOutputCaret() const { return outputCaret_; }
    bool HasOutputSelection() const { return outputAnchor_ != -1 && outputEnd_ != -1; }
    int32_t GetOutputAnchor() const { return outputAnchor_; }
    int32_t GetOutputEnd() const { return outputEnd_; }
    void ClearOutputSelection();
    void DeleteInputSelection() override;
    void FinishInputSelection();
    void FinishOutputSelection();
    // Word and line expansion of output offsets (lower and upper changed in place).
    void ExpandToWords(int32_t& lower, int32_t& upper) const;
    void ExpandToLines(int32_t& lower, int32_t& upper) const;
    bool IsDoubleClick(float x, float y) const;
    int32_t GetClickMode() const { return clickMode_; }

    // ---- Input ----
    void OnKey(const CInputEvent& event);
    void OnChar(const CInputEvent& event);
    void OnPointer(const CInputEvent& event);
    // Echoes and runs the input line; the view follows the output to its end again.
    void SubmitInput();

    // The frame clock presses are timed by (milliseconds); the system layer's by default.
    void SetClock(std::function<uint64_t()> clock) { clock_ = std::move(clock); }

protected:
    // ---- What each view gives ----
    virtual int32_t GetRowCount() const = 0;
    // Fills widths with the pixel width of every character; monospaced views leave it empty.
    virtual void MeasureCharWidths(const std::u16string&, std::vector<int32_t>& widths) const { widths.clear(); }
    virtual void WrapText(const std::u16string& text, const std::vector<int32_t>& widths,
                          std::vector<ConsoleLineSpan>& spans) const = 0;
    // The advance of text[index] when the row's text so far is x wide (tabs depend on x).
    virtual float GetCharAdvance(const std::u16string& text, const std::vector<int32_t>& widths, int32_t index,
                                 float x) const = 0;
    // The caret's place for count characters of a row from start: pixels or a column.
    virtual int32_t GetCaretX(const std::u16string& text, const std::vector<int32_t>& widths, int32_t start,
                              int32_t count) const = 0;
    // The row under a point (may be out of range).
    virtual int32_t GetRowAtPoint(float y) const = 0;
    virtual float GetTextOriginX() const = 0;
    virtual float GetViewWidth() const = 0;
    // How close to a character's right edge a point counts as after it.
    virtual float GetColumnTolerance() const { return 4.0f; }
    // Turns the rows into drawable form, marks the view dirty and asks for a repaint.
    virtual void OnRowsLaidOut() = 0;
    // Where the echo of a submitted line says it came from.
    virtual const char* GetEchoSourceFile() const = 0;
    virtual int32_t GetEchoSourceLine() const = 0;
    // Keys of one view only (the console window's ctrl+e and F11); true when taken.
    virtual bool OnViewKey(const CInputEvent&) { return false; }
    // The console window tells the current shell of ctrl+d; the console bitmap does not.
    virtual bool CallsShellOnCtrlD() const = 0;
    // The console bitmap selects nothing from a press on an empty input line.
    virtual bool SelectsFromEmptyInputLine() const = 0;
    // The left button went down (true) or up over the view.
    virtual void OnLeftButton(bool) {}

    // The text of a row and its widths: the held line, or the prompt and input line.
    const std::u16string& GetRowText(const ConsoleDisplayRow& row) const;
    const std::vector<int32_t>& GetRowWidths(const ConsoleDisplayRow& row) const;
    const std::vector<ConsoleColourMark>* GetRowMarks(const ConsoleDisplayRow& row) const;
    uint64_t Now() const;
    void ResizeRows(int32_t count);

    std::vector<ConsoleDisplayRow> rows_;
    std::u16string inputText_;  // the prompt and input line of the last layout
    std::vector<int32_t> inputWidths_;
    int32_t promptLength_ = 0;

private:
    void BuildOutputLine(int32_t serial, const std::u16string& text, ConsoleOutputLine& line) const;
    void DropOldestLine();
    // The held line whose text (with its line break) holds offset; -1 when none.
    int32_t FindLineOfOffset(int32_t offset) const;
    // The character at an output offset (a line break at the end of a line); false outside.
    bool GetOutputChar(int32_t offset, char16_t& c) const;
    void LayoutInputRows(int32_t& used);
    void LayoutOutputRows(int32_t firstRow);
    void MarkSelections();
    // The input selection as shown, and the output selection as shown (expanded while a
    // double or triple click is being finished).
    bool GetShownInputSelection(int32_t& lower, int32_t& upper, int32_t& dragged) const;
    bool GetShownOutputSelection(int32_t& lower, int32_t& upper, int32_t& dragged) const;
    void ExpandInput(int32_t& lower, int32_t& upper) const;
    bool Finish();
    void OnLeftPress(const CInputEvent& event);
    void OnLeftRelease(const CInputEvent& event);
    void FollowPointer(float x, float y);
    void SetOutputSelection(int32_t anchor, int32_t end);
    void SetScroll(int32_t offset);

    std::deque<ConsoleOutputLine> lines_;
    int32_t linesAppended_ = 0;
    int32_t endOffset_ = 0;
    int32_t displayLineCounter_ = 0;
    int32_t changesCounter_ = 0;

    int32_t scrollOffset_ = 0;
    int32_t seenEndOffset_ = 0;
    int32_t laidOutChanges_ = -1;
    int32_t laidOutInput_ = -1;
    int32_t laidOutCaret_ = -2;
    int32_t laidOutCursor_ = -2;
    bool layoutForced_ = true;

    int32_t outputCaret_ = -1;
    int32_t outputAnchor_ = -1;
    int32_t outputEnd_ = -1;
    int32_t clickMode_ = 0;
    bool buttonHeld_ = false;
    bool pressedOnInput_ = false;
    bool selectingInInput_ = false;
    int64_t lastPressTime_ = -1;
    float lastPressX_ = 0.0f;
    float lastPressY_ = 0.0f;

    std::function<uint64_t()> clock_;
};
