// The console bitmap without a display: its character grid, its colours and the pixels it
// draws into its own surface.

#include "ui/c_consoleskiabitmap.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ui/c_bitmap.h"
#include "ui/console_view_fixture.h"

namespace {

using namespace console_view_test;

constexpr int32_t kWidth = 400;
constexpr int32_t kHeight = 200;

// Green is compared with both other channels, so red and blue may differ by up to 22: (200, 190,
// 180) passes, while (255, 0, 0) fails.
bool IsGrey(uint32_t argb) {
    const int r = static_cast<int>((argb >> 16) & 0xFF);
    const int g = static_cast<int>((argb >> 8) & 0xFF);
    const int b = static_cast<int>(argb & 0xFF);
    return std::abs(r - g) < 12 && std::abs(g - b) < 12;
}

class ConsoleBitmapTest : public ConsoleViewTest {
protected:
    void SetUp() override {
        ConsoleViewTest::SetUp();
        bitmap = std::make_unique<CConsoleSkiaBitmap>(nullptr, kWidth, kHeight);
        // A fatal failure here skips the test body, which matters because the tests divide by the
        // advance and the line height.
        ASSERT_GT(bitmap->GetAdvance(), 0) << "no monospaced face";
        ASSERT_GT(bitmap->GetLineHeight(), 0);
        bitmap->SetClock([this] { return now; });
    }
    // Undoes SetUp in reverse: the bitmap refers to the console's shell, so it goes before the
    // base fixture is torn down.
    void TearDown() override {
        bitmap.reset();
        ConsoleViewTest::TearDown();
    }
    // A frame of the hosting window: update, then draw.
    const CBitmap& Frame() {
        bitmap->Update();
        return bitmap->GetDrawnBitmap();
    }
    // Row 0 is the input line and output counts upwards from row 1, so the newest output is read
    // with row 1.
    std::u16string RowCells(int32_t row, int32_t count) {
        std::u16string cells;
        for (int32_t column = 0; column < count; ++column) {
            cells.push_back(bitmap->GetCell(column, row));
        }
        return cells;
    }
    // The middle of a cell, in pixels.
    float CellX(int32_t column) const { return static_cast<float>(bitmap->GetAdvance() * column + 2); }
    // Rows count upwards from the bottom edge while pixels count downwards. With a line height of
    // 16, row 1 covers y 168 to 183 and this gives 200 - 16 - 8 = 176.
    float CellY(int32_t row) const {
        return static_cast<float>(kHeight - bitmap->GetLineHeight() * row - bitmap->GetLineHeight() / 2);
    }

