// Resizing a borderless resizable window by its border, with and without a window
// manager that offers to do it, and moving a window that has no container, on a private
// Xvfb server with input sent through XTest.

#include <gtest/gtest.h>

#include <X11/Xatom.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "platform/c_messagepump.h"
#include "support/x11_client.h"
#include "system/c_windowlist.h"
#include "ui/c_skiawindow.h"
#include "ui/c_window.h"
#include "ui/ui_messages.h"
#include "ui/window_edges.h"

namespace {

using test_support::X11Client;

// Large enough that no drag in these tests shrinks the window to the floor of 3 passed to
// ResizedRect; the largest single shrink is 40.
constexpr int kWidth = 300;
constexpr int kHeight = 200;

// A resizable window that counts the ends of its size and move loops.
class CountingWindow : public CSkiaWindow {
public:
    CountingWindow() : CSkiaWindow(kWidth, kHeight, false) {}
    // Only counts, then hands the message on with its reader untouched, so the window still
    // handles it as usual.
    void HandleUIMessage(uint16_t code, CUIMessageReader& reader) override {
        if (code == ui_message::kSizeMoveEnded) ++loopsEnded;
        CSkiaWindow::HandleUIMessage(code, reader);
    }
    // A running total that is not reset between drags; tests compare it with the number of drags
    // so far.
    int loopsEnded = 0;
};

class WindowResizeX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(client.IsOpen()) << "no X server";
        pump = CMessagePump::ForCurrentThread();
    }
    void TearDown() override {
        window.reset();
        moving.reset();
        CWindowList::Instance().Clear();
    }

    // Pumps messages and gives a frame to whichever window the test opened; the other pointer
    // stays null. The condition is checked after each round, for up to 30 seconds.
    bool RunUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            pump->Pump();
            if (window && window->IsOpen()) window->Frame();
            if (moving && moving->IsOpen()) moving->Frame();
            if (done()) return true;
            pump->WaitForWork(5);
        }
        return false;
    }

    // Opens the window and waits until it is in front. XTest input goes to whatever lies under the
    // pointer, so a press sent earlier could land elsewhere.
    void OpenResizable() {
        window = std::make_shared<CountingWindow>();
        ASSERT_TRUE(window->HasOwnWindow());
        container = client.WaitForWindow("Q5_ContainerWindow");
        ASSERT_NE(container, 0u);
        ASSERT_TRUE(RunUntil([this] { return window->IsInFront(); }));
    }

    // Asks the X server for the geometry, so the result is where the container really is and not
    // what the window believes. Right and bottom are exclusive.
    SPixelRect ContainerRect() {
        int x = 0, y = 0, w = 0, h = 0;
        client.Geometry(container, x, y, w, h);
        return SPixelRect{x, y, x + w, y + h};
    }

    X11Client client;
    std::shared_ptr<CMessagePump> pump;
    std::shared_ptr<CountingWindow> window;
    std::shared_ptr<CWindow> moving;
    Window container = 0;
};

// A point of the border for the edge (border 1: the outermost pixels).
void EdgePoint(const SPixelRect& rect, EWindowEdge edge, int& x, int& y) {
    // Starts from the centre, then moves a coordinate to each side the edge names. For {100, 100,
    // 400, 300} the right edge gives (399, 200) and the top left corner (100, 100).
    x = (rect.left + rect.right) / 2;
    y = (rect.top + rect.bottom) / 2;
    if (edge == EWindowEdge::kLeft || edge == EWindowEdge::kTopLeft || edge == EWindowEdge::kBottomLeft) x = rect.left;
    // The right side is exclusive, so the last pixel that belongs to the border is one less.
    if (edge == EWindowEdge::kRight || edge == EWindowEdge::kTopRight || edge == EWindowEdge::kBottomRight)
        x = rect.right - 1;
    if (edge == EWindowEdge::kTop || edge == EWindowEdge::kTopLeft || edge == EWindowEdge::kTopRight) y = rect.top;
    if (edge == EWindowEdge::kBottom || edge == EWindowEdge::kBottomLeft || edge == EWindowEdge::kBottomRight)
        y = rect.bottom - 1;
}

