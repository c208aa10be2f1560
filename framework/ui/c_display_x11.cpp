/*
 * Gives a thread its own X connection, kept in a thread-local, and turns that connection's event
 * queue into calls on the handler registered for each window. ForCurrentThread opens it and hands
 * it to the thread's pump as event source; DispatchEvents then records the pointer, lets the input
 * method filter, and looks the handler up by window id. A broken connection just sets a flag
 * inside Xlib's error path, and the next dispatch tells the handlers. Pointer position is the
 * state shared between threads, held in two atomics; the cursor, atom and input method caches
 * belong to one connection.
 */
#include "ui/c_display_x11.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "foundation/text/c_logline.h"
#include "foundation/text/i_textstream.h"
#include "platform/c_messagepump.h"

namespace {

// The calling thread's connection; a thread whose connection failed or broke does not
// try again.
thread_local std::unique_ptr<CDisplay> t_display;
// Set by a failed open and by DispatchEvents when it reports a loss. It outlives t_display, so
// closing a lost connection does not lead to a new one.
thread_local bool t_displayFailed = false;

// Both coordinates share one 64-bit word, so a reader on another thread cannot pair the x of one
// event with the y of another.
std::atomic<int64_t> g_pointer{0};
// Needed beside the word because 0 is itself a valid position, the top left corner.
std::atomic<bool> g_pointerKnown{false};

void StorePointer(int32_t x, int32_t y) {
    // x takes the high half and y the low half. y passes through uint32_t so that a negative value
    // does not spread its sign over x: x = 2, y = -1 packs to 0x00000002FFFFFFFF, where a plain
    // widening would read back as x = -1.
    g_pointer.store((static_cast<int64_t>(x) << 32) | static_cast<uint32_t>(y));
    // Raised after the position is stored, so whoever sees the flag also finds a real position.
    g_pointerKnown.store(true);
}

// Protocol errors (a focus request for a window not yet shown, a window that another
// client destroyed) are expected now and then; Xlib's default handler would end the
// process over them.
int IgnoreProtocolError(Display*, XErrorEvent*) {
    return 0;
}

// Xlib calls this first when a connection breaks; the exit handler below decides.
int NoteIOError(Display*) {
    return 0;
}

// Replaces Xlib's exit: the connection is marked broken and its thread carries on
// without windows.
void KeepRunningAfterIOError(Display*, void* user) {
    // user is the CDisplay that its constructor registered. Xlib is still inside the failed call
    // here, so no handler runs from this place.
    static_cast<CDisplay*>(user)->MarkBroken();
}

// Log lines come from the main thread only (its thread id is the process id).
bool IsMainThread() {
    return CMessagePump::CurrentThreadId() == static_cast<uint32_t>(::getpid());
}

// These two handlers are global to Xlib, so one installation serves the connections of all
// threads. The exit handler belongs to a single connection and is set in the constructor.
void InstallErrorHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        XSetErrorHandler(IgnoreProtocolError);
        XSetIOErrorHandler(NoteIOError);
    });
}

// Tells whether 32-bit pixels can go out unconverted. The colour masks and depth are not enough: a
// server may store depth 24 in 24 or in 32 bits per pixel, so its list of pixmap formats is
// searched as well.
bool IsOurImageFormat(Display* display, Visual* visual, int depth) {
    if (visual == nullptr || visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 ||
        visual->blue_mask != 0xFF || (depth != 24 && depth != 32)) {
        return false;
    }
    int count = 0;
    XPixmapFormatValues* formats = XListPixmapFormats(display, &count);
    bool found = false;
    for (int i = 0; i < count; ++i) {
        if (formats[i].depth == depth && formats[i].bits_per_pixel == 32) {
            found = true;
        }
    }
    if (formats != nullptr) {
        XFree(formats);
    }
    return found;
}

}  // namespace

// Empty rectangles are sorted out first because their edges would count as a place: {0, 0, 0, 0}
// united with {10, 10, 20, 20} would otherwise grow to {0, 0, 20, 20}.
void SPixelRect::Unite(const SPixelRect& other) {
    if (other.IsEmpty()) {
        return;
    }
    if (IsEmpty()) {
        *this = other;
        return;
    }
    left = std::min(left, other.left);
    top = std::min(top, other.top);
    right = std::max(right, other.right);
    bottom = std::max(bottom, other.bottom);
}

