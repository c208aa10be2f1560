/*
 * Shows a vertical scroll bar in its own X window and reports the positions the user chooses
 * through a callback. Mouse events go to Press, Drag and Release, and their position changes pass
 * through ScrollTo, which clamps, redraws and notifies. The owner supplies range, page and
 * position through SetValues, which does not call back. Two sets of values are kept: values_ is
 * what is drawn, published_ is what the owner last set, and they may differ during a drag until
 * Release joins them.
 */
#include "ui/c_scrollbar_x11.h"

#include <algorithm>

namespace {

// Colours of the bar (0xRRGGBB on our 24-bit screens).
constexpr unsigned long kTrack = CScrollBar::kTrackColour;
constexpr unsigned long kThumb = CScrollBar::kThumbColour;
constexpr unsigned long kThumbDragged = CScrollBar::kThumbDraggedColour;
constexpr unsigned long kArrow = 0x606060;
constexpr unsigned long kArrowDisabled = 0xC8C8C8;
constexpr unsigned long kArrowPressed = 0xDADADA;

}  // namespace

// The window starts 1 pixel high, because X refuses a size of 0, and unmapped; Place gives it its
// real geometry and shows it. Motion is requested only while button 1 is held.
CScrollBar::CScrollBar(CDisplay& display, Window parent, ScrolledCallback scrolled)
    : display_(display), scrolled_(std::move(scrolled)) {
    Display* x = display_.Get();
    XSetWindowAttributes attributes{};
    attributes.background_pixel = kTrack;
    attributes.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | Button1MotionMask;
    window_ = XCreateWindow(x, parent, 0, 0, CScrollBarLayout::kWidth, 1, 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWBackPixel | CWEventMask, &attributes);
    if (window_ != 0) {
        display_.SetHandler(window_, this);
        XDefineCursor(x, window_, display_.GetCursor(CDisplay::kCursorArrow));
        gc_ = XCreateGC(x, window_, 0, nullptr);
    }
}

CScrollBar::~CScrollBar() {
    if (window_ == 0) {
        return;
    }
    display_.SetHandler(window_, nullptr);
    if (!display_.IsBroken()) {
        if (buffer_ != 0) {
            XFreePixmap(display_.Get(), buffer_);
        }
        if (gc_ != nullptr) {
            XFreeGC(display_.Get(), gc_);
        }
        XDestroyWindow(display_.Get(), window_);
    }
}

void CScrollBar::OnDisplayLost() {
    // A zero window_ turns Place, Draw, event handling and the destructor into no-ops, so the dead
    // connection is not used again.
    window_ = 0;
}

void CScrollBar::Place(int32_t x, int32_t y, int32_t height, bool shown) {
    if (window_ == 0) {
        return;
    }
    // Also keeps the pixmap in Draw at a valid height, since X rejects 0 there too.
    height_ = std::max(1, height);
    XMoveResizeWindow(display_.Get(), window_, x, y, CScrollBarLayout::kWidth, static_cast<unsigned>(height_));
    if (shown) {
        XMapRaised(display_.Get(), window_);
        Draw();
    } else {
        XUnmapWindow(display_.Get(), window_);
    }
}

// Returns whether the values shown have changed. During a drag at position 40, a published
// position of 90 is kept in published_, while the bar stays at 40 as long as the new range allows
// it.
bool CScrollBar::SetValues(const SScrollBarValues& values) {
    SScrollBarValues applied = values;
    applied.position = values.Clamp(values.position);
    published_ = applied;
    if (dragging_) {
        // The thumb stays under the pointer: only the range and page change now.
        applied.position = applied.Clamp(values_.position);
    }
    if (applied == values_) {
        return false;
    }
    values_ = applied;
    Draw();
    return true;
}

void CScrollBar::HandleDisplayEvent(XEvent& event) {
    if (window_ == 0 || event.xany.window != window_) {
        return;
    }
    switch (event.type) {
        case Expose:
            // X numbers a series of exposures down to 0; as Draw repaints the whole bar, doing it
            // once at the last is enough.
            if (event.xexpose.count == 0) {
                Draw();
            }
            break;
        case ButtonPress:
            if (event.xbutton.button == Button1) {
                Press(event.xbutton.y);
            }
            break;
        case MotionNotify:
            if (dragging_) {
                // Only the latest place of the pointer matters.
                XEvent next;
                // Takes the waiting motion events out of the queue, so a slow callback does not
                // leave the thumb trailing behind the pointer.
                while (XCheckTypedWindowEvent(display_.Get(), window_, MotionNotify, &next)) {
                    event = next;
                }
                Drag(event.xmotion.y);
            }
            break;
        case ButtonRelease:
            if (event.xbutton.button == Button1) {
                Release();
            }
            break;
        default:
            break;
    }
}

void CScrollBar::Press(int32_t y) {
    const CScrollBarLayout layout(height_, values_);
    pressed_ = layout.HitTest(y);
    if (pressed_ == EScrollBarPart::kThumb) {
        dragging_ = true;
        // Remembers where the thumb was gripped so that it does not jump: pressed at 57 with its
        // top at 50, the offset is 7, and moving to 80 asks for a top of 73.
        grabOffset_ = y - layout.GetThumbTop();
        Draw();
        return;
    }
    Scroll(pressed_);
    // ScrollTo redraws only when the position changes; this draw shows the pressed arrow at the
    // end of the range as well.
    Draw();
}

