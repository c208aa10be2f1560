/*
 * Owns a window's outer X11 window on a thread of its own and keeps it alive until it is
 * destroyed, the message pump quits or the connection breaks. Requests from the main thread come
 * in as UI messages, X events come in through the display's handler, and answers go back as posted
 * messages. The container's rectangle lives in the shared block: event handling and the moving and
 * resizing code both write it, and later calculations read it there instead of asking the server.
 * A container id of 0 means that the window is gone, which ends the thread's loop. Dragging the
 * window or its border runs a nested event loop inside the message or event that started it.
 */
#include "ui/c_uithread.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <poll.h>

#include <chrono>
#include <climits>
#include <vector>

#include "platform/c_messagepump.h"
#include "ui/c_dragsource_x11.h"
#include "ui/drag_image.h"
#include "ui/ui_messages.h"

namespace {

constexpr uint32_t kSystemCommandMove = 0xF010;
constexpr uint32_t kSystemCommandMinimize = 0xF020;
constexpr uint32_t kSystemCommandClose = 0xF060;
// A move loop looks at its cancel flag this often while the pointer rests.
constexpr int kMoveLoopPollMs = 50;

}  // namespace

// The predicate is tested under endLock before any waiting, so a thread that ended before the call
// gives true at once, and a spurious wake-up does not count as the end. With 0 milliseconds this
// is a plain query.
bool SUIThreadBlock::WaitForEnd(uint32_t milliseconds) {
    std::unique_lock<std::mutex> lock(endLock);
    return endSignal.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return finished; });
}

// The inner scope destroys the CUIThread before finished is set. Whoever WaitForEnd releases
// therefore finds the container destroyed and this thread's display connection closed. The block
// parameter keeps the lock and the condition variable alive here even when the main thread has
// already dropped its share.
void CUIThread::Run(std::shared_ptr<SUIThreadBlock> block) {
    {
        CUIThread thread(block);
        thread.Execute();
    }
    std::lock_guard<std::mutex> lock(block->endLock);
    block->finished = true;
    block->endSignal.notify_all();
}

CUIThread::CUIThread(std::shared_ptr<SUIThreadBlock> block) : block_(std::move(block)) {
    block_->container.store(0);
}

// The order matters: the scroll bar was built on the display and the container, so it goes first,
// and destroying the container needs the connection that the last line closes.
CUIThread::~CUIThread() {
    scrollBar_.reset();
    DestroyContainer();
    CDisplay::CloseForCurrentThread();
}

void CUIThread::Execute() {
    const std::shared_ptr<CMessagePump> pump = CMessagePump::ForCurrentThread();
    // Stored before the first report, so a main thread that has received kContainerCreated can
    // already read where to post its messages.
    block_->uiThreadId.store(pump->GetThreadId());
    display_ = CDisplay::ForCurrentThread();
    // The creating thread waits for this report: it comes in every case, a failure too.
    if (display_ == nullptr || !CreateContainer()) {
        Report(0);
        return;
    }
    // A copy, because container_ is 0 by the time the loop ends in the usual way, and the receiver
    // has to be removed under the id it was added with.
    const Window container = container_;
    // The reader lies on the stack and is valid for this one call, so handlers must take what they
    // need out of it before they return. A user message without data arrives with a null reader,
    // and OnMessage ignores it.
    pump->AddReceiver(container, [this](const SPumpMessage& message) {
        if (message.message == kWindowMessageUser && message.data) {
            CUIMessageReader reader(message.data->data(), static_cast<uint32_t>(message.data->size()));
            OnMessage(message.message, &reader);
        } else {
            OnMessage(message.message, nullptr);
        }
    });
    Report(container_);
    if (block_->show) {
        ShowContainer(true);
    }
    display_->Flush();

    while (container_ != 0 && !display_->IsBroken()) {
        const CMessagePump::SPumpResult result = pump->Pump();
        // Tested again between pumping and waiting: a handler run by Pump may just have destroyed
        // the container or lost the connection, and the thread would otherwise go to sleep waiting
        // for work on a window that no longer exists.
        if (result.quit || container_ == 0 || display_->IsBroken()) {
            break;
        }
        pump->WaitForWork(-1);
    }
    // The receiver's lambda holds this, and the object ends soon after Execute returns, so it must
    // not stay registered.
    pump->RemoveReceiver(container);
}