// Clipping {-5, 10, 50, 40} to 30 by 20 gives {0, 10, 30, 20}. A rectangle wholly outside, such as
// {40, 0, 50, 10}, would come out with right before left and is returned as all zeros instead.
SPixelRect SPixelRect::ClippedTo(int32_t width, int32_t height) const {
    SPixelRect out{std::max(left, 0), std::max(top, 0), std::min(right, width), std::min(bottom, height)};
    if (out.IsEmpty()) {
        return SPixelRect{};
    }
    return out;
}

bool CDisplay::IsConfigured() {
    const char* name = std::getenv("DISPLAY");
    return name != nullptr && name[0] != '\0';
}

CDisplay* CDisplay::ForCurrentThread() {
    if (t_display) {
        // A broken connection stays in t_display and remains the pump's event source, which lets
        // DispatchEvents still report the loss while callers here already get null.
        return t_display->IsBroken() ? nullptr : t_display.get();
    }
    if (t_displayFailed || !IsConfigured()) {
        return nullptr;
    }
    // Xlib must be prepared for threads before its other calls, since several threads can each
    // hold a connection. Repeating the call does no harm.
    XInitThreads();
    InstallErrorHandlers();
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        t_displayFailed = true;
        // Other threads report through their window's handshake.
        if (IsMainThread()) {
            LOG_LINE << "Cannot open the display " << std::getenv("DISPLAY") << "; running without windows" << kEndLine;
        }
        return nullptr;
    }
    t_display = std::make_unique<CDisplay>(SConstructionKey{}, display);
    CMessagePump::ForCurrentThread()->SetEventSource(t_display.get());
    return t_display.get();
}

void CDisplay::CloseForCurrentThread() {
    if (t_display) {
        // The pump holds a plain pointer to the connection, so it is detached before the object
        // goes.
        CMessagePump::ForCurrentThread()->SetEventSource(nullptr);
        t_display.reset();
    }
}

bool CDisplay::GetLastPointerPosition(int32_t& x, int32_t& y) {
    if (!g_pointerKnown.load()) {
        return false;
    }
    const int64_t packed = g_pointer.load();
    // The signed shift brings back the sign of x; y regains its own by going through uint32_t, so
    // a low half of 0xFFFFFFFF reads as -1.
    x = static_cast<int32_t>(packed >> 32);
    y = static_cast<int32_t>(static_cast<uint32_t>(packed & 0xFFFFFFFF));
    return true;
}

CDisplay::CDisplay(SConstructionKey, Display* display) : display_(display) {
    // Comes before the queries below, so that a connection breaking during them marks this object
    // and does not end the process.
    XSetIOErrorExitHandler(display_, KeepRunningAfterIOError, this);
    screen_ = DefaultScreen(display_);
    root_ = RootWindow(display_, screen_);
    visual_ = DefaultVisual(display_, screen_);
    depth_ = DefaultDepth(display_, screen_);
    imageFormat_ = IsOurImageFormat(display_, visual_, depth_);
    if (!imageFormat_ && IsMainThread()) {
        LOG_LINE << "The display's pixel format is not 32-bit RGB; windows stay blank" << kEndLine;
    }
    // A key of this connection's own, under which SetHandler files handlers by window.
    context_ = XUniqueContext();
    // Held keys repeat as presses without releases in between, as the framework expects.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(display_, True, &supported);
    if (!g_pointerKnown.load()) {
        // Once at start: later positions come from events.
        int32_t x = 0;
        int32_t y = 0;
        uint32_t buttons = 0;
        if (QueryPointer(x, y, buttons)) {
            StorePointer(x, y);
        }
    }
}

// When the connection broke, the server has already dropped its cursors with it, so just the
// client side is closed. Otherwise cursors and input method go first, as they need the open
// display. Cached None entries stand for cursors that could not be made and are skipped.
CDisplay::~CDisplay() {
    for (const auto& [shape, cursor] : cursors_) {
        if (cursor != None && !broken_) {
            XFreeCursor(display_, cursor);
        }
    }
    for (const auto& [shape, cursor] : fontCursors_) {
        if (cursor != None && !broken_) {
            XFreeCursor(display_, cursor);
        }
    }
    if (inputMethod_ != nullptr && !broken_) {
        XCloseIM(inputMethod_);
    }
    XCloseDisplay(display_);
}

int CDisplay::GetWaitDescriptor() const {
    return broken_ ? -1 : ConnectionNumber(display_);
}

