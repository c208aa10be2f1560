/*
 * Turns a left-button press on the strip into a window drag, then resets the owner's hover and
 * pressed state.
 */
#include "launcher/c_launchermoveelement.h"

#include "ui/c_elementbitmap.h"
#include "ui/c_inputevent.h"
#include "ui/c_window.h"

CLauncherMoveElement::CLauncherMoveElement(CElementBitmap* owner, int32_t width) : CBitmapElement(owner, "move") {
    rect_ = SFloatRect{0.0f, 0.0f, static_cast<float>(width), kHeight};
}

bool CLauncherMoveElement::OnMouse(const CInputEvent& event) {
    if (event.kind != CInputEvent::kKindKey || event.code != 0 || event.key.down == 0) {
        return false;
    }
    const int32_t point[2] = {static_cast<int32_t>(event.x), static_cast<int32_t>(event.y)};
    if (CWindow* window = owner_ != nullptr ? owner_->GetWindow() : nullptr) {
        window->BeginDragMove(point, point, -1);
    }
    if (owner_ != nullptr) {
        owner_->ResetHover();
        owner_->ClearPressed();
    }
    // The press counts as handled even when there is no owner or window and so no drag was
    // started.
    return true;
}
