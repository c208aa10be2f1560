// Dragging a text out of a window with a UI thread, on a private Xvfb server with the
// pointer and keys sent through XTest: onto the program's own drop target (which refuses),
// onto another client that accepts, and cancelled with Escape. The drag follows the
// pointer with its picture and tells the main thread how it ended.

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/keysym.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/c_messagepump.h"
#include "support/x11_client.h"
#include "system/c_windowlist.h"
#include "ui/c_dragsource_x11.h"
#include "ui/c_droptarget_x11.h"
#include "ui/c_window.h"
#include "ui/drag_image.h"
#include "ui/ui_messages.h"

namespace {

using test_support::X11Client;
using Clock = std::chrono::steady_clock;

// Ends in a character of three UTF-8 bytes, so a transfer that cuts or re-encodes the text fails
// the comparison.
const std::string kPayload = "dragged words \xE2\x9C\x93";

// A window with a UI thread that remembers how its drags ended.
class DragWindow : public CWindow {
public:
    // Keeps the report of a drag's end to itself and passes other codes on to CWindow. A message
    // too short to hold the result byte adds nothing, so a test waiting for that result runs into
    // its time limit.
    void HandleUIMessage(uint16_t code, CUIMessageReader& reader) override {
        if (code == ui_message::kDragEnded) {
            const uint8_t result = reader.Byte();
            if (!reader.HasError()) results.push_back(result);
            return;
        }
        CWindow::HandleUIMessage(code, reader);
    }
    std::vector<uint8_t> results;
};

// Another program's window that takes drops of the framework's text: it accepts every
// position, reads the data on the drop and reports the copy done.
class AcceptingClient {
public:
    AcceptingClient(int x, int y) : thread_([this, x, y] { Run(x, y); }) {}
    // Run looks at the flag once per round and then destroys its window on its own connection, so
    // the join waits for that clean-up too.
    ~AcceptingClient() {
        stop_ = true;
        thread_.join();
    }
    bool IsReady() const { return window_.load() != 0; }
    int positions() const { return positions_.load(); }
    int leaves() const { return leaves_.load(); }
    int drops() const { return drops_.load(); }
    bool IsFinished() const { return finished_.load(); }
    // The string has no lock: it may be read only once finished_ is set. That flag stays set after
    // the first drop, so a caller must not read the text while a later drop is being delivered.
    std::string Text() const { return finished_.load() ? text_ : std::string(); }

private:
    // Runs on the client's own thread with its own X connection, so the program under test meets
    // it as a separate client. Other threads see only the atomics, and the text once finished_ is
    // set.
    void Run(int x, int y) {
        X11Client client;
        Display* display = client.Get();
        const auto atom = [display](const char* name) { return XInternAtom(display, name, False); };
        const Window window = XCreateSimpleWindow(display, client.Root(), x, y, 200, 200, 0, 0, 0x226622);
        // Xlib reads properties of format 32 as an array of long, whatever the size of long, so
        // the version must not be a 32-bit integer.
        const long version = 5;
        XChangeProperty(display, window, atom("XdndAware"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&version), 1);
        XMapWindow(display, window);
        // The server has handled the property and the map request before the window is published,
        // so a test that sees IsReady can drag onto it at once.
        XSync(display, False);
        window_ = window;
        Window source = 0;
        // Answers the source of the latest message. With no event mask the server delivers the
        // event to the client that created that window. The fourth data field stays zero from the
        // initialisation, which together with l2 = 0 gives a status answer an empty rectangle.
        const auto reply = [&](const char* type, long l1, long l2, long l4) {
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = source;
            event.xclient.message_type = atom(type);
            event.xclient.format = 32;
            event.xclient.data.l[0] = static_cast<long>(window);
            event.xclient.data.l[1] = l1;
            event.xclient.data.l[2] = l2;
            event.xclient.data.l[4] = l4;
            XSendEvent(display, source, False, NoEventMask, &event);
            XFlush(display);
        };
        while (!stop_) {
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == ClientMessage) {
                    const XClientMessageEvent& message = event.xclient;
                    // Taken from each client message, since the Xdnd messages carry the source
                    // window in their first field; the later answers, also the one after the data
                    // arrives, go there.
                    source = static_cast<Window>(message.data.l[0]);
                    if (message.message_type == atom("XdndPosition")) {
                        // The accepting answer is flushed before the counter goes up, so a test
                        // that sees a position counted knows the answer is on its way.
                        reply("XdndStatus", 1, 0, static_cast<long>(atom("XdndActionCopy")));
                        ++positions_;
                    } else if (message.message_type == atom("XdndLeave")) {
                        ++leaves_;
                    } else if (message.message_type == atom("XdndDrop")) {
                        ++drops_;
                        // This only asks for the data. It arrives as a SelectionNotify event in a
                        // later pass of the loop, and the drop is answered there.
                        XConvertSelection(display, atom("XdndSelection"), atom(CDropTarget::kPrivateType),
                                          atom("TEST_DROP"), window, CurrentTime);
                        XFlush(display);
                    }
                } else if (event.type == SelectionNotify && event.xselection.property != None) {
                    // A refused conversion comes with the property None and does not get here, so
                    // it leads to no finished answer.
                    Atom type = None;
                    int format = 0;
                    unsigned long count = 0, after = 0;
                    unsigned char* data = nullptr;
                    // The length counts units of four bytes, so up to 262144 bytes are read.
                    // Passing True deletes the property once it is read to its end, leaving it
                    // clear for the next drop.
                    XGetWindowProperty(display, window, atom("TEST_DROP"), 0, 1 << 16, True, AnyPropertyType, &type,
                                       &format, &count, &after, &data);
                    if (data != nullptr) {
                        // The count is in items of the property's format; it serves as a byte
                        // count because the text comes as 8-bit items.
                        text_.assign(reinterpret_cast<const char*>(data), count);
                        XFree(data);
                    }
                    // Marked before the answer: whoever hears of the drop's end sees the text.
                    finished_ = true;
                    reply("XdndFinished", 1, static_cast<long>(atom("XdndActionCopy")), 0);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        XDestroyWindow(display, window);
        XSync(display, False);
    }

    std::atomic<bool> stop_{false};
    std::atomic<Window> window_{0};
    std::atomic<int> positions_{0};
    std::atomic<int> leaves_{0};
    std::atomic<int> drops_{0};
    std::atomic<bool> finished_{false};
    std::string text_;
    // Declared last, so the flags, counters and text are initialised before the thread starts to
    // use them.
    std::thread thread_;
};

// Sets up a source window with a UI thread and a plain drop target, and drives both from the
// test's thread. Tests start a drag with StartDrag, move the pointer, wait through RunUntil and
// read the outcome from the source's results.
class DragSourceX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(client.IsOpen()) << "no X server";
        pump = CMessagePump::ForCurrentThread();
        source = std::make_shared<DragWindow>();
        source->Create(0, 0, 200, 120, CWindow::kFlagUIThread | CWindow::kFlagCenter, 0, "drag");
        ASSERT_TRUE(source->HasUIThread());
        ASSERT_NE(client.WaitForWindow("Q5_ContainerWindow"), 0u);
        // The program's own drop target, a window of its own at the top left.
        target = CWindow::CreateWindowed(0, 0, 200, 100, 0, 0, "target");
        ASSERT_TRUE(target->HasOwnWindow());
        ASSERT_NE(client.WaitForWindow("Q5_Window"), 0u);
        // A picture with a half-transparent red square in an opaque blue one.
        pixels.assign(kSide * kSide * 4, 0);
        for (int y = 0; y < kSide; ++y) {
            for (int x = 0; x < kSide; ++x) {
                // Four bytes per pixel, row by row, in the order red, green, blue, alpha. The
                // square covers 8 to 23 on both axes, so (16, 16) lies inside it and (2, 2)
                // outside.
                uint8_t* pixel = &pixels[static_cast<size_t>((y * kSide + x) * 4)];
                const bool inner = x >= 8 && x < 24 && y >= 8 && y < 24;
                pixel[0] = inner ? 255 : 0;
                pixel[2] = inner ? 0 : 255;
                pixel[3] = inner ? 128 : 255;
            }
        }
    }
    void TearDown() override {
        // The windows go first, while the pixels lent to the drag still exist. The window list is
        // shared by the whole program, so it is emptied for the next test.
        target.reset();
        source.reset();
        CWindowList::Instance().Clear();
    }