void CDisplay::DispatchEvents() {
    // The interval holds back reading the socket, not delivery: events that another Xlib call
    // already pulled into the queue are handled at once. A broken connection skips the wait too,
    // so its loss is reported without delay.
    if (checkIntervalMs_ > 0 && !broken_ && XQLength(display_) == 0) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const uint64_t nowMs = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
        // With an interval of 1 and a last check at 5000 ms, a call at 5000 returns here and one
        // at 5001 reads the connection.
        if (nowMs - lastCheckMs_ < checkIntervalMs_) {
            return;
        }
        lastCheckMs_ = nowMs;
    }
    // The flag is tested each round because XPending, XNextEvent or a handler's own call can be
    // what discovers the break.
    while (!broken_ && XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        switch (event.type) {
            // The pointer is recorded before filtering, so an event that the input method swallows
            // still updates it.
            case MotionNotify:
                StorePointer(event.xmotion.x_root, event.xmotion.y_root);
                break;
            case ButtonPress:
            case ButtonRelease:
                StorePointer(event.xbutton.x_root, event.xbutton.y_root);
                break;
            case EnterNotify:
            case LeaveNotify:
                StorePointer(event.xcrossing.x_root, event.xcrossing.y_root);
                break;
            default:
                break;
        }
        if (XFilterEvent(&event, None)) {
            continue;
        }
        // Looked up afresh for each event: a handler may have unregistered its window while an
        // earlier event was handled, and events left over for that window then go nowhere.
        if (IDisplayEventHandler* handler = FindHandler(event.xany.window)) {
            handler->HandleDisplayEvent(event);
        }
    }
    // lostReported_ keeps this to a single round, though the pump may go on dispatching a broken
    // connection.
    if (broken_ && !lostReported_) {
        lostReported_ = true;
        t_displayFailed = true;
        // A copy: handlers remove themselves when told.
        const std::set<IDisplayEventHandler*> handlers = handlers_;
        for (IDisplayEventHandler* handler : handlers) {
            // One handler's reaction may unregister, or even destroy, another. The copied pointer
            // is used only while the live set still holds it.
            if (handlers_.count(handler) != 0) {
                handler->OnDisplayLost();
            }
        }
    }
}

bool CDisplay::HasHeldEvents() const {
    return !broken_ && XQLength(display_) > 0;
}

// Keeps two records in step: Xlib's context table finds a handler by window, and handlers_ lists
// whom to tell of a loss. The table lives in the client, so handlers can still unregister after
// the connection broke.
void CDisplay::SetHandler(Window window, IDisplayEventHandler* handler) {
    IDisplayEventHandler* old = FindHandler(window);
    // The old entry goes first whether or not a new one follows, so passing null leaves the window
    // without a handler.
    XDeleteContext(display_, window, context_);
    if (old != nullptr) {
        handlers_.erase(old);
    }
    if (handler != nullptr) {
        XSaveContext(display_, window, context_, reinterpret_cast<XPointer>(handler));
        handlers_.insert(handler);
    }
}

IDisplayEventHandler* CDisplay::FindHandler(Window window) const {
    XPointer found = nullptr;
    // XFindContext returns nonzero when nothing is filed under the window.
    if (window == 0 || XFindContext(display_, window, context_, &found) != 0) {
        return nullptr;
    }
    return reinterpret_cast<IDisplayEventHandler*>(found);
}

// Asks twice: a read of length zero yields type, format and total size, and the second fetches and
// deletes the bytes. bytes changes only when the result is kTaken.
CDisplay::EPropertyRead CDisplay::TakeByteProperty(Window window, Atom property, size_t limit, Atom& type,
                                                   std::string& bytes) {
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    type = None;
    // First the size alone: another client's data is checked before it is fetched.
    if (XGetWindowProperty(display_, window, property, 0, 0, False, AnyPropertyType, &type, &format, &count, &after,
                           &data) != Success) {
        return EPropertyRead::kRefused;
    }
    // Xlib may return an allocated buffer even when no data was asked for.
    if (data != nullptr) {
        XFree(data);
        data = nullptr;
    }
    // Data sent in pieces (INCR) is larger than any limit here.
    if (type == GetAtom("INCR") || after > limit) {
        XDeleteProperty(display_, window, property);
        return EPropertyRead::kTooLarge;
    }
    // Only in format 8 is the item count a byte count. A property that does not exist reports
    // format 0 and ends here too.
    if (format != 8) {
        XDeleteProperty(display_, window, property);
        return EPropertyRead::kRefused;
    }
    // The protocol measures lengths in units of four bytes, rounded up here: 5 bytes need (5 + 3)
    // / 4 = 2 units. The string's length comes from count, so the rounding adds no bytes.
    const long words = static_cast<long>((after + 3) / 4);
    if (XGetWindowProperty(display_, window, property, 0, words, True, AnyPropertyType, &type, &format, &count,
                           &after, &data) != Success ||
        data == nullptr) {
        return EPropertyRead::kRefused;
    }
    bytes.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(count));
    XFree(data);
    return EPropertyRead::kTaken;
}