// The block gets the id before the message goes out, so both tell the main thread the same. An id
// of 0 reports failure. X resource ids leave their top bits clear, so the cast to 32 bits loses
// nothing.
void CUIThread::Report(Window container) {
    block_->container.store(container);
    CUIMessageWriter message(ui_message::kContainerCreated);
    message.Int32(static_cast<int32_t>(container));
    PostToMain(message);
}

void CUIThread::PostToMain(const CUIMessageWriter& message) {
    message.Post(block_->mainThreadId, block_->mainReceiver);
}

bool CUIThread::CreateContainer() {
    Display* display = display_->Get();
    // The block gives the client size, and a borderless container draws its border inside its own
    // window. A client width of 800 with a border of 4 makes a container 808 wide. A size of 0
    // would be refused by the server, hence the minimum of 1.
    const int32_t extra = block_->borderless ? 2 * block_->border : 0;
    const int32_t width = std::max(1, block_->width + extra);
    const int32_t height = std::max(1, block_->height + extra);
    int32_t x = block_->positionGiven ? block_->x : 0;
    int32_t y = block_->positionGiven ? block_->y : 0;
    // Centering wins over a given position. With a work area from 100 to 1920 and a width of 808,
    // x is (1820 - 808) / 2 + 100 = 606.
    if (block_->center) {
        const SPixelRect work = display_->GetWorkArea();
        x = (work.right - work.left - width) / 2 + work.left;
        y = (work.bottom - work.top - height) / 2 + work.top;
    }

    // The border of a borderless resizable container is its resize handle.
    edgeResize_ = block_->borderless && block_->resizable && block_->border > 0 && !block_->layered &&
                  !block_->overlay;
    XSetWindowAttributes attributes{};
    attributes.background_pixel = BlackPixel(display, display_->GetScreen());
    // Structure events keep the block's rectangle and the mapped, reparented and destroyed states
    // up to date, and focus events feed containerFocused. Pointer events are added just for a
    // container whose border is a resize handle.
    attributes.event_mask = StructureNotifyMask | FocusChangeMask;
    if (edgeResize_) {
        attributes.event_mask |= ButtonPressMask | ButtonReleaseMask | PointerMotionMask | LeaveWindowMask;
    }
    // An override-redirect window is left alone by the window manager: it gets no frame, no
    // placement and no focus from it.
    attributes.override_redirect = block_->overlay ? True : False;
    container_ = XCreateWindow(display, display_->GetRoot(), x, y, static_cast<unsigned>(width),
                               static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWBackPixel | CWEventMask | CWOverrideRedirect, &attributes);
    if (container_ == 0) {
        return false;
    }
    // Filled in before the handler is set, because ConfigureNotify compares against these values
    // to decide whether the size changed, and ApplySizeHints and LayoutScrollBar below read them
    // too.
    block_->containerX.store(x);
    block_->containerY.store(y);
    block_->containerWidth.store(width);
    block_->containerHeight.store(height);
    display_->SetHandler(container_, this);

    display_->NameWindow(container_, block_->className, block_->title);

    XWMHints wmHints{};
    wmHints.flags = InputHint | StateHint;
    wmHints.input = (block_->noActivate || block_->overlay) ? False : True;
    wmHints.initial_state = block_->minimized ? IconicState : NormalState;
    XSetWMHints(display, container_, &wmHints);

    if (block_->borderless) {
        display_->SetUndecorated(container_);
    }
    // The states are written straight into the property because the container is not mapped yet; a
    // window manager reads them when the window is first mapped. For a mapped window they would
    // have to be requested with client messages.
    std::vector<Atom> states;
    if (block_->topmost) {
        states.push_back(display_->GetAtom("_NET_WM_STATE_ABOVE"));
    }
    if (block_->maximized) {
        states.push_back(display_->GetAtom("_NET_WM_STATE_MAXIMIZED_VERT"));
        states.push_back(display_->GetAtom("_NET_WM_STATE_MAXIMIZED_HORZ"));
    }
    if (!states.empty()) {
        // Xlib takes format 32 data as an array of long, also where long has 64 bits, so the
        // vector of Atom can be passed as it is and the count is in elements, not bytes.
        XChangeProperty(display, container_, display_->GetAtom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(states.data()), static_cast<int>(states.size()));
    }
    if (block_->toolWindow) {
        const Atom type = display_->GetAtom("_NET_WM_WINDOW_TYPE_UTILITY");
        XChangeProperty(display, container_, display_->GetAtom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&type), 1);
    }
    ApplySizeHints();
    if (block_->scrollBar && !block_->layered && !block_->overlay) {
        scrollBar_ = std::make_unique<CScrollBar>(
            *display_, container_, [this](int32_t position, const SScrollBarValues& values) { OnScrolled(position, values); });
        LayoutScrollBar();
    }
    return true;
}

