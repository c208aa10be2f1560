// Drops from another X client onto program windows on a private Xvfb server: a second
// connection plays the dragging client of the XDND protocol, offers its data through the
// XdndSelection and reads the window's answers. Every window reads what enters and
// refuses the drop; a file list hands over only local paths; oversized data is not read.

#include <gtest/gtest.h>

#include <X11/Xatom.h>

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
#include "ui/c_droptarget_x11.h"
#include "ui/c_skiawindow.h"
#include "ui/c_window.h"

namespace {

using test_support::AnswerSelectionRequest;
using test_support::X11Client;
using Clock = std::chrono::steady_clock;
// Upper bound for every wait in both threads. The loops leave as soon as their condition holds, so
// only a missing answer costs this much, and it then shows up as a failed expectation instead of a
// hang.
constexpr auto kLimit = std::chrono::seconds(30);

// What the dragging client saw of the window.
struct SDragOutcome {
    long version = 0;        // XdndAware of the top-level window, 0 when absent
    Window sentTo = 0;       // the window the messages went to (a proxy, or the top level)
    bool statusSeen = false;
    // Starts at -1, which has bit 0 set: if no status ever arrives, the check that "flags & 1" is
    // 0 fails instead of passing for a refusal.
    long statusFlags = -1;   // bit 0: the drop would be taken
    long statusAction = -1;
    bool finishedSeen = false;
    long finishedFlags = -1;
    // None is 0, so -1 cannot be mistaken for a refusal that was really received.
    long finishedAction = -1;
    // Plain int written by the source's thread, so read it only after Join(). While the drag runs,
    // use DragSource::GetDataRequests().
    int dataRequests = 0;
};

// The dragging side, on its own connection and thread: enter, position, then leave or
// drop once the test says what it waited for has happened.
class DragSource {
public:
    // The order of types is the order in which they are announced. The same payload is served for
    // whichever offered type the window asks for.
    DragSource(std::vector<std::string> types, std::string payload) : types_(std::move(types)), payload_(std::move(payload)) {}

    // The arguments are captured by value because the thread outlives this call. Call it once per
    // source: assigning over a std::thread that is still joinable terminates the program.
    void Start(Window topLevel, bool drop) {
        thread_ = std::thread([this, topLevel, drop] { Run(topLevel, drop); });
    }
    // Lets the source end the drag (leave or drop).
    void Finish() { finish_ = true; }
    // Turns true as the last act of Run(), after the closing message has been sent, or at once
    // when the window does not announce XDND.
    bool IsDone() const { return done_; }
    int GetDataRequests() const { return requests_; }
    // Waits for the thread, which makes its writes to outcome_ visible to the caller. It does not
    // pump the window, so a source still waiting for an answer would sit out kLimit here;
    // EndDrag() pumps first. Calling it again is harmless, and the reference lives as long as the
    // source.
    const SDragOutcome& Join() {
        finish_ = true;
        if (thread_.joinable()) thread_.join();
        return outcome_;
    }
    // A failed ASSERT returns from the test early, and destroying a joinable std::thread would
    // terminate the program, so the join happens here as well.
    ~DragSource() { Join(); }

private:
    // False creates the atom when it does not exist yet. Atoms belong to the server, so both
    // connections get the same number for a name.
    Atom A(const char* name) { return XInternAtom(client_.Get(), name, False); }

    // Builds one XDND client message. Slot 0 carries the source window in each of them, and that
    // is where the target sends its replies; the other four slots depend on the message type.
    void Send(Window to, const char* type, long l1, long l2, long l3, long l4) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = to;
        event.xclient.message_type = A(type);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(window_);
        event.xclient.data.l[1] = l1;
        event.xclient.data.l[2] = l2;
        event.xclient.data.l[3] = l3;
        event.xclient.data.l[4] = l4;
        XSendEvent(client_.Get(), to, False, NoEventMask, &event);
        // XdndLeave is the last request of a run, so without the flush it could stay in the output
        // buffer while the test waits for its effect.
        XFlush(client_.Get());
    }

