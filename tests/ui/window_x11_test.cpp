// Real windows on a private Xvfb server: input sent through XTest reaches the input
// state with the framework's key codes, the drag strip moves the window, closing the last
// window quits with 0, the clipboard works against a second X client, and message boxes
// answer to keys and clicks.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/c_messagepump.h"
#include "platform/desktop_services.h"
#include "support/x11_client.h"
#include "system/c_windowlist.h"
#include "ui/c_desktopservices_x11.h"
#include "ui/c_inputevent.h"
#include "ui/c_messagebox_x11.h"
#include "ui/c_skiabitmap.h"
#include "ui/c_skiawindow.h"
#include "ui/c_window.h"

namespace {

using test_support::X11Client;

// Client area in pixels; the container adds a one-pixel border on each side, so its outer size is
// 202 by 102.
constexpr int kWidth = 200;
constexpr int kHeight = 100;
// Red, green and blue only. CreateSurface adds the opaque alpha byte, and the colour is compared
// with the captured pixel without it.
constexpr uint32_t kFill = 0x336699;

// A surface that records every input event it gets and, when asked, starts a window
// move on a left-button press as the launcher's drag strip does.
class RecordingSurface : public CSkiaBitmap {
public:
    using CSkiaBitmap::CSkiaBitmap;

    // Nothing is painted when CreateDevice fails, as there is then no canvas to draw on.
    // Invalidate covers the full area so that a later Frame has the whole picture to show.
    void CreateSurface() override {
        surfaceCreated_ = true;
        if (CreateDevice()) {
            SetSourceColor(canvas_, 0xFF000000 | kFill);
            cairo_paint(canvas_);
            Invalidate(SFloatRect{0, 0, static_cast<float>(width_), static_cast<float>(height_)});
        }
    }
    // The event is stored before the reaction to it, so a press that starts a move is still in the
    // record. Mouse buttons come as key events too: code 0 is the left one, and the down check
    // keeps its release from starting a second move.
    bool HandleInput(const CInputEvent& event) override {
        events.push_back(event);
        if (dragOnPress && event.kind == CInputEvent::kKindKey && event.code == 0 && event.key.down != 0) {
            const int32_t point[2] = {static_cast<int32_t>(event.x), static_cast<int32_t>(event.y)};
            GetWindow()->BeginDragMove(point, point, -1);
        }
        return true;
    }

    // In order of arrival. Tests with several cases clear it before each one, so index 0 is that
    // case's press.
    std::vector<CInputEvent> events;
    bool dragOnPress = false;
};

// Each test gets a fresh window with the keyboard focus, plus a separate X connection that plays
// the user. Nothing moves on the main thread by itself: pump and frames advance only inside
// RunUntil, so a test sends input through client and then waits there for its effect.
class WindowX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("UPDATER_MESSAGEBOX_ANSWER");
        // A fatal failure in SetUp skips the test body but not TearDown, which therefore has to
        // cope with a window that was never made.
        ASSERT_TRUE(client.IsOpen()) << "no X server";
        pump = CMessagePump::ForCurrentThread();
        window = std::make_shared<CSkiaWindow>(kWidth, kHeight, true);
        ASSERT_TRUE(window->HasOwnWindow());
        // Window and surface know each other by raw pointer; the fixture owns both and must keep
        // the surface alive as long as the window may use it.
        surface = std::make_unique<RecordingSurface>(window.get(), kWidth, kHeight);
        surface->CreateSurface();
        window->SetSurface(surface.get());
        // This is the outer window, found by its class name. GetNativeWindow gives the inner one,
        // whose origin lies one pixel further right and down.
        container = client.WaitForWindow("Q5_ContainerWindow");
        ASSERT_NE(container, 0u);
        // Simulated keys go to whichever window has the focus, so a key sent before this point
        // could be lost.
        ASSERT_TRUE(RunUntil([this] { return window->IsInFront(); })) << "the window never got the focus";
    }

    void TearDown() override {
        // The list may share ownership of the window, so it lets go first and the reset then drops
        // the fixture's reference. Members are destroyed in reverse order, surface before window;
        // without this explicit reset the window would outlive the surface it points to.
        CWindowList::Instance().Clear();
        window.reset();
    }

    // Runs the main thread's pump and the window's frames until done() or 30 s.
    bool RunUntil(const std::function<bool()>& done) {
        // The steady clock keeps the limit right when the system time is changed.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            const CMessagePump::SPumpResult result = pump->Pump();
            // A quit is noted but does not end the loop, so tests can wait for it or check that
            // none came.
            if (result.quit) {
                quitSeen = true;
                quitCode = result.exitCode;
            }
            // Tests may release or close the window while they still need the pump, hence both
            // checks.
            if (window && window->IsOpen()) {
                window->Frame();
            }
            // Checked after the pump and the frame, so even a condition that is true at once costs
            // one full round. Tests use RunUntil with a constant true to run exactly one.
            if (done()) {
                return true;
            }
            pump->WaitForWork(5);
        }
        return false;
    }

    // The recorded events of one kind.
    std::vector<CInputEvent> Events(int32_t kind) const {
        // The result is a copy, so events that arrive later do not change a list already taken.
        std::vector<CInputEvent> out;
        for (const CInputEvent& event : surface->events) {
            if (event.kind == kind) out.push_back(event);
        }
        return out;
    }

    // Gives the inner window's origin in the screen coordinates that MovePointer takes. It returns
    // void and uses out parameters because ASSERT_TRUE can only stand in a void function.
    void ClientOrigin(int& x, int& y) {
        int width = 0, height = 0;
        ASSERT_TRUE(client.Geometry(window->GetNativeWindow(), x, y, width, height));
    }

    X11Client client;
    std::shared_ptr<CMessagePump> pump;
    std::shared_ptr<CSkiaWindow> window;
    std::unique_ptr<RecordingSurface> surface;
    Window container = 0;
    bool quitSeen = false;
    // Starts at -1 so that a quit with 0 differs from no quit at all.
    int32_t quitCode = -1;
};

