/*
 * Carries out one drag of a text as the source side of the XDND protocol, blocking in Run until
 * there is an outcome. Run makes an unseen window that owns the drag selection, shows the picture,
 * grabs the input and loops: HandleEvent turns events into state, pointer and answers, and
 * UpdateTarget tells the window under the pointer with enter, position and leave messages. A
 * released button leads to Drop, which waits for the target's answers while its requests for the
 * text are served by the same HandleEvent. Events of other windows go on to their registered
 * handlers throughout.
 */
#include "ui/c_dragsource_x11.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "ui/c_droptarget_x11.h"
#include "ui/drag_image.h"

namespace {

// The loop looks at its cancel flag this often while nothing happens.
constexpr int kPollMs = 50;
// A grab that another client still holds (the press that began the drag) is asked for
// again this many times, a few milliseconds apart.
constexpr int kGrabAttempts = 100;
// With 100 attempts there are at most 99 pauses of 5 ms, so a grab that stays taken is given up
// after about half a second.
constexpr int kGrabRetryMs = 5;
// How deep the search for a drop window descends below a top-level window.
constexpr int kMaxTargetDepth = 16;

// Taken from the steady clock, so setting the system time does not move a deadline.
uint64_t NowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace

// The text is taken over, but the picture is kept as a pointer: the record has to stay alive while
// Run works. Null means a drag without a picture, which leaves the normal pointer visible.
CDragSource::CDragSource(CDisplay& display, std::string text, const SDragImageRecord* image, int32_t grabX,
                         int32_t grabY)
    : display_(display), text_(std::move(text)), record_(image), grabX_(grabX), grabY_(grabY) {}

// Cleans up whatever point Run reached, since each member tells whether its resource exists. On a
// broken connection the server has already released everything, and no call is made.
CDragSource::~CDragSource() {
    if (display_.IsBroken()) {
        return;
    }
    Display* x = display_.Get();
    if (pointerGrabbed_) {
        XUngrabPointer(x, CurrentTime);
    }
    if (keyboardGrabbed_) {
        XUngrabKeyboard(x, CurrentTime);
    }
    if (image_ != 0) {
        XDestroyWindow(x, image_);
    }
    if (imagePixmap_ != 0) {
        XFreePixmap(x, imagePixmap_);
    }
    if (colormap_ != 0) {
        XFreeColormap(x, colormap_);
    }
    // The selection goes with its owner window.
    if (source_ != 0) {
        XDestroyWindow(x, source_);
    }
    display_.Flush();
}

uint8_t CDragSource::Run(const std::atomic<bool>& cancel) {
    Display* x = display_.Get();
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    // An input-only window of one pixel, placed off the screen and not mapped. It serves as the
    // address for the target's messages and as the selection's owner.
    source_ = XCreateWindow(x, display_.GetRoot(), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                            CWOverrideRedirect, &attributes);
    if (source_ == 0) {
        return kCancelled;
    }
    const Atom selection = display_.GetAtom("XdndSelection");
    XSetSelectionOwner(x, selection, source_, CurrentTime);
    uint32_t buttons = 0;
    // XSetSelectionOwner reports no failure, so the owner is read back. Without the selection a
    // target could not fetch the text.
    if (XGetSelectionOwner(x, selection) != source_ || !display_.QueryPointer(pointerX_, pointerY_, buttons)) {
        return kCancelled;
    }
    if (record_ != nullptr) {
        CreateImageWindow(*record_, pointerX_, pointerY_);
    }
    if (!GrabInput()) {
        return kCancelled;
    }
    // The pointer's events come from the grab; a button already up drops at once, as the
    // drag only lasts while it is held.
    display_.QueryPointer(pointerX_, pointerY_, buttons);
    MoveImage(pointerX_, pointerY_);
    // Comes before the button is judged, so that a drag whose button is already up still has a
    // target to drop on.
    UpdateTarget(pointerX_, pointerY_);
    if ((buttons & Button1Mask) == 0) {
        state_ = EState::kDropped;
    }
    // Each round reads the waiting events, acts on the last pointer place, sends what is buffered
    // and then sleeps until the server writes or kPollMs passes.
    while (state_ == EState::kDragging && !display_.IsBroken()) {
        if (cancel.load()) {
            state_ = EState::kCancelled;
            break;
        }
        // The state is tested between events: once the button is up or Escape is pressed, later
        // events stay queued.
        while (state_ == EState::kDragging && !display_.IsBroken() && XPending(x) > 0) {
            XEvent event;
            XNextEvent(x, &event);
            HandleEvent(event);
        }
        // Several motions in one batch cause a single search at the newest place, as finding the
        // target takes several round trips.
        if (moved_ && state_ == EState::kDragging) {
            moved_ = false;
            MoveImage(pointerX_, pointerY_);
            UpdateTarget(pointerX_, pointerY_);
        }
        display_.Flush();
        // The round trips in UpdateTarget may have moved events into Xlib's queue, where poll
        // cannot see them. Sleeping then would delay them by up to 50 ms.
        if (state_ == EState::kDragging && XQLength(x) == 0) {
            pollfd entry{ConnectionNumber(x), POLLIN, 0};
            ::poll(&entry, 1, kPollMs);
        }
    }
    if (display_.IsBroken()) {
        return kCancelled;
    }
    if (image_ != 0) {
        XUnmapWindow(x, image_);
    }
    if (state_ == EState::kCancelled) {
        if (target_ != 0) {
            // A target that was entered is told of the end, so it can take back its drop
            // highlight.
            Send("XdndLeave", 0, 0, 0, 0);
        }
        XUngrabPointer(x, CurrentTime);
        XUngrabKeyboard(x, CurrentTime);
        pointerGrabbed_ = false;
        keyboardGrabbed_ = false;
        // Waits until the server has handled the ungrabs, so the caller finds pointer and keyboard
        // free on return.
        XSync(x, False);
        return kCancelled;
    }
    return Drop(cancel);
}

// The pointer is required and the keyboard optional. The flags record what was obtained, for the
// code that releases it.
bool CDragSource::GrabInput() {
    Display* x = display_.Get();
    const Cursor hidden = display_.GetCursor(CDisplay::kCursorHidden);
    int grabbed = AlreadyGrabbed;
    for (int attempt = 0; attempt < kGrabAttempts && grabbed != GrabSuccess; ++attempt) {
        if (attempt > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kGrabRetryMs));
        }
        // With owner_events False, pointer events come to the root grab, even over this program's
        // own windows. The pointer is hidden only when there is a picture to follow in its stead.
        grabbed = XGrabPointer(x, display_.GetRoot(), False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                               GrabModeAsync, GrabModeAsync, None, record_ != nullptr ? hidden : None, CurrentTime);
        // Already grabbed and frozen are states that pass with time. Other failures would not
        // change by waiting, so they end the attempts.
        if (grabbed != AlreadyGrabbed && grabbed != GrabFrozen && grabbed != GrabSuccess) {
            break;
        }
    }
    pointerGrabbed_ = grabbed == GrabSuccess;
    if (!pointerGrabbed_) {
        return false;
    }
    // Escape cancels; without the keyboard the drag still ends with the button.
    keyboardGrabbed_ =
        XGrabKeyboard(x, display_.GetRoot(), False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
    return true;
}

