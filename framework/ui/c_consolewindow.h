#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ui/c_bitmap.h"
#include "ui/c_consolefont.h"
#include "ui/c_consoleview.h"
#include "ui/c_window.h"

// One drawable piece of a console window row: characters of one colour and selection
// state, or the background of one tab.
struct ConsoleTextRun {
    int32_t x = 0;  // from the text origin
    int32_t width = 0;
    int32_t start = -1;  // first character in the row's text; -1 for a run of background only
    int32_t count = -1;
    uint32_t textColour = 0;  // 0x00RRGGBB
    uint32_t backColour = 0;
    bool operator==(const ConsoleTextRun&) const = default;
};

// The developer console as a native window of its own, on its own UI thread with a
// resizable container: the console's output in "Lucida Console" at 10 points, drawn in
// colour runs into an off-screen picture that every exposure only copies. F11 toggles
// full screen; ctrl+e hands the console over to the terminal.
class CConsoleWindow : public CWindow, public CConsoleView {
public:
    static constexpr int32_t kWidth = 964;
    static constexpr int32_t kHeight = 576;
    // Own UI thread, scroll bar, resizable, hidden until shown.
    static constexpr uint32_t kFlags = 0x129;
    static constexpr int32_t kTextOriginX = 3;
    static constexpr int32_t kPointSize = 10;
    static constexpr int32_t kScreenDpi = 96;
    static constexpr int32_t kMaxPendingScrollUpdates = 3;
    static constexpr uint32_t kBackground = 0x272822;
    static constexpr uint32_t kText = 0xF8F8F2;
    static constexpr uint32_t kSelectionBackground = 0x0080FF;
    static constexpr uint32_t kCaret = 0xFFFFFF;

    CConsoleWindow();
    ~CConsoleWindow() override;

    void OnResize() override;
    bool Frame() override;
    void HandleUIMessage(uint16_t code, CUIMessageReader& reader) override;
    std::string GetClassName() const override { return "G_ConsoleWindow"; }
    bool GetViewFlag() const { return true; }

    int32_t GetLineHeight() const { return lineHeight_; }
    int32_t GetSpaceWidth() const { return spaceWidth_; }
    int32_t GetTextOriginY() const { return IsMaximized() ? -6 : -1; }
    const std::vector<std::vector<ConsoleTextRun>>& GetRuns() const { return runs_; }
    // The off-screen picture the window shows.
    const CBitmap& GetPicture() const { return picture_; }
    int32_t GetPendingScrollUpdates() const { return pendingScrollUpdates_; }
    // Width of count characters of text from start, tabs advancing to the next stop.
    int32_t MeasureTextWidth(const std::u16string& text, const std::vector<int32_t>& widths, int32_t start,
                             int32_t count) const;

protected:
    void OnDestroyMessage() override;
    void OnExposed(const SPixelRect& rect) override;

    int32_t GetRowCount() const override { return static_cast<int32_t>(rows_.size()); }
    void MeasureCharWidths(const std::u16string& text, std::vector<int32_t>& widths) const override;
    void WrapText(const std::u16string& text, const std::vector<int32_t>& widths,
                  std::vector<ConsoleLineSpan>& spans) const override;
    float GetCharAdvance(const std::u16string& text, const std::vector<int32_t>& widths, int32_t index,
                         float x) const override;
    int32_t GetCaretX(const std::u16string& text, const std::vector<int32_t>& widths, int32_t start,
                      int32_t count) const override {
        return MeasureTextWidth(text, widths, start, count);
    }
    int32_t GetRowAtPoint(float y) const override;
    float GetTextOriginX() const override { return static_cast<float>(kTextOriginX); }
    float GetViewWidth() const override { return static_cast<float>(GetClientWidth()); }
    void OnRowsLaidOut() override;
    const char* GetEchoSourceFile() const override { return "..\\..\\..\\framework\\c_consolewindow_win"; }
    int32_t GetEchoSourceLine() const override { return 2712; }
    bool OnViewKey(const CInputEvent& event) override;
    bool CallsShellOnCtrlD() const override { return true; }
    bool SelectsFromEmptyInputLine() const override { return true; }

private:
    void Resize();
    void BuildRowRuns();
    void PaintRows();
    void PutPixels(const SPixelRect& rect);
    void FillRect(int32_t left, int32_t top, int32_t right, int32_t bottom, uint32_t rgb);
    int32_t GetTabStop() const { return 4 * spaceWidth_; }
    int32_t NextTabStop(int32_t x) const;

    // The measuring of a const view goes through the font's caches.
    mutable CConsoleFont font_;
    int32_t lineHeight_ = 0;
    int32_t ascent_ = 0;
    int32_t spaceWidth_ = 1;
    int32_t seenWidth_ = 0;
    int32_t seenHeight_ = 0;
    bool dirty_ = false;
    std::vector<std::vector<ConsoleTextRun>> runs_;
    CBitmap picture_;
    cairo_t* canvas_ = nullptr;
    int32_t published_[4] = {-1, -1, -1, -1};
    int32_t pendingScrollUpdates_ = 0;
    GC gc_ = nullptr;
};