    // Reads the first item of a 32-bit property. The result is 0 when the property is absent, has
    // another type or another format, which callers take as "not announced".
    long ReadWindowProperty(Window window, const char* name, Atom type) {
        Atom actual = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        long value = 0;
        if (XGetWindowProperty(client_.Get(), window, A(name), 0, 1, False, type, &actual, &format, &count, &after,
                               &data) == Success && data != nullptr) {
            // Xlib hands out 32-bit items as an array of long, even where long has 64 bits, so the
            // cast must be to long and not to a 32-bit type.
            if (count == 1 && format == 32) value = *reinterpret_cast<long*>(data);
            // Xlib can return a buffer that holds no items, so it is freed whether or not a value
            // was taken from it.
            XFree(data);
        }
        return value;
    }

    // Answers data requests and records replies until stop() or the limit.
    void Serve(const std::function<bool()>& stop) {
        const auto deadline = Clock::now() + kLimit;
        while (!stop() && Clock::now() < deadline) {
            // XNextEvent blocks on an empty queue. Asking XPending first keeps control here, so
            // stop() and the deadline are looked at again every few milliseconds.
            while (XPending(client_.Get()) > 0) {
                XEvent event;
                XNextEvent(client_.Get(), &event);
                if (event.type == SelectionRequest) {
                    Answer(event.xselectionrequest);
                } else if (event.type == ClientMessage && event.xclient.message_type == A("XdndStatus")) {
                    outcome_.statusSeen = true;
                    // A later status overwrites an earlier one. XdndStatus has its action in slot
                    // 4, while XdndFinished below has it in slot 2.
                    outcome_.statusFlags = event.xclient.data.l[1];
                    outcome_.statusAction = event.xclient.data.l[4];
                } else if (event.type == ClientMessage && event.xclient.message_type == A("XdndFinished")) {
                    outcome_.finishedSeen = true;
                    outcome_.finishedFlags = event.xclient.data.l[1];
                    outcome_.finishedAction = event.xclient.data.l[2];
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // Counts each request before replying, also one for a type that was not offered. A test that
    // sees the count rise therefore knows that the window has asked, not that the data has
    // arrived.
    void Answer(const XSelectionRequestEvent& request) {
        outcome_.dataRequests = ++requests_;
        bool offered = false;
        for (const std::string& type : types_) {
            offered = offered || A(type.c_str()) == request.target;
        }
        AnswerSelectionRequest(client_.Get(), request, offered, payload_);
    }

    // The thread's whole drag. The selection is owned and the type list published before XdndEnter
    // goes out, because the window may ask for either as soon as it learns of the drag.
    void Run(Window topLevel, bool drop) {
        Display* display = client_.Get();
        // Never mapped; it exists only to own the selection, carry XdndTypeList and receive the
        // replies.
        window_ = XCreateSimpleWindow(display, client_.Root(), -10, -10, 1, 1, 0, 0, 0);
        XSetSelectionOwner(display, A("XdndSelection"), window_, CurrentTime);
        // Format 32 properties are passed to Xlib as arrays of long, hence not a vector of a
        // 32-bit type.
        std::vector<long> atoms;
        for (const std::string& type : types_) atoms.push_back(static_cast<long>(A(type.c_str())));
        XChangeProperty(display, window_, A("XdndTypeList"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
        XFlush(display);

        outcome_.version = ReadWindowProperty(topLevel, "XdndAware", XA_ATOM);
        if (outcome_.version == 0) {
            done_ = true;
            return;
        }
        // XdndProxy names another window that takes the messages in place of this one; 0 means
        // there is none.
        const Window proxy = static_cast<Window>(ReadWindowProperty(topLevel, "XdndProxy", XA_WINDOW));
        outcome_.sentTo = proxy != 0 ? proxy : topLevel;
        // The protocol version travels in the top byte of slot 1: version 5 gives 0x05000000. The
        // smaller of the window's version and 5 is used.
        const long version = std::min<long>(outcome_.version, 5) << 24;
        // XdndEnter has room for three types. With four, slot 1 becomes 0x05000001 and the type
        // slots stay 0, so the target has to read XdndTypeList; with two, they hold both atoms and
        // a 0.
        const bool many = atoms.size() > 3;
        auto type = [&](size_t i) { return !many && i < atoms.size() ? atoms[i] : 0L; };
        Send(outcome_.sentTo, "XdndEnter", version | (many ? 1 : 0), type(0), type(1), type(2));
        // Root coordinates are packed as x in the upper and y in the lower 16 bits, so (10, 10) is
        // 0x000A000A.
        Send(outcome_.sentTo, "XdndPosition", 0, (10 << 16) | 10, CurrentTime, static_cast<long>(A("XdndActionCopy")));
        // Both conditions are needed: the window must have answered, and the test must have looked
        // at what entered. Data requests are served in the meantime.
        Serve([this] { return outcome_.statusSeen && finish_.load(); });
        if (drop) {
            Send(outcome_.sentTo, "XdndDrop", 0, CurrentTime, 0, 0);
            // Requests that arrive after the drop are still answered here, until the window
            // reports that it has finished.
            Serve([this] { return outcome_.finishedSeen; });
        } else {
            Send(outcome_.sentTo, "XdndLeave", 0, 0, 0, 0);
        }
        // Set last, so that a test that sees it finds nothing left to be sent.
        done_ = true;
    }

    X11Client client_;
    Window window_ = 0;
    std::vector<std::string> types_;
    std::string payload_;
    // The atomics are what the two threads share while the drag runs; outcome_ belongs to the
    // source's thread until it has been joined.
    std::atomic<bool> finish_{false};
    std::atomic<bool> done_{false};
    std::atomic<int> requests_{0};
    SDragOutcome outcome_;
    std::thread thread_;
};

// The windows live on the test's own thread and answer only while it pumps, so each wait for a
// window's reaction has to go through RunUntil() or Settle().
class DropTargetX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(client.IsOpen()) << "no X server";
        pump = CMessagePump::ForCurrentThread();
    }
    void TearDown() override { CWindowList::Instance().Clear(); }

    // Pumps before it tests the condition, so done() sees the effect of the same round. It returns
    // false at the limit without failing the test; the caller asserts on the result.
    bool RunUntil(const std::function<bool()>& done) {
        const auto deadline = Clock::now() + kLimit;
        while (Clock::now() < deadline) {
            pump->Pump();
            if (done()) return true;
            pump->WaitForWork(5);
        }
        return false;
    }
    // Lets the source end its drag while the window keeps answering.
    const SDragOutcome& EndDrag(DragSource& source) {
        source.Finish();
        // The source waits for messages that this thread must produce, so the pump runs until the
        // source is done, and only then is it joined.
        EXPECT_TRUE(RunUntil([&] { return source.IsDone(); }));
        return source.Join();
    }
    // A few rounds of the pump, for what has no sign of its own.
    void Settle() {
        // Twenty rounds of 5 ms, so at least 100 ms in all. Used before checking that something
        // did not happen, which no condition can wait for.
        for (int i = 0; i < 20; ++i) {
            pump->Pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    X11Client client;
    std::shared_ptr<CMessagePump> pump;
};

const std::string kPrivate = CDropTarget::kPrivateType;
const std::string kUriList = CDropTarget::kUriListType;

TEST_F(DropTargetX11Test, OwnTextIsReadAndTheDropRefused) {
    auto window = CWindow::CreateWindowed(0, 0, 200, 100, 0, 0, "drop");
    ASSERT_TRUE(window->HasOwnWindow());
    const CDropTarget* target = window->GetDropTarget();
    ASSERT_NE(target, nullptr);
    DragSource source({"text/plain", kPrivate}, "dragged text");
    source.Start(window->GetNativeWindow(), true);
    // The source holds back the drop until EndDrag(), so the text can be examined here while the
    // drag is still over the window.
    ASSERT_TRUE(RunUntil([&] { return target->HasData(); })) << "the entering text was never read";
    EXPECT_EQ(target->GetText(), "dragged text");
    const SDragOutcome& outcome = EndDrag(source);
    EXPECT_EQ(outcome.version, CDropTarget::kVersion);
    EXPECT_EQ(outcome.sentTo, window->GetNativeWindow());
    ASSERT_TRUE(outcome.statusSeen);
    EXPECT_EQ(outcome.statusFlags & 1, 0) << "the drop is not taken";
    EXPECT_EQ(outcome.statusAction, static_cast<long>(None));
    ASSERT_TRUE(outcome.finishedSeen) << "the source learns the drop is over";
    EXPECT_EQ(outcome.finishedFlags & 1, 0);
    EXPECT_EQ(outcome.finishedAction, static_cast<long>(None));
    // Needs no further pumping: by the time the source has seen XdndFinished, the data must
    // already be gone.
    EXPECT_FALSE(target->HasData());
}

TEST_F(DropTargetX11Test, FileListOfManyTypesHandsOverOnlyLocalPathsThroughTheProxy) {
    auto window = std::make_shared<CSkiaWindow>(200, 100, true);
    ASSERT_TRUE(window->HasOwnWindow());
    ASSERT_NE(window->GetContainer(), 0u);
    const CDropTarget* target = window->GetDropTarget();
    ASSERT_NE(target, nullptr);
    // More than three types: the list is read from the source's XdndTypeList.
    DragSource source({"text/plain", "UTF8_STRING", "text/x-moz-url", kUriList},
                      "# list\r\nfile:///tmp/a%20b.zip\r\nhttp://example.invalid/x\r\nfile://elsewhere/etc/passwd\r\n"
                      "file://localhost/tmp/c\r\n");
    // The drag is aimed at the container, whose XdndProxy redirects the messages to the window
    // inside it.
    source.Start(window->GetContainer(), false);
    ASSERT_TRUE(RunUntil([&] { return target->HasData(); }));
    // Of the five lines, the comment, the http address and the file on another host are left out.
    // "%20" becomes a space, and "localhost" counts as this machine.
    EXPECT_EQ(target->GetText(), "/tmp/a b.zip\n/tmp/c");
    const SDragOutcome& outcome = EndDrag(source);
    EXPECT_EQ(outcome.sentTo, window->GetNativeWindow()) << "the container hands drops to the own window";
    EXPECT_TRUE(outcome.statusSeen);
    EXPECT_EQ(outcome.statusFlags & 1, 0);
    // A leave has no reply, so unlike after a drop the window may still have to process it when
    // the source is done.
    ASSERT_TRUE(RunUntil([&] { return !target->HasData(); })) << "leaving clears what entered";
}

TEST_F(DropTargetX11Test, OversizedDataAndUnknownTypesAreNotTaken) {
    auto window = CWindow::CreateWindowed(0, 0, 200, 100, 0, 0, "drop");
    const CDropTarget* target = window->GetDropTarget();
    ASSERT_NE(target, nullptr);
    {
        // One byte past the limit, the smallest payload that must be turned down.
        DragSource source({kPrivate}, std::string(CDropTarget::kMaxPayloadBytes + 1, 'x'));
        source.Start(window->GetNativeWindow(), false);
        // The request shows that the window wanted the type; Settle() then gives the reply time to
        // arrive, so the empty result comes from its size and not from looking too early.
        ASSERT_TRUE(RunUntil([&] { return source.GetDataRequests() == 1; }));
        Settle();
        EXPECT_FALSE(target->HasData()) << "more than the limit is not read";
        EXPECT_TRUE(target->GetText().empty());
        EXPECT_TRUE(EndDrag(source).statusSeen);
    }
    {
        DragSource source({"image/png", "text/html"}, "<b>x</b>");
        source.Start(window->GetNativeWindow(), false);
        // Gives the window time to ask for data, so that the count of 0 below means something.
        Settle();
        const SDragOutcome& outcome = EndDrag(source);
        EXPECT_TRUE(outcome.statusSeen) << "an unknown drag is still answered";
        EXPECT_EQ(outcome.dataRequests, 0) << "nothing is asked of types the program has no use for";
        EXPECT_FALSE(target->HasData());
    }
}

TEST_F(DropTargetX11Test, WindowsMadeWithoutADropTargetDoNotAdvertiseOne) {
    auto window = CWindow::CreateWindowed(0, 0, 200, 100, CWindow::kFlagNoDropTarget, 0, "no drop");
    ASSERT_TRUE(window->HasOwnWindow());
    EXPECT_EQ(window->GetDropTarget(), nullptr);
    DragSource source({kPrivate}, "x");
    source.Start(window->GetNativeWindow(), false);
    // Joined without pumping: with no XdndAware, Run() ends before it sends a message, so there is
    // no answer to wait for.
    EXPECT_EQ(source.Join().version, 0);
}

}  // namespace
