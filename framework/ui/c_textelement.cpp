/*
 * Sizes, draws and tracks the mouse for a text or picture element. Changes to the text, hover or
 * press state mark the element dirty, and both layout and drawing do nothing while it is clean.
 * Draw runs UpdateLayout first, so hover state and rectangle are current before it picks the
 * picture or background and places the text over it.
 */
#include "ui/c_textelement.h"

#include <cmath>

#include "ui/c_bitmap.h"
#include "ui/c_elementbitmap.h"
#include "ui/c_inputevent.h"
#include "ui/c_typeface.h"

namespace {

constexpr double kOutlineWidth = 2.5;
constexpr int32_t kTextPadding = 10;

}  // namespace

CTextElement::CTextElement(CElementBitmap* owner, const std::string& name, std::shared_ptr<CTypeface> typeface,
                           const std::string& text)
    : CBitmapElement(owner, name), typeface_(std::move(typeface)), text_(text) {
    if (typeface_ == nullptr) {
        typeface_ = CTypeface::GetDefault();
    }
    SetDirty(true);
    UpdateLayout();
}

void CTextElement::SetText(const std::string& text) {
    if (text == text_) {
        return;
    }
    text_ = text;
    SetDirty(true);
}

void CTextElement::UpdateLayout() {
    const bool hovered = owner_ != nullptr && owner_->GetHovered() == this;
    if (hovered != hovered_) {
        hovered_ = hovered;
        SetDirty(true);
    }
    // A press does not outlast the hover: once the owner reports another element as hovered, the
    // pressed look is dropped even without a release event.
    if (!hovered_ && pressed_) {
        pressed_ = false;
        SetDirty(true);
    }
    if (!IsDirty()) {
        return;
    }
    float width = 0.0f;
    float height = 0.0f;
    // Width and height are chosen separately, each in the order fixed size, normal picture,
    // measured text; a fixed size of 0 means not fixed.
    if (fixedWidth_ != 0) {
        width = static_cast<float>(fixedWidth_);
    } else if (normalPicture_ != nullptr && !normalPicture_->IsEmpty()) {
        width = static_cast<float>(normalPicture_->GetWidth());
    } else {
        const float measured = typeface_ != nullptr ? typeface_->MeasureText(text_, textSize_) : 0.0f;
        // The margin is the total for both sides: a measured width of 50.3 with a margin of 20
        // gives 51 + 20 = 71.
        width = std::ceil(measured) + static_cast<float>(margin_);
    }
    if (fixedHeight_ != 0) {
        height = static_cast<float>(fixedHeight_);
    } else if (normalPicture_ != nullptr && !normalPicture_->IsEmpty()) {
        height = static_cast<float>(normalPicture_->GetHeight());
    } else {
        const STypefaceMetrics metrics = typeface_ != nullptr ? typeface_->GetMetrics(textSize_) : STypefaceMetrics{};
        height = std::floor(metrics.bottom - metrics.top) + static_cast<float>(kTextPadding);
    }
    rect_.right = rect_.left + width;
    rect_.bottom = rect_.top + height;
    SetDirty(true);
}

void CTextElement::Draw() {
    if (!IsDirty()) {
        return;
    }
    UpdateLayout();
    cairo_t* canvas = owner_ != nullptr ? owner_->GetCanvas() : nullptr;
    if (canvas == nullptr) {
        SetDirty(false);
        return;
    }
    const STypefaceMetrics metrics = typeface_ != nullptr ? typeface_->GetMetrics(textSize_) : STypefaceMetrics{};
    SFloatRect area = rect_;
    // Only the painted background reaches further down, by the rounded-up descent; rect_ keeps its
    // height, which the text placement below uses.
    area.bottom += std::ceil(metrics.descent);

    const CBitmap* picture = nullptr;
    if (hovered_) {
        currentBackgroundColor_ = hoveredBackgroundColor_;
        picture = pressed_ ? pressedPicture_ : hoveredPicture_;
    } else {
        currentBackgroundColor_ = backgroundColor_;
        picture = normalPicture_;
    }
    currentTextColor_ = textColor_;
    drawnPicture_ = picture;

    cairo_save(canvas);
    if (picture != nullptr && !picture->IsEmpty()) {
        // The element takes the width of the picture drawn, so that the text is centred on that
        // picture even when the variants differ in width.
        rect_.right = rect_.left + static_cast<float>(picture->GetWidth());
        cairo_set_source_surface(canvas, picture->Get(), rect_.left, rect_.top);
        cairo_paint(canvas);
    } else if ((currentBackgroundColor_ >> 24) != 0) {
        SetSourceColor(canvas, currentBackgroundColor_);
        cairo_rectangle(canvas, area.left, area.top, area.Width(), area.Height());
        cairo_fill(canvas);
    }

    if (typeface_ != nullptr && !text_.empty()) {
        const float width = rect_.Width();
        const float height = rect_.Height();
        const float textWidth = typeface_->MeasureText(text_, textSize_);
        const float x = centered_ ? rect_.left + (width / 2.0f - textWidth / 2.0f) : rect_.left;
        // The baseline lies one descent below the middle: with bottom 130, height 30 and descent 4
        // it is 130 - (15 - 4) = 119.
        const float y = rect_.bottom - (height / 2.0f - metrics.descent);
        // cairo_save does not cover the current path, so one left on the canvas would be filled
        // along with the text.
        cairo_new_path(canvas);
        typeface_->AddTextPath(canvas, text_, textSize_, x, y);
        if (outline_) {
            SetSourceColor(canvas, outlineColor_);
            cairo_set_line_width(canvas, kOutlineWidth);
            // The path is kept for all three passes. The stroke is centred on the glyph edge, so
            // half of its 2.5 shows outside; the inner half is covered by the text colour filled
            // last.
            cairo_fill_preserve(canvas);
            cairo_stroke_preserve(canvas);
        }
        SetSourceColor(canvas, currentTextColor_);
        cairo_fill(canvas);
    }
    cairo_restore(canvas);

    lastDrawn_ = area;
    SetDirty(false);
}

bool CTextElement::OnMouse(const CInputEvent& event) {
    if (event.code != 0) {
        return true;
    }
    if (event.key.down != 0) {
        if (pressed_) {
            return true;
        }
        pressed_ = true;
        SetDirty(true);
        return false;
    }
    pressed_ = false;
    SetDirty(true);
    if (HitTest(event.x, event.y)) {
        return OnClick();
    }
    return true;
}
