/*
 * Keeps a list of elements on a cairo canvas, repaints only the parts that changed and passes
 * input to the element concerned. Update lays the elements out and queues the dirty ones; Draw
 * then widens that queue to overlapping elements and empties it. CreateSurface queues everything
 * at once, as a fresh canvas holds no element yet. The list order serves twice: later elements are
 * painted over earlier ones and are found first under the pointer. Input works on two elements,
 * the hovered one for pointer moves and the pressed one for keys and characters.
 */
#include "ui/c_elementbitmap.h"

#include <algorithm>
#include <cmath>

#include "ui/c_bitmapelement.h"
#include "ui/c_inputevent.h"

namespace {

constexpr float kHoverSlack = 3.0f;

}  // namespace

CElementBitmap::CElementBitmap(CWindow* window, int32_t width, int32_t height)
    : CSkiaBitmap(window, width, height) {}

CElementBitmap::~CElementBitmap() = default;

void CElementBitmap::AddElement(CBitmapElement* element) {
    if (element == nullptr) {
        return;
    }
    elements_.push_back(element);
    if (!element->GetName().empty()) {
        // The name maps to a position in elements_, so it holds only while the list isn't
        // reordered or shortened. A second element with the same name takes the name over, while
        // the first is still drawn and hit.
        names_[element->GetName()] = elements_.size() - 1;
    }
}

CBitmapElement* CElementBitmap::FindElement(const std::string& name) const {
    const auto found = names_.find(name);
    return found != names_.end() ? elements_[found->second] : nullptr;
}

void CElementBitmap::ResetHover() {
    hovered_ = nullptr;
    cursor_ = defaultCursor_;
}

void CElementBitmap::ClearPressed() {
    // previousButtonDown_ is left as it is: if it was set, the next UpdateHover checks the pointer
    // even when it hasn't moved.
    pressed_ = nullptr;
    buttonDown_ = false;
}

void CElementBitmap::CreateSurface() {
    surfaceCreated_ = true;
    if (!CreateDevice()) {
        return;
    }
    cairo_reset_clip(canvas_);
    cairo_rectangle(canvas_, 0, 0, width_, height_);
    cairo_clip(canvas_);
    RestoreBackground(SFloatRect{0.0f, 0.0f, static_cast<float>(width_), static_cast<float>(height_)});
    redrawQueue_.clear();
    for (CBitmapElement* element : elements_) {
        // Marked as well as queued, because Update rebuilds the queue from the dirty marks if it
        // runs before Draw.
        element->SetDirty(true);
        redrawQueue_.push_back(element);
    }
    Invalidate(SFloatRect{0.0f, 0.0f, static_cast<float>(width_), static_cast<float>(height_)});
}