// Places the bar at the right end of the client area, inside the border. In a borderless container
// of 808 by 608 with a border of 4, the bar ends at x = 804, starts at y = 4 and is 600 high. It
// must run again after each change of the stored size or of fullscreen_, and it publishes the
// width that the client area loses.
void CUIThread::LayoutScrollBar() {
    if (scrollBar_ == nullptr || container_ == 0) {
        return;
    }
    // Full screen shows the client area alone, as the full-screen style has no scroll bar.
    const bool shown = !fullscreen_;
    const int32_t inset = block_->borderless ? block_->border : 0;
    const int32_t width = block_->containerWidth.load();
    const int32_t height = block_->containerHeight.load();
    scrollBar_->Place(width - inset - CScrollBarLayout::kWidth, inset, height - 2 * inset, shown);
    block_->scrollBarWidth.store(shown ? CScrollBarLayout::kWidth : 0);
}

void CUIThread::OnScrolled(int32_t position, const SScrollBarValues& values) {
    // At the end the view is told so, not a line: it then follows new output again.
    CUIMessageWriter message(ui_message::kScrolled);
    message.Int32(position == values.GetTopPosition() ? INT_MAX : position);
    PostToMain(message);
}

// Works from the stored rectangle, the limits and fullscreen_, so callers update those first. It
// replaces the whole set of hints each time, which means that a limit set back to 0 really
// disappears.
void CUIThread::ApplySizeHints() {
    XSizeHints* hints = XAllocSizeHints();
    if (hints == nullptr) {
        return;
    }
    const int32_t width = block_->containerWidth.load();
    const int32_t height = block_->containerHeight.load();
    hints->flags = PPosition | PSize;
    if (block_->center || block_->positionGiven) {
        // Marks the position as chosen by the user, which window managers tend to respect where
        // they would otherwise place the window themselves.
        hints->flags |= USPosition;
    }
    hints->x = block_->containerX.load();
    hints->y = block_->containerY.load();
    hints->width = width;
    hints->height = height;
    // Equal minimum and maximum pin a window that may not be resized to its current size. In full
    // screen the pin is lifted, since it would hold the window at its old size.
    if (!block_->resizable && !fullscreen_) {
        hints->flags |= PMinSize | PMaxSize;
        hints->min_width = hints->max_width = width;
        hints->min_height = hints->max_height = height;
    } else {
        if (minWidth_ > 0 || minHeight_ > 0) {
            hints->flags |= PMinSize;
            hints->min_width = minWidth_;
            hints->min_height = minHeight_;
        }
        if (maxWidth_ > 0 || maxHeight_ > 0) {
            hints->flags |= PMaxSize;
            // One flag covers both directions, so a direction without a limit needs a huge value:
            // limits of 1000 and 0 become 1000 by INT_MAX / 2.
            hints->max_width = maxWidth_ > 0 ? maxWidth_ : INT_MAX / 2;
            hints->max_height = maxHeight_ > 0 ? maxHeight_ : INT_MAX / 2;
        }
    }
    XSetWMNormalHints(display_->Get(), container_, hints);
    XFree(hints);
}

// May be called repeatedly: after the first call container_ is 0 and just the two ids are cleared
// again. The handler is removed before the window, so the DestroyNotify that follows does not
// reach an object that may be ending. On a broken connection no request is sent.
void CUIThread::DestroyContainer() {
    if (container_ != 0 && display_ != nullptr) {
        display_->SetHandler(container_, nullptr);
        if (!display_->IsBroken()) {
            XDestroyWindow(display_->Get(), container_);
            display_->Flush();
        }
    }
    container_ = 0;
    block_->container.store(0);
}

void CUIThread::OnDisplayLost() {
    // Set before the id is cleared, so a thread that sees the container become 0 here also finds
    // the reason. No request is made, as there is no connection left to send it on.
    block_->displayLost.store(true);
    container_ = 0;
    block_->container.store(0);
}

// Until the main thread has stored its own window, the container keeps the focus itself. With
// RevertToParent the focus falls back to the container when the own window goes away.
void CUIThread::FocusChild() {
    const Window child = block_->child.load();
    XSetInputFocus(display_->Get(), child != 0 ? child : container_, RevertToParent, CurrentTime);
}