TEST_F(WindowX11Test, ShowsTheSurfaceBorderlessAndCentred) {
    // The picture appears some frames after the window does, so the test polls captures. The width
    // is compared first, then the pixel at 100, 50, well inside the fill.
    ASSERT_TRUE(RunUntil([this] {
        const test_support::SScreenshot shot = client.Capture(container);
        return shot.width == kWidth + 2 && test_support::ColorNear(shot.At(kWidth / 2, kHeight / 2), kFill);
    }));
    int x = 0, y = 0, width = 0, height = 0;
    ASSERT_TRUE(client.Geometry(container, x, y, width, height));
    EXPECT_EQ(width, kWidth + 2);
    EXPECT_EQ(height, kHeight + 2);
    // Needs a screen of 1280 by 1024: the container belongs at (1280 - 202) / 2 = 539 and (1024 -
    // 102) / 2 = 461.
    EXPECT_EQ(x, (1280 - width) / 2);
    EXPECT_EQ(y, (1024 - height) / 2);
    // The one-pixel border around the own window is the container's black.
    EXPECT_EQ(client.Capture(container).At(0, 0), 0u);
}

struct KeyCase {
    KeySym symbol;
    int32_t code;
    int32_t character;  // -1: the key types nothing
};

TEST_F(WindowX11Test, KeysReachTheInputStateWithTheirCodes) {
    // Letters have consecutive codes: a is 44, so z is 44 + 25 = 69. Return, Escape and BackSpace
    // also type control characters, while Delete types nothing.
    const std::vector<KeyCase> cases = {
        {XK_a, 44, 'a'},      {XK_z, 69, 'z'},       {XK_5, 39, '5'},         {XK_Return, 11, '\r'},
        {XK_Escape, 18, 27},  {XK_space, 19, ' '},   {XK_BackSpace, 8, 8},    {XK_Left, 24, -1},
        {XK_F5, 92, -1},      {XK_Delete, 32, -1},   {XK_slash, 125, '/'},    {XK_Shift_R, 12, -1},
    };
    for (const KeyCase& c : cases) {
        surface->events.clear();
        client.Tap(c.symbol);
        // A tap makes two key events; waiting for both keeps a late release out of the next case's
        // record.
        ASSERT_TRUE(RunUntil([&] { return Events(CInputEvent::kKindKey).size() >= 2; }))
            << "no press and release for keysym " << c.symbol;
        const std::vector<CInputEvent> keys = Events(CInputEvent::kKindKey);
        EXPECT_EQ(keys[0].code, c.code) << c.symbol;
        EXPECT_EQ(keys[0].key.down, 1);
        EXPECT_EQ(keys[0].key.changed, 1);
        EXPECT_EQ(keys[1].code, c.code) << c.symbol;
        EXPECT_EQ(keys[1].key.down, 0);
        const std::vector<CInputEvent> chars = Events(CInputEvent::kKindChar);
        if (c.character < 0) {
            EXPECT_TRUE(chars.empty()) << c.symbol;
        } else {
            ASSERT_EQ(chars.size(), 1u) << c.symbol;
            EXPECT_EQ(chars[0].code, c.character);
        }
    }
}

