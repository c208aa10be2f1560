/*
 * Turns the console view's rows into colour runs, paints them into an off-screen picture and
 * copies that picture to an X11 window. A frame handles the queued input, lays the rows out,
 * reports a changed scroll range and, if dirty_ is set, repaints and copies the picture; an
 * exposure only copies. Rows count from the bottom, row 0 being the lowest. Wrapping, caret and
 * runs rely on the same character widths and tab stops, so they have to change together or the
 * caret leaves the text.
 */
#include "ui/c_consolewindow.h"

#include <algorithm>
#include <cmath>

#include "console/c_console.h"
#include "system/c_systemconsole.h"
#include "system/key_codes.h"
#include "ui/c_inputevent.h"
#include "ui/c_skiabitmap.h"
#include "ui/ui_messages.h"

CConsoleWindow::CConsoleWindow() {
    Create(0, 0, kWidth, kHeight, kFlags, 0, GetWindowTitle());
    // 10 points on a screen of 96 dots per inch, as the console always had.
    const float size = std::round(static_cast<float>(kPointSize * kScreenDpi) / 72.0f);
    // 10 * 96 / 72 is 13.33, so the font is loaded at 13 pixels. If that fails, lineHeight_ stays
    // 0: Resize then makes no picture and PaintRows draws nothing.
    if (font_.Load("Lucida Console", size)) {
        const STypefaceMetrics metrics = font_.GetMetrics();
        // The ascent comes as a negative offset from the baseline, hence the sign. Both parts are
        // rounded up so that glyphs keep their full height: 10.2 above and 2.6 below would make a
        // line of 11 + 3 = 14 pixels.
        ascent_ = static_cast<int32_t>(std::ceil(-metrics.ascent));
        lineHeight_ = ascent_ + static_cast<int32_t>(std::ceil(metrics.descent));
        spaceWidth_ = std::max(1, static_cast<int32_t>(std::lround(font_.GetAdvance(u" ", 0))));
    }
    if (HasOwnWindow() && GetDisplay() != nullptr) {
        XSetWindowBackground(GetDisplay()->Get(), GetNativeWindow(), kBackground);
    }
    UpdateLayout();
    // Needs the line height set above, and runs before Show so that the picture exists when the
    // window first appears.
    Resize();
    Show();
    GetInputState().SetWindow(this);
    GetInputState().ReadPointer();
    GetInputState().SetCursorShape(0, CDisplay::kCursorIBeam);
}

CConsoleWindow::~CConsoleWindow() {
    if (canvas_ != nullptr) {
        cairo_destroy(canvas_);
    }
    // The GC belongs to the display connection, so Xlib may only be asked to free it while that
    // connection works.
    if (gc_ != nullptr && GetDisplay() != nullptr && !GetDisplay()->IsBroken()) {
        XFreeGC(GetDisplay()->Get(), gc_);
    }
}

// ---- Metrics and measuring ---------------------------------------------------------------

int32_t CConsoleWindow::NextTabStop(int32_t x) const {
    // The result lies strictly right of x, so a tab that starts on a stop still has a width. With
    // a space of 7 pixels the stops are 28 apart: 0 and 27 give 28, while 28 gives 56.
    const int32_t stop = GetTabStop();
    return stop > 0 ? (x + stop) / stop * stop : x + spaceWidth_;
}

void CConsoleWindow::MeasureCharWidths(const std::u16string& text, std::vector<int32_t>& widths) const {
    font_.MeasureWidths(text, widths);
}

void CConsoleWindow::WrapText(const std::u16string& text, const std::vector<int32_t>& widths,
                              std::vector<ConsoleLineSpan>& spans) const {
    // The left margin is not available to text: a client width of 964 leaves 961 pixels to wrap
    // in.
    WordWrapProportional(spans, spaceWidth_, widths, text, std::max(0, GetClientWidth() - kTextOriginX),
                         GetTabStop());
}

float CConsoleWindow::GetCharAdvance(const std::u16string& text, const std::vector<int32_t>& widths, int32_t index,
                                     float x) const {
    if (static_cast<size_t>(index) < text.size() && text[static_cast<size_t>(index)] == u'\t') {
        // A tab's advance depends on where it starts: with stops 28 pixels apart, one at x = 30
        // reaches 56 and so advances 26.
        const auto at = static_cast<int32_t>(x);
        return static_cast<float>(NextTabStop(at) - at);
    }
    return static_cast<float>(static_cast<size_t>(index) < widths.size() ? widths[static_cast<size_t>(index)]
                                                                           : spaceWidth_);
}

