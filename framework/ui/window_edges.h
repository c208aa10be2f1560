#pragma once

#include <cstdint>

#include "ui/c_display_x11.h"

// The edges and corners by which a borderless resizable window is resized: its border
// strip works as the resize handles.
enum class EWindowEdge { kNone, kLeft, kRight, kTop, kBottom, kTopLeft, kTopRight, kBottomLeft, kBottomRight };

// The edge under (x, y) of a window of width × height whose border is border pixels wide
// (x and y from the window's top-left corner); corners win over sides.
EWindowEdge HitTestWindowEdge(int32_t x, int32_t y, int32_t width, int32_t height, int32_t border);

// The direction a window manager's _NET_WM_MOVERESIZE takes for the edge (-1 for none).
int32_t MoveResizeDirection(EWindowEdge edge);

// Size limits of a window being resized (0: none).
struct SSizeLimits {
    int32_t minWidth = 0;
    int32_t minHeight = 0;
    int32_t maxWidth = 0;
    int32_t maxHeight = 0;
};

// The rectangle of a window resized from start by dragging edge by (dx, dy): the sides
// the edge moves follow the pointer, the others stay, and the size keeps within the
// limits (and above floor on each axis) by holding the opposite side.
SPixelRect ResizedRect(const SPixelRect& start, EWindowEdge edge, int32_t dx, int32_t dy, const SSizeLimits& limits,
                       int32_t floor);
