// The console window and the console bitmap's window on a private Xvfb server: what they
// draw (sampled pixels), keys and pointer drags sent through XTest as a user would, the
// clipboard read by a second client, resizing, full screen and closing.

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "console/console_fixture.h"
#include "foundation/text/c_stringstream.h"
#include "platform/c_messagepump.h"
#include "platform/desktop_services.h"
#include "support/x11_client.h"
#include "system/c_system.h"
#include "system/c_systemconsole.h"
#include "system/c_windowlist.h"
#include "ui/c_consoleskiabitmap.h"
#include "ui/c_consolewindow.h"
#include "ui/c_desktopservices_x11.h"
#include "ui/c_scrollbar_x11.h"
#include "ui/c_skiawindow.h"
#include "ui/window_commands.h"

namespace {

using test_support::ColorNear;
using test_support::SScreenshot;
using test_support::X11Client;

// Runs the console window and the bitmap console's window against a real X server, acting on them
// through a separate client connection. The windows handle nothing by themselves: RunUntil pumps
// messages, runs the window and console frames and tests a condition, so input is followed by a
// wait for its visible result. The fixtures build on each other, from console and system to an
// open window with the focus, and the scroll bar tests add enough output for a thumb. Checks
// combine the view's own state with pixels captured from the server.
constexpr uint32_t kConsoleBackground = 0x272822;
constexpr uint32_t kSelection = 0x0080FF;

// The wide limits let in the blended edges of letters as well as pure green. The window background
// has a green part of only 40, and the selection blue has 128, so neither is counted.
bool IsGreen(uint32_t rgb) {
    return ((rgb >> 8) & 0xFF) > 150 && ((rgb >> 16) & 0xFF) < 90 && (rgb & 0xFF) < 90;
}

class ConsoleViewsX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("UPDATER_MESSAGEBOX_ANSWER");
        // A fatal failure here leaves SetUp and skips the test body, but TearDown still runs, so
        // it has to cope with a system that was not created.
        ASSERT_TRUE(client.IsOpen()) << "no X server";
        console.MakeCurrent();
        RegisterConsoleCvars();
        console.AddElement(&console_test::g_echo);
        con_addLogHeader.value = false;
        system = std::make_unique<CSystem>("process", "Rathen\\Updater");
        CWindow::SetWindowTitle("Vellmark Updater");
        pump = CMessagePump::ForCurrentThread();
        ASSERT_TRUE(CDesktopServicesX11::Install());
    }

    void TearDown() override {
        // The list lets go of its windows while the system and the desktop services still exist.
        // Derived fixtures drop their own window pointer before calling this, as a shared pointer
        // held there would keep the window alive longer.
        CWindowList::Instance().Clear();
        SetDesktopServices(nullptr);
        system.reset();
        con_addLogHeader.Reset();
    }

    // Runs the main loop's steps that the windows need until done() or 30 s.
    bool RunUntil(const std::function<bool()>& done) {
        // A steady clock keeps the limit right when the system time is changed.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            const CMessagePump::SPumpResult result = pump->Pump();
            if (result.quit) {
                // A quit message is noted and the loop goes on, so a test can wait for the quit
                // together with other conditions and look at the exit code afterwards.
                quitSeen = true;
                quitCode = result.exitCode;
            }
            CWindowList::Instance().Frame();
            system->UpdateCursorPosition();
            console.Frame();
            // The condition is tested after a whole round, so at least one pump and one frame have
            // run even if it was true from the start.
            if (done()) {
                return true;
            }
            // Waiting for work instead of spinning leaves the processor to the X server, and the
            // short limit keeps conditions tested when no message arrives.
            pump->WaitForWork(5);
        }
        return false;
    }
    // A few frames, for what has no sign of its own.
    void Settle() {
        // The condition is true at once, so each call runs a single round. Twenty rounds with 5 ms
        // pauses give the server at least 100 ms to deliver what is still on its way.
        for (int i = 0; i < 20; ++i) {
            RunUntil([] { return true; });
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    Window WaitForContainer() {
        const Window found = client.WaitForWindow("Q5_ContainerWindow");
        return found;
    }

    void TypeText(const std::string& text) {
        for (const char c : text) {
            // Shift is held just for capital letters, which are sent as the key of the small
            // letter. Text passed in must otherwise consist of characters that need no Shift, such
            // as small letters and spaces.
            const bool upper = c >= 'A' && c <= 'Z';
            KeySym symbol = c == ' ' ? XK_space : static_cast<KeySym>(upper ? c - 'A' + 'a' : c);
            if (upper) client.Key(XK_Shift_L, true);
            client.Tap(symbol);
            if (upper) client.Key(XK_Shift_L, false);
        }
    }
    void Chord(KeySym modifier, KeySym key) {
        // The modifier goes down first and up last, so the key's press and release both happen
        // while it is held.
        client.Key(modifier, true);
        client.Tap(key);
        client.Key(modifier, false);
    }

    bool OutputHas(const std::u16string& text) {
        for (const ConsoleLine& line : console.GetOutput()) {
            // The whole line has to match. This is what tells the result "typed" from the echoed
            // line ">Echo typed", which contains the same word.
            if (line.text == text) return true;
        }
        return false;
    }

    X11Client client;
    CConsole console;
    std::unique_ptr<CSystem> system;
    std::shared_ptr<CMessagePump> pump;
    bool quitSeen = false;
    // The start value is no exit code a test expects, so a 0 found here must have come from a quit
    // message.
    int32_t quitCode = -1;
};

// ---- The console window --------------------------------------------------------------------

class ConsoleWindowX11Test : public ConsoleViewsX11Test {
protected:
    void SetUp() override {
        ConsoleViewsX11Test::SetUp();
        window = CreateConsoleWindow();
        ASSERT_TRUE(window->HasOwnWindow());
        container = WaitForContainer();
        ASSERT_NE(container, 0u);
        // Key events sent through the server go to the window with the focus. Typing before this
        // point could end up elsewhere and be lost.
        ASSERT_TRUE(RunUntil([this] { return window->IsInFront(); })) << "the window never got the focus";
    }
    void TearDown() override {
        window.reset();
        ConsoleViewsX11Test::TearDown();
    }

    void ClientOrigin(int& x, int& y) {
        int width = 0, height = 0;
        // The ASSERT macros can be used only in functions that return void, which is why the
        // position comes back through references. It is in screen coordinates, as pointer moves
        // need.
        ASSERT_TRUE(client.Geometry(window->GetNativeWindow(), x, y, width, height));
    }
    // The pixel row through the middle of a view row (0 the lowest).
    int RowY(int row) const {
        // Rows are measured upwards from the bottom of the text. With a line height of 16, for
        // example, the middle of row 1 is 16 + 8 = 24 pixels above it.
        return window->GetClientHeight() + window->GetTextOriginY() - window->GetLineHeight() * row -
               window->GetLineHeight() / 2;
    }

    std::shared_ptr<CConsoleWindow> window;
    Window container = 0;
};

TEST_F(ConsoleWindowX11Test, OpensAtItsSizeTitledAndDrawsInItsColours) {
    // Thirty wide letters put many green pixels on one pixel row, so more than 10 between x = 3
    // and 199 is a sure sign of the line without depending on exact glyph shapes.
    console << "^g" << std::string(30, 'M') << kEndLine;
    ASSERT_TRUE(RunUntil([&] {
        const SScreenshot shot = client.Capture(window->GetNativeWindow());
        int green = 0;
        for (int x = 3; x < 200; ++x) green += IsGreen(shot.At(x, RowY(1))) ? 1 : 0;
        return green > 10;
    })) << "the green line never showed";
    const SScreenshot shot = client.Capture(window->GetNativeWindow());
    // The container has the window's size; its scroll bar takes the right of it.
    EXPECT_EQ(shot.width, CConsoleWindow::kWidth - CScrollBarLayout::kWidth);
    EXPECT_EQ(shot.height, CConsoleWindow::kHeight);
    int x = 0, y = 0, w = 0, h = 0;
    ASSERT_TRUE(client.Geometry(container, x, y, w, h));
    EXPECT_EQ(w, CConsoleWindow::kWidth);
    EXPECT_EQ(h, CConsoleWindow::kHeight);
    // Row 5 near the right edge has no text, since one line was printed, so the plain background
    // must show there.
    EXPECT_TRUE(ColorNear(shot.At(shot.width - 20, RowY(5)), kConsoleBackground, 2));
    // The caret: one white pixel column after the prompt on the lowest row.
    const int caretX = CConsoleWindow::kTextOriginX + window->GetRows()[0].caretX;
    // The caret position in a row counts from the text origin, which has to be added to get a
    // pixel in the window. It is compared exactly because a caret has no blended edges.
    EXPECT_EQ(shot.At(caretX, RowY(0)), 0xFFFFFFu);
    char* name = nullptr;
    ASSERT_TRUE(XFetchName(client.Get(), container, &name));
    EXPECT_EQ(std::string(name), CWindow::GetWindowTitle());
    // Xlib allocates the name, and the caller has to release it with XFree.
    XFree(name);
}

TEST_F(ConsoleWindowX11Test, TypedLinesRunAsConsoleText) {
    TypeText("Echo typed");
    client.Tap(XK_Return);
    ASSERT_TRUE(RunUntil([&] { return OutputHas(u"typed"); })) << "the typed line never ran";
    EXPECT_TRUE(OutputHas(u">Echo typed")) << "the line is echoed with the prompt";
    // The line that ran is now in the history, so Up has to bring it back into the input line
    // unchanged.
    client.Tap(XK_Up);
    ASSERT_TRUE(RunUntil([&] { return window->GetCurrentInput().line == u"Echo typed"; }));
}

TEST_F(ConsoleWindowX11Test, DraggingSelectsOutputThatCtrlCPutsOnTheClipboard) {
    console << "pick these words" << kEndLine;
    ASSERT_TRUE(RunUntil([&] { return window->GetRows().size() > 1 && window->GetRows()[1].IsOutput(); }));
    int originX = 0, originY = 0;
    ClientOrigin(originX, originY);
    const int32_t advance = window->GetSpaceWidth();
    const int y = originY + RowY(1);
    // "these" covers the characters 5 to 9. The extra pixel puts the pointer just inside a cell,
    // so rounding cannot move the hit to the one before.
    client.MovePointer(originX + CConsoleWindow::kTextOriginX + 5 * advance + 1, y);
    client.Button(1, true);
    // The press has to be handled before the pointer moves on, and the move before the release
    // below, so that each step of the drag is checked by itself.
    ASSERT_TRUE(RunUntil([&] { return window->GetOutputCaret() != -1; }));
    client.MovePointer(originX + CConsoleWindow::kTextOriginX + 10 * advance + 1, y);
    ASSERT_TRUE(RunUntil([&] { return window->GetOutputEnd() == 10; })) << "the drag reaches the view";
    client.Button(1, false);
    ASSERT_TRUE(RunUntil([&] {
        const SScreenshot shot = client.Capture(window->GetNativeWindow());
        // One pixel below the top edge of the row lies above the letters, so the plain selection
        // colour is found there and not a glyph.
        return ColorNear(shot.At(CConsoleWindow::kTextOriginX + 7 * advance, RowY(1) - window->GetLineHeight() / 2 + 1),
                         kSelection, 2);
    })) << "the selection shows blue";
    Chord(XK_Control_L, XK_c);
    std::string copied;
    std::atomic<bool> done{false};
    // An X client that owns the clipboard hands out the text by answering a request. This thread
    // must keep running the loop for that, so the reader waits in a thread of its own; reading
    // here would block both sides.
    std::thread other([&] {
        X11Client second;
        second.ReadClipboard(copied);
        done = true;
    });
    EXPECT_TRUE(RunUntil([&] { return done.load(); }));
    // The copied text is an ordinary string written by the other thread, so it may be read only
    // after the join.
    other.join();
    EXPECT_EQ(copied, "these");
}

TEST_F(ConsoleWindowX11Test, ResizingRewrapsAndKeepsTheNewestTextAtTheBottom) {
    for (int i = 0; i < 60; ++i) {
        // Sixty x without a space cannot be broken between words, which makes sure that a line no
        // longer fits once the window is narrow.
        console << "line " << i << " " << std::string(60, 'x') << kEndLine;
    }
    ASSERT_TRUE(RunUntil([&] { return window->GetOutputLines().size() == 60; }));
    const size_t rowsBefore = window->GetRows().size();
    // The resize comes from outside, as a window manager would do it. XSync makes sure the server
    // has handled the request before the loop starts to wait.
    XResizeWindow(client.Get(), container, 400, 300);
    XSync(client.Get(), False);
    ASSERT_TRUE(RunUntil([&] {
        // Both conditions are needed, because the new width can be known before a frame has laid
        // out the rows again.
        return window->GetClientWidth() == 400 - CScrollBarLayout::kWidth && window->GetRows().size() != rowsBefore;
    }));
    const ConsoleDisplayRow& bottom = window->GetRows()[1];
    ASSERT_TRUE(bottom.IsOutput());
    // The reference is an index into the held lines, so 59 is the last of the sixty.
    EXPECT_EQ(bottom.lineRef, 59) << "the newest line still ends at the bottom";
    EXPECT_TRUE(bottom.endsLine);
    EXPECT_GT(window->GetOutputLines().back().spans.size(), 1u) << "wrapped at the narrower width";
}

TEST_F(ConsoleWindowX11Test, F11TogglesFullScreen) {
    client.Tap(XK_F11);
    ASSERT_TRUE(RunUntil([&] {
        int x = 0, y = 0, w = 0, h = 0;
        return client.Geometry(container, x, y, w, h) && w == 1280 && h == 1024;
    }));
    // The container can reach the screen's size of 1280 by 1024 before the view inside it has
    // grown, so the client width gets a wait of its own.
    ASSERT_TRUE(RunUntil([&] { return window->GetClientWidth() == 1280; })) << "full screen hides the scroll bar";
    client.Tap(XK_F11);
    ASSERT_TRUE(RunUntil([&] { return window->GetClientWidth() == CConsoleWindow::kWidth - CScrollBarLayout::kWidth; }))
        << "and back, the scroll bar shows again";
}

// ---- The console window's scroll bar -----------------------------------------------------

class ConsoleScrollBarX11Test : public ConsoleWindowX11Test {
protected:
    void SetUp() override {
        ConsoleWindowX11Test::SetUp();
        // An ASSERT that fails in the base SetUp leaves that function alone and control comes back
        // here. Without this test the lines below would use a window that may not exist.
        if (HasFatalFailure()) return;
        for (int i = 0; i < kLines; ++i) console << "line " << i << kEndLine;
        ASSERT_TRUE(RunUntil([&] { return window->GetOutputLines().size() == kLines && BarSettled(); }));
    }

    // The values the view publishes, as the bar holds them.
    SScrollBarValues Published() const {
        const SConsoleScrollInfo info = window->GetScrollInfo();
        // The bar's maximum counts the page in, so its highest position is maximum - page + 1.
        // With last 199 and a page of 30 the maximum is 228, and 228 - 30 + 1 gives 199 again.
        return SScrollBarValues{info.first, info.last + info.page - 1, info.position, info.page};
    }
    CScrollBarLayout Layout() {
        int x = 0, y = 0, w = 0, h = 0;
        client.Geometry(container, x, y, w, h);
        // The layout is worked out afresh from the current height and values. A result kept by a
        // test describes the bar as it was, so it has to be fetched again after scrolling.
        return CScrollBarLayout(h, Published());
    }
    // Where the bar's middle column is on the screen, and a point of it at y.
    int BarX() {
        int x = 0, y = 0, w = 0, h = 0;
        client.Geometry(container, x, y, w, h);
        // The bar takes the right edge of the container, so its middle is half its width in from
        // there, in screen coordinates.
        return x + w - CScrollBarLayout::kWidth / 2 - 1;
    }
    int BarY(int y) {
        int x = 0, top = 0, w = 0, h = 0;
        client.Geometry(container, x, top, w, h);
        // The value is not limited to the bar. Tests pass -300 or 5000 to drag well past either
        // end.
        return top + y;
    }
    // The bar shows the published values: its thumb is drawn where they put it and the
    // track around it.
    bool BarSettled() {
        // Values still on their way to the bar mean that its picture may be old, so the capture is
        // left for a later round.
        if (window->GetPendingScrollUpdates() != 0) return false;
        const CScrollBarLayout layout = Layout();
        if (!layout.HasThumb()) return false;
        const SScreenshot shot = client.Capture(container);
        const int x = shot.width - CScrollBarLayout::kWidth / 2 - 1;
        const int middle = (layout.GetThumbTop() + layout.GetThumbBottom()) / 2;
        // A thumb that touches the end of the track leaves no track pixel on that side to sample,
        // and the side then counts as right. The same holds below.
        const bool above = layout.GetThumbTop() - 2 < layout.GetTrackTop() ||
                           shot.At(x, layout.GetThumbTop() - 2) == CScrollBar::kTrackColour;
        const bool below = layout.GetThumbBottom() + 1 >= layout.GetTrackBottom() ||
                           shot.At(x, layout.GetThumbBottom() + 1) == CScrollBar::kTrackColour;
        return shot.At(x, middle) == CScrollBar::kThumbColour && above && below;
    }
    void Click(int screenY) {
        client.MovePointer(BarX(), screenY);
        // Press and release are sent without running the loop between them. They wait in the queue
        // in this order until the next RunUntil.
        client.Button(1, true);
        client.Button(1, false);
    }
    // Drags the thumb by its middle to the place of the screen toY.
    void DragThumb(int toY) {
        const CScrollBarLayout layout = Layout();
        // Grabbing the thumb in its middle means that the target is where the middle goes, not the
        // top edge.
        client.MovePointer(BarX(), BarY((layout.GetThumbTop() + layout.GetThumbBottom()) / 2));
        client.Button(1, true);
        client.MovePointer(BarX(), toY);
        client.MovePointer(BarX() + 40, toY);  // off the bar: the drag holds on
        client.Button(1, false);
    }

    // The number must be well above the rows that fit into the window, or the bar would have no
    // thumb and the setup would wait in vain.
    static constexpr int kLines = 200;
};

TEST_F(ConsoleScrollBarX11Test, ShowsWhereTheViewIsAndFollowsItsScrolling) {
    const SConsoleScrollInfo start = window->GetScrollInfo();
    EXPECT_EQ(start.position, start.last) << "a new view shows the newest output";
    EXPECT_EQ(Layout().GetThumbBottom(), Layout().GetTrackBottom()) << "so the thumb sits at the bottom";
    // Setting this variable saves a picture of the window for a person to look at; the checks do
    // not depend on it.
    if (const char* dir = std::getenv("VM_SCREENSHOT_DIR")) {
        client.Capture(container).WritePng(std::string(dir) + "/console_window_scroll_bar.png");
    }
    // The wheel scrolls the view; the bar follows what the view publishes.
    int originX = 0, originY = 0;
    ClientOrigin(originX, originY);
    client.MovePointer(originX + 100, originY + 100);
    // X reports a turn of the wheel as presses of button 4 for up. A step moves several lines, so
    // ten of them pass the 10 lines asked for below with room to spare.
    for (int i = 0; i < 10; ++i) client.Button(4, true), client.Button(4, false);
    ASSERT_TRUE(RunUntil([&] { return window->GetScrollInfo().position < start.position - 10 && BarSettled(); }));
    EXPECT_GT(Layout().GetThumbTop(), Layout().GetTrackTop());
    EXPECT_LT(Layout().GetThumbBottom(), Layout().GetTrackBottom());
}

TEST_F(ConsoleScrollBarX11Test, DraggingTheThumbScrollsAndAtTheEndTheViewFollowsNewOutputAgain) {
    const SConsoleScrollInfo start = window->GetScrollInfo();
    DragThumb(BarY(-300));
    ASSERT_TRUE(RunUntil([&] { return window->GetScrollInfo().position == start.first && BarSettled(); }))
        << "dragged to the top, the view shows the oldest line";
    EXPECT_EQ(Layout().GetThumbTop(), Layout().GetTrackTop());

    // Scrolled up, new output leaves the view where it is.
    for (int i = 0; i < 5; ++i) console << "later " << i << kEndLine;
    ASSERT_TRUE(RunUntil([&] { return window->GetOutputLines().size() == kLines + 5 && BarSettled(); }));
    // Five lines came in at the end while the view stood at the top. The range grew, but the
    // position has to stay on the first line.
    EXPECT_EQ(window->GetScrollInfo().position, start.first);

    // A drag halfway shows a line in the middle.
    const CScrollBarLayout layout = Layout();
    const int halfway = (layout.GetTrackTop() + layout.GetTrackBottom()) / 2;
    DragThumb(BarY(halfway));
    ASSERT_TRUE(RunUntil([&] {
        const SConsoleScrollInfo info = window->GetScrollInfo();
        // One pixel of the track stands for more than one line, so the exact line is left open.
        // With 205 lines, any position from 51 to 153 counts as the middle.
        return info.position > info.first + 50 && info.position < info.last - 50 && BarSettled();
    })) << window->GetScrollInfo().position;

    // Dragged to the end, the view follows new output again.
    DragThumb(BarY(5000));
    // Following is the state in which the scroll offset equals the end offset. Seeing the last
    // line is not enough, so the new output below proves it.
    ASSERT_TRUE(RunUntil([&] { return window->GetScrollOffset() == window->GetEndOffset() && BarSettled(); }));
    for (int i = 0; i < 7; ++i) console << "followed " << i << kEndLine;
    ASSERT_TRUE(RunUntil([&] {
        const SConsoleScrollInfo info = window->GetScrollInfo();
        return window->GetOutputLines().size() == kLines + 12 && info.position == info.last && BarSettled();
    }));
    // 200 lines, 5 later ones and 7 followed ones make 212, so the newest has the index 211.
    EXPECT_EQ(window->GetRows()[1].lineRef, kLines + 11) << "the newest line is at the bottom";
}

TEST_F(ConsoleScrollBarX11Test, ClicksOnTheTrackTurnPagesAndOnTheArrowsLines) {
    const SConsoleScrollInfo start = window->GetScrollInfo();
    const int32_t page = start.page;
    const CScrollBarLayout layout = Layout();
    Click(BarY(layout.GetThumbTop() - 5));  // the track above the thumb
    // The view starts at the end, so a page up gives last - page. Waiting for the bar as well
    // matters, because the next click depends on where the thumb is drawn.
    ASSERT_TRUE(RunUntil([&] { return window->GetScrollInfo().position == start.position - page && BarSettled(); }));
    Click(BarY(2));  // the arrow at the top
    ASSERT_TRUE(RunUntil([&] { return window->GetScrollInfo().position == start.position - page - 1 && BarSettled(); }));
    // The thumb has moved since the first layout was taken, so a new one is needed to hit the
    // track below it. Going back a page from -page - 1 leaves the view one line short of the end.
    Click(BarY(Layout().GetThumbBottom() + 3));  // the track below the thumb
    ASSERT_TRUE(RunUntil([&] { return window->GetScrollInfo().position == start.position - 1 && BarSettled(); }));
    // The arrow at the bottom reaches the end: the view follows again.
    Click(BarY(Layout().GetTrackBottom() + 5));
    ASSERT_TRUE(RunUntil([&] { return window->GetScrollOffset() == window->GetEndOffset() && BarSettled(); }));
    console << "after the end" << kEndLine;
    ASSERT_TRUE(RunUntil([&] {
        const SConsoleScrollInfo info = window->GetScrollInfo();
        return window->GetOutputLines().size() == kLines + 1 && info.position == info.last;
    }));
}

TEST_F(ConsoleWindowX11Test, CtrlEWithoutATerminalKeepsTheWindow) {
    // The test makes sense only in a process without a terminal; with one, the same keys could
    // hand the console over.
    ASSERT_FALSE(CSystemConsole::Instance().HasTerminal());
    Chord(XK_Control_L, XK_e);
    // Nothing is expected to happen, so there is no condition to wait for. The frames give a wrong
    // close the time to show.
    Settle();
    EXPECT_TRUE(window->IsOpen()) << "there is no terminal to hand the console to";
    EXPECT_EQ(CWindowList::Instance().GetCount(), 1u);
}

TEST_F(ConsoleWindowX11Test, ClosingTheOnlyWindowQuitsWithZero) {
    client.RequestClose(container);
    // The quit and the empty list are waited for together, as they need not come in the same
    // round. The fixture's own pointer still holds the window, so the list is what tells that it
    // was closed.
    ASSERT_TRUE(RunUntil([&] { return quitSeen && CWindowList::Instance().IsEmpty(); }));
    EXPECT_EQ(quitCode, 0);
}

TEST_F(ConsoleViewsX11Test, TheConsoleCommandOpensTheConsoleWindow) {
    // This test uses the base fixture, which opens no window, so the one found in the list
    // afterwards must come from the command.
    RegisterWindowCommands();
    CStringStream output;
    CConsoleContext context(console, output);
    console.Execute(context, "CreateConsoleWindow");
    ASSERT_EQ(CWindowList::Instance().GetCount(), 1u);
    ASSERT_NE(client.WaitForWindow("Q5_ContainerWindow"), 0u) << "the window shows";
    console << "through the command" << kEndLine;
    // The list keeps the ownership and the plain pointer is just borrowed. The cast also proves
    // that the command made a console window and no other kind.
    auto* window = dynamic_cast<CConsoleWindow*>(CWindowList::Instance().GetWindows().front().get());
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(RunUntil([&] {
        const auto& lines = window->GetOutputLines();
        return !lines.empty() && lines.back().text == u"through the command";
    }));
}

// ---- The console bitmap in its window ---------------------------------------------------------

class SkiaConsoleX11Test : public ConsoleViewsX11Test {
protected:
    void SetUp() override {
        ConsoleViewsX11Test::SetUp();
        window = CreateSkiaConsoleWindow();
        ASSERT_TRUE(window->HasOwnWindow());
        // The pointer keeps nothing alive, so it must not be used once the window has been
        // released.
        bitmap = dynamic_cast<CConsoleSkiaBitmap*>(window->GetSurface());
        ASSERT_NE(bitmap, nullptr);
        container = WaitForContainer();
        ASSERT_NE(container, 0u);
        ASSERT_TRUE(RunUntil([this] { return window->IsInFront(); }));
    }
    void TearDown() override {
        window.reset();
        ConsoleViewsX11Test::TearDown();
    }

    std::shared_ptr<CSkiaWindow> window;
    CConsoleSkiaBitmap* bitmap = nullptr;
    Window container = 0;
};

TEST_F(SkiaConsoleX11Test, DrawsGreyOnBlackAndRunsTypedLines) {
    // The line asks for red on purpose: the bitmap is expected to draw it in grey all the same.
    console << "^r" << std::string(20, 'M') << kEndLine;
    TypeText("Echo grid");
    client.Tap(XK_Return);
    ASSERT_TRUE(RunUntil([&] { return OutputHas(u"grid"); }));
    const int32_t lineHeight = bitmap->GetLineHeight();
    ASSERT_TRUE(RunUntil([&] {
        const SScreenshot shot = client.Capture(window->GetNativeWindow());
        // Rows from the bottom: the prompt, "grid", the echo, then the M line.
        const int top = bitmap->GetHeight() - 4 * lineHeight;
        int grey = 0;
        for (int y = top; y < top + lineHeight; ++y) {
            for (int x = 0; x < 20 * bitmap->GetAdvance(); ++x) {
                const uint32_t pixel = shot.At(x, y);
                const int r = (pixel >> 16) & 0xFF, g = (pixel >> 8) & 0xFF, b = pixel & 0xFF;
                // Grey means that the three colour parts are nearly equal and not too dark. A red
                // pixel fails because its red part is far above its green, so 50 hits cannot come
                // from coloured text.
                grey += (r > 60 && std::abs(r - g) < 12 && std::abs(g - b) < 12) ? 1 : 0;
            }
        }
        return grey > 50;
    })) << "the M line is drawn in light grey";
    const SScreenshot shot = client.Capture(window->GetNativeWindow());
    EXPECT_EQ(shot.At(bitmap->GetWidth() - 3, bitmap->GetHeight() / 2), 0u);
    // Column 0 of row 1 holds the first letter of "grid", the output just above the prompt.
    EXPECT_EQ(bitmap->GetCell(0, 1), u'g');
}

TEST_F(SkiaConsoleX11Test, ResizingTheWindowKeepsTheGrid) {
    const int32_t columns = bitmap->GetColumns();
    const int32_t rows = bitmap->GetRows();
    XResizeWindow(client.Get(), container, 500, 300);
    XSync(client.Get(), False);
    ASSERT_TRUE(RunUntil([&] { return window->GetClientWidth() == 500 - 2; }));
    // The window has its new width by now. The extra frames give a change of the grid the chance
    // to appear before the old numbers are compared.
    Settle();
    EXPECT_EQ(bitmap->GetColumns(), columns);
    EXPECT_EQ(bitmap->GetRows(), rows);
    // The drawing surface keeps its full width too, although the window is now narrower than the
    // picture.
    EXPECT_EQ(bitmap->GetDevice().GetWidth(), CConsoleWindow::kWidth);
}

}  // namespace