int32_t CConsoleWindow::MeasureTextWidth(const std::u16string& text, const std::vector<int32_t>& widths,
                                         int32_t start, int32_t count) const {
    // Tab stops are counted from start, not from the beginning of the text, as BuildRowRuns counts
    // them from the beginning of a row. With characters of 7 pixels and stops 28 apart, a letter,
    // a tab and a letter measure 7, then 28, then 35. Characters past the end of the text add
    // nothing.
    int32_t width = 0;
    for (int32_t i = start; i < start + count && static_cast<size_t>(i) < text.size(); ++i) {
        if (text[static_cast<size_t>(i)] == u'\t') {
            width = NextTabStop(width);
        } else {
            width += static_cast<size_t>(i) < widths.size() ? widths[static_cast<size_t>(i)] : spaceWidth_;
        }
    }
    return width;
}

int32_t CConsoleWindow::GetRowAtPoint(float y) const {
    if (lineHeight_ <= 0) {
        return 0;
    }
    const auto pointer = static_cast<int32_t>(y);
    // Inverts the row placement in PaintRows by measuring upwards from the lower edge of row 0.
    // With a height of 576, an origin of -1 and lines of 16 pixels, y = 570 gives 5 / 16 = 0 and y
    // = 550 gives 25 / 16 = 1.
    return (GetClientHeight() + GetTextOriginY() - pointer) / lineHeight_;
}

// ---- Size ----------------------------------------------------------------------------------

void CConsoleWindow::OnResize() {
    Resize();
}

void CConsoleWindow::Resize() {
    const int32_t width = GetClientWidth();
    const int32_t height = GetClientHeight();
    // Without a line height the row count below would divide by zero. An unchanged size keeps the
    // picture and the layout.
    if (lineHeight_ == 0 || (width == seenWidth_ && height == seenHeight_)) {
        return;
    }
    // The canvas holds a reference to the picture's surface, so it goes first. If the new picture
    // can't be allocated, canvas_ stays null and the drawing methods return early.
    if (canvas_ != nullptr) {
        cairo_destroy(canvas_);
        canvas_ = nullptr;
    }
    picture_.Reset();
    if (picture_.Allocate(std::max(1, width), std::max(1, height))) {
        canvas_ = cairo_create(picture_.Get());
    }
    seenWidth_ = width;
    seenHeight_ = height;
    FillRect(0, 0, std::max(1, width), std::max(1, height), kBackground);
    dirty_ = true;
    // Rounds up so that a row cut off at the top edge counts too. With lines of 16 pixels, a
    // height of 576 gives 590 / 16 = 36 rows and 578 gives 592 / 16 = 37.
    const auto rows = static_cast<int32_t>(static_cast<uint32_t>(std::max(0, height + lineHeight_ - 2)) /
                                           static_cast<uint32_t>(lineHeight_));
    if (rows != GetRowCount()) {
        ResizeRows(rows);
        runs_.assign(static_cast<size_t>(rows), {});
    }
    // Lines wrap to the client width, so they are wrapped again even when the row count stayed the
    // same, and before the layout that places them.
    RewrapOutputLines();
    ForceLayout();
    LayoutRows();
}

// ---- Runs and painting ---------------------------------------------------------------------

void CConsoleWindow::OnRowsLaidOut() {
    BuildRowRuns();
    dirty_ = true;
}

void CConsoleWindow::BuildRowRuns() {
    runs_.resize(rows_.size());
    for (size_t r = 0; r < rows_.size(); ++r) {
        const ConsoleDisplayRow& row = rows_[r];
        std::vector<ConsoleTextRun>& runs = runs_[r];
        runs.clear();
        if (row.IsFiller()) {
            continue;
        }
        const std::u16string& text = GetRowText(row);
        const std::vector<int32_t>& widths = GetRowWidths(row);
        const std::vector<ConsoleColourMark>* marks = GetRowMarks(row);
        // The marks are walked from the first one for each row, so a wrapped row starting at
        // character 40 still takes on the colour set at character 0. This relies on marks sorted
        // by position.
        size_t mark = 0;
        uint32_t colour = kText;
        int32_t x = 0;
        bool lastWasTab = false;
        for (int32_t k = 0; k < row.length; ++k) {
            const int32_t i = row.start + k;
            if (static_cast<size_t>(i) >= text.size()) {
                break;
            }
            while (marks != nullptr && mark < marks->size() && (*marks)[mark].position <= i) {
                const ConsoleColour markColour = (*marks)[mark].colour;
                colour = ConsoleColourKind(markColour) == kConsoleColourSet ? ConsoleColourToRGB(markColour) : kText;
                ++mark;
            }
            // selectFrom and selectTo count from the row's start, and selectTo is exclusive: 2 and
            // 5 select the characters 2, 3 and 4.
            const bool selected = k >= row.selectFrom && k < row.selectTo;
            const uint32_t textColour = selected ? kBackground : colour;
            const uint32_t backColour = selected ? kSelectionBackground : kBackground;
            if (text[static_cast<size_t>(i)] == u'\t') {
                const int32_t width = NextTabStop(x) - x;
                runs.push_back(ConsoleTextRun{x, width, -1, -1, textColour, backColour});
                x += width;
                lastWasTab = true;
                continue;
            }
            const int32_t width = static_cast<size_t>(i) < widths.size() ? widths[static_cast<size_t>(i)] : spaceWidth_;
            // A character never joins a tab's run, even in the same colours. That run has start
            // and count at -1; one more character would make the count 0, and PaintRows would skip
            // the text.
            if (!runs.empty() && !lastWasTab && runs.back().textColour == textColour &&
                runs.back().backColour == backColour) {
                runs.back().width += width;
                ++runs.back().count;
            } else {
                runs.push_back(ConsoleTextRun{x, width, i, 1, textColour, backColour});
            }
            x += width;
            lastWasTab = false;
        }
        // A selection that goes on past the end of a line shows its line break as a
        // selected blank.
        if (row.IsOutput() && row.endsLine && row.selectTo > row.length) {
            runs.push_back(ConsoleTextRun{x, spaceWidth_, -1, -1, kBackground, kSelectionBackground});
        }
    }
}

