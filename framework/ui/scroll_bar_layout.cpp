/*
 * Works out where a vertical scroll bar's arrows and thumb lie, which part a pixel falls in, and
 * which position a dragged thumb stands for. The constructor fixes the geometry once; hit testing
 * and the drag conversion only read it, so changed values need a new layout. A missing thumb is
 * kept as equal top and bottom.
 */
#include "ui/scroll_bar_layout.h"

#include <algorithm>

int32_t SScrollBarValues::GetTopPosition() const {
    // Minimum 0, maximum 99 and page 10 give 90. A page longer than the range gives a top below
    // minimum, which the next line raises to minimum.
    const int64_t top = page > 0 ? static_cast<int64_t>(maximum) - page + 1 : maximum;
    return static_cast<int32_t>(std::max<int64_t>(minimum, top));
}

int32_t SScrollBarValues::Clamp(int32_t value) const {
    return std::clamp(value, minimum, std::max(minimum, GetTopPosition()));
}

CScrollBarLayout::CScrollBarLayout(int32_t height, const SScrollBarValues& values)
    : height_(std::max(0, height)), values_(values) {
    // A bar too short for two full arrows splits its height between them: 20 pixels give arrows of
    // 10 and no track.
    arrow_ = std::min(kWidth, height_ / 2);
    const int32_t track = height_ - 2 * arrow_;
    if (!values_.IsScrollable() || track < kMinThumb) {
        return;
    }
    // 64-bit arithmetic: ranges are display-line counts and may be large.
    const int64_t range = static_cast<int64_t>(values_.maximum) - values_.minimum + 1;
    int64_t length = values_.page > 0 ? static_cast<int64_t>(track) * values_.page / range : kWidth;
    length = std::clamp<int64_t>(length, kMinThumb, track);
    // Past this point the thumb has room to move, so the room that PositionForThumbTop divides by
    // is above zero.
    if (length >= track) {
        return;
    }
    const int64_t span = static_cast<int64_t>(values_.GetTopPosition()) - values_.minimum;
    const int64_t offset = static_cast<int64_t>(values_.Clamp(values_.position)) - values_.minimum;
    // At height 234 the track is 200; range 100 and page 10 make a thumb of 20, and position 45 of
    // 90 puts its top at 17 + 180 * 45 / 90 = 107.
    thumbTop_ = arrow_ + static_cast<int32_t>((track - length) * offset / span);
    thumbBottom_ = thumbTop_ + static_cast<int32_t>(length);
}

EScrollBarPart CScrollBarLayout::HitTest(int32_t y) const {
    if (y < 0 || y >= height_) {
        return EScrollBarPart::kNone;
    }
    if (y < arrow_) {
        return EScrollBarPart::kLineUp;
    }
    if (y >= height_ - arrow_) {
        return EScrollBarPart::kLineDown;
    }
    if (!HasThumb()) {
        return EScrollBarPart::kNone;
    }
    if (y < thumbTop_) {
        return EScrollBarPart::kPageUp;
    }
    return y < thumbBottom_ ? EScrollBarPart::kThumb : EScrollBarPart::kPageDown;
}

int32_t CScrollBarLayout::PositionForThumbTop(int32_t thumbTop) const {
    if (!HasThumb()) {
        return values_.Clamp(values_.position);
    }
    const int64_t room = static_cast<int64_t>(GetTrackBottom() - GetTrackTop()) - (thumbBottom_ - thumbTop_);
    const int64_t offset = std::clamp<int64_t>(thumbTop - GetTrackTop(), 0, room);
    const int64_t span = static_cast<int64_t>(values_.GetTopPosition()) - values_.minimum;
    // The nearest position; where positions outnumber pixels, the first one whose thumb
    // is drawn at this pixel, so the thumb lands where the pointer put it.
    int64_t position = (offset * span * 2 + room) / (2 * room);
    // With room 10, span 33 and offset 1, rounding gives 3, which would be drawn at 30 / 33 = 0;
    // so 4 is taken, drawn at 40 / 33 = 1.
    if (position < span && room * position / span < offset) {
        ++position;
    }
    return values_.Clamp(static_cast<int32_t>(values_.minimum + position));
}
