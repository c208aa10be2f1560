// The element surface and its elements, drawn into memory without a display.

#include "ui/c_elementbitmap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "ui/c_bitmap.h"
#include "ui/c_bitmapelement.h"
#include "ui/c_inputevent.h"
#include "ui/c_textelement.h"
#include "ui/c_typeface.h"
#include "ui/ui_messages.h"

namespace {

// Opaque, and different from each box colour used below, so one pixel tells whether the background
// or an element is showing.
constexpr uint32_t kBackground = 0xFF204060;

// An element that fills its rectangle with a colour and records what reached it.
class BoxElement : public CBitmapElement {
public:
    // Sets the rectangle directly and does not register the element; a test has to pass it to
    // AddElement() itself.
    BoxElement(CElementBitmap* owner, const std::string& name, SFloatRect rect, uint32_t color)
        : CBitmapElement(owner, name), color_(color) {
        rect_ = rect;
    }
    void Draw() override {
        cairo_t* canvas = owner_->GetCanvas();
        SetSourceColor(canvas, color_);
        cairo_rectangle(canvas, rect_.left, rect_.top, rect_.Width(), rect_.Height());
        cairo_fill(canvas);
        // Remembers where the pixels really are. Move() changes only rect_, so until the next
        // Draw() the two differ and the old place is still known.
        lastDrawn_ = rect_;
        ++draws;
        // Without this the element would stay dirty and be drawn again in each frame, and the draw
        // counts below would be wrong.
        SetDirty(false);
    }
    bool OnMouse(const CInputEvent& event) override {
        mouse.push_back(event);
        return true;
    }
    // Does not mark the element dirty, so the new colour shows only after the test calls
    // SetDirty(true) or something else causes a redraw.
    void SetColor(uint32_t color) { color_ = color; }
    void Move(SFloatRect rect) {
        rect_ = rect;
        SetDirty(true);
    }

    // Counts calls of Draw(), which tells a redraw from pixels that merely kept their colour.
    int draws = 0;
    std::vector<CInputEvent> mouse;

private:
    uint32_t color_;
};

class ElementBitmapTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(background.Allocate(200, 100));
        cairo_t* canvas = cairo_create(background.Get());
        SetSourceColor(canvas, kBackground);
        cairo_paint(canvas);
        // The context is needed only for the fill; the painted pixels stay in the bitmap.
        cairo_destroy(canvas);
        surface.SetBackground(&background);
    }

    // One frame as the window runs it: update, then draw.
    void Frame() {
        surface.Update();
        surface.Draw();
        // Nothing here presents the frame, so the list is emptied by hand; otherwise the areas of
        // one frame would still be listed in the next.
        surface.GetDirtyRects().clear();
    }

    static CInputEvent Pointer(float x, float y) {
        CInputEvent event;
        event.kind = CInputEvent::kKindAxis;
        event.x = x;
        event.y = y;
        return event;
    }
    // A mouse button arrives as a key event, here with code 0, and carries the pointer position
    // along.
    static CInputEvent Button(float x, float y, bool down) {
        CInputEvent event;
        event.kind = CInputEvent::kKindKey;
        event.code = 0;
        event.x = x;
        event.y = y;
        event.key.down = down ? 1 : 0;
        return event;
    }

    // Declared before the surface, which keeps a pointer to it: members are destroyed in reverse
    // order, so the bitmap outlives its user.
    CBitmap background;
    // Runs without a window (null) and has the size of the background.
    CElementBitmap surface{nullptr, 200, 100};
};

TEST_F(ElementBitmapTest, CreatingTheSurfaceDrawsBackgroundAndEveryElement) {
    BoxElement box(&surface, "box", SFloatRect{10, 10, 30, 30}, 0xFFFF0000);
    surface.AddElement(&box);
    // A null element is ignored, which is why one element is counted below.
    surface.AddElement(nullptr);
    surface.CreateSurface();
    EXPECT_EQ(surface.GetElements().size(), 1u);
    EXPECT_EQ(surface.FindElement("box"), &box);
    ASSERT_FALSE(surface.GetDirtyRects().empty());
    // Creation marks the whole surface as dirty, not just the areas of its elements.
    EXPECT_EQ(surface.GetDirtyRects().back(), (SFloatRect{0, 0, 200, 100}));
    surface.Draw();
    // (15, 15) lies within the box, which spans 10 to 30 both ways; (100, 50) lies outside it.
    EXPECT_EQ(surface.GetDevice().GetPixel(15, 15), 0xFFFF0000);
    EXPECT_EQ(surface.GetDevice().GetPixel(100, 50), kBackground);
}