void CConsoleWindow::FillRect(int32_t left, int32_t top, int32_t right, int32_t bottom, uint32_t rgb) {
    if (canvas_ == nullptr || right <= left || bottom <= top) {
        return;
    }
    // The colours carry no alpha, so it is set to opaque here.
    SetSourceColor(canvas_, 0xFF000000 | rgb);
    cairo_rectangle(canvas_, left, top, right - left, bottom - top);
    cairo_fill(canvas_);
}

void CConsoleWindow::PaintRows() {
    if (!dirty_ || canvas_ == nullptr || !font_.IsLoaded()) {
        return;
    }
    const int32_t originY = GetTextOriginY();
    for (size_t m = 0; m < rows_.size() && m < runs_.size(); ++m) {
        // With a height of 576, lines of 16 pixels and an origin of -1, row 0 covers 559 to 575
        // and row 35 covers -1 to 15. The strip below row 0 keeps the background that Resize
        // filled in.
        const int32_t top = seenHeight_ - lineHeight_ * (static_cast<int32_t>(m) + 1) + originY;
        const int32_t bottom = top + lineHeight_;
        const std::vector<ConsoleTextRun>& runs = runs_[m];
        if (runs.empty()) {
            FillRect(0, top, seenWidth_ + kTextOriginX, bottom, kBackground);
        } else {
            FillRect(0, top, kTextOriginX, bottom, kBackground);
            int32_t right = kTextOriginX;
            // All backgrounds of the row are filled before any text is drawn; otherwise the next
            // run's background could cut off a glyph that reaches past its own width.
            for (const ConsoleTextRun& run : runs) {
                FillRect(kTextOriginX + run.x, top, kTextOriginX + run.x + run.width, bottom, run.backColour);
                right = std::max(right, kTextOriginX + run.x + run.width);
            }
            FillRect(right, top, seenWidth_ + kTextOriginX, bottom, kBackground);
            const ConsoleDisplayRow& row = rows_[m];
            const std::u16string& text = GetRowText(row);
            const std::vector<int32_t>& widths = GetRowWidths(row);
            for (const ConsoleTextRun& run : runs) {
                // Skips tabs and selected line breaks, which are background only, and runs that no
                // longer fit the row's text.
                if (run.count <= 0 || static_cast<size_t>(run.start + run.count) > text.size()) {
                    continue;
                }
                SetSourceColor(canvas_, 0xFF000000 | run.textColour);
                // The stored widths are passed only if they cover the whole run, so that Draw is
                // not given a range past the end of the vector.
                const bool measured = static_cast<size_t>(run.start + run.count) <= widths.size();
                font_.Draw(canvas_, text.data() + run.start, static_cast<size_t>(run.count),
                           static_cast<float>(kTextOriginX + run.x), static_cast<float>(top + ascent_),
                           measured ? widths.data() + run.start : nullptr, static_cast<float>(spaceWidth_));
            }
        }
        const int32_t caret = rows_[m].caretX;
        // Drawn last, so that neither background nor text covers the one-pixel caret. A negative
        // caretX means the row has none.
        if (caret >= 0) {
            FillRect(kTextOriginX + caret, top, kTextOriginX + caret + 1, bottom, kCaret);
        }
    }
    dirty_ = false;
}