// Interning asks the server, so each name is asked for once per connection. An atom that does not
// exist yet is created, which makes the result usable for writing as well as comparing.
Atom CDisplay::GetAtom(const char* name) {
    const auto found = atoms_.find(name);
    if (found != atoms_.end()) {
        return found->second;
    }
    const Atom atom = XInternAtom(display_, name, False);
    atoms_[name] = atom;
    return atom;
}

Cursor CDisplay::GetCursor(int32_t shape) {
    const auto found = cursors_.find(shape);
    if (found != cursors_.end()) {
        return found->second;
    }
    Cursor cursor = None;
    switch (shape) {
        case kCursorArrow:
            cursor = XCreateFontCursor(display_, XC_left_ptr);
            break;
        case kCursorIBeam:
            cursor = XCreateFontCursor(display_, XC_xterm);
            break;
        case kCursorHand:
            cursor = XCreateFontCursor(display_, XC_hand2);
            break;
        case kCursorWait:
            cursor = XCreateFontCursor(display_, XC_watch);
            break;
        case kCursorHidden: {
            // An empty 1x1 bitmap as both shape and mask.
            const char empty = 0;
            const Pixmap blank = XCreateBitmapFromData(display_, root_, &empty, 1, 1);
            XColor black{};
            cursor = XCreatePixmapCursor(display_, blank, blank, &black, &black, 0, 0);
            // The cursor keeps what it needs of the bitmap, so the pixmap can go at once.
            XFreePixmap(display_, blank);
            break;
        }
        default:
            return None;
    }
    cursors_[shape] = cursor;
    return cursor;
}

XIM CDisplay::GetInputMethod() {
    if (!inputMethodTried_) {
        // Set before the attempt, so that a failure is remembered as null and not repeated at each
        // call.
        inputMethodTried_ = true;
        XSetLocaleModifiers("");
        inputMethod_ = XOpenIM(display_, nullptr, nullptr, nullptr);
        if (inputMethod_ == nullptr) {
            // The built-in method always exists; it composes nothing but turns keys
            // into text.
            XSetLocaleModifiers("@im=none");
            inputMethod_ = XOpenIM(display_, nullptr, nullptr, nullptr);
        }
    }
    return inputMethod_;
}

SPixelRect CDisplay::GetWorkArea() {
    SPixelRect area{0, 0, DisplayWidth(display_, screen_), DisplayHeight(display_, screen_)};
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, root_, GetAtom("_NET_WORKAREA"), 0, 4, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success &&
        data != nullptr) {
        if (type == XA_CARDINAL && format == 32 && count >= 4) {
            // Xlib delivers format 32 items as C longs, 8 bytes each on a 64-bit system, so
            // int32_t pointers would read the wrong places.
            const long* values = reinterpret_cast<const long*>(data);
            // The property gives x, y, width and height, the rectangle wants edges: 0, 30, 1920,
            // 1050 becomes {0, 30, 1920, 1080}.
            const SPixelRect named{static_cast<int32_t>(values[0]), static_cast<int32_t>(values[1]),
                                   static_cast<int32_t>(values[0] + values[2]),
                                   static_cast<int32_t>(values[1] + values[3])};
            if (!named.IsEmpty()) {
                area = named;
            }
        }
        XFree(data);
    }
    return area;
}

void CDisplay::Flush() {
    if (!broken_) {
        XFlush(display_);
    }
}

// The query also fails when the pointer is on another screen of the server. x, y and buttons keep
// their former values then.
bool CDisplay::QueryPointer(int32_t& x, int32_t& y, uint32_t& buttons) {
    Window rootReturn = 0;
    Window child = 0;
    int rootX = 0;
    int rootY = 0;
    int winX = 0;
    int winY = 0;
    unsigned int mask = 0;
    if (broken_ || !XQueryPointer(display_, root_, &rootReturn, &child, &rootX, &rootY, &winX, &winY, &mask)) {
        return false;
    }
    x = rootX;
    y = rootY;
    buttons = mask;
    return true;
}