    // Waits must go through here and not through a plain sleep: the windows' messages are handled
    // only while this loop pumps. The condition is checked after each round of pumping and frames,
    // and the wait gives up after 30 seconds.
    bool RunUntil(const std::function<bool()>& done) {
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline) {
            pump->Pump();
            if (source->IsOpen()) source->Frame();
            if (target->IsOpen()) target->Frame();
            if (done()) return true;
            pump->WaitForWork(5);
        }
        return false;
    }

    // Holds the left button down on an empty part of the screen and starts a drag of the
    // payload from the window, as a press on it would; true once the drag offers its data.
    bool StartDrag() {
        const Atom selection = XInternAtom(client.Get(), "XdndSelection", False);
        // A drag before this one has let go of the selection.
        if (!RunUntil([&] { return XGetSelectionOwner(client.Get(), selection) == None; })) return false;
        // The pointer moves before the button goes down, so the press lands on the empty place and
        // not on whatever lay under the old position.
        client.MovePointer(kEmptyX, kEmptyY);
        client.Button(1, true);
        // The record points into the fixture's pixels without owning them, so that vector must not
        // be resized or changed while a drag may read it.
        auto record = std::make_unique<SDragImageRecord>(
            SDragImageRecord{pixels.data(), static_cast<uint32_t>(pixels.size()), kSide, kSide});
        // Calling release() hands the record over with the message, and this function no longer
        // frees it. The two kGrab values are the point of the picture that stays under the
        // pointer.
        const bool posted = source->PostUIMessage(
            CUIMessageWriter(ui_message::kStartDrag).Text(kPayload).Pointer(record.release()).Int32(kGrab).Int32(kGrab));
        if (!posted) return false;
        // The drag starts on another thread, so a successful post does not yet mean it is running;
        // an owner of the selection shows that it is.
        return RunUntil([&] { return XGetSelectionOwner(client.Get(), selection) != None; });
    }
    // The drag's picture window when it is at the place the pointer puts it.
    bool PictureAt(int pointerX, int pointerY) {
        // Exactly one picture window may exist, so one left over from an earlier drag fails the
        // check too. With the pointer at (100, 50) the picture must be at (96, 46) and measure 32
        // by 32.
        const std::vector<Window> windows = client.FindWindows(CDragSource::kImageClass);
        int x = 0, y = 0, w = 0, h = 0;
        return windows.size() == 1 && client.Geometry(windows[0], x, y, w, h) && x == pointerX - kGrab &&
               y == pointerY - kGrab && w == kSide && h == kSide;
    }
    // Counts the results since the test began, not since the last drag: a second drag waits for 2.
    // A surplus report is never equal to the count and ends in a timeout.
    bool Ended(size_t count) { return RunUntil([&] { return source->results.size() == count; }); }

    static constexpr int kSide = 32;
    static constexpr int kGrab = 4;
    // Clear of the target at the top left and of the accepting client, which covers 1000 to 1199
    // across and 700 to 899 down.
    static constexpr int kEmptyX = 640;
    static constexpr int kEmptyY = 1000;

    X11Client client;
    std::shared_ptr<CMessagePump> pump;
    std::shared_ptr<DragWindow> source;
    std::shared_ptr<CWindow> target;
    std::vector<uint8_t> pixels;
};