// Drags each edge and corner in turn. Every case starts from the rectangle the one before left
// behind, so start is read afresh each time.
TEST_F(WindowResizeX11Test, TheBorderResizesFromEveryEdgeAndCornerWithoutAWindowManager) {
    OpenResizable();
    ASSERT_EQ(window->GetBorder(), 1);
    struct Case {
        EWindowEdge edge;
        int dx;
        int dy;
    };
    const std::vector<Case> cases = {
        {EWindowEdge::kRight, 60, 0},        {EWindowEdge::kBottom, 0, 45},    {EWindowEdge::kLeft, -30, 0},
        {EWindowEdge::kTop, 0, 25},          {EWindowEdge::kTopLeft, 20, -20}, {EWindowEdge::kBottomRight, -40, -30},
        {EWindowEdge::kBottomLeft, 15, 35},  {EWindowEdge::kTopRight, 50, 10},
    };
    int ended = 0;
    for (const Case& c : cases) {
        const SPixelRect start = ContainerRect();
        int x = 0, y = 0;
        EdgePoint(start, c.edge, x, y);
        client.MovePointer(x, y);
        client.Button(1, true);
        // Two moves show that the size follows the distance from the press and does not add up the
        // events: for the right edge, 30 and then 60 must widen the window by 60, not 90.
        client.MovePointer(x + c.dx / 2, y + c.dy / 2);
        client.MovePointer(x + c.dx, y + c.dy);
        const SPixelRect expected = ResizedRect(start, c.edge, c.dx, c.dy, {}, 3);
        // The button is still down here, so the container has to follow during the drag and not
        // just at its end.
        ASSERT_TRUE(RunUntil([&] { return ContainerRect() == expected; }))
            << "edge " << static_cast<int>(c.edge) << ": the container did not follow the pointer to "
            << expected.left << "," << expected.top << "," << expected.right << "," << expected.bottom << " but is at "
            << ContainerRect().left << "," << ContainerRect().top << "," << ContainerRect().right << ","
            << ContainerRect().bottom;
        client.Button(1, false);
        ++ended;
        // After the release exactly one more loop must have ended, and the client area must be
        // smaller than the container by one border pixel on each side: a container 360 wide leaves
        // 358.
        ASSERT_TRUE(RunUntil([&] {
            return window->loopsEnded == ended && window->GetClientWidth() == expected.Width() - 2 &&
                   window->GetClientHeight() == expected.Height() - 2;
        })) << "the own window follows inside the border";
    }
}

TEST_F(WindowResizeX11Test, OnlyTheBorderResizes) {
    OpenResizable();
    const SPixelRect start = ContainerRect();
    // Just inside the border: the own window's client area, no resize.
    client.MovePointer(start.left + 1, start.top + 50);
    // With a border of 1, the column at left + 1 is the first one inside. Had it counted as
    // border, the move 40 to the left would widen the window.
    client.Button(1, true);
    client.MovePointer(start.left - 40, start.top + 50);
    client.Button(1, false);
    // Then one from the right edge: the UI thread takes events in order, so when it is
    // done the press inside has been seen too.
    client.MovePointer(start.right - 1, start.top + 50);
    client.Button(1, true);
    client.MovePointer(start.right - 1 + 20, start.top + 50);
    client.Button(1, false);
    // The wait ends with the first finished loop. The check for exactly one below then shows that
    // the press inside started none.
    ASSERT_TRUE(RunUntil([&] { return window->loopsEnded >= 1; }));
    // Only the right side has moved, by the 20 of the second drag; the left side is where it was.
    EXPECT_EQ(ContainerRect(), (SPixelRect{start.left, start.top, start.right + 20, start.bottom}));
    EXPECT_EQ(window->loopsEnded, 1);
}

// A window manager's part that offers resizing: it names itself on the root window and
// hears the requests sent there.
class FakeWindowManager {
public:
    // Announces itself the way EWMH asks: the root names a check window, and that window names
    // itself, which tells a live manager from a property left behind. The client must stay open
    // for as long as this object exists.
    explicit FakeWindowManager(X11Client& client) : client_(client) {
        Display* display = client_.Get();
        // Never mapped, it exists just to carry the property.
        check_ = XCreateSimpleWindow(display, client_.Root(), -10, -10, 1, 1, 0, 0, 0);
        const Atom checkAtom = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
        XChangeProperty(display, check_, checkAtom, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&check_), 1);
        XChangeProperty(display, client_.Root(), checkAtom, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&check_), 1);
        // Xlib takes properties of format 32 as an array of long, even where a long has 64 bits.
        const long supported[2] = {static_cast<long>(XInternAtom(display, "_NET_WM_MOVERESIZE", False)),
                                   static_cast<long>(XInternAtom(display, "_NET_WM_STATE", False))};
        XChangeProperty(display, client_.Root(), XInternAtom(display, "_NET_SUPPORTED", False), XA_ATOM, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(supported), 2);
        // Requests are sent to the root window as client messages, and selecting this mask is
        // enough to receive them. It does not redirect the mapping or configuring of windows, so
        // those go on as without a manager.
        XSelectInput(display, client_.Root(), SubstructureNotifyMask);
        // The properties must have reached the server before a press on another connection makes
        // the window look for them.
        XSync(display, False);
    }
    // The root window outlives the test, so its properties are removed; otherwise a later window
    // would ask a manager that is gone.
    ~FakeWindowManager() {
        Display* display = client_.Get();
        XSelectInput(display, client_.Root(), NoEventMask);
        XDeleteProperty(display, client_.Root(), XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False));
        XDeleteProperty(display, client_.Root(), XInternAtom(display, "_NET_SUPPORTED", False));
        XDestroyWindow(display, check_);
        XSync(display, False);
    }
    // The next _NET_WM_MOVERESIZE request, if one came.
    bool TakeRequest(XClientMessageEvent& request) {
        Display* display = client_.Get();
        const Atom type = XInternAtom(display, "_NET_WM_MOVERESIZE", False);
        // XPending does not block, so this can be called from a RunUntil condition. Other events
        // ahead of the request are read and dropped.
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == ClientMessage && event.xclient.message_type == type) {
                request = event.xclient;
                return true;
            }
        }
        return false;
    }