TEST_F(WindowX11Test, ShiftIsAModifierOfTheKeysPressedWithIt) {
    // Four key events follow in this order: Shift down, b down, b up, Shift up. Left Shift has the
    // same code 12 that the key table expects for the right one.
    client.Key(XK_Shift_L, true);
    client.Tap(XK_b);
    client.Key(XK_Shift_L, false);
    ASSERT_TRUE(RunUntil([&] { return Events(CInputEvent::kKindKey).size() >= 4; }));
    const std::vector<CInputEvent> keys = Events(CInputEvent::kKindKey);
    EXPECT_EQ(keys[0].code, 12);
    EXPECT_EQ(keys[1].code, 45);
    // Compared for equality, so any further modifier bit would fail the test.
    EXPECT_EQ(keys[1].modifiers, CInputEvent::kModifierShift);
    const std::vector<CInputEvent> chars = Events(CInputEvent::kKindChar);
    ASSERT_EQ(chars.size(), 1u);
    EXPECT_EQ(chars[0].code, 'B');
    EXPECT_EQ(chars[0].modifiers, CInputEvent::kModifierShift);
}

struct ButtonCase {
    unsigned int button;
    int32_t code;
    bool step;  // a wheel step: press and release come with the press
};

TEST_F(WindowX11Test, ButtonsAndWheelStepsReachTheInputStateAtTheirPoint) {
    int originX = 0, originY = 0;
    ClientOrigin(originX, originY);
    client.MovePointer(originX + 50, originY + 40);
    // X numbers the middle button 2 and the right one 3, the framework the other way round: 3
    // becomes 1 and 2 stays 2. Buttons 4 and 5 are the wheel steps, 8 and 9 the side buttons.
    const std::vector<ButtonCase> cases = {{1, 0, false}, {3, 1, false}, {2, 2, false}, {8, 3, false},
                                           {9, 4, false}, {4, 5, true},  {5, 6, true}};
    for (const ButtonCase& c : cases) {
        surface->events.clear();
        client.Button(c.button, true);
        client.Button(c.button, false);
        ASSERT_TRUE(RunUntil([&] { return Events(CInputEvent::kKindKey).size() >= 2; })) << c.button;
        const std::vector<CInputEvent> keys = Events(CInputEvent::kKindKey);
        // Exactly two: for a wheel step both events come from the X press, and the X release must
        // not add a third.
        ASSERT_EQ(keys.size(), 2u) << c.button;
        EXPECT_EQ(keys[0].code, c.code);
        EXPECT_EQ(keys[0].key.down, 1);
        EXPECT_EQ(keys[1].code, c.code);
        EXPECT_EQ(keys[1].key.down, 0);
        // Relative to the client area: the pointer went to the origin plus 50 and 40.
        EXPECT_EQ(keys[0].x, 50.0f);
        EXPECT_EQ(keys[0].y, 40.0f);
    }
}

