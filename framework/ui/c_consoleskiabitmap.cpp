/*
 * Draws the console view as a grid of equal character cells and repaints what differs from the
 * last drawing. The constructor measures the cell and CreateSurface sizes the grid. After that,
 * Update brings in new output and lays out the rows, OnRowsLaidOut turns them into characters and
 * colours, and Draw compares these with the drawn copies. Row 0 is the bottom row throughout, and
 * redrawNeeded_ carries the request from layout to drawing. Without a font the cell size stays 0
 * and no grid is made.
 */
#include "ui/c_consoleskiabitmap.h"

#include <algorithm>
#include <cmath>

#include "ui/c_inputevent.h"

namespace {

// Characters that cannot show in a cell (tabs and other controls) take a blank one.
bool IsPrintable(char16_t c) {
    return c >= 0x20 && !(c >= 0x7F && c <= 0x9F);
}

}  // namespace

CConsoleSkiaBitmap::CConsoleSkiaBitmap(CWindow* window, int32_t width, int32_t height)
    : CSkiaBitmap(window, width, height), viewWidth_(std::max(0, width)), viewHeight_(std::max(0, height)) {
    if (font_.Load("Lucida Console", kTextSize)) {
        // Every character of the face takes the advance of a blank: the grid's cell.
        advance_ = static_cast<int32_t>(std::floor(font_.GetAdvance(u" ", 0) + 0.5f));
        const STypefaceMetrics metrics = font_.GetMetrics();
        // Rounded to whole pixels, so that stacked rows meet exactly; 12.6 becomes 13.
        lineHeight_ = static_cast<int32_t>(std::floor(metrics.bottom - metrics.top + 0.5f));
        descent_ = metrics.descent;
    }
    CreateSurface();
    Invalidate(SFloatRect{0.0f, 0.0f, static_cast<float>(viewWidth_), static_cast<float>(viewHeight_)});
}

CConsoleSkiaBitmap::~CConsoleSkiaBitmap() = default;

// Makes the surface on the first call and rebuilds the grid when the column or row count changes.
// The order matters: columns_ is set before the lines are wrapped again because WrapText reads it,
// and the cell arrays get their new size before LayoutRows, which ends with FillGrid writing into
// them.
void CConsoleSkiaBitmap::CreateSurface() {
    if (advance_ <= 0 || lineHeight_ <= 0) {
        return;
    }
    if (surfaceNeeded_) {
        cells_.clear();
        colours_.clear();
        drawnCells_.clear();
        drawnColours_.clear();
        drawnRows_.clear();
        const int32_t width = width_;
        const int32_t height = height_;
        // The members hold the view's size only while CreateDevice runs; the former values are put
        // back afterwards, even when it fails.
        width_ = viewWidth_;
        height_ = viewHeight_;
        if (CreateDevice()) {
            cairo_reset_clip(canvas_);
            cairo_rectangle(canvas_, 0, 0, viewWidth_, viewHeight_);
            cairo_clip(canvas_);
            cairo_save(canvas_);
            // The source operator replaces pixels. With cairo's default operator, painting a fully
            // transparent colour would change nothing.
            cairo_set_operator(canvas_, CAIRO_OPERATOR_SOURCE);
            cairo_set_source_rgba(canvas_, 0, 0, 0, 0);
            cairo_paint(canvas_);
            cairo_restore(canvas_);
            surfaceCreated_ = true;
        }
        width_ = width;
        height_ = height;
        redrawNeeded_ = true;
    }
    // A bitmap too narrow for one column has none (never a negative count).
    const int32_t columns = std::max(0, (viewWidth_ - kRightMargin) / advance_);
    // A partly visible top row counts once two of its pixels show: with rows of 13 pixels, a
    // height of 92 gives 7 rows and 93 gives 8.
    const int32_t rows = std::max(0, (viewHeight_ + lineHeight_ - 2) / lineHeight_);
    if (columns != columns_ || rows != rowCount_) {
        const bool columnsChanged = columns != columns_;
        columns_ = columns;
        rowCount_ = rows;
        if (columnsChanged) {
            RewrapOutputLines();
        }
        const size_t cellCount = static_cast<size_t>(columns) * static_cast<size_t>(rows);
        cells_.assign(cellCount, 0);
        colours_.assign(cellCount, 0);
        // The drawn copies start at 0 while FillGrid pads with blanks, so the first Draw finds
        // empty cells changed too and paints their background.
        drawnCells_.assign(cellCount, 0);
        drawnColours_.assign(cellCount, 0);
        drawnRows_.assign(static_cast<size_t>(rows), ConsoleDisplayRow{});
        ResizeRows(rows);
        LayoutRows();
    }
    surfaceNeeded_ = false;
}