// Leaves image_ at 0 when the record gives no pixels or the screen cannot show them; the drag then
// goes on without a picture, and MoveImage does nothing.
void CDragSource::CreateImageWindow(const SDragImageRecord& record, int32_t x, int32_t y) {
    std::vector<uint32_t> pixels = PremultipliedPixels(record);
    if (pixels.empty()) {
        return;
    }
    Display* display = display_.Get();
    // A 32-bit visual shows the picture's alpha where a compositor blends; elsewhere the
    // premultiplied colours show over black.
    Visual* visual = display_.GetVisual();
    int depth = display_.GetDepth();
    XVisualInfo info{};
    XSetWindowAttributes attributes{};
    unsigned long mask = CWOverrideRedirect | CWBorderPixel | CWBackPixel;
    if (XMatchVisualInfo(display, display_.GetScreen(), 32, TrueColor, &info) != 0) {
        visual = info.visual;
        depth = 32;
        // A window whose visual differs from its parent's needs a colormap of that visual and a
        // border pixel of its own, or the server refuses to create it.
        colormap_ = XCreateColormap(display, display_.GetRoot(), visual, AllocNone);
        attributes.colormap = colormap_;
        mask |= CWColormap;
    } else if (!display_.HasImageFormat()) {
        return;
    }
    attributes.override_redirect = True;
    attributes.border_pixel = 0;
    attributes.background_pixel = 0;
    // The grab offset keeps the picture where it was taken hold of: with the pointer at x = 500
    // and grabX_ = 20, its left edge is at 480.
    image_ = XCreateWindow(display, display_.GetRoot(), x - grabX_, y - grabY_, static_cast<unsigned>(record.width),
                           static_cast<unsigned>(record.height), 0, depth, InputOutput, visual, mask, &attributes);
    if (image_ == 0) {
        return;
    }
    imagePixmap_ = XCreatePixmap(display, image_, static_cast<unsigned>(record.width),
                                 static_cast<unsigned>(record.height), static_cast<unsigned>(depth));
    // Wraps the vector's memory without copying it. Rows are width times 4 bytes, with no padding
    // between them.
    XImage* picture = XCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, 0,
                                   reinterpret_cast<char*>(pixels.data()), static_cast<unsigned>(record.width),
                                   static_cast<unsigned>(record.height), 32, record.width * 4);
    if (picture != nullptr) {
        const GC gc = XCreateGC(display, imagePixmap_, 0, nullptr);
        XPutImage(display, imagePixmap_, gc, picture, 0, 0, 0, 0, static_cast<unsigned>(record.width),
                  static_cast<unsigned>(record.height));
        XFreeGC(display, gc);
        picture->data = nullptr;  // the pixels belong to the vector
        XDestroyImage(picture);
    }
    // The server paints the window from the pixmap itself, whatever uncovers it.
    XSetWindowBackgroundPixmap(display, image_, imagePixmap_);
    XClassHint hint{};
    hint.res_name = const_cast<char*>("updater");
    hint.res_class = const_cast<char*>(kImageClass);
    XSetClassHint(display, image_, &hint);
    const Atom type = display_.GetAtom("_NET_WM_WINDOW_TYPE_DND");
    XChangeProperty(display, image_, display_.GetAtom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&type), 1);
    XMapRaised(display, image_);
}