TEST_F(DragSourceX11Test, DroppedOnTheProgramsOwnWindowEndsWithoutEffect) {
    ASSERT_TRUE(StartDrag());
    client.MovePointer(100, 50);
    const CDropTarget* drop = target->GetDropTarget();
    ASSERT_NE(drop, nullptr);
    // The text and the picture's move come about independently, so both are awaited before either
    // is examined.
    ASSERT_TRUE(RunUntil([&] { return drop->HasData() && PictureAt(100, 50); }))
        << "the drop target never read the dragged text";
    EXPECT_EQ(drop->GetText(), kPayload);

    // The picture: premultiplied, in a window of 32 bits where the screen has one.
    const std::vector<Window> pictures = client.FindWindows(CDragSource::kImageClass);
    ASSERT_EQ(pictures.size(), 1u);
    // Read while the button is still down, because the picture window is gone once the drag ends.
    XImage* image = XGetImage(client.Get(), pictures[0], 0, 0, kSide, kSide, AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    // Inside the square red is 255 × 128 / 255 = 128, or 0x80, and the other colours are 0.
    // Outside it the opaque blue stays 0xFF.
    const uint32_t inner = static_cast<uint32_t>(XGetPixel(image, 16, 16));
    const uint32_t outer = static_cast<uint32_t>(XGetPixel(image, 2, 2));
    const int depth = image->depth;
    XDestroyImage(image);
    EXPECT_EQ(inner & 0xFFFFFF, 0x800000u) << "red at half opacity is premultiplied";
    EXPECT_EQ(outer & 0xFFFFFF, 0x0000FFu);
    // A window of less depth has no alpha bits, so the top byte is checked only at 32.
    if (depth == 32) {
        EXPECT_EQ(inner >> 24, 0x80u);
        EXPECT_EQ(outer >> 24, 0xFFu);
    }

    client.Button(1, false);
    ASSERT_TRUE(Ended(1));
    // The target has read the text by now, yet reading it does not count as accepting the drop.
    EXPECT_EQ(source->results[0], CDragSource::kDroppedWithoutEffect);
    EXPECT_TRUE(RunUntil([&] { return !drop->HasData(); })) << "the target was left";
    EXPECT_TRUE(client.FindWindows(CDragSource::kImageClass).empty()) << "the picture is gone";
}

TEST_F(DragSourceX11Test, DroppedOnAnAcceptingClientHandsOverTheText) {
    AcceptingClient other(1000, 700);
    ASSERT_TRUE(RunUntil([&] { return other.IsReady(); }));
    ASSERT_TRUE(StartDrag());
    client.MovePointer(1050, 750);
    client.MovePointer(1100, 800);
    // Waiting for a counted position makes sure the client has sent its acceptance before the
    // button is released.
    ASSERT_TRUE(RunUntil([&] { return other.positions() >= 1 && PictureAt(1100, 800); }));
    client.Button(1, false);
    ASSERT_TRUE(Ended(1));
    EXPECT_EQ(source->results[0], CDragSource::kDroppedWithEffect);
    EXPECT_EQ(other.drops(), 1);
    EXPECT_EQ(other.Text(), kPayload);

    // A second drag from the same window works the same way.
    const int positions = other.positions();
    ASSERT_TRUE(StartDrag());
    client.MovePointer(1110, 810);
    ASSERT_TRUE(RunUntil([&] { return other.positions() > positions; }));
    client.Button(1, false);
    ASSERT_TRUE(Ended(2));
    EXPECT_EQ(source->results[1], CDragSource::kDroppedWithEffect);
}

TEST_F(DragSourceX11Test, EscapeCancelsAndTheTargetIsLeft) {
    AcceptingClient other(1000, 700);
    ASSERT_TRUE(RunUntil([&] { return other.IsReady(); }));
    ASSERT_TRUE(StartDrag());
    client.MovePointer(1100, 800);
    ASSERT_TRUE(RunUntil([&] { return other.positions() >= 1; }));
    client.Tap(XK_Escape);
    ASSERT_TRUE(Ended(1));
    EXPECT_EQ(source->results[0], CDragSource::kCancelled);
    // The leave message reaches the client on its own thread and may come after the source's
    // report, so it is waited for. A drop is ruled out only after that.
    ASSERT_TRUE(RunUntil([&] { return other.leaves() == 1; }));
    EXPECT_EQ(other.drops(), 0);
    // The button has been down since StartDrag; without this release the server would carry it
    // pressed into the next test.
    client.Button(1, false);
}

TEST_F(DragSourceX11Test, ReleasedOverNothingEndsWithoutEffect) {
    ASSERT_TRUE(StartDrag());
    client.MovePointer(kEmptyX + 30, kEmptyY - 20);
    // The picture at (666, 976) shows that the drag has followed the pointer to (670, 980), so the
    // release is judged at the new place.
    ASSERT_TRUE(RunUntil([&] { return PictureAt(kEmptyX + 30, kEmptyY - 20); }));
    client.Button(1, false);
    ASSERT_TRUE(Ended(1));
    EXPECT_EQ(source->results[0], CDragSource::kDroppedWithoutEffect);
}

}  // namespace