void CConsoleSkiaBitmap::WrapText(const std::u16string& text, const std::vector<int32_t>&,
                                  std::vector<ConsoleLineSpan>& spans) const {
    // The measured widths are not needed on a fixed grid: 100 columns of 8 pixels wrap at 800.
    WordWrapMonospace(spans, advance_, text, static_cast<float>(columns_) * static_cast<float>(advance_));
}

int32_t CConsoleSkiaBitmap::GetRowAtPoint(float y) const {
    if (lineHeight_ <= 0) {
        return 0;
    }
    const float row = std::floor((static_cast<float>(viewHeight_) - y) / static_cast<float>(lineHeight_));
    // Clamped while still a float, so a far-off y cannot overflow the conversion. Below the view
    // the result is -1, above it at most rowCount_ + 1.
    return static_cast<int32_t>(std::clamp(row, -1.0f, static_cast<float>(rowCount_) + 1.0f));
}

void CConsoleSkiaBitmap::SetScrollPosition(int32_t value) {
    // The qualified name is needed; a plain call would enter this override again.
    CConsoleView::SetScrollPosition(value);
}

// The result tells whether the kind of event belongs to the console, not whether the event changed
// anything.
bool CConsoleSkiaBitmap::HandleInput(const CInputEvent& event) {
    switch (event.kind) {
        case CInputEvent::kKindKey:
            OnKey(event);
            return true;
        case CInputEvent::kKindAxis:
            OnPointer(event);
            return true;
        case CInputEvent::kKindChar:
            OnChar(event);
            return true;
        default:
            return false;
    }
}

void CConsoleSkiaBitmap::Update() {
    DropExcessOutputLines();
    // LayoutInputRows hides the input caret while an output caret is set, so one left over without
    // a selection has to go before the layout.
    if (!HasOutputSelection()) {
        SetOutputCaret(-1);
    }
    SyncOutputLines();
    LayoutRows();
    const SConsoleScrollInfo info = GetScrollInfo();
    scrollMinimum_ = info.first;
    // The maximum includes a page, as scroll bars expect: with last 99 and page 20 it is 118, and
    // the highest reachable position is 118 - 20 + 1 = 99.
    scrollMaximum_ = info.last + info.page - 1;
    scrollPosition_ = info.position;
    scrollPage_ = info.page;
    if (redrawNeeded_) {
        Invalidate(SFloatRect{0.0f, 0.0f, static_cast<float>(viewWidth_), static_cast<float>(viewHeight_)});
    }
}

void CConsoleSkiaBitmap::OnRowsLaidOut() {
    FillGrid();
    redrawNeeded_ = true;
}