void CDisplay::NameWindow(Window window, const std::string& className, const std::string& title) {
    // XClassHint takes writable char pointers, so both names live in local strings until
    // XSetClassHint has used them.
    std::string resourceClass = className;
    std::string resourceName = "updater";
    XClassHint hint{};
    hint.res_name = resourceName.data();
    hint.res_class = resourceClass.data();
    XSetClassHint(display_, window, &hint);
    XStoreName(display_, window, title.c_str());
    // The UTF-8 title is written apart because XStoreName's property is not declared as UTF-8;
    // window managers that know _NET_WM_NAME prefer it.
    XChangeProperty(display_, window, GetAtom("_NET_WM_NAME"), GetAtom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    Atom protocols[] = {GetAtom("WM_DELETE_WINDOW")};
    XSetWMProtocols(display_, window, protocols, 1);
}

void CDisplay::SetUndecorated(Window window) {
    // _MOTIF_WM_HINTS: flags (2: decorations given), functions, decorations (none),
    // input mode, status.
    const long hints[5] = {2, 0, 0, 0, 0};
    const Atom atom = GetAtom("_MOTIF_WM_HINTS");
    // Format 32 data is passed as an array of longs, and the count is in items, not bytes.
    XChangeProperty(display_, window, atom, atom, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(hints),
                    5);
}

namespace {

// A window named by a property of type XA_WINDOW on window, or 0.
Window ReadWindowProperty(Display* display, Window window, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    Window found = 0;
    if (XGetWindowProperty(display, window, property, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr && type == XA_WINDOW && format == 32 && count == 1) {
        found = static_cast<Window>(*reinterpret_cast<const unsigned long*>(data));
    }
    if (data != nullptr) {
        XFree(data);
    }
    return found;
}

}  // namespace

bool CDisplay::WindowManagerSupports(const char* protocol) {
    if (broken_) {
        return false;
    }
    // A window manager that ended may leave its _NET_SUPPORTED behind: its check window,
    // naming itself, tells that it still runs.
    const Atom check = GetAtom("_NET_SUPPORTING_WM_CHECK");
    const Window manager = ReadWindowProperty(display_, root_, check);
    // When a manager ends, its check window goes while the root's property may stay. Reading from
    // the vanished window then raises a protocol error, which the installed handler ignores, and
    // yields 0, which differs from manager.
    if (manager == 0 || ReadWindowProperty(display_, manager, check) != manager) {
        return false;
    }
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, root_, GetAtom("_NET_SUPPORTED"), 0, 4096, False, XA_ATOM, &type, &format,
                           &count, &after, &data) != Success) {
        return false;
    }
    bool found = false;
    if (data != nullptr && type == XA_ATOM && format == 32) {
        const Atom wanted = GetAtom(protocol);
        const auto* atoms = reinterpret_cast<const unsigned long*>(data);
        found = std::find(atoms, atoms + count, wanted) != atoms + count;
    }
    if (data != nullptr) {
        XFree(data);
    }
    return found;
}

// Has a map of its own because the numbers overlap with those of GetCursor: 2 is the hand there
// and XC_arrow here.
Cursor CDisplay::GetFontCursor(unsigned int shape) {
    const auto found = fontCursors_.find(shape);
    if (found != fontCursors_.end()) {
        return found->second;
    }
    const Cursor cursor = broken_ ? None : XCreateFontCursor(display_, shape);
    fontCursors_[shape] = cursor;
    return cursor;
}

void CDisplay::MarkBroken() {
    broken_ = true;
}

void PutImagePixels(CDisplay& display, Drawable drawable, GC gc, const uint8_t* pixels, int32_t width,
                    int32_t height, int32_t stride, const SPixelRect& rect) {
    // Clipping to the image keeps the read within pixels, whatever rect the caller names.
    const SPixelRect part = rect.ClippedTo(width, height);
    if (part.IsEmpty() || pixels == nullptr || !display.HasImageFormat() || display.IsBroken()) {
        return;
    }
    // The header sits on the stack and borrows the caller's pixels, so there is nothing to free.
    // XDestroyImage must not be used on it, as that would free the pixels.
    XImage image{};
    image.width = width;
    image.height = height;
    image.xoffset = 0;
    image.format = ZPixmap;
    image.data = const_cast<char*>(reinterpret_cast<const char*>(pixels));
    image.byte_order = LSBFirst;
    image.bitmap_unit = 32;
    image.bitmap_bit_order = LSBFirst;
    image.bitmap_pad = 32;
    image.depth = display.GetDepth();
    image.bytes_per_line = stride;
    image.bits_per_pixel = 32;
    image.red_mask = 0xFF0000;
    image.green_mask = 0xFF00;
    image.blue_mask = 0xFF;
    // Checks the fields and fills in the function pointers that XPutImage calls through.
    if (!XInitImage(&image)) {
        return;
    }
    XPutImage(display.Get(), drawable, gc, &image, part.left, part.top, part.left, part.top,
              static_cast<unsigned>(part.Width()), static_cast<unsigned>(part.Height()));
}