void CUIThread::HandleDisplayEvent(XEvent& event) {
    // Events of a container that has already been given up may still be queued; they are dropped
    // here.
    if (event.xany.window != container_ || container_ == 0) {
        return;
    }
    switch (event.type) {
        case ClientMessage:
            if (event.xclient.message_type == display_->GetAtom("WM_PROTOCOLS") &&
                static_cast<Atom>(event.xclient.data.l[0]) == display_->GetAtom("WM_DELETE_WINDOW")) {
                // Closing the container takes the own window inside with it; the main
                // thread hears of it through the own window's end.
                DestroyContainer();
            }
            break;
        case DestroyNotify:
            if (event.xdestroywindow.window == container_) {
                // The server has already destroyed the window, so it is just forgotten here and no
                // destroy request is sent. The cleared id then ends the loop in Execute.
                display_->SetHandler(container_, nullptr);
                container_ = 0;
                block_->container.store(0);
            }
            break;
        case ReparentNotify:
            reparented_ = event.xreparent.parent != display_->GetRoot();
            break;
        case ConfigureNotify:
            // A window manager's frame makes real positions relative to the frame; it
            // tells the place on the screen through synthetic events.
            if (event.xconfigure.send_event || !reparented_) {
                block_->containerX.store(event.xconfigure.x);
                block_->containerY.store(event.xconfigure.y);
            }
            // The size is right in both kinds of event. The comparison spares a new layout for
            // plain moves and for the echo of a size that this thread has set and stored itself.
            if (event.xconfigure.width != block_->containerWidth.load() ||
                event.xconfigure.height != block_->containerHeight.load()) {
                block_->containerWidth.store(event.xconfigure.width);
                block_->containerHeight.store(event.xconfigure.height);
                LayoutScrollBar();
            }
            break;
        case MotionNotify:
            if (edgeResize_) {
                TrackEdgeCursor(event.xmotion.x, event.xmotion.y);
            }
            break;
        case LeaveNotify:
            // The pointer went into the client area or away: no resize cursor there.
            if (edgeResize_ && cursorEdge_ != EWindowEdge::kNone) {
                cursorEdge_ = EWindowEdge::kNone;
                XUndefineCursor(display_->Get(), container_);
            }
            break;
        case ButtonPress:
            // A non-zero subwindow means the press was over a window inside the container, such as
            // the client area, and was merely passed up. It must not start a resize.
            if (edgeResize_ && event.xbutton.button == Button1 && event.xbutton.subwindow == 0) {
                const EWindowEdge edge =
                    HitTestWindowEdge(event.xbutton.x, event.xbutton.y, block_->containerWidth.load(),
                                      block_->containerHeight.load(), block_->border);
                if (edge != EWindowEdge::kNone) {
                    BeginEdgeResize(edge, event.xbutton.x_root, event.xbutton.y_root);
                }
            }
            break;
        case MapNotify:
            // The server refuses the focus to a window that is not viewable, so ShowContainer
            // leaves this flag and the focus is set once the map has happened.
            if (focusOnMap_) {
                focusOnMap_ = false;
                FocusChild();
            }
            break;
        case FocusIn:
            // NotifyPointer means that the container gets keys merely because the pointer is over
            // it, which is not real focus.
            if (event.xfocus.detail != NotifyPointer) {
                block_->containerFocused.store(true);
                // NotifyInferior tells that the focus came up from a window inside. Handing it
                // straight back down would undo a deliberate change, so it is passed on just when
                // it came from elsewhere.
                if (event.xfocus.detail != NotifyInferior && !block_->noActivate && !block_->overlay) {
                    FocusChild();
                }
            }
            break;
        case FocusOut:
            // Focus moving down into the own window also produces a FocusOut here, with
            // NotifyInferior. The container still counts as focused then; without this test
            // FocusChild itself would clear the flag.
            if (event.xfocus.detail != NotifyInferior && event.xfocus.detail != NotifyPointer) {
                block_->containerFocused.store(false);
            }
            break;
        default:
            break;
    }
}

void CUIThread::OnMessage(uint32_t message, CUIMessageReader* reader) {
    switch (message) {
        case kWindowMessageClose:
            DestroyContainer();
            break;
        case kWindowMessageUser:
            if (reader != nullptr) {
                HandleUIMessage(*reader);
            }
            break;
        default:
            break;
    }
}