// Rewrites the cells of the laid-out rows, blanks first, so a shorter text leaves no remains of a
// longer one. Input characters are stored as they are, in the default colour.
void CConsoleSkiaBitmap::FillGrid() {
    for (int32_t r = 0; r < rowCount_ && static_cast<size_t>(r) < rows_.size(); ++r) {
        const ConsoleDisplayRow& row = rows_[static_cast<size_t>(r)];
        char16_t* cells = cells_.data() + CellIndex(0, r);
        uint32_t* colours = colours_.data() + CellIndex(0, r);
        std::fill(cells, cells + columns_, u' ');
        std::fill(colours, colours + columns_, kTextColour);
        if (row.IsFiller()) {
            continue;
        }
        const std::u16string& text = GetRowText(row);
        const std::vector<ConsoleColourMark>* marks = GetRowMarks(row);
        size_t mark = 0;
        uint32_t colour = kTextColour;
        const int32_t count = std::min(row.length, columns_);
        for (int32_t k = 0; k < count; ++k) {
            const auto at = static_cast<size_t>(row.start + k);
            if (at >= text.size()) {
                break;
            }
            const char16_t c = text[at];
            if (row.IsInput()) {
                cells[k] = c;
                continue;
            }
            // Marks are consumed from the start of the line, not of the row, so a wrapped row
            // inherits the colour in force. With marks at 0 and 10, a row starting at 80 takes
            // both at its first character and keeps the second. This relies on marks sorted by
            // position.
            while (marks != nullptr && mark < marks->size() &&
                   (*marks)[mark].position <= static_cast<int32_t>(at)) {
                const ConsoleColour markColour = (*marks)[mark].colour;
                colour = ConsoleColourKind(markColour) == kConsoleColourSet ? ConsoleColourToRGB(markColour)
                                                                             : kTextColour;
                ++mark;
            }
            cells[k] = IsPrintable(c) ? c : u' ';
            colours[k] = colour;
        }
    }
}

char16_t CConsoleSkiaBitmap::GetCell(int32_t column, int32_t row) const {
    // Outside the grid the result is 0, which differs from the blank an empty cell holds.
    if (column < 0 || row < 0 || column >= columns_ || row >= rowCount_) {
        return 0;
    }
    return cells_[CellIndex(column, row)];
}

uint32_t CConsoleSkiaBitmap::GetCellColour(int32_t column, int32_t row) const {
    if (column < 0 || row < 0 || column >= columns_ || row >= rowCount_) {
        return 0;
    }
    return colours_[CellIndex(column, row)];
}

// ---- Drawing -----------------------------------------------------------------------------

void CConsoleSkiaBitmap::FillRect(float x, float y, float width, float height, uint32_t argb) {
    // The colour stays set as the source of the canvas, so text drawn afterwards needs its own
    // colour set again.
    SetSourceColor(canvas_, argb);
    cairo_rectangle(canvas_, x, y, width, height);
    cairo_fill(canvas_);
}

void CConsoleSkiaBitmap::Draw() {
    if (!font_.IsLoaded() || !redrawNeeded_ || canvas_ == nullptr) {
        return;
    }
    for (int32_t row = 0; row < rowCount_; ++row) {
        DrawRow(row);
    }
    redrawNeeded_ = false;
}