    std::unique_ptr<CConsoleSkiaBitmap> bitmap;
};

TEST_F(ConsoleBitmapTest, GridOfTheConstructionSize) {
    // Five pixels of the width are held back and a partial column is dropped: an advance of 8
    // gives 395 / 8 = 49 columns. Rows round up instead, once at least two pixels are left over: a
    // line height of 16 gives 214 / 16 = 13 rows, the top one cut off.
    EXPECT_EQ(bitmap->GetColumns(), (kWidth - 5) / bitmap->GetAdvance());
    EXPECT_EQ(bitmap->GetRows(), (kHeight + bitmap->GetLineHeight() - 2) / bitmap->GetLineHeight());
    EXPECT_EQ(bitmap->GetContexts().size(), 1u) << "the console's own shell";
    EXPECT_EQ(bitmap->GetCurrentShell(), &console.GetShell());
}

TEST_F(ConsoleBitmapTest, CellsHoldTheTextTabsAsBlanksAndMarkColours) {
    // The codes take no cells, so "ab", the tab and "cd" fill columns 0 to 4. The tab in column 2
    // is still red, because the return to the default colour comes only before the d in column 4.
    Print("^rab\tc^*d");
    Frame();
    EXPECT_EQ(RowCells(0, 2), u"> ");
    EXPECT_EQ(RowCells(1, 6), u"ab cd ");
    EXPECT_EQ(bitmap->GetCellColour(0, 1), 0x00FF0000u) << "a mark's colour, as 0x00RRGGBB";
    EXPECT_EQ(bitmap->GetCellColour(2, 1), 0x00FF0000u);
    EXPECT_EQ(bitmap->GetCellColour(4, 1), CConsoleSkiaBitmap::kTextColour);
    EXPECT_EQ(bitmap->GetCellColour(0, 0), CConsoleSkiaBitmap::kTextColour);
}

TEST_F(ConsoleBitmapTest, WrappedLinesNeverPassTheLastColumn) {
    const int32_t columns = bitmap->GetColumns();
    // Seven characters more than a row holds: the full first part moves up to row 2, and the rest
    // lies in row 1 with a blank after it.
    Print(std::string(static_cast<size_t>(columns) + 7, 'w'));
    Frame();
    EXPECT_EQ(RowCells(2, columns), std::u16string(static_cast<size_t>(columns), u'w'));
    EXPECT_EQ(RowCells(1, 8), u"wwwwwww ");
}

TEST_F(ConsoleBitmapTest, DrawsLightGreyOnBlackWhateverTheColourCodes) {
    Print("^r" + std::string(20, 'M'));
    const CBitmap& pixels = Frame();
    // Top pixel line of row 1, which ends one line height above the bottom edge.
    const int32_t top = kHeight - 2 * bitmap->GetLineHeight();
    int grey = 0;
    int coloured = 0;
    for (int32_t y = top; y < top + bitmap->GetLineHeight(); ++y) {
        for (int32_t x = 0; x < 20 * bitmap->GetAdvance(); ++x) {
            const uint32_t pixel = pixels.GetPixel(x, y) & 0xFFFFFF;
            if (pixel == 0) {
                continue;
            }
            // Grey pixels of 60 or darker count in neither total, so faint edges of the letters
            // cannot make up the number of drawn pixels.
            if (!IsGrey(pixel)) {
                ++coloured;
            } else if (((pixel >> 16) & 0xFF) > 60) {
                ++grey;
            }
        }
    }
    EXPECT_GT(grey, 50) << "the letters were drawn";
    EXPECT_EQ(coloured, 0) << "the codes decide runs, not the colour drawn";
    // The columns cover at most kWidth - 5 = 395 pixels, so x = 397 lies to the right of the grid.
    EXPECT_EQ(pixels.GetPixel(kWidth - 3, kHeight / 2) & 0xFFFFFF, 0u) << "background";
}

TEST_F(ConsoleBitmapTest, TheCaretIsALightGreyLineAfterThePrompt) {
    const CBitmap& pixels = Frame();
    // The prompt takes one cell, so the caret of an empty line stands at x = one advance. The
    // black pixel right beside it shows that the caret is one pixel wide.
    EXPECT_EQ(pixels.GetPixel(bitmap->GetAdvance(), kHeight - bitmap->GetLineHeight() / 2),
              CConsoleSkiaBitmap::kTextColour);
    EXPECT_EQ(pixels.GetPixel(bitmap->GetAdvance() + 1, kHeight - 1) & 0xFFFFFF, 0u);
}

TEST_F(ConsoleBitmapTest, SelectedCellsAreBlue) {
    Print("select me");
    Frame();
    // Press, move and release make one drag. It ends in column 6, which is itself left out:
    // columns 0 to 5 are selected, the word "select" that Ctrl+C copies below.
    bitmap->OnKey(KeyEvent(key_code::kMouseLeft, 0, true, true, CellX(0), CellY(1)));
    bitmap->OnPointer(PointerEvent(CellX(6), CellY(1)));
    bitmap->OnKey(KeyEvent(key_code::kMouseLeft, 0, false, true, CellX(6), CellY(1)));
    const CBitmap& pixels = Frame();
    // Lowest pixel line of row 1. Columns 3 and 8 both hold an e, which does not reach down that
    // far, so the pixel shows the cell's background.
    const int32_t y = kHeight - bitmap->GetLineHeight() - 1;
    EXPECT_EQ(pixels.GetPixel(bitmap->GetAdvance() * 3 + 1, y), CConsoleSkiaBitmap::kSelectionColour);
    EXPECT_EQ(pixels.GetPixel(bitmap->GetAdvance() * 8 + 1, y) & 0xFFFFFF, 0u) << "past the selection";
    bitmap->OnKey(KeyEvent(key_code::kC, key_code::kModifierCtrl));
    EXPECT_EQ(desktop.clipboard, "select");
}

TEST_F(ConsoleBitmapTest, OnlyChangedCellsAreDrawnAgain) {
    Print("steady line");
    // The const is cast away because the test paints into the surface itself. The reference is
    // read again after the next frame, so it relies on the bitmap keeping the same surface.
    CBitmap& pixels = const_cast<CBitmap&>(Frame());
    // A mark on a row that does not change survives the next drawing.
    const int32_t markY = kHeight - bitmap->GetLineHeight() * 3;
    cairo_t* canvas = cairo_create(pixels.Get());
    cairo_set_source_rgb(canvas, 1, 0, 1);
    cairo_rectangle(canvas, 100, markY, 4, 4);
    cairo_fill(canvas);
    cairo_destroy(canvas);
    // Typing changes row 0 only; the mark sits at the top of row 2, and a full repaint would wipe
    // it out.
    bitmap->OnChar(CharEvent(u'x'));
    Frame();
    EXPECT_EQ(RowCells(0, 2), u">x");
    EXPECT_EQ(pixels.GetPixel(101, markY + 1), 0xFFFF00FFu);
    EXPECT_FALSE(bitmap->NeedsRedraw());
}

TEST_F(ConsoleBitmapTest, ResizingKeepsTheGridAndTheSize) {
    const int32_t columns = bitmap->GetColumns();
    const int32_t rows = bitmap->GetRows();
    // Columns, rows and surface are fixed by the constructor; a new size, larger or smaller, must
    // not reallocate any of them.
    bitmap->SetSize(kWidth * 2, kHeight / 2);
    Frame();
    EXPECT_EQ(bitmap->GetColumns(), columns);
    EXPECT_EQ(bitmap->GetRows(), rows);
    EXPECT_EQ(bitmap->GetDevice().GetWidth(), kWidth);
    EXPECT_EQ(bitmap->GetDevice().GetHeight(), kHeight);
}

TEST_F(ConsoleBitmapTest, ScrollValuesArePublishedInTheSurfacesFields) {
    for (int i = 0; i < 40; ++i) {
        Print("line " + std::to_string(i));
    }
    Frame();
    int32_t minimum = 0, maximum = 0, position = 0, page = 0;
    bitmap->GetScrollValues(minimum, maximum, position, page);
    EXPECT_EQ(minimum, 0);
    EXPECT_EQ(page, bitmap->GetRows());
    // The maximum includes one page less one, so the furthest position, maximum - page + 1, is 39,
    // the index of the newest line.
    EXPECT_EQ(maximum, 39 + page - 1);
    EXPECT_EQ(position, 39);
    // The position names the output line shown in row 1, directly above the input line.
    bitmap->SetScrollPosition(10);
    Frame();
    bitmap->GetScrollValues(minimum, maximum, position, page);
    EXPECT_EQ(position, 10);
    EXPECT_EQ(RowCells(1, 7), u"line 10");
}

TEST(ConsoleBitmapSize, ABitmapNarrowerThanOneColumnHasNone) {
    CConsole console;
    console.MakeCurrent();
    // 3 - 5 leaves no room for a column. The printed text then makes the update deal with a line
    // it has no cells for, and reading a cell outside the grid gives 0.
    CConsoleSkiaBitmap tiny(nullptr, 3, 1);
    EXPECT_EQ(tiny.GetColumns(), 0);
    console << "text" << kEndLine;
    tiny.Update();
    tiny.GetDrawnBitmap();
    EXPECT_EQ(tiny.GetCell(0, 0), 0);
    // Negative sizes must end as an empty grid that can still be updated and drawn.
    CConsoleSkiaBitmap empty(nullptr, -20, -5);
    EXPECT_EQ(empty.GetColumns(), 0);
    EXPECT_EQ(empty.GetRows(), 0);
    empty.Update();
    empty.GetDrawnBitmap();
}

}  // namespace