// Each case reads its fields in the order they were sent, including those it does not use, and
// tests HasError before acting, so a message that is too short changes no window state.
void CUIThread::HandleUIMessage(CUIMessageReader& reader) {
    if (container_ == 0) {
        return;
    }
    switch (reader.GetCode()) {
        case ui_message::kSetScrollBar: {
            SScrollBarValues values;
            values.minimum = reader.Int32();
            values.maximum = reader.Int32();
            values.position = reader.Int32();
            values.page = reader.Int32();
            if (!reader.HasError() && scrollBar_ != nullptr) {
                scrollBar_->SetValues(values);
            }
            // Answered in every case: the sender counts its updates in flight.
            PostToMain(CUIMessageWriter(ui_message::kScrollBarApplied));
            break;
        }
        case ui_message::kStartDrag:
            StartDrag(reader);
            break;
        case ui_message::kToggleFullscreen:
            SetFullscreen(!fullscreen_);
            break;
        case ui_message::kSetFullscreen: {
            const uint8_t on = reader.Byte();
            if (!reader.HasError()) {
                SetFullscreen(on != 0);
            }
            break;
        }
        case ui_message::kSetSizeLimits: {
            const int32_t minWidth = reader.Int32();
            const int32_t minHeight = reader.Int32();
            const int32_t maxWidth = reader.Int32();
            const int32_t maxHeight = reader.Int32();
            // All four limits are read before the first is stored, so a truncated message leaves
            // the old set whole.
            if (!reader.HasError()) {
                minWidth_ = minWidth;
                minHeight_ = minHeight;
                maxWidth_ = maxWidth;
                maxHeight_ = maxHeight;
                ApplySizeHints();
            }
            break;
        }
        case ui_message::kSystemCommand: {
            // The sender may leave out the high bits, and the low four are ignored in the
            // comparisons: 0x12 becomes 0xF012, which masked with 0xFFF0 is 0xF010, a move.
            const uint32_t command = static_cast<uint32_t>(reader.Int32()) | 0xF000;
            reader.Int32();
            reader.Int32();
            if (reader.HasError()) {
                break;
            }
            if ((command & 0xFFF0) == kSystemCommandMinimize) {
                XIconifyWindow(display_->Get(), container_, display_->GetScreen());
            } else if ((command & 0xFFF0) == kSystemCommandClose) {
                DestroyContainer();
            } else if ((command & 0xFFF0) == kSystemCommandMove) {
                RunMoveLoop(ui_message::kNoGrabPoint, ui_message::kNoGrabPoint);
            }
            break;
        }
        case ui_message::kBeginMove: {
            reader.Int32();
            reader.Int32();
            const int32_t grabX = reader.Int32();
            const int32_t grabY = reader.Int32();
            if (reader.HasError()) {
                break;
            }
            RunMoveLoop(grabX, grabY);
            // Posted whether the move ran, was cancelled or could not get the pointer, so the
            // sender is not left waiting. A move begun by a system command has no such answer.
            PostToMain(CUIMessageWriter(ui_message::kMoveEnded));
            break;
        }
        case ui_message::kShow: {
            reader.Byte();
            if (!reader.HasError()) {
                ShowContainer(true);
            }
            break;
        }
        case ui_message::kHide: {
            reader.Byte();
            if (!reader.HasError()) {
                ShowContainer(false);
            }
            break;
        }
        case ui_message::kCenter: {
            const uint8_t workArea = reader.Byte();
            if (!reader.HasError()) {
                CenterContainer(workArea != 0);
            }
            break;
        }
        case ui_message::kMove: {
            const int32_t x = reader.Int32();
            const int32_t y = reader.Int32();
            if (!reader.HasError()) {
                MoveContainer(x, y);
            }
            break;
        }
        default:
            break;
    }
    // Requests made by the cases may still sit in Xlib's buffer; this sends them now and not at
    // the next read of events.
    if (display_ != nullptr) {
        display_->Flush();
    }
}

void CUIThread::StartDrag(CUIMessageReader& reader) {
    const std::string text = reader.Text();
    // The record is this thread's from here on, whatever becomes of the drag.
    const std::unique_ptr<SDragImageRecord> image(static_cast<SDragImageRecord*>(reader.Pointer()));
    const int32_t grabX = reader.Int32();
    const int32_t grabY = reader.Int32();
    // A malformed request, or one that comes during a running drag, ends here without a kDragEnded
    // message; the image record is freed by its owner all the same.
    if (reader.HasError() || dragActive_) {
        return;
    }
    dragActive_ = true;
    uint8_t result = CDragSource::kCancelled;
    {
        // The inner scope ends the drag source before the result is posted, so its destructor has
        // run by the time the main thread can hear of the end. The cancel flag goes in by
        // reference, so setting it during the drag is seen.
        CDragSource drag(*display_, text, image.get(), grabX, grabY);
        result = drag.Run(block_->cancelModal);
    }
    PostToMain(CUIMessageWriter(ui_message::kDragEnded).Byte(result));
    dragActive_ = false;
}