void CDragSource::MoveImage(int32_t x, int32_t y) {
    if (image_ != 0) {
        XMoveWindow(display_.Get(), image_, x - grabX_, y - grabY_);
    }
}

// Only records what happened for pointer and keys; Run acts on it afterwards. Protocol messages
// are answered right here, as they may arrive during the drag or while WaitFor waits.
void CDragSource::HandleEvent(XEvent& event) {
    switch (event.type) {
        case MotionNotify:
            // Noting the place is enough, since Run moves the picture and looks for the target
            // once per batch.
            moved_ = true;
            pointerX_ = event.xmotion.x_root;
            pointerY_ = event.xmotion.y_root;
            return;
        case ButtonRelease:
            // The drag hangs on the left button, so releasing another one changes nothing.
            if (event.xbutton.button == Button1) {
                pointerX_ = event.xbutton.x_root;
                pointerY_ = event.xbutton.y_root;
                state_ = EState::kDropped;
            }
            return;
        case ButtonPress:
            // Pressing the right button drops as well, without waiting for the left one to be
            // released.
            if (event.xbutton.button == Button3) {
                state_ = EState::kDropped;
            }
            return;
        case KeyPress:
            // Index 0 takes the key's unshifted symbol, so Escape cancels whatever modifiers are
            // held.
            if (XLookupKeysym(&event.xkey, 0) == XK_Escape) {
                state_ = EState::kCancelled;
            }
            return;
        case KeyRelease:
            return;
        case ClientMessage:
            if (event.xclient.window == source_) {
                if (event.xclient.message_type == display_.GetAtom("XdndStatus")) {
                    OnStatus(event.xclient);
                } else if (event.xclient.message_type == display_.GetAtom("XdndFinished")) {
                    OnFinished(event.xclient);
                }
                return;
            }
            break;
        case SelectionRequest:
            if (event.xselectionrequest.owner == source_) {
                AnswerRequest(event.xselectionrequest);
                return;
            }
            break;
        default:
            break;
    }
    // Everything else belongs to the thread's windows, which keep working meanwhile.
    if (IDisplayEventHandler* handler = display_.FindHandler(event.xany.window)) {
        handler->HandleDisplayEvent(event);
    }
}