void CElementBitmap::RestoreBackground(const SFloatRect& rect) {
    if (canvas_ == nullptr || rect.IsEmpty()) {
        return;
    }
    // Save and restore keep the clip and the operator from leaking into the elements' own drawing.
    cairo_save(canvas_);
    cairo_rectangle(canvas_, rect.left, rect.top, rect.Width(), rect.Height());
    cairo_clip(canvas_);
    // Opaque first: a background with see-through pixels must not leave old text behind.
    cairo_set_operator(canvas_, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgb(canvas_, 0.0, 0.0, 0.0);
    cairo_paint(canvas_);
    if (background_ != nullptr && !background_->IsEmpty()) {
        cairo_set_operator(canvas_, CAIRO_OPERATOR_OVER);
        cairo_set_source_surface(canvas_, background_->Get(), 0.0, 0.0);
        cairo_paint(canvas_);
    }
    cairo_restore(canvas_);
}

void CElementBitmap::Update() {
    redrawQueue_.clear();
    for (CBitmapElement* element : elements_) {
        // Layout comes before the test, so an element that it marks dirty is queued in the same
        // pass.
        element->UpdateLayout();
        if (element->IsDirty()) {
            redrawQueue_.push_back(element);
        }
    }
}

void CElementBitmap::Draw() {
    if (canvas_ == nullptr) {
        redrawQueue_.clear();
        return;
    }
    // Restoring an area wipes whatever else was drawn there: every element that reaches
    // into it is drawn again (and its own old area restored), until nothing more is hit.
    for (size_t i = 0; i < redrawQueue_.size(); ++i) {
        // The queue grows while it is walked, hence the index. If A is dirty, B overlaps A and C
        // overlaps only B, then A's old area pulls in B and B's old area pulls in C. An element is
        // queued at most once, so the walk ends.
        const SFloatRect area = redrawQueue_[i]->GetLastDrawnRect();
        if (area.IsEmpty()) {
            continue;
        }
        RestoreBackground(area);
        for (CBitmapElement* other : elements_) {
            if (std::find(redrawQueue_.begin(), redrawQueue_.end(), other) != redrawQueue_.end()) {
                continue;
            }
            // Both places count: the current one may reach into the wiped area, and pixels from
            // the last drawing may have been wiped there.
            if (other->GetRect().Intersects(area) || other->GetLastDrawnRect().Intersects(area)) {
                other->SetDirty(true);
                redrawQueue_.push_back(other);
            }
        }
    }
    // Drawn in the order of the element list, so overlaps look the same every time.
    std::stable_sort(redrawQueue_.begin(), redrawQueue_.end(), [this](CBitmapElement* a, CBitmapElement* b) {
        return std::find(elements_.begin(), elements_.end(), a) < std::find(elements_.begin(), elements_.end(), b);
    });
    while (!redrawQueue_.empty()) {
        CBitmapElement* element = redrawQueue_.front();
        redrawQueue_.erase(redrawQueue_.begin());
        element->Draw();
    }
}

void CElementBitmap::UpdateHover(const CInputEvent& event) {
    // A held button freezes the hover, so a drag stays with its element. Otherwise small moves
    // since the last search are ignored: after a search at (100, 50), (103, 52) is skipped and
    // (104, 50) is not. Just after a release the slack doesn't apply.
    const bool skip = buttonDown_ || (!previousButtonDown_ && std::fabs(event.x - lastX_) <= kHoverSlack &&
                                      std::fabs(event.y - lastY_) <= kHoverSlack);
    if (!skip && !(hovered_ != nullptr && hovered_->HitTest(event.x, event.y))) {
        hovered_ = nullptr;
        // Backwards, so that the element painted last, the topmost, wins.
        for (auto it = elements_.rbegin(); it != elements_.rend(); ++it) {
            if ((*it)->HitTest(event.x, event.y)) {
                hovered_ = *it;
                break;
            }
        }
        cursor_ = hovered_ != nullptr ? hovered_->GetCursor() : defaultCursor_;
        lastX_ = event.x;
        lastY_ = event.y;
    }
    previousButtonDown_ = buttonDown_;
}

bool CElementBitmap::HandleInput(const CInputEvent& event) {
    UpdateHover(event);
    if (event.kind == CInputEvent::kKindKey) {
        if ((event.modifiers & CInputEvent::kModifierInput) != 0) {
            return true;
        }
        if (event.code == 0) {
            buttonDown_ = event.key.down != 0;
            // The second call sees the new button state. On a press it changes nothing but
            // previousButtonDown_, so the hover found by the first call stands; on a release it
            // looks again at what lies under the pointer.
            UpdateHover(event);
            // Only a press moves pressed_, and it stays after the release, so later keys and
            // characters still reach that element. A press on an empty spot sets it to null. The
            // old and the new element are both marked for redrawing.
            if (event.key.down != 0 && pressed_ != hovered_) {
                if (pressed_ != nullptr) {
                    pressed_->SetDirty(true);
                }
                pressed_ = hovered_;
                if (pressed_ != nullptr) {
                    pressed_->SetDirty(true);
                }
            }
        }
        // A release also goes to the pressed element, even if the pointer has left it by then.
        if (pressed_ != nullptr) {
            pressed_->OnMouse(event);
        }
    } else if (event.kind == CInputEvent::kKindAxis) {
        if (hovered_ != nullptr) {
            hovered_->OnPointerMove(event);
        }
    } else if (event.kind == CInputEvent::kKindChar) {
        if (pressed_ != nullptr) {
            pressed_->OnChar(event);
        }
    }
    return true;
}