TEST_F(WindowX11Test, DragStripMovesTheWindow) {
    surface->dragOnPress = true;
    int startX = 0, startY = 0, width = 0, height = 0;
    ASSERT_TRUE(client.Geometry(container, startX, startY, width, height));
    int originX = 0, originY = 0;
    ClientOrigin(originX, originY);
    client.MovePointer(originX + 10, originY + 5);
    client.Button(1, true);
    // The recorded press is also what calls BeginDragMove, so the pointer moves only after the
    // drag has been asked for.
    ASSERT_TRUE(RunUntil([&] { return !Events(CInputEvent::kKindKey).empty(); }));
    // The move loop runs on the UI thread and holds the pointer until the button goes up.
    for (int step = 1; step <= 10; ++step) {
        // Steps of 6 and 4 pixels; the tenth ends 60 right of and 40 below the point of the press,
        // the shift expected of the container.
        client.MovePointer(originX + 10 + 6 * step, originY + 5 + 4 * step);
        RunUntil([] { return true; });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(RunUntil([&] {
        int x = 0, y = 0, w = 0, h = 0;
        return client.Geometry(container, x, y, w, h) && x == startX + 60 && y == startY + 40;
    })) << "the window did not follow the pointer";
    client.Button(1, false);
    ASSERT_TRUE(RunUntil([&] { return window->GetPendingMoveCount() == 0; })) << "the move never ended";
    // The own window never saw the release; the move's end hands it over.
    ASSERT_TRUE(RunUntil([&] {
        const std::vector<CInputEvent> keys = Events(CInputEvent::kKindKey);
        return keys.size() >= 2 && keys.back().code == 0 && keys.back().key.down == 0;
    }));
    EXPECT_FALSE(window->GetInputState().IsKeyDown(0));
    // The client area's origin follows without asking the server.
    const SPixelRect rect = window->GetScreenClientRect();
    // The container's shift plus its one-pixel border.
    EXPECT_EQ(rect.left, startX + 60 + 1);
    EXPECT_EQ(rect.top, startY + 40 + 1);
}

TEST_F(WindowX11Test, ReleasingTheWindowDuringAMoveReturnsPromptly) {
    surface->dragOnPress = true;
    int originX = 0, originY = 0;
    ClientOrigin(originX, originY);
    client.MovePointer(originX + 10, originY + 5);
    client.Button(1, true);
    // A count of one shows that the move has been asked for and has not ended.
    ASSERT_TRUE(RunUntil([&] { return window->GetPendingMoveCount() == 1; }));
    // The UI thread sits in its move loop with the button held; letting the window go
    // ends the loop and the thread within the destructor's bound.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = std::chrono::steady_clock::now();
    // This window was never added to the window list, so the fixture's reference is the last and
    // the destructor runs right here, inside the measured time.
    window.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // Button state belongs to the X server and outlasts the window; left down, it would carry over
    // into the next test.
    client.Button(1, false);
    EXPECT_TRUE(client.FindWindows("Q5_ContainerWindow").empty());
}

TEST_F(WindowX11Test, ClosingTheLastWindowQuitsWithZero) {
    // Being the list's only entry is what makes this the last window.
    CWindowList::Instance().Add(window);
    client.RequestClose(container);
    ASSERT_TRUE(RunUntil([&] { return !window->IsOpen() && quitSeen; }));
    EXPECT_EQ(quitCode, 0);
    // The closed window leaves the list in the list's own Frame, so emptiness is checked after
    // that call.
    CWindowList::Instance().Frame();
    EXPECT_TRUE(CWindowList::Instance().IsEmpty());
}

TEST_F(WindowX11Test, ClosingOneOfTwoWindowsDoesNotQuit) {
    CWindowList::Instance().Add(window);
    // A plain second entry keeps the list from running out of windows when the first one closes.
    CWindowList::Instance().Add(std::make_shared<CWindow>());
    client.RequestClose(container);
    ASSERT_TRUE(RunUntil([&] { return !window->IsOpen(); }));
    // One more round, so that a quit posted along with the close would be seen before the check.
    RunUntil([] { return true; });
    EXPECT_FALSE(quitSeen);
}

TEST_F(WindowX11Test, ClipboardRoundTripWithASecondClient) {
    ASSERT_TRUE(CDesktopServicesX11::Install());
    // Two three-byte UTF-8 characters between ASCII words show that the text survives as UTF-8 in
    // both directions.
    const std::string ours = "launcher \xE6\x96\x87\xE5\xAD\x97 text";
    ASSERT_TRUE(WriteClipboardText(ours));
    std::string readByOther;
    std::atomic<bool> otherDone{false};
    // The reader needs its own thread, since its request is answered only while this one runs
    // frames. The string is read here only after the join, so it needs no lock.
    std::thread other([&] {
        X11Client second;
        second.ReadClipboard(readByOther);
        otherDone = true;
    });
    // The owner answers from its frames.
    EXPECT_TRUE(RunUntil([&] { return otherDone.load(); }));
    other.join();
    EXPECT_EQ(readByOther, ours);

    const std::string theirs = "from another program \xC3\xA9";
    std::atomic<bool> stop{false};
    std::atomic<bool> owning{false};
    std::thread owner([&] {
        X11Client second;
        owning = second.OwnClipboard(theirs);
        second.ServeClipboard([&] { return stop.load(); });
    });
    ASSERT_TRUE(RunUntil([&] { return owning.load(); }));
    std::string read;
    // Called without RunUntil: the answer comes from the other thread, which serves requests until
    // stop is set.
    EXPECT_TRUE(ReadClipboardText(read));
    EXPECT_EQ(read, theirs);
    stop = true;
    owner.join();

    // Too large for the clipboard: refused, and the old owner keeps it.
    EXPECT_FALSE(WriteClipboardText(std::string(CDesktopServicesX11::kMaxClipboardBytes + 1, 'x')));
}

// Waits for a message box to show and have the keyboard, then runs act on it.
void AnswerNextBox(X11Client& client, const std::function<void(Window)>& act) {
    const Window box = client.WaitForWindow(CMessageBoxX11::kClassName);
    if (box == 0) return;
    // Up to 3000 waits of 10 ms, about 30 seconds. Keys sent before the box has the focus would go
    // to another window.
    for (int i = 0; i < 3000; ++i) {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(client.Get(), &focus, &revert);
        if (focus == box) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    act(box);
    // This box is gone before the next one is looked for.
    for (int i = 0; i < 3000; ++i) {
        // Every box has the same class name, so the next search could otherwise find this one
        // again and answer a box that is closing.
        const std::vector<Window> boxes = client.FindWindows(CMessageBoxX11::kClassName);
        if (std::find(boxes.begin(), boxes.end(), box) == boxes.end()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST_F(WindowX11Test, MessageBoxAnsweredWithKeysRetryThenCancel) {
    ASSERT_TRUE(CDesktopServicesX11::Install());
    // RunMessageBox holds the test's thread until the box is answered, so the user acts from
    // another thread over a connection of its own.
    std::thread user([] {
        X11Client client;
        AnswerNextBox(client, [&](Window) { client.Tap(XK_Return); });
        AnswerNextBox(client, [&](Window) { client.Tap(XK_Escape); });
    });
    const EMessageBoxAnswer first =
        RunMessageBox("", "All instances must be closed. Click Retry to continue.", EMessageBoxButtons::RetryCancel);
    const EMessageBoxAnswer second =
        RunMessageBox("", "All instances must be closed. Click Retry to continue.", EMessageBoxButtons::RetryCancel);
    user.join();
    EXPECT_EQ(first, EMessageBoxAnswer::Retry);
    EXPECT_EQ(second, EMessageBoxAnswer::Cancel);
}

TEST_F(WindowX11Test, MessageBoxAnsweredWithTheMouseAndItsLetters) {
    ASSERT_TRUE(CDesktopServicesX11::Install());
    std::thread user([] {
        X11Client client;
        AnswerNextBox(client, [&](Window box) {
            int x = 0, y = 0, width = 0, height = 0;
            client.Geometry(box, x, y, width, height);
            // "No" is the right-hand button.
            client.MovePointer(x + width - 20 - 44, y + height - 20 - 14);
            client.Button(1, true);
            client.Button(1, false);
        });
        AnswerNextBox(client, [&](Window) { client.Tap(XK_y); });
        // Tab moves from Retry, the button that Return picks, to Cancel, and Space presses it.
        AnswerNextBox(client, [&](Window) { client.Tap(XK_Tab); client.Tap(XK_space); });
    });
    const EMessageBoxAnswer clicked = RunMessageBox("question", "Go on?", EMessageBoxButtons::YesNo);
    const EMessageBoxAnswer lettered = RunMessageBox("question", "Go on?", EMessageBoxButtons::YesNo);
    const EMessageBoxAnswer tabbed = RunMessageBox("question", "Go on?", EMessageBoxButtons::RetryCancel);
    user.join();
    EXPECT_EQ(clicked, EMessageBoxAnswer::No);
    EXPECT_EQ(lettered, EMessageBoxAnswer::Yes);
    EXPECT_EQ(tabbed, EMessageBoxAnswer::Cancel);
}

TEST_F(WindowX11Test, ClosedMessageBoxCancelsWhereItCan) {
    ASSERT_TRUE(CDesktopServicesX11::Install());
    std::thread user([] {
        X11Client client;
        AnswerNextBox(client, [&](Window box) { client.RequestClose(box); });
        AnswerNextBox(client, [&](Window box) { client.RequestClose(box); });
    });
    EXPECT_EQ(RunMessageBox("c", "t", EMessageBoxButtons::RetryCancel), EMessageBoxAnswer::Cancel);
    // With no Cancel button to stand for the close, a box with only Ok reports Ok.
    EXPECT_EQ(RunMessageBox("c", "t", EMessageBoxButtons::Ok), EMessageBoxAnswer::Ok);
    user.join();
}

}  // namespace
