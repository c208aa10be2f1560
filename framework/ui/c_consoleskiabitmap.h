#pragma once

#include <cstdint>
#include <vector>

#include "ui/c_consolefont.h"
#include "ui/c_consoleview.h"
#include "ui/c_skiabitmap.h"

// The developer console drawn into the surface of a drawn window: a fixed grid of
// characters in "Lucida Console" at 13 pixels, light grey on black, in which only the
// cells that changed since the last drawing are drawn again. It keeps the size it was
// made with; its input comes from the hosting window.
class CConsoleSkiaBitmap : public CSkiaBitmap, public CConsoleView {
public:
    static constexpr float kTextSize = 13.0f;
    static constexpr uint32_t kTextColour = 0xFFC0C0C0;
    static constexpr uint32_t kBackgroundColour = 0xFF000000;
    static constexpr uint32_t kSelectionColour = 0xFF0080FF;
    // Pixels the columns leave free at the right edge.
    static constexpr int32_t kRightMargin = 5;

    CConsoleSkiaBitmap(CWindow* window, int32_t width, int32_t height);
    ~CConsoleSkiaBitmap() override;

    void Draw() override;
    void SetScrollPosition(int32_t value) override;
    bool GetViewFlag() const override { return true; }
    void Update() override;
    void CreateSurface() override;
    bool HandleInput(const CInputEvent& event) override;

    int32_t GetAdvance() const { return advance_; }
    int32_t GetLineHeight() const { return lineHeight_; }
    int32_t GetColumns() const { return columns_; }
    int32_t GetRows() const { return rowCount_; }
    // The character and colour of a cell (column, row from the bottom).
    char16_t GetCell(int32_t column, int32_t row) const;
    uint32_t GetCellColour(int32_t column, int32_t row) const;
    bool NeedsRedraw() const { return redrawNeeded_; }

protected:
    int32_t GetRowCount() const override { return rowCount_; }
    void WrapText(const std::u16string& text, const std::vector<int32_t>& widths,
                  std::vector<ConsoleLineSpan>& spans) const override;
    float GetCharAdvance(const std::u16string&, const std::vector<int32_t>&, int32_t, float) const override {
        return static_cast<float>(advance_);
    }
    int32_t GetCaretX(const std::u16string&, const std::vector<int32_t>&, int32_t, int32_t count) const override {
        return count;
    }
    int32_t GetRowAtPoint(float y) const override;
    float GetTextOriginX() const override { return 0.0f; }
    float GetViewWidth() const override { return static_cast<float>(viewWidth_); }
    float GetColumnTolerance() const override { return 4.0001f; }
    void OnRowsLaidOut() override;
    const char* GetEchoSourceFile() const override { return "..\\..\\..\\framework\\c_consoleskiabitmap"; }
    int32_t GetEchoSourceLine() const override { return 2243; }
    bool CallsShellOnCtrlD() const override { return false; }
    bool SelectsFromEmptyInputLine() const override { return false; }

private:
    size_t CellIndex(int32_t column, int32_t row) const {
        return static_cast<size_t>(row) * static_cast<size_t>(columns_) + static_cast<size_t>(column);
    }
    void FillGrid();
    void DrawRow(int32_t row);
    void DrawCells(int32_t row, int32_t first, int32_t last, bool selected);
    void FillRect(float x, float y, float width, float height, uint32_t argb);

    CConsoleFont font_;
    int32_t advance_ = 0;
    int32_t lineHeight_ = 0;
    float descent_ = 0.0f;
    // The size the view was made with: the grid keeps it whatever the window does.
    int32_t viewWidth_ = 0;
    int32_t viewHeight_ = 0;
    int32_t columns_ = -1;
    int32_t rowCount_ = -1;
    std::vector<char16_t> cells_;
    std::vector<uint32_t> colours_;
    std::vector<char16_t> drawnCells_;
    std::vector<uint32_t> drawnColours_;
    std::vector<ConsoleDisplayRow> drawnRows_;
    bool surfaceNeeded_ = true;
    bool redrawNeeded_ = false;
};
