#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/i_desktopservices.h"
#include "ui/c_bitmap.h"
#include "ui/c_display_x11.h"

class CTypeface;

// A modal message box on the main thread's display: the text in wrapped lines and a row
// of buttons, answered with the mouse or the keyboard (Enter or space takes the focused
// button, Tab and the arrows move the focus, Escape cancels where the box can, and each
// button's first letter takes it). While it shows, the thread's pump keeps running, so
// posted messages, timers, pump hooks and the other windows' repaints go on.
class CMessageBoxX11 : public IDisplayEventHandler {
public:
    // The X class of the box's window, for whoever looks for it on the screen.
    static constexpr const char* kClassName = "Q5_MessageBox";
    // The pixel size of the box's text and of its background colour.
    static constexpr float kTextSize = 14.0f;
    static constexpr uint32_t kBackgroundColor = 0xFFF0F0F0;

    CMessageBoxX11(CDisplay& display, const std::string& caption, const std::string& text,
                   EMessageBoxButtons buttons);
    ~CMessageBoxX11() override;
    CMessageBoxX11(const CMessageBoxX11&) = delete;
    CMessageBoxX11& operator=(const CMessageBoxX11&) = delete;

    // Shows the box and waits for the answer; nullopt when the box could not be shown or
    // the display went away.
    std::optional<EMessageBoxAnswer> Run();

    void HandleDisplayEvent(XEvent& event) override;
    void OnDisplayLost() override;

    // The text cut into lines no wider than width at the box's text size: at line feeds,
    // at blanks, and inside words that are wider than a line.
    static std::vector<std::string> WrapText(const std::string& text, CTypeface& typeface, float size, float width);

private:
    struct SButton {
        EMessageBoxAnswer answer;
        std::string label;
        int32_t left = 0;
        int32_t top = 0;
        int32_t right = 0;
        int32_t bottom = 0;
    };

    void Layout();
    void Render();
    void Present(const SPixelRect& rect);
    void Answer(EMessageBoxAnswer answer);
    // The answer Escape and the close button give; nullopt where the box has no way out.
    std::optional<EMessageBoxAnswer> GetCancelAnswer() const;
    int32_t ButtonAt(int32_t x, int32_t y) const;

    CDisplay& display_;
    std::string caption_;
    std::string text_;
    EMessageBoxButtons kind_;
    std::shared_ptr<CTypeface> typeface_;
    std::vector<std::string> lines_;
    std::vector<SButton> buttons_;
    int32_t width_ = 0;
    int32_t height_ = 0;
    int32_t focused_ = 0;
    int32_t pressed_ = -1;
    Window window_ = 0;
    GC gc_ = nullptr;
    CBitmap image_;
    bool mapped_ = false;
    bool done_ = false;
    bool lost_ = false;
    EMessageBoxAnswer answer_ = EMessageBoxAnswer::Ok;
};
