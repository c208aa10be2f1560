#pragma once

#include "ui/c_bitmapelement.h"

// The strip along the top of the launcher window by which the user drags the window.
class CLauncherMoveElement : public CBitmapElement {
public:
    static constexpr float kHeight = 24.0f;

    CLauncherMoveElement(CElementBitmap* owner, int32_t width);
    // A left-button press starts moving the window; every other event is not handled.
    bool OnMouse(const CInputEvent& event) override;
};