TEST_F(ElementBitmapTest, OnlyDirtyElementsAreDrawnAgain) {
    BoxElement a(&surface, "a", SFloatRect{0, 0, 10, 10}, 0xFFFF0000);
    BoxElement b(&surface, "b", SFloatRect{50, 50, 60, 60}, 0xFF00FF00);
    surface.AddElement(&a);
    surface.AddElement(&b);
    surface.CreateSurface();
    surface.Draw();
    // Nothing is dirty after the first Draw(), so this frame must leave the count of each box at
    // 1.
    Frame();
    EXPECT_EQ(a.draws, 1);
    b.SetColor(0xFF0000FF);
    b.SetDirty(true);
    Frame();
    EXPECT_EQ(a.draws, 1);
    EXPECT_EQ(b.draws, 2);
    EXPECT_EQ(surface.GetDevice().GetPixel(55, 55), 0xFF0000FF);
}

TEST_F(ElementBitmapTest, RestoringAnAreaRedrawsTheElementsItCovers) {
    // The moving box leaves an area that the still one reaches into: the still one must be
    // drawn again, or a hole would stay where the restore wiped it.
    BoxElement still(&surface, "still", SFloatRect{20, 20, 60, 40}, 0xFF00FF00);
    // The boxes overlap from x 40 to 60 and y 20 to 40. The three pixels checked below are one in
    // that overlap, one that only the moving box had covered, and one at its new place.
    BoxElement moving(&surface, "moving", SFloatRect{40, 10, 80, 50}, 0xFFFF0000);
    surface.AddElement(&still);
    surface.AddElement(&moving);
    surface.CreateSurface();
    surface.Draw();
    moving.Move(SFloatRect{120, 10, 160, 50});
    Frame();
    // Once for the first drawing and once for the repair, although the test never marked this
    // element dirty.
    EXPECT_EQ(still.draws, 2);
    EXPECT_EQ(surface.GetDevice().GetPixel(50, 30), 0xFF00FF00) << "hole in the element below";
    EXPECT_EQ(surface.GetDevice().GetPixel(70, 30), kBackground) << "the moved box left a smear";
    EXPECT_EQ(surface.GetDevice().GetPixel(130, 30), 0xFFFF0000);
}

TEST_F(ElementBitmapTest, RestoringIsOpaqueOverSeeThroughBackgrounds) {
    // A background with transparent pixels must not let the old drawing through.
    CBitmap clear(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 200, 100));
    // A new ARGB32 image starts fully transparent. Blending it over the surface would change
    // nothing and leave the red box in place.
    surface.SetBackground(&clear);
    BoxElement box(&surface, "box", SFloatRect{10, 10, 30, 30}, 0xFFFF0000);
    surface.AddElement(&box);
    surface.CreateSurface();
    surface.Draw();
    box.Move(SFloatRect{100, 10, 120, 30});
    Frame();
    // Opaque black: the old red is gone, and the transparent pixel has been given full alpha.
    EXPECT_EQ(surface.GetDevice().GetPixel(15, 15), 0xFF000000);
}

TEST_F(ElementBitmapTest, ShrinkingTextLeavesNothingOfTheLongerText) {
    CTextElement text(&surface, "text", CTypeface::GetDefault(), "a long line of status text 100%...");
    ASSERT_NE(text.GetTypeface(), nullptr);
    text.SetBackgroundColor(0);
    surface.AddElement(&text);
    text.SetPosition(5, 40);
    surface.CreateSurface();
    surface.Draw();
    // Taken before SetText(), because the next drawing replaces the last drawn rectangle.
    const float longRight = text.GetLastDrawnRect().right;
    text.SetText("short");
    Frame();
    const float shortRight = text.GetRect().right;
    // Makes sure there are columns to examine; with texts of nearly equal width the loop below
    // would check nothing and still pass.
    ASSERT_LT(shortRight + 5, longRight);
    // Starts two pixels past the short text to stay clear of its edge, and stops at 200, the width
    // of the surface, since the long text may reach beyond it.
    for (int x = static_cast<int>(std::ceil(shortRight)) + 2; x < static_cast<int>(longRight) && x < 200; ++x) {
        for (int y = 40; y < static_cast<int>(text.GetLastDrawnRect().bottom); ++y) {
            ASSERT_EQ(surface.GetDevice().GetPixel(x, y), kBackground) << x << "," << y;
        }
    }
}

