/*
 * Keeps an element's rectangle and dirty flag, and passes changed areas to the owning bitmap.
 */
#include "ui/c_bitmapelement.h"

#include "ui/c_elementbitmap.h"

CBitmapElement::CBitmapElement(CElementBitmap* owner, const std::string& name) : owner_(owner), name_(name) {}

void CBitmapElement::SetDirty(bool dirty) {
    dirty_ = dirty;
    if (dirty && owner_ != nullptr) {
        // The area last drawn is invalidated along with the current one, so a moved element leaves
        // no trace at its old place.
        owner_->Invalidate(lastDrawn_);
        owner_->Invalidate(rect_);
    }
}

void CBitmapElement::SetPosition(int32_t x, int32_t y) {
    const float width = rect_.Width();
    const float height = rect_.Height();
    rect_.left = static_cast<float>(x);
    rect_.top = static_cast<float>(y);
    rect_.right = rect_.left + width;
    rect_.bottom = rect_.top + height;
    SetDirty(true);
}

bool CBitmapElement::HitTest(float x, float y) const {
    if (rect_.IsEmpty()) {
        return false;
    }
    // Right and bottom edges are exclusive, so adjoining elements do not both claim a shared edge.
    return rect_.left <= x && x < rect_.right && rect_.top <= y && y < rect_.bottom;
}
