/*
 * Does the arithmetic of resizing a window by its border: from pointer to edge, from edge to
 * direction number, and from drag distance to a new rectangle. The functions share no state; the
 * edge found by the first is what the other two take. The new rectangle is worked out from start,
 * so dx and dy must be measured from the moment start was taken.
 */
#include "ui/window_edges.h"

#include <algorithm>

EWindowEdge HitTestWindowEdge(int32_t x, int32_t y, int32_t width, int32_t height, int32_t border) {
    if (border <= 0 || x < 0 || y < 0 || x >= width || y >= height) {
        return EWindowEdge::kNone;
    }
    const bool left = x < border;
    // Width 100 and border 5 make this strip 95 to 99.
    const bool right = x >= width - border;
    const bool top = y < border;
    const bool bottom = y >= height - border;
    // The order also settles windows narrower than two borders, where left and right can both
    // hold: at width 8, border 5 and x 4, the left side wins.
    if (left && bottom) return EWindowEdge::kBottomLeft;
    if (right && bottom) return EWindowEdge::kBottomRight;
    if (left && top) return EWindowEdge::kTopLeft;
    if (right && top) return EWindowEdge::kTopRight;
    if (left) return EWindowEdge::kLeft;
    if (right) return EWindowEdge::kRight;
    if (bottom) return EWindowEdge::kBottom;
    if (top) return EWindowEdge::kTop;
    return EWindowEdge::kNone;
}

int32_t MoveResizeDirection(EWindowEdge edge) {
    // The numbers run clockwise from the top-left corner.
    switch (edge) {
        case EWindowEdge::kTopLeft: return 0;
        case EWindowEdge::kTop: return 1;
        case EWindowEdge::kTopRight: return 2;
        case EWindowEdge::kRight: return 3;
        case EWindowEdge::kBottomRight: return 4;
        case EWindowEdge::kBottom: return 5;
        case EWindowEdge::kBottomLeft: return 6;
        case EWindowEdge::kLeft: return 7;
        default: return -1;
    }
}

namespace {

// The length of a side dragged to wanted, within the limits and at least floor.
int32_t Limit(int32_t wanted, int32_t minimum, int32_t maximum, int32_t floor) {
    int32_t length = wanted;
    // A maximum of 0 has to be skipped, or it would shrink each length to 0. The minimum is
    // applied afterwards and wins a conflict: wanted 500, maximum 300 and minimum 400 give 400.
    if (maximum > 0) {
        length = std::min(length, maximum);
    }
    return std::max({length, minimum, floor});
}

}  // namespace

SPixelRect ResizedRect(const SPixelRect& start, EWindowEdge edge, int32_t dx, int32_t dy, const SSizeLimits& limits,
                       int32_t floor) {
    const bool movesLeft = edge == EWindowEdge::kLeft || edge == EWindowEdge::kTopLeft || edge == EWindowEdge::kBottomLeft;
    const bool movesRight =
        edge == EWindowEdge::kRight || edge == EWindowEdge::kTopRight || edge == EWindowEdge::kBottomRight;
    const bool movesTop = edge == EWindowEdge::kTop || edge == EWindowEdge::kTopLeft || edge == EWindowEdge::kTopRight;
    const bool movesBottom =
        edge == EWindowEdge::kBottom || edge == EWindowEdge::kBottomLeft || edge == EWindowEdge::kBottomRight;
    SPixelRect rect = start;
    if (movesLeft) {
        // Subtracts dx because moving the left side right narrows the window: from 100 to 500, dx
        // 30 gives width 370 and left 130. With a minimum of 390, left stops at 110 and right
        // stays at 500.
        rect.left = rect.right - Limit(start.Width() - dx, limits.minWidth, limits.maxWidth, floor);
    } else if (movesRight) {
        rect.right = rect.left + Limit(start.Width() + dx, limits.minWidth, limits.maxWidth, floor);
    }
    // The axes are handled apart, so a corner takes one branch from each pair.
    if (movesTop) {
        rect.top = rect.bottom - Limit(start.Height() - dy, limits.minHeight, limits.maxHeight, floor);
    } else if (movesBottom) {
        rect.bottom = rect.top + Limit(start.Height() + dy, limits.minHeight, limits.maxHeight, floor);
    }
    return rect;
}