// Takes the target's answer to a position message and opens the way for the next one. Either the
// target or its proxy may be named as sender.
void CDragSource::OnStatus(const XClientMessageEvent& message) {
    const auto from = static_cast<Window>(message.data.l[0]);
    if (target_ == 0 || (from != target_ && from != proxy_)) {
        return;  // a late answer of a window the pointer has left
    }
    waitingForStatus_ = false;
    // Bit 0 of the second value says whether a drop would be accepted here.
    accepted_ = (message.data.l[1] & 1) != 0;
    action_ = accepted_ ? (targetVersion_ >= 2 ? static_cast<Atom>(message.data.l[4])
                                               : display_.GetAtom("XdndActionCopy"))
                        : None;
    // The pointer moved while the answer was due. SendPosition reads the current place, so
    // positions in between are skipped, not queued.
    if (positionPending_) {
        SendPosition();
    }
}

void CDragSource::OnFinished(const XClientMessageEvent& message) {
    const auto from = static_cast<Window>(message.data.l[0]);
    if (target_ == 0 || (from != target_ && from != proxy_)) {
        return;
    }
    finished_ = true;
    // From version 5 on, the message says whether the drop was carried out and with which action.
    // Older targets do not tell, so their last status answer decides: accepted with an action
    // counts as an effect.
    if (targetVersion_ >= 5) {
        finishedWithEffect_ = (message.data.l[1] & 1) != 0 && static_cast<Atom>(message.data.l[2]) != None;
    } else {
        finishedWithEffect_ = accepted_ && action_ != None;
    }
}

// Hands the text to a client that asks for the selection: the data goes into a property on the
// requestor's window, then a notification names that property.
void CDragSource::AnswerRequest(const XSelectionRequestEvent& request) {
    Display* x = display_.Get();
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.time = request.time;
    // None means refused. It stays so for another selection or an unknown type, and the reply is
    // sent even then, so that the requestor does not wait in vain.
    reply.xselection.property = None;
    const Atom ownType = display_.GetAtom(CDropTarget::kPrivateType);
    // Old clients may leave the property unnamed; by convention the target's atom then serves as
    // its name.
    const Atom property = request.property != None ? request.property : request.target;
    if (request.selection == display_.GetAtom("XdndSelection")) {
        if (request.target == ownType) {
            XChangeProperty(x, request.requestor, property, ownType, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(text_.data()), static_cast<int>(text_.size()));
            reply.xselection.property = property;
        } else if (request.target == display_.GetAtom("TARGETS")) {
            const Atom targets[2] = {display_.GetAtom("TARGETS"), ownType};
            XChangeProperty(x, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(targets), 2);
            reply.xselection.property = property;
        }
    }
    // Sent after the property is written, because the requestor reads it as soon as it hears this.
    XSendEvent(x, request.requestor, False, NoEventMask, &reply);
}

// Gives the XDND version a window announces, or 0 when it has no valid mark. The property is typed
// as an atom, but its value is a plain number.
long CDragSource::ReadAwareVersion(Window window) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    long version = 0;
    if (XGetWindowProperty(display_.Get(), window, display_.GetAtom("XdndAware"), 0, 1, False, XA_ATOM, &type, &format,
                           &count, &after, &data) == Success &&
        data != nullptr && type == XA_ATOM && format == 32 && count == 1) {
        version = *reinterpret_cast<const long*>(data);
    }
    if (data != nullptr) {
        XFree(data);
    }
    return version;
}

Window CDragSource::ReadProxy(Window window) {
    const auto read = [this](Window from) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        Window found = 0;
        if (XGetWindowProperty(display_.Get(), from, display_.GetAtom("XdndProxy"), 0, 1, False, XA_WINDOW, &type,
                               &format, &count, &after, &data) == Success &&
            data != nullptr && type == XA_WINDOW && format == 32 && count == 1) {
            found = static_cast<Window>(*reinterpret_cast<const unsigned long*>(data));
        }
        if (data != nullptr) {
            XFree(data);
        }
        return found;
    };
    // A proxy names itself; one that does not is left over from a client that ended.
    const Window proxy = read(window);
    // The second read asks the proxy itself. If that window is gone, the read yields 0, the
    // comparison fails and messages go straight to the target.
    return proxy != 0 && read(proxy) == proxy ? proxy : 0;
}