private:
    X11Client& client_;
    Window check_ = 0;
};

// The manager appears after the window has opened, so an offer made that late has to be noticed
// too.
TEST_F(WindowResizeX11Test, AWindowManagerThatOffersResizingIsAskedToDoIt) {
    OpenResizable();
    // A separate connection keeps the root events the manager selects out of the test's own queue.
    // Declared before the manager, it is still open when the manager's destructor uses it.
    X11Client managerClient;
    FakeWindowManager manager(managerClient);
    const SPixelRect start = ContainerRect();
    int x = 0, y = 0;
    EdgePoint(start, EWindowEdge::kBottomRight, x, y);
    client.MovePointer(x, y);
    client.Button(1, true);
    XClientMessageEvent request{};
    // The button stays down until the request has arrived, as it would in a real drag.
    ASSERT_TRUE(RunUntil([&] { return manager.TakeRequest(request); })) << "no request reached the window manager";
    client.Button(1, false);
    EXPECT_EQ(request.window, container);
    // The message names the container, not the own window inside it, followed by the press
    // position in root coordinates, the direction and the button.
    EXPECT_EQ(request.data.l[0], x);
    EXPECT_EQ(request.data.l[1], y);
    EXPECT_EQ(request.data.l[2], 4) << "bottom right";
    EXPECT_EQ(request.data.l[3], 1) << "the left button";
    // This manager only listens, so an unchanged rectangle shows that the window did not resize
    // itself as well.
    EXPECT_EQ(ContainerRect(), start) << "the window manager, not the window, resizes";
}

TEST_F(WindowResizeX11Test, AWindowWithoutAContainerMovesWithThePointer) {
    moving = CWindow::CreateWindowed(0, 0, 160, 90, CWindow::kFlagBorderless | CWindow::kFlagCenter, 0, "move");
    ASSERT_TRUE(moving->HasOwnWindow());
    const Window own = client.WaitForWindow("Q5_Window");
    // With no container the window found on the screen is the native window itself.
    ASSERT_EQ(own, moving->GetNativeWindow());
    int startX = 0, startY = 0, w = 0, h = 0;
    ASSERT_TRUE(client.Geometry(own, startX, startY, w, h));

    // Released before the move begins: nothing to follow.
    const int32_t point[2] = {30, 20};
    client.MovePointer(startX + 30, startY + 20);
    // No button is down yet, so the call must leave the window at rest.
    moving->BeginDragMove(point, point, -1);
    EXPECT_FALSE(moving->IsMoving());

    client.Button(1, true);
    // The press has to travel through the server and the pump first; a move begun before the input
    // state knows of it would be refused like the one above.
    ASSERT_TRUE(RunUntil([&] { return moving->GetInputState().IsKeyDown(0); }));
    moving->BeginDragMove(point, point, -1);
    ASSERT_TRUE(moving->IsMoving());
    client.MovePointer(startX + 30 + 70, startY + 20 + 35);
    client.MovePointer(startX + 30 + 140, startY + 20 + 70);
    // The window keeps the grabbed point under the pointer, so its offset equals the pointer's
    // whole way of 140 and 70, not the sum of the two moves.
    ASSERT_TRUE(RunUntil([&] {
        int x = 0, y = 0;
        return client.Geometry(own, x, y, w, h) && x == startX + 140 && y == startY + 70;
    })) << "the window did not follow the pointer";
    client.Button(1, false);
    ASSERT_TRUE(RunUntil([&] { return !moving->IsMoving(); })) << "the move never ended";
    EXPECT_FALSE(moving->GetInputState().IsKeyDown(0)) << "the release reached the input state";
    // The window's own record of its position must agree with what the server reported.
    const SPixelRect rect = moving->GetScreenClientRect();
    EXPECT_EQ(rect.left, startX + 140);
    EXPECT_EQ(rect.top, startY + 70);
    // The pointer is free again for others.
    EXPECT_EQ(XGrabPointer(client.Get(), client.Root(), False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None,
                           None, CurrentTime),
              GrabSuccess);
    // Releases the test's own grab, and the sync makes sure the server has done so before the next
    // test sends input.
    XUngrabPointer(client.Get(), CurrentTime);
    XSync(client.Get(), False);
}

}  // namespace
