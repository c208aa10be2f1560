#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <functional>

#include "ui/c_display_x11.h"
#include "ui/scroll_bar_layout.h"

// The vertical scroll bar of a container window: a child window at the container's
// right edge, owned by the UI thread. It shows the range, page and position the main
// thread publishes, and turns the user's clicks on its arrows and track and drags of its
// thumb into new positions, which it hands to the scrolled callback.
class CScrollBar : public IDisplayEventHandler {
public:
    // Called with a position the user chose (never with an unchanged one).
    using ScrolledCallback = std::function<void(int32_t position, const SScrollBarValues& values)>;
    // Colours (0xRRGGBB) of the track and of the thumb at rest and while dragged.
    static constexpr unsigned long kTrackColour = 0xF0F0F0;
    static constexpr unsigned long kThumbColour = 0xC2C2C2;
    static constexpr unsigned long kThumbDraggedColour = 0x8A8A8A;

    CScrollBar(CDisplay& display, Window parent, ScrolledCallback scrolled);
    ~CScrollBar() override;
    CScrollBar(const CScrollBar&) = delete;
    CScrollBar& operator=(const CScrollBar&) = delete;

    // Places the bar at (x, y) with height; shown or hidden.
    void Place(int32_t x, int32_t y, int32_t height, bool shown);
    // Takes the published values; false when they equal the ones held. While the thumb
    // is dragged the pointer keeps deciding the position.
    bool SetValues(const SScrollBarValues& values);
    const SScrollBarValues& GetValues() const { return values_; }
    Window GetWindow() const { return window_; }
    bool IsDragging() const { return dragging_; }

    void HandleDisplayEvent(XEvent& event) override;
    void OnDisplayLost() override;

private:
    void Press(int32_t y);
    void Drag(int32_t y);
    void Release();
    void Scroll(EScrollBarPart part);
    void ScrollTo(int32_t position);
    void Draw();

    CDisplay& display_;
    Window window_ = 0;
    Pixmap buffer_ = 0;
    GC gc_ = nullptr;
    ScrolledCallback scrolled_;
    SScrollBarValues values_;
    SScrollBarValues published_;  // the latest published values, applied after a drag
    int32_t height_ = 0;
    int32_t bufferHeight_ = 0;
    bool dragging_ = false;
    int32_t grabOffset_ = 0;
    EScrollBarPart pressed_ = EScrollBarPart::kNone;
};