void CUIThread::ShowContainer(bool show) {
    if (!show) {
        XUnmapWindow(display_->Get(), container_);
        return;
    }
    if (block_->minimized) {
        XIconifyWindow(display_->Get(), container_, display_->GetScreen());
        return;
    }
    focusOnMap_ = !block_->overlay && !block_->noActivate;
    XMapRaised(display_->Get(), container_);
    if (focusOnMap_) {
        // A window manager decides about the focus; ask it as the user would.
        XEvent request{};
        request.xclient.type = ClientMessage;
        request.xclient.window = container_;
        request.xclient.message_type = display_->GetAtom("_NET_ACTIVE_WINDOW");
        request.xclient.format = 32;
        // Names an ordinary application as the source of the request. The event goes to the root
        // window with the substructure masks because that is where a window manager listens.
        request.xclient.data.l[0] = 1;
        request.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_->Get(), display_->GetRoot(), False, SubstructureRedirectMask | SubstructureNotifyMask,
                   &request);
    }
}

// The new place is stored at once, without waiting for the ConfigureNotify, so that code running
// next, such as the offset calculation in RunMoveLoop, already works with it.
void CUIThread::MoveContainer(int32_t x, int32_t y) {
    XMoveWindow(display_->Get(), container_, x, y);
    block_->containerX.store(x);
    block_->containerY.store(y);
}

void CUIThread::CenterContainer(bool workArea) {
    SPixelRect area = workArea ? display_->GetWorkArea()
                               : SPixelRect{0, 0, DisplayWidth(display_->Get(), display_->GetScreen()),
                                            DisplayHeight(display_->Get(), display_->GetScreen())};
    const int32_t width = block_->containerWidth.load();
    const int32_t height = block_->containerHeight.load();
    MoveContainer((area.right - area.left - width) / 2 + area.left, (area.bottom - area.top - height) / 2 + area.top);
}