// Repaints one row. A changed selection or caret repaints it whole, which also wipes the old
// caret; otherwise the range runs from the first to the last changed cell. Row offsets are not
// compared, so scrolling to identical text costs no drawing.
void CConsoleSkiaBitmap::DrawRow(int32_t r) {
    const ConsoleDisplayRow& row = rows_[static_cast<size_t>(r)];
    ConsoleDisplayRow& drawn = drawnRows_[static_cast<size_t>(r)];
    int32_t first = 0;
    int32_t last = 0;
    if (row.selectFrom != drawn.selectFrom || row.selectTo != drawn.selectTo || row.caretX != drawn.caretX) {
        last = columns_;
    } else {
        const size_t base = CellIndex(0, r);
        first = columns_;
        for (int32_t k = 0; k < columns_; ++k) {
            if (cells_[base + static_cast<size_t>(k)] != drawnCells_[base + static_cast<size_t>(k)] ||
                colours_[base + static_cast<size_t>(k)] != drawnColours_[base + static_cast<size_t>(k)]) {
                first = std::min(first, k);
                last = k + 1;
            }
        }
        // No cell changed: first and last are both 0 and the range is empty.
        if (last == 0) {
            first = 0;
        }
    }
    const auto top = static_cast<float>(viewHeight_ - lineHeight_ * (r + 1));
    const auto height = static_cast<float>(lineHeight_);
    if (last == columns_ && last > first) {
        // A caret drawn after the last column goes.
        FillRect(static_cast<float>(columns_ * advance_), top, 1.0f, height, kBackgroundColour);
    }
    if (first < last) {
        const int32_t selectFrom = std::clamp(row.selectFrom, 0, columns_);
        const int32_t selectTo = std::clamp(row.selectTo, selectFrom, columns_);
        // Splits the range at the selection. With cells 0 to 10 changed and 3 to 7 selected, the
        // parts are 0-3, 3-7 and 7-10; parts that come out empty or reversed are skipped by
        // DrawCells.
        DrawCells(r, first, std::min(last, selectFrom), false);
        DrawCells(r, std::max(first, selectFrom), std::min(last, selectTo), true);
        DrawCells(r, std::max(first, selectTo), last, false);
        const size_t base = CellIndex(0, r);
        // Copying the repainted range is enough, since the cells outside it already match.
        std::copy(cells_.begin() + static_cast<std::ptrdiff_t>(base + static_cast<size_t>(first)),
                  cells_.begin() + static_cast<std::ptrdiff_t>(base + static_cast<size_t>(last)),
                  drawnCells_.begin() + static_cast<std::ptrdiff_t>(base + static_cast<size_t>(first)));
        std::copy(colours_.begin() + static_cast<std::ptrdiff_t>(base + static_cast<size_t>(first)),
                  colours_.begin() + static_cast<std::ptrdiff_t>(base + static_cast<size_t>(last)),
                  drawnColours_.begin() + static_cast<std::ptrdiff_t>(base + static_cast<size_t>(first)));
    }
    drawn = row;
    // Painted after the cells, whose background would cover it. The value columns_ is allowed and
    // puts the caret just right of the last cell.
    if (row.caretX >= 0 && row.caretX <= columns_) {
        FillRect(static_cast<float>(advance_ * row.caretX), top, 1.0f, height, kTextColour);
    }
}

void CConsoleSkiaBitmap::DrawCells(int32_t r, int32_t first, int32_t last, bool selected) {
    if (first >= last) {
        return;
    }
    const auto top = static_cast<float>(viewHeight_ - lineHeight_ * (r + 1));
    const auto height = static_cast<float>(lineHeight_);
    const float baseline = top + height - descent_;
    const size_t base = CellIndex(0, r);
    const auto fillRun = [&](int32_t from, int32_t to, uint32_t background, uint32_t text) {
        // The background starts one pixel left of the run. With 8-pixel cells, columns 2 to 5 fill
        // pixels 15 to 39 while the text starts at 16.
        FillRect(static_cast<float>(advance_ * from - 1), top, static_cast<float>(advance_ * (to - from) + 1), height,
                 background);
        SetSourceColor(canvas_, text);
        font_.Draw(canvas_, cells_.data() + base + static_cast<size_t>(from), static_cast<size_t>(to - from),
                   static_cast<float>(advance_ * from), baseline, nullptr, static_cast<float>(advance_));
    };
    if (selected) {
        fillRun(first, last, kSelectionColour, kBackgroundColour);
        return;
    }
    // Runs of one stored colour; every unselected character shows in the light grey.
    int32_t runStart = first;
    // The loop goes on to k == last to flush the final run; that test comes first, so the colour
    // at last is not read.
    for (int32_t k = first + 1; k <= last; ++k) {
        if (k == last || colours_[base + static_cast<size_t>(k)] != colours_[base + static_cast<size_t>(runStart)]) {
            fillRun(runStart, k, kBackgroundColour, kTextColour);
            runStart = k;
        }
    }
}