void CConsoleWindow::PutPixels(const SPixelRect& rect) {
    CDisplay* display = GetDisplay();
    if (picture_.IsEmpty() || display == nullptr || display->IsBroken() || GetNativeWindow() == 0) {
        return;
    }
    // Created on the first copy, when a native window is sure to exist, and kept until the
    // destructor.
    if (gc_ == nullptr) {
        gc_ = XCreateGC(display->Get(), GetNativeWindow(), 0, nullptr);
    }
    PutImagePixels(*display, GetNativeWindow(), gc_, picture_.GetPixels(), picture_.GetWidth(), picture_.GetHeight(),
                   picture_.GetStride(), rect);
    display->Flush();
}

void CConsoleWindow::OnExposed(const SPixelRect& rect) {
    PutPixels(rect);
}

// ---- Frame and messages ---------------------------------------------------------------------

bool CConsoleWindow::Frame() {
    if (!CWindow::Frame()) {
        return false;
    }
    DropExcessOutputLines();
    CInputState& input = GetInputState();
    while (input.HasEvents()) {
        const CInputEvent event = input.PopEvent();
        switch (event.kind) {
            case CInputEvent::kKindKey:
                OnKey(event);
                break;
            case CInputEvent::kKindAxis:
                OnPointer(event);
                break;
            case CInputEvent::kKindChar:
                OnChar(event);
                break;
            default:
                break;
        }
    }
    // An output caret without a selection is kept only while the pointer could still complete a
    // double click.
    if (GetOutputCaret() != -1 && !HasOutputSelection()) {
        float x = 0.0f;
        float y = 0.0f;
        input.GetPointer(x, y);
        if (!IsDoubleClick(x, y)) {
            SetOutputCaret(-1);
        }
    }
    SyncOutputLines();
    LayoutRows();
    // The first loop emptied the queue, so this drops only events that were added since; they
    // don't carry over into the next frame.
    while (input.HasEvents()) {
        input.PopEvent();
    }

    const SConsoleScrollInfo info = GetScrollInfo();
    // The upper end includes the page, so that a thumb one page long stops at info.last: with last
    // = 100 and a page of 36 it is 135, and 135 - 36 + 1 is 100.
    const int32_t values[4] = {info.first, info.last + info.page - 1, info.position, info.page};
    // At most three updates may await their kScrollBarApplied answer. A change beyond that leaves
    // published_ as it was, so a later frame still sees the difference and sends the newest
    // values, skipping those in between.
    if (!std::equal(std::begin(values), std::end(values), std::begin(published_)) &&
        pendingScrollUpdates_ < kMaxPendingScrollUpdates) {
        PostUIMessage(
            CUIMessageWriter(ui_message::kSetScrollBar).Int32(values[0]).Int32(values[1]).Int32(values[2]).Int32(values[3]));
        ++pendingScrollUpdates_;
        std::copy(std::begin(values), std::end(values), std::begin(published_));
    }
    if (dirty_) {
        PaintRows();
        PutPixels(SPixelRect{0, 0, seenWidth_, seenHeight_});
    }
    return true;
}

void CConsoleWindow::HandleUIMessage(uint16_t code, CUIMessageReader& reader) {
    if (code == ui_message::kScrollBarApplied) {
        // Frees a place for Frame's next scroll bar update. The floor of 0 keeps a surplus answer
        // from raising the limit.
        pendingScrollUpdates_ = std::max(0, pendingScrollUpdates_ - 1);
        return;
    }
    if (code == ui_message::kScrolled) {
        const int32_t value = reader.Int32();
        if (!reader.HasError()) {
            SetScrollPosition(value);
        }
        return;
    }
    CWindow::HandleUIMessage(code, reader);
}

bool CConsoleWindow::OnViewKey(const CInputEvent& event) {
    const bool ctrl = (event.modifiers & key_code::kModifierCtrl) != 0;
    // The key counts as handled even if the terminal is already open or could not be opened.
    if (event.code == key_code::kE && ctrl && event.IsChanged()) {
        CSystemConsole& systemConsole = CSystemConsole::Instance();
        if (!systemConsole.IsOpen()) {
            if (CConsole* console = CConsole::GetInstance()) {
                systemConsole.OpenWithShell(systemConsole.GetDefaultTitle(), console->GetShell());
            }
            // Without a terminal to hand the console to, the window stays.
            if (systemConsole.IsOpen()) {
                OnDestroy();
            }
        }
        return true;
    }
    if (event.code == key_code::kF11 && event.IsChanged()) {
        ToggleFullscreen();
        return true;
    }
    return false;
}

void CConsoleWindow::OnDestroyMessage() {
    QuitIfLastWindowCloses();
    CWindow::OnDestroyMessage();
}
