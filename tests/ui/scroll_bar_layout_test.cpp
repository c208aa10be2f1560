/*
 * Checks the arithmetic of a vertical scroll bar without drawing one. SScrollBarValues holds the
 * range, position and page and gives the last reachable position; CScrollBarLayout turns these
 * values and a height in pixels into arrows, track and thumb. The tests go from values to pixels,
 * from a pixel to the part under it, and from a thumb place back to a position.
 */
#include "ui/scroll_bar_layout.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace {

// The top position is maximum - page + 1, but never below the minimum: 99 - 10 + 1 = 90, while 9 -
// 20 + 1 = -10 becomes 0. With a page of 0 it is the maximum itself.
TEST(ScrollBarLayoutTest, TopPositionAndClampFollowThePage) {
    struct Case {
        SScrollBarValues values;
        int32_t top;
        int32_t clampedLow;
        int32_t clampedHigh;
    };
    const std::vector<Case> cases = {
        {{0, 99, 0, 10}, 90, 0, 90},        // a page of ten in a hundred lines
        {{5, 5, 5, 1}, 5, 5, 5},            // one line, one row
        {{0, 9, 0, 20}, 0, 0, 0},           // the page covers everything
        {{0, 50, 0, 0}, 50, 0, 50},         // no page: the maximum is the top
        {{-10, 10, 0, 5}, 6, -10, 6},       // negative minimum
        {{0, INT_MAX, 0, 1}, INT_MAX, 0, INT_MAX},  // no overflow at the limit
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.values.GetTopPosition(), c.top);
        // The extreme integers push Clamp() to both ends of the range and would expose an overflow
        // in it.
        EXPECT_EQ(c.values.Clamp(INT_MIN), c.clampedLow);
        EXPECT_EQ(c.values.Clamp(INT_MAX), c.clampedHigh);
        EXPECT_EQ(c.values.IsScrollable(), c.top > c.values.minimum);
    }
}

TEST(ScrollBarLayoutTest, ThumbShowsPageAndPositionAndHitTestingFindsEveryPart) {
    // 200 pixels: two arrows of 17, a track of 166; page 10 of 100 lines.
    const CScrollBarLayout top(200, {0, 99, 0, 10});
    ASSERT_TRUE(top.HasThumb());
    EXPECT_EQ(top.GetArrowHeight(), CScrollBarLayout::kWidth);
    EXPECT_EQ(top.GetThumbTop(), 17);
    // 166 * 10 / 100 = 16.6, cut to 16, which leaves the thumb 150 pixels to travel.
    EXPECT_EQ(top.GetThumbBottom() - top.GetThumbTop(), 16);
    const CScrollBarLayout end(200, {0, 99, 90, 10});
    EXPECT_EQ(end.GetThumbBottom(), 200 - 17);
    const CScrollBarLayout middle(200, {0, 99, 45, 10});
    // Position 45 is half of the top position 90, so the thumb has gone half of its 150 pixels.
    EXPECT_EQ(middle.GetThumbTop(), 17 + 75);

    // Each part includes its first pixel and excludes its end: the upper arrow is 0 to 16, and the
    // lower one starts at 200 - 17 = 183.
    EXPECT_EQ(middle.HitTest(-1), EScrollBarPart::kNone);
    EXPECT_EQ(middle.HitTest(0), EScrollBarPart::kLineUp);
    EXPECT_EQ(middle.HitTest(16), EScrollBarPart::kLineUp);
    EXPECT_EQ(middle.HitTest(17), EScrollBarPart::kPageUp);
    EXPECT_EQ(middle.HitTest(middle.GetThumbTop()), EScrollBarPart::kThumb);
    EXPECT_EQ(middle.HitTest(middle.GetThumbBottom() - 1), EScrollBarPart::kThumb);
    EXPECT_EQ(middle.HitTest(middle.GetThumbBottom()), EScrollBarPart::kPageDown);
    EXPECT_EQ(middle.HitTest(183), EScrollBarPart::kLineDown);
    EXPECT_EQ(middle.HitTest(199), EScrollBarPart::kLineDown);
    EXPECT_EQ(middle.HitTest(200), EScrollBarPart::kNone);
}

TEST(ScrollBarLayoutTest, NothingToScrollOrNoRoomMeansNoThumb) {
    EXPECT_FALSE(CScrollBarLayout(200, {0, 9, 0, 20}).HasThumb());
    EXPECT_FALSE(CScrollBarLayout(40, {0, 99, 0, 10}).HasThumb());  // track of 6 pixels
    EXPECT_EQ(CScrollBarLayout(200, {0, 9, 0, 20}).HitTest(100), EScrollBarPart::kNone);
    // A short bar halves its arrows.
    EXPECT_EQ(CScrollBarLayout(20, {0, 99, 0, 10}).GetArrowHeight(), 10);
    // A huge range keeps the smallest thumb.
    const CScrollBarLayout huge(500, {0, 2000000000, 1000000000, 30});
    ASSERT_TRUE(huge.HasThumb());
    // In proportion, 30 of two thousand million lines would give a thumb of less than one pixel.
    EXPECT_EQ(huge.GetThumbBottom() - huge.GetThumbTop(), CScrollBarLayout::kMinThumb);
}

TEST(ScrollBarLayoutTest, DraggingTheThumbToAPlaceGivesThePositionShownThere) {
    const std::vector<SScrollBarValues> table = {
        {0, 99, 0, 10}, {0, 20, 0, 10}, {100, 5000, 100, 30}, {0, 1000000, 0, 40}};
    for (const SScrollBarValues& values : table) {
        const CScrollBarLayout layout(300, values);
        ASSERT_TRUE(layout.HasThumb());
        // Places far outside the track are clamped to the two ends of the range.
        EXPECT_EQ(layout.PositionForThumbTop(-1000), values.minimum);
        EXPECT_EQ(layout.PositionForThumbTop(1000), values.GetTopPosition());
        // Every position whose thumb has a pixel of its own comes back from that pixel.
        for (int32_t position = values.minimum; position <= values.GetTopPosition();
             position += std::max(1, (values.GetTopPosition() - values.minimum) / 50)) {
            SScrollBarValues at = values;
            at.position = position;
            const CScrollBarLayout placed(300, at);
            // The thumb tops are compared, not the positions: with a million lines on a few
            // hundred pixels many positions share one, and any of them is a correct answer. The
            // layout asked stands at the minimum, so its own position must not affect the result.
            const int32_t back = layout.PositionForThumbTop(placed.GetThumbTop());
            EXPECT_EQ(CScrollBarLayout(300, SScrollBarValues{values.minimum, values.maximum, back, values.page})
                          .GetThumbTop(),
                      placed.GetThumbTop())
                << position;
        }
    }
}

}  // namespace
