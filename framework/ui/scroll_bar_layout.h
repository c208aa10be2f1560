#pragma once

#include <cstdint>

// The geometry and arithmetic of a vertical scroll bar as a container window shows it:
// an arrow button at each end, the track between them and a thumb whose length shows the
// page against the range. No drawing here: the UI thread's scroll bar draws from it and
// the tests check against it.
struct SScrollBarValues {
    int32_t minimum = 0;
    int32_t maximum = 0;
    int32_t position = 0;
    int32_t page = 0;

    // The highest position the thumb can reach: maximum - page + 1, or the maximum
    // without a page.
    int32_t GetTopPosition() const;
    // The position moved into [minimum, GetTopPosition()].
    int32_t Clamp(int32_t value) const;
    // Whether there is anything to scroll.
    bool IsScrollable() const { return GetTopPosition() > minimum; }
    bool operator==(const SScrollBarValues&) const = default;
};

// Where the pointer is on the bar.
enum class EScrollBarPart { kNone, kLineUp, kPageUp, kThumb, kPageDown, kLineDown };

class CScrollBarLayout {
public:
    static constexpr int32_t kWidth = 17;
    static constexpr int32_t kMinThumb = 8;

    CScrollBarLayout() = default;
    CScrollBarLayout(int32_t height, const SScrollBarValues& values);

    int32_t GetArrowHeight() const { return arrow_; }
    int32_t GetTrackTop() const { return arrow_; }
    int32_t GetTrackBottom() const { return height_ - arrow_; }
    // The thumb's top and bottom (bottom exclusive); HasThumb is false when nothing can
    // be scrolled or the track is too short for a thumb.
    bool HasThumb() const { return thumbBottom_ > thumbTop_; }
    int32_t GetThumbTop() const { return thumbTop_; }
    int32_t GetThumbBottom() const { return thumbBottom_; }

    EScrollBarPart HitTest(int32_t y) const;
    // The position that puts the thumb's top at thumbTop (clamped to the track).
    int32_t PositionForThumbTop(int32_t thumbTop) const;

private:
    int32_t height_ = 0;
    SScrollBarValues values_;
    int32_t arrow_ = 0;
    int32_t thumbTop_ = 0;
    int32_t thumbBottom_ = 0;
};