// Walks the root's children from the top down and takes the first visible one whose box holds the
// point, or 0 for none. Under a window manager this is often the frame, not the client's window.
Window CDragSource::TopLevelAt(int32_t x, int32_t y) {
    Display* display = display_.Get();
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, display_.GetRoot(), &root, &parent, &children, &count)) {
        return 0;
    }
    Window found = 0;
    // Children come bottom first; the picture under the pointer is never the target.
    for (unsigned int i = count; i > 0 && found == 0; --i) {
        const Window child = children[i - 1];
        if (child == image_ || child == source_) {
            continue;
        }
        XWindowAttributes attributes{};
        // The outer size includes the border on both sides: at x = 100 with width 200 and border
        // 2, the window covers 100 up to but not including 304. A window destroyed since the list
        // was made fails the attributes call and is passed over.
        if (XGetWindowAttributes(display, child, &attributes) && attributes.map_state == IsViewable &&
            x >= attributes.x && y >= attributes.y && x < attributes.x + attributes.width + 2 * attributes.border_width &&
            y < attributes.y + attributes.height + 2 * attributes.border_width) {
            found = child;
        }
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

// Goes down from the top-level window along the children under the point and stops at the first
// that announces version 3 or later. version and proxy describe the window returned.
Window CDragSource::FindTarget(int32_t x, int32_t y, long& version, Window& proxy) {
    Window candidate = TopLevelAt(x, y);
    // A window manager's frame holds the client window with the XdndAware mark.
    for (int depth = 0; candidate != 0 && depth < kMaxTargetDepth; ++depth) {
        version = ReadAwareVersion(candidate);
        if (version >= 3) {
            proxy = ReadProxy(candidate);
            return candidate;
        }
        int childX = 0;
        int childY = 0;
        Window child = 0;
        // Asks which mapped child of candidate holds the point. Zero means there is none, which
        // ends the loop.
        if (!XTranslateCoordinates(display_.Get(), display_.GetRoot(), candidate, x, y, &childX, &childY, &child)) {
            break;
        }
        candidate = child;
    }
    // An older window on the way may have left its number in version, so both results are cleared
    // when nothing suitable was found.
    version = 0;
    proxy = 0;
    return 0;
}

// Compares the window under the pointer with the current target. A change sends leave to the old
// one and enter to the new one; either way the present target, if any, hears the position.
void CDragSource::UpdateTarget(int32_t x, int32_t y) {
    long version = 0;
    Window proxy = 0;
    const Window target = FindTarget(x, y, version, proxy);
    if (target != target_) {
        if (target_ != 0) {
            // Sent before target_ and proxy_ change, because Send takes its address from them.
            Send("XdndLeave", 0, 0, 0, 0);
        }
        target_ = target;
        proxy_ = proxy;
        // Both sides speak the lower of their versions. It travels in the top byte of the enter
        // message: 4 becomes 0x04000000.
        targetVersion_ = std::min(version, kVersion);
        // The old target's answers say nothing about the new one. A wait left over from it would
        // also hold back the first position message.
        accepted_ = false;
        action_ = None;
        waitingForStatus_ = false;
        positionPending_ = false;
        if (target_ == 0) {
            return;
        }
        // One type only: it fits the message, no type list is needed.
        Send("XdndEnter", targetVersion_ << 24, static_cast<long>(display_.GetAtom(CDropTarget::kPrivateType)), 0, 0);
    }
    if (target_ != 0) {
        SendPosition();
    }
}

void CDragSource::SendPosition() {
    // One position at a time: the next waits for the answer to this one.
    if (waitingForStatus_) {
        positionPending_ = true;
        return;
    }
    positionPending_ = false;
    waitingForStatus_ = true;
    // x fills the upper and y the lower 16 bits: 300, 200 packs to 0x012C00C8. The mask keeps a
    // negative y from overwriting x.
    Send("XdndPosition", 0, (static_cast<long>(pointerX_) << 16) | (pointerY_ & 0xFFFF), CurrentTime,
         static_cast<long>(display_.GetAtom("XdndActionCopy")));
}

// Builds every message of the source. The first value names the source window, which is where the
// target sends its answers.
void CDragSource::Send(const char* type, long l1, long l2, long l3, long l4) {
    XEvent message{};
    message.xclient.type = ClientMessage;
    message.xclient.display = display_.Get();
    message.xclient.window = target_;
    message.xclient.message_type = display_.GetAtom(type);
    message.xclient.format = 32;
    message.xclient.data.l[0] = static_cast<long>(source_);
    message.xclient.data.l[1] = l1;
    message.xclient.data.l[2] = l2;
    message.xclient.data.l[3] = l3;
    message.xclient.data.l[4] = l4;
    // A proxy receives the message in the target's place, while the window field still names the
    // target. With an empty event mask the server delivers to the client that created the
    // receiving window.
    XSendEvent(display_.Get(), proxy_ != 0 ? proxy_ : target_, False, NoEventMask, &message);
}

// Keeps handling messages until done() holds, and gives up on cancel, a broken connection or the
// deadline. Each call has its own deadline, so the two waits in Drop can add up.
template <typename Done>
bool CDragSource::WaitFor(Done done, const std::atomic<bool>& cancel) {
    Display* x = display_.Get();
    const uint64_t deadline = NowMs() + kAnswerTimeoutMs;
    // What the answer depends on may still be buffered, so it is sent before the waiting starts.
    display_.Flush();
    while (!done()) {
        if (display_.IsBroken() || cancel.load() || NowMs() >= deadline) {
            return false;
        }
        // Testing done() between events leaves whatever follows the awaited answer in the queue
        // for the thread's normal dispatch.
        while (!done() && !display_.IsBroken() && XPending(x) > 0) {
            XEvent event;
            XNextEvent(x, &event);
            // The drag is over: the pointer and keys no longer change it.
            if (event.type != MotionNotify && event.type != ButtonPress && event.type != ButtonRelease &&
                event.type != KeyPress && event.type != KeyRelease) {
                HandleEvent(event);
            }
        }
        display_.Flush();
        if (!done() && XQLength(x) == 0) {
            pollfd entry{ConnectionNumber(x), POLLIN, 0};
            ::poll(&entry, 1, kPollMs);
        }
    }
    return true;
}

// Ends the drag in order: release the input, settle the last position, send the drop, wait for the
// target to finish. Input is freed first because the target may take up to the timeout to answer.
uint8_t CDragSource::Drop(const std::atomic<bool>& cancel) {
    if (pointerGrabbed_) {
        XUngrabPointer(display_.Get(), CurrentTime);
        pointerGrabbed_ = false;
    }
    if (keyboardGrabbed_) {
        XUngrabKeyboard(display_.Get(), CurrentTime);
        keyboardGrabbed_ = false;
    }
    // Waited for, so that whoever hears of the end finds the pointer and keys free.
    XSync(display_.Get(), False);
    // With no target there is nobody to tell. Otherwise an open position is settled first: if a
    // newer one is pending, OnStatus sends it and sets waitingForStatus_ again, so the wait lasts
    // until the latest place is answered.
    if (target_ == 0) {
        return kDroppedWithoutEffect;
    }
    // The answer to the last position tells whether the target takes the drop.
    if (waitingForStatus_ && !WaitFor([this] { return !waitingForStatus_; }, cancel)) {
        Send("XdndLeave", 0, 0, 0, 0);
        display_.Flush();
        return kCancelled;
    }
    if (!accepted_) {
        // The target refused this place, so it gets a leave message in place of a drop.
        Send("XdndLeave", 0, 0, 0, 0);
        display_.Flush();
        return kDroppedWithoutEffect;
    }
    Send("XdndDrop", 0, CurrentTime, 0, 0);
    // During this wait the target asks for the text, and HandleEvent passes that to AnswerRequest.
    // The source window must therefore exist until the finish message arrives; without one the
    // outcome stays unknown and counts as cancelled.
    if (!WaitFor([this] { return finished_; }, cancel)) {
        return kCancelled;
    }
    return finishedWithEffect_ ? kDroppedWithEffect : kDroppedWithoutEffect;
}
