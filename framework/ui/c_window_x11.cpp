/*
 * Runs one X11 window on the framework's main thread: creates it, turns X events into input-state
 * calls and tracks its place and size from those events. Create opens a top-level window or, with
 * the UI-thread flag, a child inside a container that another thread makes. That thread gets its
 * settings and publishes its geometry through the shared block, while commands and reports travel
 * as pump messages. HandleDisplayEvent takes the X events, and Frame picks up changes of the
 * container. A DestroyNotify or a lost display leads to OnDestroy, after which Frame returns
 * false.
 */
#include "ui/c_window.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <chrono>

#include "foundation/text/c_logline.h"
#include "foundation/text/i_textstream.h"
#include "foundation/text/string_utils.h"
#include "lua/c_luamanager.h"
#include "platform/c_messagepump.h"
#include "system/c_system.h"
#include "system/c_systemconsole.h"
#include "system/c_windowlist.h"
#include "ui/c_droptarget_x11.h"
#include "ui/c_uithread.h"
#include "ui/keysym_map_x11.h"
#include "ui/ui_messages.h"

namespace {

// StructureNotifyMask brings the ConfigureNotify and DestroyNotify events that resizing and
// closing depend on. ClientMessage and SelectionNotify need no bit here, as X delivers them
// without a mask.
constexpr long kOwnWindowEvents = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                                  PointerMotionMask | EnterWindowMask | LeaveWindowMask | FocusChangeMask |
                                  ExposureMask | StructureNotifyMask;

// The framework's key codes of the mouse buttons and wheel steps.
constexpr int32_t kCodeLeft = 0;
// X numbers the middle button 2 and the right one 3, while here right comes before middle, so
// HandleButton maps them by name and not by arithmetic.
constexpr int32_t kCodeRight = 1;
constexpr int32_t kCodeMiddle = 2;
constexpr int32_t kCodeX1 = 3;
constexpr int32_t kCodeX2 = 4;

// The steady clock keeps the deadline in WaitForContainer unaffected when the system time is set
// forward or back.
uint64_t WindowNowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace

namespace {
// One title for the whole process, without a lock. GetWindowTitle hands out a reference to it, so
// a later SetWindowTitle shows through references already taken.
std::string g_windowTitle;
}  // namespace

void CWindow::SetWindowTitle(const std::string& title) {
    g_windowTitle = title;
}

const std::string& CWindow::GetWindowTitle() {
    return g_windowTitle;
}

CWindow::CWindow() = default;

// Tears down in a fixed order: Lua references, UI thread, message receiver, own window. It must
// run on the thread that created the window, because the receiver is looked up in the pump of the
// current thread.
CWindow::~CWindow() {
    ReleaseDragCallbacks();
    if (uiThread_.joinable()) {
        // Stored before the messages are posted, so a UI thread woken by them already finds the
        // flag set.
        block_->cancelModal.store(true);
        const uint32_t uiThread = block_->uiThreadId.load();
        const uint64_t container = block_->container.load();
        SPumpMessage message;
        message.window = container;
        message.message = kWindowMessageCancelMode;
        CMessagePump::PostThreadMessage(uiThread, message);
        message.message = kWindowMessageClose;
        CMessagePump::PostThreadMessage(uiThread, message);
        bool ended = block_->WaitForEnd(0);
        // Each attempt posts the close message again and waits up to 500 ms, so six attempts hold
        // the main thread for about 3 seconds at most. While a drag is in progress the loop is
        // skipped and the thread is left behind unless it has already ended.
        for (int32_t attempt = 0; attempt < kCloseAttempts && !ended && !dragInProgress_; ++attempt) {
            CMessagePump::PostThreadMessage(uiThread, message);
            ended = block_->WaitForEnd(kCloseWaitMs);
        }
        if (ended) {
            uiThread_.join();
        } else {
            // There is no safe way to stop a thread from outside: it is left behind with
            // the block it shares, which it frees when it ends.
            LOG_LINE << "The UI thread of window " << GetClassName() << " did not end; leaving it behind" << kEndLine;
            uiThread_.detach();
        }
    }
    // The receiver's callback holds a bare this pointer, so it has to leave the pump before the
    // object is gone.
    if (receiver_ != 0) {
        CMessagePump::ForCurrentThread()->RemoveReceiver(receiver_);
    }
    // The handle is copied first because ForgetNativeWindow sets it to zero. The handler is gone
    // before the window is destroyed, so the resulting DestroyNotify does not reach this dying
    // object. A child is not destroyed here: in X it goes together with its container.
    if (window_ != 0 && display_ != nullptr) {
        const Window own = window_;
        const bool topLevel = container_ == 0;
        ForgetNativeWindow();
        if (topLevel && !display_->IsBroken()) {
            XDestroyWindow(display_->Get(), own);
            display_->Flush();
        }
    }
}

// The input state is bound here and not in Create, so a window set up through Create alone still
// has to get its SetWindow call.
std::shared_ptr<CWindow> CWindow::CreateWindowed(int32_t, int32_t, int32_t width, int32_t height, uint32_t flags,
                                                 int32_t border, const std::string& title) {
    auto window = std::make_shared<CWindow>();
    window->Create(0, 0, width, height, flags, border, title);
    if ((flags & kFlagHidden) == 0) {
        window->Show();
    }
    window->input_.SetWindow(window.get());
    window->input_.ReadPointer();
    return window;
}

// Works in stages that may stop early: display, container, own window, then the helpers that need
// the own window's handle. A stop leaves window_ at 0, which the other methods test before they
// touch the display.
void CWindow::Create(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t flags, int32_t border,
                     const std::string& title) {
    flags_ = flags;
    border_ = border;
    display_ = CDisplay::ForCurrentThread();
    if (display_ == nullptr) {
        // No display: the window is inert and leaves the window list at its first frame.
        closed_ = true;
        return;
    }
    if ((flags & kFlagUIThread) != 0) {
        StartUIThread(x, y, width, height, title);
        WaitForContainer();
        if (container_ == 0) {
            LOG_LINE << "The UI thread of window " << GetClassName() << " reported no container window" << kEndLine;
            return;
        }
    }
    // Such a window may have a container but gets no X window of its own here, so it has no
    // handler, input context or drop target and its client size stays 0.
    if ((flags & (kFlagLayered | kFlagNoOwnWindow)) != 0) {
        return;
    }

    Display* display = display_->Get();
    const bool inset = container_ != 0 && (flags & kFlagBorderless) != 0;
    XSetWindowAttributes attributes{};
    attributes.background_pixel = BlackPixel(display, display_->GetScreen());
    attributes.event_mask = kOwnWindowEvents;
    const Window parent = container_ != 0 ? container_ : display_->GetRoot();
    // X rejects a window with a zero width or height, hence the minimum of 1. A borderless child
    // starts inside the container's edge: a border of 4 puts it at (4, 4).
    window_ = XCreateWindow(display, parent, inset ? border : 0, inset ? border : 0,
                            static_cast<unsigned>(std::max(1, width)), static_cast<unsigned>(std::max(1, height)), 0,
                            CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attributes);
    if (window_ == 0) {
        return;
    }
    // From here the display holds a plain pointer to this object; ForgetNativeWindow takes it
    // back.
    display_->SetHandler(window_, this);
    clientWidth_ = width;
    clientHeight_ = height;

    if (container_ == 0) {
        // A top-level window of the main thread names itself to the window manager.
        display_->NameWindow(window_, GetClassName(), title);
        if ((flags & kFlagBorderless) != 0) {
            display_->SetUndecorated(window_);
        }
        // Centering has to follow the assignment of the client size above, since Center computes
        // the position from it.
        if ((flags & kFlagCenter) != 0) {
            Center(true);
        }
    }
    // Without an input method the context stays null and HandleKey falls back to XLookupString.
    if (XIM method = display_->GetInputMethod()) {
        inputContext_ = XCreateIC(method, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, window_,
                                  XNFocusWindow, window_, nullptr);
    }
    if ((flags & kFlagNoDropTarget) == 0) {
        dropTarget_ = std::make_unique<CDropTarget>(*display_, window_, container_ != 0 ? container_ : window_);
    }
    // Fits the child to the container before it is mapped, so it does not first appear in the
    // requested size.
    UpdateLayout();
    if (container_ != 0) {
        block_->child.store(window_);
        XMapWindow(display, window_);
    }
    display_->Flush();
}

// Registers the receiver and fills the block before the thread starts. The report of the container
// therefore has a receiver waiting, and the plain fields of the block need no lock, as starting a
// thread makes earlier writes visible to it.
void CWindow::StartUIThread(int32_t x, int32_t y, int32_t width, int32_t height, const std::string& title) {
    const std::shared_ptr<CMessagePump> pump = CMessagePump::ForCurrentThread();
    receiver_ = CMessagePump::NewWindowHandle();
    // A message without a payload is passed on as null with size 0, which OnPumpMessage discards.
    pump->AddReceiver(receiver_, [this](const SPumpMessage& message) {
        const uint8_t* data = message.data ? message.data->data() : nullptr;
        OnPumpMessage(message.message, data, message.data ? static_cast<uint32_t>(message.data->size()) : 0);
    });

    block_ = std::make_shared<SUIThreadBlock>();
    SUIThreadBlock& block = *block_;
    block.x = x;
    block.y = y;
    block.width = std::max(1, width);
    block.height = std::max(1, height);
    block.title = title;
    block.className = "Q5_ContainerWindow";
    block.mainThreadId = pump->GetThreadId();
    block.mainReceiver = receiver_;
    block.border = border_;
    block.scrollBar = (flags_ & kFlagScrollBar) != 0;
    block.layered = (flags_ & kFlagLayered) != 0;
    block.borderless = (flags_ & kFlagBorderless) != 0;
    block.dwmFrame = (flags_ & kFlagDwmFrame) != 0;
    block.show = (flags_ & kFlagHidden) == 0;
    block.maximizeBox = (flags_ & kFlagMaximizeBox) != 0;
    block.resizable = (flags_ & kFlagResizable) != 0;
    block.center = (flags_ & kFlagCenter) != 0;
    block.positionGiven = (flags_ & kFlagPosition) != 0;
    block.topmost = (flags_ & kFlagTopmost) != 0;
    block.toolWindow = (flags_ & kFlagToolWindow) != 0;
    block.overlay = (flags_ & kFlagOverlay) != 0;
    block.minimized = (flags_ & kFlagMinimized) != 0;
    block.maximized = (flags_ & kFlagMaximized) != 0;
    block.noActivate = (flags_ & kFlagNoActivate) != 0;
    // The thread receives its own shared pointer to the block, so the block stays valid even when
    // this window ends first and the thread is detached.
    uiThread_ = std::thread(&CUIThread::Run, block_);
}

// Blocks the main thread until the container is reported or 10 seconds have passed. Only messages
// for this window's receiver are dispatched meanwhile; the others stay queued for the main loop.
// It returns nothing, so the caller tests container_ to learn the outcome.
void CWindow::WaitForContainer() {
    const std::shared_ptr<CMessagePump> pump = CMessagePump::ForCurrentThread();
    const uint64_t deadline = WindowNowMs() + kHandshakeTimeoutMs;
    for (;;) {
        pump->DispatchMessagesFor(receiver_);
        if (uiReady_) {
            return;
        }
        const uint64_t now = WindowNowMs();
        if (now >= deadline) {
            LOG_LINE << "Gave up waiting for the UI thread of window " << GetClassName() << kEndLine;
            return;
        }
        if (pump->GetQueuedCount() > 0) {
            // Messages for others wait in the queue: a wait would return at once.
            CSystem::Sleep(1);
        } else {
            // The wait is cut to what is left, so with 35 ms remaining it lasts at most 35 ms.
            // Otherwise 100 ms is the limit before the state is checked again.
            pump->WaitForWork(static_cast<int32_t>(std::min<uint64_t>(deadline - now, 100)));
        }
    }
}

// Lets through user messages whose payload the reader accepts and drops the rest silently.
void CWindow::OnPumpMessage(uint32_t message, const uint8_t* data, uint32_t size) {
    if (message != kWindowMessageUser || data == nullptr) {
        return;
    }
    CUIMessageReader reader(data, size);
    if (reader.HasError()) {
        return;
    }
    HandleUIMessage(reader.GetCode(), reader);
}

// Handles the UI thread's reports on the main thread. Cases with a payload read all their fields
// first and then check the reader once, so a message cut short changes nothing.
void CWindow::HandleUIMessage(uint16_t code, CUIMessageReader& reader) {
    switch (code) {
        case ui_message::kContainerCreated: {
            const int32_t container = reader.Int32();
            if (!reader.HasError()) {
                // The handle travels as a signed 32-bit number. Going through uint32_t keeps a set
                // top bit from being extended: 0x80000001 would otherwise become
                // 0xFFFFFFFF80000001 where Window has 64 bits.
                container_ = static_cast<Window>(static_cast<uint32_t>(container));
                uiReady_ = true;
            }
            break;
        }
        // The move loop of the UI thread takes the pointer, so the release of the left button is
        // replayed here; otherwise the input state would keep it down.
        case ui_message::kSizeMoveEnded: {
            const int32_t x = reader.Int32();
            const int32_t y = reader.Int32();
            if (!reader.HasError()) {
                const float point[2] = {static_cast<float>(x), static_cast<float>(y)};
                input_.KeyEvent(kCodeLeft, false, point);
            }
            break;
        }
        case ui_message::kDragEnded: {
            const uint8_t result = reader.Byte();
            if (reader.HasError() || !dragInProgress_) {
                break;
            }
            // The result is an index: 0 dropped, 1 no effect, 2 cancelled. A higher value calls
            // nothing but still ends the drag and releases the callbacks.
            const int32_t refs[3] = {dragDroppedRef_, dragNoEffectRef_, dragCancelledRef_};
            if (result < 3 && refs[result] != -1) {
                CallLuaReference(refs[result]);
            }
            dragInProgress_ = false;
            ReleaseDragCallbacks();
            break;
        }
        // Moves end in the order they began, so each report belongs to the front entry. With a
        // queue of -1 and 7 the first report calls nothing and the second calls 7. The entry is
        // removed before the call, so a callback that begins another move finds the queue already
        // in step.
        case ui_message::kMoveEnded:
            if (!dragMoveQueue_.empty()) {
                const int32_t ref = dragMoveQueue_.front();
                dragMoveQueue_.erase(dragMoveQueue_.begin());
                if (ref != -1) {
                    CallLuaReference(ref);
                }
            }
            break;
        default:
            break;
    }
}

// Layout runs before input, so the client size already matches the container when the input state
// does its step. A false result means the window is closed.
bool CWindow::Frame() {
    if (closed_) {
        return false;
    }
    UpdateLayout();
    input_.Frame();
    inFront_ = IsInFront();
    return true;
}

// The keyboard focus may rest on the own window or on the container. The second is known to the UI
// thread, which shares it through the block.
bool CWindow::IsInFront() const {
    return focused_ || (block_ != nullptr && block_->containerFocused.load());
}

// Gives the screen position of the client area's top left corner. For a borderless child the
// border is added to the container's position: a container at 100 with a border of 4 gives 104.
void CWindow::GetClientOrigin(int32_t& x, int32_t& y) const {
    if (block_ != nullptr && container_ != 0) {
        const int32_t inset = (flags_ & kFlagBorderless) != 0 ? border_ : 0;
        x = block_->containerX.load() + inset;
        y = block_->containerY.load() + inset;
        return;
    }
    x = topLevelX_;
    y = topLevelY_;
}

// Right and bottom lie just past the area: an origin of 100 with a width of 800 gives 900.
SPixelRect CWindow::GetScreenClientRect() const {
    int32_t x = 0;
    int32_t y = 0;
    GetClientOrigin(x, y);
    return SPixelRect{x, y, x + clientWidth_, y + clientHeight_};
}

// Fits a child to its container; a top-level window takes its size from ConfigureNotify instead.
// Calling it every frame is cheap, since an unchanged size sends no request.
void CWindow::UpdateLayout() {
    if (window_ == 0 || display_ == nullptr || display_->IsBroken()) {
        return;
    }
    if (container_ != 0 && block_ != nullptr) {
        const bool inset = (flags_ & kFlagBorderless) != 0;
        const int32_t offset = inset ? border_ : 0;
        // The container's scroll bar, when it has one, takes the right of its client area.
        const int32_t width = block_->containerWidth.load() - 2 * offset - block_->scrollBarWidth.load();
        // For a borderless child in a container 800 wide with a border of 4 and a scroll bar of
        // 16, the width is 800 - 8 - 16 = 776. When the result is zero or negative the last usable
        // size is kept.
        const int32_t height = block_->containerHeight.load() - 2 * offset;
        if (width > 0 && height > 0 && (width != clientWidth_ || height != clientHeight_)) {
            XMoveResizeWindow(display_->Get(), window_, offset, offset, static_cast<unsigned>(width),
                              static_cast<unsigned>(height));
            // The new size is stored before OnResize, so an override reads the current values.
            clientWidth_ = width;
            clientHeight_ = height;
            OnResize();
        }
    }
}

void CWindow::Show() {
    if (container_ != 0) {
        PostUIMessage(CUIMessageWriter(ui_message::kShow).Byte(0));
        return;
    }
    if (window_ == 0 || display_ == nullptr) {
        return;
    }
    XMapRaised(display_->Get(), window_);
    display_->Flush();
}

void CWindow::Center(bool workArea) {
    if (container_ != 0) {
        PostUIMessage(CUIMessageWriter(ui_message::kCenter).Byte(workArea ? 1 : 0));
        return;
    }
    if (window_ == 0 || display_ == nullptr) {
        return;
    }
    const SPixelRect area =
        workArea ? display_->GetWorkArea()
                 : SPixelRect{0, 0, DisplayWidth(display_->Get(), display_->GetScreen()),
                              DisplayHeight(display_->Get(), display_->GetScreen())};
    // For an area from 100 to 1900 and a width of 800 this gives (1800 - 800) / 2 + 100 = 600. The
    // position is stored at once, without waiting for the server to report it.
    topLevelX_ = (area.right - area.left - clientWidth_) / 2 + area.left;
    topLevelY_ = (area.bottom - area.top - clientHeight_) / 2 + area.top;
    XMoveWindow(display_->Get(), window_, topLevelX_, topLevelY_);
    display_->Flush();
}

void CWindow::BeginDragMove(const int32_t point[2], const int32_t grab[2], int32_t luaRef) {
    if (container_ == 0) {
        // The window moves as a system move would: the press point stays under the pointer.
        StartOwnMove();
        return;
    }
    // An entry is queued even for -1, because every kMoveEnded report takes one off.
    dragMoveQueue_.push_back(luaRef);
    int32_t grabX = ui_message::kNoGrabPoint;
    int32_t grabY = ui_message::kNoGrabPoint;
    // The grab point arrives relative to the child and is sent relative to the container: (10, 5)
    // with a border of 4 becomes (14, 9). It counts as absent only when both coordinates carry the
    // no-grab value.
    if (grab[0] != ui_message::kNoGrabPoint || grab[1] != ui_message::kNoGrabPoint) {
        const int32_t inset = (flags_ & kFlagBorderless) != 0 ? border_ : 0;
        grabX = grab[0] + inset;
        grabY = grab[1] + inset;
    }
    if (display_ != nullptr && !display_->IsBroken()) {
        // The press gave this connection the pointer; the UI thread's move loop takes it.
        XUngrabPointer(display_->Get(), CurrentTime);
        display_->Flush();
    }
    PostUIMessage(CUIMessageWriter(ui_message::kBeginMove).Int32(point[0]).Int32(point[1]).Int32(grabX).Int32(grabY));
}

// Checks everything that can fail before it changes any state, so a refused start leaves the
// window as it was. A move already under way is not restarted.
void CWindow::StartOwnMove() {
    if (window_ == 0 || display_ == nullptr || display_->IsBroken() || moving_) {
        return;
    }
    Display* display = display_->Get();
    int32_t pointerX = 0;
    int32_t pointerY = 0;
    uint32_t buttons = 0;
    // A button already up (released before the move began) ends it before it starts.
    if (!display_->QueryPointer(pointerX, pointerY, buttons) || (buttons & Button1Mask) == 0) {
        return;
    }
    int originX = 0;
    int originY = 0;
    Window child = 0;
    // Asks the server for the real position, since the remembered one may lag behind and an error
    // in it would make the window jump at the first motion.
    if (!XTranslateCoordinates(display, window_, display_->GetRoot(), 0, 0, &originX, &originY, &child)) {
        return;
    }
    // The frames go on while the window moves: the pointer's events come to this window
    // until the button goes up, and move it.
    if (XGrabPointer(display, window_, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
                     GrabModeAsync, None, None, CurrentTime) != GrabSuccess) {
        return;
    }
    moving_ = true;
    topLevelX_ = originX;
    topLevelY_ = originY;
    // This distance stays constant during the move. A pointer at 350 over an origin of 300 gives
    // 50, and when the pointer reaches 400 the window goes to 350.
    moveOffsetX_ = pointerX - originX;
    moveOffsetY_ = pointerY - originY;
    display_->Flush();
}

// Returns true for events it has used up. Presses and releases of other buttons are swallowed
// during a move, so the input state does not see them; keys, exposures and the rest go on to the
// normal handling.
bool CWindow::HandleMoveEvent(XEvent& event) {
    if (!moving_) {
        return false;
    }
    int32_t x = 0;
    int32_t y = 0;
    bool ended = false;
    if (event.type == MotionNotify) {
        // Only the latest place of the pointer matters.
        XEvent next;
        // Pulls waiting motion events out of the queue, even from behind other events. A release
        // among those stays queued and ends the move when its turn comes.
        while (XCheckTypedWindowEvent(display_->Get(), window_, MotionNotify, &next)) {
            event = next;
        }
        x = event.xmotion.x_root;
        y = event.xmotion.y_root;
    } else if (event.type == ButtonRelease && event.xbutton.button == Button1) {
        x = event.xbutton.x_root;
        y = event.xbutton.y_root;
        ended = true;
    } else {
        return event.type == ButtonPress || event.type == ButtonRelease;
    }
    topLevelX_ = x - moveOffsetX_;
    topLevelY_ = y - moveOffsetY_;
    XMoveWindow(display_->Get(), window_, topLevelX_, topLevelY_);
    if (ended) {
        moving_ = false;
        // Waited for, so that whoever hears of the end next finds the pointer free.
        XUngrabPointer(display_->Get(), CurrentTime);
        XSync(display_->Get(), False);
        // The release still reaches the input state, so no button stays down.
        const float point[2] = {static_cast<float>(moveOffsetX_), static_cast<float>(moveOffsetY_)};
        input_.KeyEvent(kCodeLeft, false, point);
    }
    display_->Flush();
    return true;
}

// Has an effect only on a window with a container; a top-level one ignores it.
void CWindow::ToggleFullscreen() {
    if (container_ != 0) {
        PostUIMessage(CUIMessageWriter(ui_message::kToggleFullscreen));
    }
}

// Returns false when there is no container to address; otherwise the result is that of the post.
bool CWindow::PostUIMessage(const CUIMessageWriter& message) {
    if (container_ == 0 || block_ == nullptr) {
        return false;
    }
    return message.Post(block_->uiThreadId.load(), container_);
}

// Runs its body once, however often it is called. The flags are set before the Lua call, so a
// callback that gets here again does nothing and already sees the window as closed.
void CWindow::OnDestroy() {
    if (destroyHandled_) {
        return;
    }
    destroyHandled_ = true;
    closed_ = true;
    if (closeCallback_ != -1) {
        CallLuaReference(closeCallback_);
    }
}

void CWindow::OnDestroyMessage() {
    OnDestroy();
}

// Has to be called while the window is still listed; once it has been removed, the last window
// would give a count of 0 and the loop would go on.
void CWindow::QuitIfLastWindowCloses() {
    // The window being destroyed is still in the list: one window means the last one.
    const CSystemConsole& console = CSystemConsole::Instance();
    if (CWindowList::Instance().GetCount() == 1 && !console.HasTerminal() && !console.IsConsolePresent()) {
        CMessagePump::PostQuitMessage(0);
    }
}

void CWindow::CallLuaReference(int32_t ref) {
    if (CLuaManager* lua = CLuaManager::GetInstance()) {
        lua->CallReference(ref);
    }
}

// Each reference becomes -1 even when Lua is gone, so calling this again, as the destructor does
// after a finished drag, releases nothing twice.
void CWindow::ReleaseDragCallbacks() {
    CLuaManager* lua = CLuaManager::GetInstance();
    for (int32_t* ref : {&dragDroppedRef_, &dragNoEffectRef_, &dragCancelledRef_}) {
        if (*ref != -1 && lua != nullptr) {
            lua->ReleaseReference(*ref);
        }
        *ref = -1;
    }
}

void CWindow::ShowCursorShape(int32_t shape) {
    if (window_ == 0 || display_ == nullptr || display_->IsBroken() || shape == cursorShown_) {
        return;
    }
    const Cursor cursor = display_->GetCursor(shape);
    if (cursor == None) {
        return;
    }
    // Remembered only once a cursor was obtained, so a shape that failed is tried again at the
    // next call.
    cursorShown_ = shape;
    XDefineCursor(display_->Get(), window_, cursor);
    display_->Flush();
}

// Drops what hangs on the X window but does not destroy the window itself. The input context is
// destroyed only over a working connection, yet its pointer is cleared either way.
void CWindow::ForgetNativeWindow() {
    dropTarget_.reset();
    if (display_ != nullptr && window_ != 0) {
        display_->SetHandler(window_, nullptr);
        if (inputContext_ != nullptr && !display_->IsBroken()) {
            XDestroyIC(inputContext_);
        }
    }
    inputContext_ = nullptr;
    window_ = 0;
}

void CWindow::OnDisplayLost() {
    LOG_LINE << "The connection to the display broke; window " << GetClassName()
             << " is gone and the work goes on without it" << kEndLine;
    // The handle is cleared before OnDestroy, so a close callback cannot send requests for this
    // window over the broken connection.
    ForgetNativeWindow();
    OnDestroy();
}

// Sorts the events of the own window. A running move sees them first and may keep them from the
// cases below.
void CWindow::HandleDisplayEvent(XEvent& event) {
    if (event.xany.window != window_ || window_ == 0) {
        return;
    }
    if (HandleMoveEvent(event)) {
        return;
    }
    switch (event.type) {
        case KeyPress:
            HandleKey(event.xkey, true);
            break;
        case KeyRelease:
            HandleKey(event.xkey, false);
            break;
        case ButtonPress:
            HandleButton(event.xbutton, true);
            break;
        case ButtonRelease:
            HandleButton(event.xbutton, false);
            break;
        case MotionNotify:
            if (container_ == 0) {
                // Root position minus position in the window gives the origin: 500 - 40 = 460.
                // Each motion thus corrects the remembered place without a request.
                topLevelX_ = event.xmotion.x_root - event.xmotion.x;
                topLevelY_ = event.xmotion.y_root - event.xmotion.y;
            }
            break;
        case FocusIn:
            // NotifyPointer tells of focus that merely follows the pointer, not of focus given to
            // this window, so it is ignored here and in FocusOut.
            if (event.xfocus.detail != NotifyPointer) {
                focused_ = true;
                if (inputContext_ != nullptr) {
                    XSetICFocus(inputContext_);
                }
            }
            break;
        case FocusOut:
            // NotifyInferior means that the focus went to a window inside this one, which does not
            // count as losing it.
            if (event.xfocus.detail != NotifyInferior && event.xfocus.detail != NotifyPointer) {
                focused_ = false;
                if (inputContext_ != nullptr) {
                    XUnsetICFocus(inputContext_);
                }
                // No key may stay stuck down while another window has the keyboard.
                input_.ReleaseAllKeys();
            }
            break;
        case Expose:
            OnExposed(SPixelRect{event.xexpose.x, event.xexpose.y, event.xexpose.x + event.xexpose.width,
                                 event.xexpose.y + event.xexpose.height});
            break;
        case ConfigureNotify:
            if (container_ == 0) {
                // An event sent by the window manager carries screen coordinates, while one from
                // the server is relative to the parent, which may be the manager's frame. The
                // latter is therefore used only when its above field is 0.
                if (event.xconfigure.send_event || event.xconfigure.above == 0) {
                    topLevelX_ = event.xconfigure.x;
                    topLevelY_ = event.xconfigure.y;
                }
                if (event.xconfigure.width != clientWidth_ || event.xconfigure.height != clientHeight_) {
                    clientWidth_ = event.xconfigure.width;
                    clientHeight_ = event.xconfigure.height;
                    OnResize();
                }
            }
            break;
        case DestroyNotify:
            if (event.xdestroywindow.window == window_) {
                // The X window no longer exists at this point, so the handle is cleared before any
                // close handling can use it.
                ForgetNativeWindow();
                OnDestroyMessage();
            }
            break;
        case SelectionNotify:
            if (dropTarget_ != nullptr) {
                dropTarget_->HandleEvent(event);
            }
            break;
        case ClientMessage:
            if (dropTarget_ != nullptr && dropTarget_->HandleEvent(event)) {
                break;
            }
            if (container_ == 0 && event.xclient.message_type == display_->GetAtom("WM_PROTOCOLS") &&
                static_cast<Atom>(event.xclient.data.l[0]) == display_->GetAtom("WM_DELETE_WINDOW")) {
                // Only destroys the X window. The close handling follows when the DestroyNotify
                // arrives, so both ways of destruction share one path.
                XDestroyWindow(display_->Get(), window_);
                display_->Flush();
            }
            break;
        default:
            break;
    }
}

// Makes two things of a key: a key event for press and release, and character events for a press
// that produces text.
void CWindow::HandleKey(XKeyEvent& event, bool down) {
    // Index 0 is the symbol without Shift, so a key keeps the same code whatever modifiers are
    // held and its release matches its press.
    KeySym symbol = XLookupKeysym(&event, 0);
    if (IsKeypadKey(symbol) && (event.state & Mod2Mask) != 0) {
        // With Num Lock on the keypad types digits (its second level).
        const KeySym digit = XLookupKeysym(&event, 1);
        if (digit != NoSymbol) {
            symbol = digit;
        }
    }
    const uint32_t virtualKey = VirtualKeyFromKeySym(symbol);
    // An unknown key is reported as -1, and its text is still looked up below.
    const int32_t code = virtualKey == 0 ? -1 : CSystem::KeyCodeOfVirtualKey(virtualKey);
    const float point[2] = {static_cast<float>(event.x), static_cast<float>(event.y)};
    input_.KeyEvent(code, down, point);
    if (!down) {
        return;
    }

    // The typed text of the press, one character event per UTF-16 unit.
    char text[64];
    KeySym typed = NoSymbol;
    int length = 0;
    if (inputContext_ != nullptr) {
        Status status = 0;
        length = Xutf8LookupString(inputContext_, &event, text, sizeof(text) - 1, &typed, &status);
        // Text longer than the 63 bytes on offer is dropped whole. The other statuses refused here
        // carry no characters.
        if (status == XBufferOverflow || (status != XLookupChars && status != XLookupBoth)) {
            length = 0;
        }
    } else {
        length = XLookupString(&event, text, sizeof(text) - 1, &typed, nullptr);
        // Latin-1 without an input method.
        const std::string utf8 = Latin1ToUTF8(std::string(text, static_cast<size_t>(std::max(length, 0))));
        // Characters above 0x7F take two bytes in UTF-8, so the converted text can outgrow the
        // buffer and is limited again.
        length = static_cast<int>(std::min(utf8.size(), sizeof(text) - 1));
        utf8.copy(text, static_cast<size_t>(length));
    }
    // Delete yields the control character 0x7F as text, which must not count as typing. With Num
    // Lock on, the keypad key has become a decimal sign by now and passes.
    if (length <= 0 || symbol == XK_Delete || symbol == XK_KP_Delete) {
        return;
    }
    // A character beyond U+FFFF arrives as two events: U+1F600 gives 0xD83D and then 0xDE00.
    for (const char16_t unit : UTF8ToWide(text, static_cast<uint32_t>(length))) {
        input_.CharEvent(unit);
    }
}

void CWindow::HandleButton(const XButtonEvent& event, bool down) {
    const float point[2] = {static_cast<float>(event.x), static_cast<float>(event.y)};
    switch (event.button) {
        case Button1:
            input_.KeyEvent(kCodeLeft, down, point);
            break;
        case Button2:
            input_.KeyEvent(kCodeMiddle, down, point);
            break;
        case Button3:
            input_.KeyEvent(kCodeRight, down, point);
            break;
        // Xlib names only buttons 1 to 5; 8 and 9 are the usual numbers of the two side buttons.
        // Buttons 6 and 7 fall through to the default and are ignored.
        case 8:
            input_.KeyEvent(kCodeX1, down, point);
            break;
        case 9:
            input_.KeyEvent(kCodeX2, down, point);
            break;
        case Button4:
        case Button5:
            // One wheel notch arrives as a press and a release; the press is the step.
            if (down) {
                const int32_t code = event.button == Button4 ? CInputState::kKeyWheelUp : CInputState::kKeyWheelDown;
                // A wheel step cannot be held, so down and up follow at once and no wheel code
                // stays pressed.
                input_.KeyEvent(code, true, point);
                input_.KeyEvent(code, false, point);
            }
            break;
        default:
            break;
    }
}
