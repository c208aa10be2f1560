/*
 * Runs the main-thread side of a window that shows a drawing surface. Each frame hands queued
 * input to the surface, lets it update, merges its dirty rectangles into one damage rectangle and
 * paints that. Scroll values travel to the window's scroll bar as UI messages, and a position the
 * user chose comes back through HandleUIMessage. Exposed areas skip drawing and are copied
 * straight from the surface's existing pixels.
 */
#include "ui/c_skiawindow.h"

#include <cmath>

#include "platform/c_messagepump.h"
#include "ui/c_inputevent.h"
#include "ui/c_skiabitmap.h"
#include "ui/ui_messages.h"

CSkiaWindow::CSkiaWindow(int32_t width, int32_t height, bool fixedSize) : fixedSize_(fixedSize) {
    Create(0, 0, width, height, fixedSize ? kFixedSizeFlags : kResizableFlags, 1, GetWindowTitle());
    UpdateLayout();
    Show();
    GetInputState().SetWindow(this);
    GetInputState().ReadPointer();
}

CSkiaWindow::~CSkiaWindow() {
    // The GC belongs to the display connection, so it is freed only while that connection still
    // works; it stays null if nothing was ever copied.
    if (gc_ != nullptr && GetDisplay() != nullptr && !GetDisplay()->IsBroken()) {
        XFreeGC(GetDisplay()->Get(), gc_);
    }
}

void CSkiaWindow::AdoptSurface(std::unique_ptr<CSkiaBitmap> surface) {
    // The assignment destroys a surface adopted earlier, so surface_ must be pointed at the new
    // one before anything uses it again.
    ownedSurface_ = std::move(surface);
    surface_ = ownedSurface_.get();
}

void CSkiaWindow::OnResize() {
    if (surface_ != nullptr) {
        surface_->SetSize(GetClientWidth(), GetClientHeight());
    }
    InvalidateRect(SFloatRect{0.0f, 0.0f, static_cast<float>(GetClientWidth()), static_cast<float>(GetClientHeight())});
}

bool CSkiaWindow::GetViewFlag() const {
    return surface_ != nullptr && surface_->GetViewFlag();
}

bool CSkiaWindow::Frame() {
    if (!IsOpen()) {
        return false;
    }
    CWindow::Frame();
    ProcessInput();
    // ProcessInput puts the events the surface refused back into the queue; whatever is still
    // there now is dropped, so no event carries over into the next frame's input.
    while (GetInputState().HasEvents()) {
        GetInputState().PopEvent();
    }
    if (surface_ == nullptr) {
        return true;
    }
    surface_->Update();
    std::vector<SFloatRect>& dirty = surface_->GetDirtyRects();
    while (!dirty.empty()) {
        InvalidateRect(dirty.back());
        dirty.pop_back();
    }
    GetInputState().SetCursorShape(0, surface_->GetCursor());

    int32_t minimum = 0;
    int32_t maximum = 0;
    int32_t position = 0;
    int32_t page = 0;
    surface_->GetScrollValues(minimum, maximum, position, page);
    // At most three updates may be unacknowledged; each kScrollBarApplied message frees one place.
    // The last values are stored only when a message is posted, so a change held back here still
    // differs in a later frame and goes out then, with the newest values.
    if ((minimum != lastScrollMinimum_ || maximum != lastScrollMaximum_ || position != lastScrollPosition_ ||
         page != lastScrollPage_) &&
        pendingScrollUpdates_ < kMaxPendingScrollUpdates) {
        PostUIMessage(CUIMessageWriter(ui_message::kSetScrollBar).Int32(minimum).Int32(maximum).Int32(position).Int32(page));
        ++pendingScrollUpdates_;
        lastScrollMinimum_ = minimum;
        lastScrollMaximum_ = maximum;
        lastScrollPosition_ = position;
        lastScrollPage_ = page;
    }
    if (!damage_.IsEmpty()) {
        Paint();
    }
    return true;
}

void CSkiaWindow::HandleUIMessage(uint16_t code, CUIMessageReader& reader) {
    if (code == ui_message::kScrollBarApplied) {
        --pendingScrollUpdates_;
        return;
    }
    if (code == ui_message::kScrolled) {
        const int32_t position = reader.Int32();
        if (!reader.HasError() && surface_ != nullptr) {
            surface_->SetScrollPosition(position);
        }
        return;
    }
    CWindow::HandleUIMessage(code, reader);
}

void CSkiaWindow::ProcessInput() {
    CInputState& input = GetInputState();
    if (surface_ == nullptr) {
        return;
    }
    // Refused events are set aside until the queue is empty: pushed back inside the loop, they
    // would be popped again and the loop would not end. Their order is kept.
    refused_.clear();
    while (input.HasEvents()) {
        const CInputEvent event = input.PopEvent();
        if (!surface_->HandleInput(event)) {
            refused_.push_back(event);
        }
    }
    for (const CInputEvent& event : refused_) {
        input.PushEvent(event);
    }
}

void CSkiaWindow::InvalidateRect(const SFloatRect& rect) {
    if (rect.Width() == 0.0f || rect.Height() == 0.0f) {
        return;
    }
    // Edges are rounded outwards so that partly covered pixels are copied too: 10.2 to 20.1
    // becomes 10 to 21.
    damage_.Unite(SPixelRect{static_cast<int32_t>(std::floor(rect.left)), static_cast<int32_t>(std::floor(rect.top)),
                             static_cast<int32_t>(std::ceil(rect.right)), static_cast<int32_t>(std::ceil(rect.bottom))});
}

void CSkiaWindow::Paint() {
    // The damage is taken and cleared before drawing, so an area invalidated during Draw is kept
    // for the next frame.
    const SPixelRect damage = damage_;
    damage_ = SPixelRect{};
    if (surface_ == nullptr) {
        return;
    }
    surface_->Draw();
    PutPixels(damage);
}

void CSkiaWindow::OnExposed(const SPixelRect& rect) {
    // The surface already holds what the window shows: copied again as it is, also while
    // a modal loop keeps the frames from running.
    PutPixels(rect);
}

void CSkiaWindow::PutPixels(const SPixelRect& rect) {
    CDisplay* display = GetDisplay();
    if (surface_ == nullptr || display == nullptr || display->IsBroken() || GetNativeWindow() == 0) {
        return;
    }
    const CBitmap& device = surface_->GetDevice();
    if (device.IsEmpty()) {
        return;
    }
    if (gc_ == nullptr) {
        gc_ = XCreateGC(display->Get(), GetNativeWindow(), 0, nullptr);
    }
    PutImagePixels(*display, GetNativeWindow(), gc_, device.GetPixels(), device.GetWidth(), device.GetHeight(),
                   device.GetStride(), rect);
    display->Flush();
}

void CSkiaWindow::OnDestroyMessage() {
    QuitIfLastWindowCloses();
    CWindow::OnDestroyMessage();
}