void CUIThread::SetFullscreen(bool on) {
    if (on == fullscreen_) {
        return;
    }
    fullscreen_ = on;
    Display* display = display_->Get();
    if (on) {
        savedRect_ = SPixelRect{block_->containerX.load(), block_->containerY.load(),
                                block_->containerX.load() + block_->containerWidth.load(),
                                block_->containerY.load() + block_->containerHeight.load()};
        // Called with fullscreen_ already set and before the window grows: the hints of a
        // fixed-size window would otherwise let a window manager hold it at the old size. On the
        // way back the restored size is stored first, so that the hints pin the window to that
        // size.
        ApplySizeHints();
        const int32_t width = DisplayWidth(display, display_->GetScreen());
        const int32_t height = DisplayHeight(display, display_->GetScreen());
        XMoveResizeWindow(display, container_, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
        block_->containerX.store(0);
        block_->containerY.store(0);
        block_->containerWidth.store(width);
        block_->containerHeight.store(height);
    } else {
        XMoveResizeWindow(display, container_, savedRect_.left, savedRect_.top,
                          static_cast<unsigned>(std::max(1, savedRect_.Width())),
                          static_cast<unsigned>(std::max(1, savedRect_.Height())));
        block_->containerX.store(savedRect_.left);
        block_->containerY.store(savedRect_.top);
        block_->containerWidth.store(savedRect_.Width());
        block_->containerHeight.store(savedRect_.Height());
        ApplySizeHints();
    }
    LayoutScrollBar();
    XRaiseWindow(display, container_);
}

void CUIThread::RunMoveLoop(int32_t grabX, int32_t grabY) {
    int32_t pointerX = 0;
    int32_t pointerY = 0;
    uint32_t buttons = 0;
    if (!display_->QueryPointer(pointerX, pointerY, buttons)) {
        return;
    }
    // With a grab point the container first jumps so that this point lies under the pointer:
    // pointer (500, 300) and grab point (20, 10) put it at (480, 290). Without one it stays where
    // it is.
    if (grabX != ui_message::kNoGrabPoint || grabY != ui_message::kNoGrabPoint) {
        MoveContainer(pointerX - grabX, pointerY - grabY);
    }
    // Taken after the jump, from the place MoveContainer stored. With an offset of (20, 10), a
    // pointer at (510, 305) later puts the container at (490, 295).
    const int32_t offsetX = pointerX - block_->containerX.load();
    const int32_t offsetY = pointerY - block_->containerY.load();
    int32_t releaseX = pointerX;
    int32_t releaseY = pointerY;
    // The result is not needed: if the grab fails, the release point stays the pointer's starting
    // place and the end is reported just the same.
    FollowPointer(
        None, false,
        [&](int32_t x, int32_t y) {
            if (container_ != 0) {
                MoveContainer(x - offsetX, y - offsetY);
            }
        },
        releaseX, releaseY);
    PostSizeMoveEnded(releaseX, releaseY);
}

// While this runs, X events are read directly and the message pump is not, so UI messages wait
// until the drag is over. That is why the main thread ends it through the atomic cancelModal and
// not with a message.
bool CUIThread::FollowPointer(Cursor cursor, bool pressSeen, const std::function<void(int32_t, int32_t)>& follow,
                              int32_t& releaseX, int32_t& releaseY) {
    Display* display = display_->Get();
    // The loop follows the pointer until the left button goes up. After a press this
    // connection saw, the release comes to it too, however quick; otherwise a button
    // already up (released before the grab took hold) ends it at once.
    const int grabbed = XGrabPointer(display, container_, False, ButtonReleaseMask | PointerMotionMask,
                                     GrabModeAsync, GrabModeAsync, None, cursor, CurrentTime);
    if (grabbed != GrabSuccess) {
        return false;
    }
    int32_t pointerX = 0;
    int32_t pointerY = 0;
    uint32_t buttons = 0;
    display_->QueryPointer(pointerX, pointerY, buttons);
    bool following = pressSeen || (buttons & Button1Mask) != 0;
    while (following && container_ != 0 && !display_->IsBroken() && !block_->cancelModal.load()) {
        bool moved = false;
        int32_t lastX = 0;
        int32_t lastY = 0;
        // Empties the queue and keeps the newest place: motions to 100, 110 and 120 waiting
        // together cause one call of follow with 120, so the window does not trail behind the
        // pointer.
        while (following && !display_->IsBroken() && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MotionNotify) {
                moved = true;
                lastX = event.xmotion.x_root;
                lastY = event.xmotion.y_root;
            } else if (event.type == ButtonRelease) {
                if (event.xbutton.button == Button1) {
                    // The release counts as a last movement, so the window ends exactly where the
                    // button went up, even when no motion event came before it.
                    following = false;
                    moved = true;
                    lastX = event.xbutton.x_root;
                    lastY = event.xbutton.y_root;
                }
            } else if (IDisplayEventHandler* handler = display_->FindHandler(event.xany.window)) {
                // Other events, such as ConfigureNotify or a request to close, still reach their
                // handlers. One of them may destroy the container, so container_ is tested again
                // before follow is called.
                handler->HandleDisplayEvent(event);
            }
        }
        if (moved && container_ != 0) {
            releaseX = lastX;
            releaseY = lastY;
            follow(lastX, lastY);
            display_->Flush();
        }
        // poll sees just what is still unread on the socket. Events that Xlib has already moved
        // into its own queue would not wake it, so it waits only when that queue is empty. The
        // timeout gets the cancel flag looked at while the pointer rests.
        if (following && XQLength(display) == 0) {
            pollfd entry{ConnectionNumber(display), POLLIN, 0};
            ::poll(&entry, 1, kMoveLoopPollMs);
        }
    }
    if (!display_->IsBroken()) {
        // Waited for, so that whoever hears of the end next finds the pointer free.
        XUngrabPointer(display, CurrentTime);
        XSync(display, False);
    }
    // True says that the grab was had, not that the button was released: a cancelled drag or a
    // lost container ends here as well.
    return true;
}

void CUIThread::PostSizeMoveEnded(int32_t screenX, int32_t screenY) {
    // The own window never saw the button go up: tell it where, in its client area.
    const int32_t border = block_->borderless ? block_->border : 0;
    CUIMessageWriter ended(ui_message::kSizeMoveEnded);
    // With the container at (300, 200) and a border of 4, a release at (500, 300) is sent as (196,
    // 96). A release left of or above the client area gives negative values.
    ended.Int32(screenX - block_->containerX.load() - border).Int32(screenY - block_->containerY.load() - border);
    PostToMain(ended);
    display_->Flush();
}

