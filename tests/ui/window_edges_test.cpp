/*
 * Checks the arithmetic behind resizing a window by its border, using plain numbers and no
 * display. The functions follow the path of a drag: HitTestWindowEdge turns a point into an edge,
 * MoveResizeDirection turns the edge into the number a window manager understands, and ResizedRect
 * turns the edge and the pointer's offset into a new rectangle. Each test holds its own data and
 * shares no state, so their order does not matter.
 */
#include <gtest/gtest.h>

// After gtest: the X headers behind the rectangle type define names gtest uses.
#include "ui/window_edges.h"

#include <vector>

namespace {

TEST(WindowEdgesTest, BorderStripsAndCornersAreFoundCornersFirst) {
    struct Case {
        int32_t x;
        int32_t y;
        EWindowEdge edge;
    };
    // A window of 100 × 50 with a border of 3.
    const std::vector<Case> cases = {
        {0, 0, EWindowEdge::kTopLeft},       {2, 2, EWindowEdge::kTopLeft},
        {99, 0, EWindowEdge::kTopRight},     {97, 2, EWindowEdge::kTopRight},
        {0, 49, EWindowEdge::kBottomLeft},   {2, 47, EWindowEdge::kBottomLeft},
        {99, 49, EWindowEdge::kBottomRight}, {0, 25, EWindowEdge::kLeft},
        {99, 25, EWindowEdge::kRight},       {50, 0, EWindowEdge::kTop},
        {50, 49, EWindowEdge::kBottom},      {3, 25, EWindowEdge::kNone},
        {96, 25, EWindowEdge::kNone},        {50, 3, EWindowEdge::kNone},
        {50, 46, EWindowEdge::kNone},        {-1, 0, EWindowEdge::kNone},
        {100, 25, EWindowEdge::kNone},
    };
    // With 100 × 50 and a border of 3, x counts as left up to 2 and as right from 97; y counts as
    // top up to 2 and as bottom from 47. Hence 96 and 46 are inside, while -1 and 100 lie outside
    // the window.
    for (const Case& c : cases) {
        EXPECT_EQ(HitTestWindowEdge(c.x, c.y, 100, 50, 3), c.edge) << c.x << "," << c.y;
    }
    // Without a border even the outermost column is no edge.
    EXPECT_EQ(HitTestWindowEdge(0, 25, 100, 50, 0), EWindowEdge::kNone);
    // A window narrower than two borders: left wins.
    EXPECT_EQ(HitTestWindowEdge(1, 25, 2, 50, 3), EWindowEdge::kLeft);
}

// The numbers are those of _NET_WM_MOVERESIZE, clockwise from the top left; -1 stands for no edge.
TEST(WindowEdgesTest, EveryEdgeHasItsWindowManagerDirection) {
    EXPECT_EQ(MoveResizeDirection(EWindowEdge::kTopLeft), 0);
    EXPECT_EQ(MoveResizeDirection(EWindowEdge::kTop), 1);
    EXPECT_EQ(MoveResizeDirection(EWindowEdge::kTopRight), 2);
    EXPECT_EQ(MoveResizeDirection(EWindowEdge::kRight), 3);
    EXPECT_EQ(MoveResizeDirection(EWindowEdge::kBottomRight), 4);
    EXPECT_EQ(MoveResizeDirection(EWindowEdge::kBottom), 5);
    EXPECT_EQ(MoveResizeDirection(EWindowEdge::kBottomLeft), 6);
    EXPECT_EQ(MoveResizeDirection(EWindowEdge::kLeft), 7);
    EXPECT_EQ(MoveResizeDirection(EWindowEdge::kNone), -1);
}

TEST(WindowEdgesTest, ResizingMovesOnlyTheDraggedSidesWithinTheLimits) {
    // Left, top, right and bottom, so the window is 300 wide and 200 high.
    const SPixelRect start{100, 100, 400, 300};
    struct Case {
        EWindowEdge edge;
        // Offset from where the drag began. The 999 in some cases shows that an edge ignores
        // movement along its own length.
        int32_t dx;
        int32_t dy;
        // Zero means no limit. The first value is the smallest width: dragging left by 250 stops
        // at 200, which leaves 200. The third and fourth are the largest width and height.
        SSizeLimits limits;
        SPixelRect expected;
    };
    const std::vector<Case> cases = {
        {EWindowEdge::kRight, 50, 999, {}, {100, 100, 450, 300}},
        {EWindowEdge::kLeft, -50, 999, {}, {50, 100, 400, 300}},
        {EWindowEdge::kBottom, 999, 20, {}, {100, 100, 400, 320}},
        {EWindowEdge::kTop, 999, 20, {}, {100, 120, 400, 300}},
        {EWindowEdge::kTopLeft, 10, 10, {}, {110, 110, 400, 300}},
        {EWindowEdge::kBottomRight, -10, -10, {}, {100, 100, 390, 290}},
        {EWindowEdge::kTopRight, 5, -5, {}, {100, 95, 405, 300}},
        {EWindowEdge::kBottomLeft, 5, 5, {}, {105, 100, 400, 305}},
        // Limits hold the opposite side.
        {EWindowEdge::kLeft, 250, 0, {200, 0, 0, 0}, {200, 100, 400, 300}},
        {EWindowEdge::kRight, 500, 0, {0, 0, 350, 0}, {100, 100, 450, 300}},
        {EWindowEdge::kTop, 0, -500, {0, 0, 0, 250}, {100, 50, 400, 300}},
        // Never smaller than the floor, even dragged past the other side.
        {EWindowEdge::kRight, -1000, 0, {}, {100, 100, 110, 300}},
        {EWindowEdge::kTop, 0, 1000, {}, {100, 290, 400, 300}},
        {EWindowEdge::kNone, 50, 50, {}, start},
    };
    for (const Case& c : cases) {
        // The last argument is the floor of 10 for a side: a right edge dragged by -1000 stops at
        // 110, a top edge dragged by 1000 at 290.
        const SPixelRect rect = ResizedRect(start, c.edge, c.dx, c.dy, c.limits, 10);
        EXPECT_EQ(rect, c.expected) << static_cast<int>(c.edge) << " " << rect.left << "," << rect.top << ","
                                    << rect.right << "," << rect.bottom;
    }
}

}  // namespace
