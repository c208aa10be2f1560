#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ui/c_display_x11.h"
#include "ui/c_scrollbar_x11.h"
#include "ui/window_edges.h"

class CUIMessageReader;

// What a window's UI thread is started with and what the two threads share: the
// creation values (fixed before the thread starts), the container's place and focus as
// the UI thread's events tell them (read by the main thread without asking the server),
// and the thread's end. Held by both sides, so whichever lets go last frees it.
struct SUIThreadBlock {
    // ---- Creation values ----
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;  // client size of the own window
    int32_t height = 0;
    int32_t border = 0;
    std::string title;
    std::string className;  // WM_CLASS of the container
    uint32_t mainThreadId = 0;  // receiver of the UI thread's messages
    uint64_t mainReceiver = 0;  // the window's message-only handle on the main thread
    bool scrollBar = false;
    bool layered = false;
    bool borderless = false;
    bool dwmFrame = false;
    bool show = false;
    bool maximizeBox = false;
    bool resizable = false;
    bool center = false;
    bool positionGiven = false;
    bool topmost = false;
    bool toolWindow = false;
    bool overlay = false;
    bool minimized = false;
    bool maximized = false;
    bool noActivate = false;

    // ---- Written by the UI thread ----
    std::atomic<uint32_t> uiThreadId{0};
    std::atomic<Window> container{0};
    std::atomic<int32_t> containerX{0};
    std::atomic<int32_t> containerY{0};
    std::atomic<int32_t> containerWidth{0};
    std::atomic<int32_t> containerHeight{0};
    std::atomic<bool> containerFocused{false};
    // The width the container's scroll bar takes from the client area (0 without one,
    // and while full screen hides it).
    std::atomic<int32_t> scrollBarWidth{0};
    std::atomic<bool> displayLost{false};

    // ---- Written by the main thread ----
    std::atomic<Window> child{0};  // the own window, which takes the focus from the container
    std::atomic<bool> cancelModal{false};  // ends a move loop at once

    // ---- The thread's end ----
    std::mutex endLock;
    std::condition_variable endSignal;
    bool finished = false;

    // Waits up to milliseconds for the thread's end; true when it has ended.
    bool WaitForEnd(uint32_t milliseconds);
};

// The thread that owns a window's outer top-level window, the container, and runs its
// message loop, so that moving the window and the window manager's doings never stall
// the main thread's frames. The own window inside belongs to the main thread; the two
// talk through UI messages. Lives on the UI thread's stack.
class CUIThread : public IDisplayEventHandler {
public:
    // The thread's entry.
    static void Run(std::shared_ptr<SUIThreadBlock> block);

    explicit CUIThread(std::shared_ptr<SUIThreadBlock> block);
    ~CUIThread() override;
    CUIThread(const CUIThread&) = delete;
    CUIThread& operator=(const CUIThread&) = delete;

    void HandleDisplayEvent(XEvent& event) override;
    void OnDisplayLost() override;

private:
    void Execute();
    bool CreateContainer();
    void Report(Window container);
    void PostToMain(const class CUIMessageWriter& message);
    void OnMessage(uint32_t message, CUIMessageReader* reader);
    void HandleUIMessage(CUIMessageReader& reader);
    // Runs a drag of a text offered to other clients (UI message 0xE106) and tells the
    // main thread how it ended.
    void StartDrag(CUIMessageReader& reader);
    void ShowContainer(bool show);
    void CenterContainer(bool workArea);
    void MoveContainer(int32_t x, int32_t y);
    void RunMoveLoop(int32_t grabX, int32_t grabY);
    // Follows the pointer with the container's pointer grab until the left button goes
    // up: follow gets each new place on the screen, release the last one. pressSeen: the
    // press came to this connection. False when the grab could not be had.
    bool FollowPointer(Cursor cursor, bool pressSeen, const std::function<void(int32_t, int32_t)>& follow, int32_t& releaseX,
                       int32_t& releaseY);
    void PostSizeMoveEnded(int32_t screenX, int32_t screenY);
    // The border of a borderless resizable container: its cursor and a press on it.
    void TrackEdgeCursor(int32_t x, int32_t y);
    void BeginEdgeResize(EWindowEdge edge, int32_t screenX, int32_t screenY);
    void RunResizeLoop(EWindowEdge edge, int32_t screenX, int32_t screenY);
    Cursor GetEdgeCursor(EWindowEdge edge);
    void SetContainerRect(const SPixelRect& rect);
    void LayoutScrollBar();
    void OnScrolled(int32_t position, const SScrollBarValues& values);
    void SetFullscreen(bool on);
    void ApplySizeHints();
    void FocusChild();
    void DestroyContainer();

    std::shared_ptr<SUIThreadBlock> block_;
    CDisplay* display_ = nullptr;
    Window container_ = 0;
    bool fullscreen_ = false;
    SPixelRect savedRect_;
    int32_t minWidth_ = 0;
    int32_t minHeight_ = 0;
    int32_t maxWidth_ = 0;
    int32_t maxHeight_ = 0;
    bool focusOnMap_ = false;
    bool reparented_ = false;
    std::unique_ptr<CScrollBar> scrollBar_;
    bool edgeResize_ = false;
    bool dragActive_ = false;
    EWindowEdge cursorEdge_ = EWindowEdge::kNone;
};