void CScrollBar::Drag(int32_t y) {
    // Built anew for each move, because SetValues may have changed the range or page during the
    // drag.
    const CScrollBarLayout layout(height_, values_);
    ScrollTo(layout.PositionForThumbTop(y - grabOffset_));
}

void CScrollBar::Release() {
    const bool wasDragging = dragging_;
    dragging_ = false;
    pressed_ = EScrollBarPart::kNone;
    if (wasDragging) {
        // Whatever the main thread published meanwhile shows now; the position it holds
        // is the one the drag chose unless output moved it since.
        const int32_t position = values_.position;
        // The dragged position was saved above because this assignment overwrites it; it is then
        // fitted into the published range.
        values_ = published_;
        values_.position = published_.Clamp(position);
    }
    Draw();
}

void CScrollBar::Scroll(EScrollBarPart part) {
    // A page of 0 would make clicks on the track do nothing, so each moves at least one line.
    const int32_t page = std::max(1, values_.page);
    switch (part) {
        case EScrollBarPart::kLineUp:
            ScrollTo(values_.position - 1);
            break;
        case EScrollBarPart::kLineDown:
            ScrollTo(values_.position + 1);
            break;
        case EScrollBarPart::kPageUp:
            ScrollTo(values_.position - page);
            break;
        case EScrollBarPart::kPageDown:
            ScrollTo(values_.position + page);
            break;
        default:
            break;
    }
}

void CScrollBar::ScrollTo(int32_t position) {
    const int32_t clamped = values_.Clamp(position);
    // At either end, or when a drag has not reached another position, nothing is redrawn or
    // reported.
    if (clamped == values_.position) {
        return;
    }
    // Stored and drawn before the callback, which therefore finds the bar already at its new
    // position.
    values_.position = clamped;
    Draw();
    if (scrolled_) {
        scrolled_(clamped, values_);
    }
}

void CScrollBar::Draw() {
    if (window_ == 0 || display_.IsBroken() || gc_ == nullptr) {
        return;
    }
    Display* x = display_.Get();
    const int32_t width = CScrollBarLayout::kWidth;
    // Drawn off-screen first, so the thumb never flickers while it is dragged.
    if (buffer_ == 0 || bufferHeight_ != height_) {
        if (buffer_ != 0) {
            XFreePixmap(x, buffer_);
        }
        // XCopyArea needs the same depth in pixmap and window. The pixmap is kept until the height
        // changes, as the width is fixed.
        buffer_ = XCreatePixmap(x, window_, width, static_cast<unsigned>(height_),
                                static_cast<unsigned>(display_.GetDepth()));
        bufferHeight_ = height_;
    }
    const CScrollBarLayout layout(height_, values_);
    XSetForeground(x, gc_, kTrack);
    XFillRectangle(x, buffer_, gc_, 0, 0, width, static_cast<unsigned>(height_));

    const int32_t arrow = layout.GetArrowHeight();
    const bool enabled = values_.IsScrollable();
    const auto drawArrow = [&](int32_t top, bool up, bool pressed) {
        if (arrow <= 0) {
            return;
        }
        if (pressed) {
            XSetForeground(x, gc_, kArrowPressed);
            XFillRectangle(x, buffer_, gc_, 0, top, width, static_cast<unsigned>(arrow));
        }
        const short centreX = static_cast<short>(width / 2);
        const short centreY = static_cast<short>(top + arrow / 2);
        // Half the arrow's width, from 1 to 4 pixels. For an arrow box 17 high at top 0, half is 4
        // and centreY 8; pointing up, the tip is 8 - 2 - 1 = 5 and the base 9.
        const short half = static_cast<short>(std::max(1, std::min(4, arrow / 3)));
        const short tip = static_cast<short>(up ? centreY - half / 2 - 1 : centreY + half / 2 + 1);
        const short base = static_cast<short>(up ? tip + half : tip - half);
        XPoint points[3] = {{centreX, tip},
                            {static_cast<short>(centreX - half), base},
                            {static_cast<short>(centreX + half), base}};
        XSetForeground(x, gc_, enabled ? kArrow : kArrowDisabled);
        XFillPolygon(x, buffer_, gc_, points, 3, Convex, CoordModeOrigin);
    };
    drawArrow(0, true, pressed_ == EScrollBarPart::kLineUp);
    drawArrow(height_ - arrow, false, pressed_ == EScrollBarPart::kLineDown);

    if (layout.HasThumb()) {
        XSetForeground(x, gc_, dragging_ ? kThumbDragged : kThumb);
        // Leaves 2 pixels of track visible on both sides of the thumb.
        XFillRectangle(x, buffer_, gc_, 2, layout.GetThumbTop(), static_cast<unsigned>(width - 4),
                       static_cast<unsigned>(layout.GetThumbBottom() - layout.GetThumbTop()));
    }
    XCopyArea(x, buffer_, window_, gc_, 0, 0, width, static_cast<unsigned>(height_), 0, 0);
}