TEST_F(ElementBitmapTest, SettingTheSameTextChangesNothing) {
    CTextElement text(&surface, "text", nullptr, "same");
    surface.AddElement(&text);
    surface.CreateSurface();
    surface.Draw();
    // Creating the surface left its own dirty area, which would hide whether SetText() added one.
    surface.GetDirtyRects().clear();
    text.SetText("same");
    EXPECT_FALSE(text.IsDirty());
    EXPECT_TRUE(surface.GetDirtyRects().empty());
    text.SetText("other");
    EXPECT_TRUE(text.IsDirty());
}

TEST_F(ElementBitmapTest, TextElementSizeFollowsItsTextAndFont) {
    // No typeface is given, so this also relies on the element falling back to one: GetTypeface()
    // is dereferenced on the next line.
    CTextElement text(&surface, "text", nullptr, "Hello");
    CTypeface& face = *text.GetTypeface();
    const STypefaceMetrics metrics = face.GetMetrics(15.0f);
    // Metrics are relative to the baseline with y growing downwards, so the top is negative and
    // bottom - top is the full line height.
    EXPECT_LT(metrics.top, 0.0f);
    EXPECT_GT(metrics.bottom, 0.0f);
    // The measured width is rounded up and gets 20 added; the line height is rounded down and gets
    // 10. The size 15 used here has to match the element's default.
    EXPECT_EQ(text.GetRect().Width(), std::ceil(face.MeasureText("Hello", 15.0f)) + 20.0f);
    EXPECT_EQ(text.GetRect().Height(), std::floor(metrics.bottom - metrics.top) + 10.0f);
    text.SetFixedSize(50, 0);
    text.SetDirty(true);
    text.UpdateLayout();
    // A fixed width is taken as it is, without the 20 added to a measured one.
    EXPECT_EQ(text.GetRect().Width(), 50.0f);
}

TEST_F(ElementBitmapTest, HoverStaysWithinThreePixelsAndTheLastAddedWins) {
    BoxElement below(&surface, "below", SFloatRect{0, 0, 55, 100}, 0xFF00FF00);
    BoxElement above(&surface, "above", SFloatRect{50, 0, 100, 100}, 0xFFFF0000);
    above.SetCursor(2);
    surface.AddElement(&below);
    surface.AddElement(&above);
    // x = 52 lies in both boxes, which share the strip from 50 to 55, so the order of adding
    // decides.
    surface.HandleInput(Pointer(52, 10));
    EXPECT_EQ(surface.GetHovered(), &above) << "the element added last wins where two overlap";
    EXPECT_EQ(surface.GetCursor(), 2);
    // A wander of 3 pixels, out of the element, keeps it without a new hit test.
    surface.HandleInput(Pointer(49, 11));
    EXPECT_EQ(surface.GetHovered(), &above);
    // Far enough from the earlier points for a new hit test. Only the lower box covers x = 40, and
    // it has no cursor of its own, so the shape returns to 0.
    surface.HandleInput(Pointer(40, 10));
    EXPECT_EQ(surface.GetHovered(), &below);
    EXPECT_EQ(surface.GetCursor(), 0);
}