Cursor CUIThread::GetEdgeCursor(EWindowEdge edge) {
    switch (edge) {
        case EWindowEdge::kLeft: return display_->GetFontCursor(XC_left_side);
        case EWindowEdge::kRight: return display_->GetFontCursor(XC_right_side);
        case EWindowEdge::kTop: return display_->GetFontCursor(XC_top_side);
        case EWindowEdge::kBottom: return display_->GetFontCursor(XC_bottom_side);
        case EWindowEdge::kTopLeft: return display_->GetFontCursor(XC_top_left_corner);
        case EWindowEdge::kTopRight: return display_->GetFontCursor(XC_top_right_corner);
        case EWindowEdge::kBottomLeft: return display_->GetFontCursor(XC_bottom_left_corner);
        case EWindowEdge::kBottomRight: return display_->GetFontCursor(XC_bottom_right_corner);
        default: return None;
    }
}

void CUIThread::TrackEdgeCursor(int32_t x, int32_t y) {
    const EWindowEdge edge =
        HitTestWindowEdge(x, y, block_->containerWidth.load(), block_->containerHeight.load(), block_->border);
    // The cursor is changed when the edge under the pointer changes, not on each motion.
    // LeaveNotify resets cursorEdge_, so coming back to the same edge sets the cursor again.
    if (edge == cursorEdge_) {
        return;
    }
    cursorEdge_ = edge;
    if (edge == EWindowEdge::kNone) {
        XUndefineCursor(display_->Get(), container_);
    } else {
        XDefineCursor(display_->Get(), container_, GetEdgeCursor(edge));
    }
    display_->Flush();
}

void CUIThread::BeginEdgeResize(EWindowEdge edge, int32_t screenX, int32_t screenY) {
    if (display_->WindowManagerSupports("_NET_WM_MOVERESIZE")) {
        // A window manager resizes with its own feedback and rules; it takes the pointer
        // from the press's grab.
        XUngrabPointer(display_->Get(), CurrentTime);
        XEvent request{};
        request.xclient.type = ClientMessage;
        request.xclient.window = container_;
        request.xclient.message_type = display_->GetAtom("_NET_WM_MOVERESIZE");
        request.xclient.format = 32;
        // The press's place on the screen, the edge as a direction and the button that is down let
        // the window manager continue this very drag. The new sizes then come back as
        // ConfigureNotify events, and no kSizeMoveEnded is posted on this path.
        request.xclient.data.l[0] = screenX;
        request.xclient.data.l[1] = screenY;
        request.xclient.data.l[2] = MoveResizeDirection(edge);
        request.xclient.data.l[3] = Button1;
        request.xclient.data.l[4] = 1;  // a request of an ordinary application
        XSendEvent(display_->Get(), display_->GetRoot(), False, SubstructureRedirectMask | SubstructureNotifyMask,
                   &request);
        display_->Flush();
        return;
    }
    RunResizeLoop(edge, screenX, screenY);
}

void CUIThread::RunResizeLoop(EWindowEdge edge, int32_t screenX, int32_t screenY) {
    const int32_t left = block_->containerX.load();
    const int32_t top = block_->containerY.load();
    // The rectangle at the press stays fixed and each step is worked out from it. If the right
    // edge is pressed at x = 1000, a pointer at 1030 means 30 more than at the start, whatever the
    // steps between were, so clamping at a limit leaves no error behind.
    const SPixelRect start{left, top, left + block_->containerWidth.load(), top + block_->containerHeight.load()};
    const SSizeLimits limits{minWidth_, minHeight_, maxWidth_, maxHeight_};
    // The client area never shrinks to nothing.
    const int32_t floor = 2 * block_->border + block_->scrollBarWidth.load() + 1;
    int32_t releaseX = screenX;
    int32_t releaseY = screenY;
    FollowPointer(
        GetEdgeCursor(edge), true,
        [&](int32_t x, int32_t y) { SetContainerRect(ResizedRect(start, edge, x - screenX, y - screenY, limits, floor)); },
        releaseX, releaseY);
    PostSizeMoveEnded(releaseX, releaseY);
}

// Stores the new rectangle and lays out the scroll bar right away. The ConfigureNotify that
// follows then finds the size unchanged and does no layout, so this must not be left to it.
void CUIThread::SetContainerRect(const SPixelRect& rect) {
    XMoveResizeWindow(display_->Get(), container_, rect.left, rect.top, static_cast<unsigned>(rect.Width()),
                      static_cast<unsigned>(rect.Height()));
    block_->containerX.store(rect.left);
    block_->containerY.store(rect.top);
    block_->containerWidth.store(rect.Width());
    block_->containerHeight.store(rect.Height());
    LayoutScrollBar();
}