TEST_F(ElementBitmapTest, ReleaseOverAnotherElementGoesToThePressedOne) {
    CTextElement first(&surface, "first", nullptr, "first");
    CTextElement second(&surface, "second", nullptr, "second");
    second.SetPosition(100, 0);
    surface.AddElement(&first);
    surface.AddElement(&second);
    // The pointer moves first, so that the element under it is known when the button goes down.
    surface.HandleInput(Pointer(5, 5));
    surface.HandleInput(Button(5, 5, true));
    EXPECT_EQ(surface.GetPressed(), &first);
    EXPECT_TRUE(first.IsPressed());
    surface.HandleInput(Pointer(110, 5));
    surface.HandleInput(Button(110, 5, false));
    // The release ends the element's pressed state, yet the surface still names it as the one
    // pressed last.
    EXPECT_EQ(surface.GetPressed(), &first);
    EXPECT_FALSE(first.IsPressed());
    EXPECT_FALSE(second.IsPressed());
}

TEST_F(ElementBitmapTest, EmptyElementsAreNeverHit) {
    BoxElement empty(&surface, "empty", SFloatRect{10, 10, 10, 40}, 0xFFFF0000);
    // Left and top belong to an element, right and bottom do not. A box from 10 to 10 therefore
    // contains no point, and one from 10 to 20 is hit at 10 but not at 20.
    EXPECT_FALSE(empty.HitTest(10, 20));
    BoxElement box(&surface, "box", SFloatRect{10, 10, 20, 20}, 0xFFFF0000);
    EXPECT_TRUE(box.HitTest(10, 10));
    EXPECT_FALSE(box.HitTest(20, 15));
    EXPECT_FALSE(box.HitTest(15, 20));
}

TEST(UIMessageTest, FieldsRoundTripAndShortMessagesAreFlagged) {
    CUIMessageWriter writer(0xE10D);
    writer.Int32(-5).Int32(INT32_MIN).Byte(7).Text("drag");
    const CBuffer& buffer = writer.GetBuffer();
    // Two bytes of code, two integers of 4, one byte, and "drag" with its terminating zero: 16 in
    // all.
    ASSERT_EQ(buffer.GetSize(), 2u + 4 + 4 + 1 + 5);
    // The code is stored with its low byte first.
    EXPECT_EQ(buffer.GetData()[0], 0x0D);
    EXPECT_EQ(buffer.GetData()[1], 0xE1);
    CUIMessageReader reader(buffer.GetData(), buffer.GetSize());
    EXPECT_EQ(reader.GetCode(), 0xE10D);
    EXPECT_EQ(reader.Int32(), -5);
    EXPECT_EQ(reader.Int32(), INT32_MIN);
    EXPECT_EQ(reader.Byte(), 7);
    EXPECT_EQ(reader.Text(), "drag");
    EXPECT_FALSE(reader.HasError());
    // Reading past the end yields 0, which could also be a real value, so only HasError() tells
    // the two apart.
    EXPECT_EQ(reader.Int32(), 0);
    EXPECT_TRUE(reader.HasError());

    // Four bytes hold the code and just half of the first integer.
    CUIMessageReader truncated(buffer.GetData(), 4);
    truncated.Int32();
    EXPECT_TRUE(truncated.HasError());
}

TEST(UIMessageTest, PointersTravelAtFullWidth) {
    int target = 0;
    const void* pointer = &target;
    CUIMessageWriter writer(0xE106);
    writer.Text("payload").Pointer(pointer).Int32(3).Int32(4);
    const CBuffer& buffer = writer.GetBuffer();
    // "payload" with its zero takes 8 bytes and the pointer another 8, which assumes a 64-bit
    // build; the sum is 26.
    ASSERT_EQ(buffer.GetSize(), 2u + 8 + 8 + 4 + 4);
    CUIMessageReader reader(buffer.GetData(), buffer.GetSize());
    EXPECT_EQ(reader.Text(), "payload");
    EXPECT_EQ(reader.Pointer(), pointer);
    EXPECT_EQ(reader.Int32(), 3);
    EXPECT_EQ(reader.Int32(), 4);
    EXPECT_FALSE(reader.HasError());
    // Half a pointer is no pointer.
    CUIMessageReader cut(buffer.GetData(), 2 + 8 + 4);
    // The text is complete in the 14 bytes and must be read first, since fields are taken in the
    // order they were written; only 4 bytes of the pointer follow.
    cut.Text();
    EXPECT_EQ(cut.Pointer(), nullptr);
    EXPECT_TRUE(cut.HasError());
}

}  // namespace
