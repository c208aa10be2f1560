#pragma once

#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/i_pumpeventsource.h"

// Receives the events of the X windows it registered with a display connection.
class IDisplayEventHandler {
public:
    virtual ~IDisplayEventHandler() = default;
    virtual void HandleDisplayEvent(XEvent& event) = 0;
    // The connection broke: every window of it is gone and no call reaches the server
    // any more. Runs on the connection's thread.
    virtual void OnDisplayLost() {}
};

// A rectangle of whole pixels: left, top, right and bottom (right and bottom exclusive).
struct SPixelRect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;

    bool IsEmpty() const { return right <= left || bottom <= top; }
    int32_t Width() const { return right - left; }
    int32_t Height() const { return bottom - top; }
    // The smallest rectangle holding both (an empty one adds nothing).
    void Unite(const SPixelRect& other);
    // The part inside 0, 0, width, height.
    SPixelRect ClippedTo(int32_t width, int32_t height) const;
    bool operator==(const SPixelRect&) const = default;
};

// One thread's connection to the X server: the pump's event source for that thread, the
// registry that finds a window's handler by its id (the window's user data), cached atoms
// and cursors, and the replacement of Xlib's error handlers, so that a protocol error or
// a connection that breaks never ends the process. Every thread that shows windows has
// its own connection; only that thread uses it.
class CDisplay : public IPumpEventSource {
public:
    // Cursor shapes of the input state, and the shape that hides the pointer.
    static constexpr int32_t kCursorArrow = 0;
    static constexpr int32_t kCursorIBeam = 1;
    static constexpr int32_t kCursorHand = 2;
    static constexpr int32_t kCursorWait = 3;
    static constexpr int32_t kCursorHidden = -2;

    // Whether a display is named at all (DISPLAY set and not empty). Without one windows
    // are inert and message boxes answer headless.
    static bool IsConfigured();

    // The calling thread's connection, opened on first use and installed as the event
    // source of the thread's pump. Null when no display is configured, the server cannot
    // be reached, or the connection broke (a broken connection is not opened again).
    static CDisplay* ForCurrentThread();
    // Closes the calling thread's connection (a UI thread does so at its end).
    static void CloseForCurrentThread();

    // The pointer position on the screen as the last event of any connection told it
    // (no round trip); false before any event told one.
    static bool GetLastPointerPosition(int32_t& x, int32_t& y);

private:
    struct SConstructionKey {};

public:
    // Only ForCurrentThread opens connections (the key type is private).
    CDisplay(SConstructionKey, Display* display);
    ~CDisplay() override;
    CDisplay(const CDisplay&) = delete;
    CDisplay& operator=(const CDisplay&) = delete;

    Display* Get() const { return display_; }
    bool IsBroken() const { return broken_; }
    int GetScreen() const { return screen_; }
    Window GetRoot() const { return root_; }
    Visual* GetVisual() const { return visual_; }
    int GetDepth() const { return depth_; }
    // True when the screen takes 32-bit pixels in the byte order of our image surfaces
    // (blue, green, red, unused on a little-endian machine), so images go out unchanged.
    bool HasImageFormat() const { return imageFormat_; }

    int GetWaitDescriptor() const override;
    // Handles every waiting event: input-method filtering, the pointer position, then the
    // handler registered for the event's window. Notices a broken connection. With a
    // check interval, the connection is read at most that often unless events are held.
    void DispatchEvents() override;
    // The main loop runs thousands of frames a second during a download; reading the
    // connection once a millisecond is as quick for the user and spares the system calls.
    void SetCheckInterval(uint32_t milliseconds) { checkIntervalMs_ = milliseconds; }
    bool HasHeldEvents() const override;
    void FlushBeforeWait() override { Flush(); }

    // The handler of window's events; null removes it.
    void SetHandler(Window window, IDisplayEventHandler* handler);
    IDisplayEventHandler* FindHandler(Window window) const;

    Atom GetAtom(const char* name);
    // A cursor of the shapes above; None for others.
    Cursor GetCursor(int32_t shape);
    // The input method for text input; null when none could be opened.
    XIM GetInputMethod();
    // The primary monitor's work area (the window manager's work area when it names one,
    // else the whole screen). Asks the server: for window creation only.
    SPixelRect GetWorkArea();

    // Sends what is buffered.
    void Flush();

    // Takes (reads and deletes) a property of bytes that another client wrote, checking
    // its size before fetching it; type tells what it held.
    enum class EPropertyRead { kTaken, kTooLarge, kRefused };
    EPropertyRead TakeByteProperty(Window window, Atom property, size_t limit, Atom& type, std::string& bytes);

    // The pointer's place on the screen and the buttons held, asked of the server (for
    // the start of a move, not for every frame); false when the server did not answer.
    bool QueryPointer(int32_t& x, int32_t& y, uint32_t& buttons);
    // Names a top-level window to the window manager: WM_CLASS (resource "updater" and
    // className) and the title as WM_NAME and _NET_WM_NAME (UTF-8), and asks for the
    // close button's message instead of the window's end.
    void NameWindow(Window window, const std::string& className, const std::string& title);
    // Asks the window manager to draw no frame around window.
    void SetUndecorated(Window window);
    // Whether a running window manager names the protocol (an _NET_SUPPORTED atom such
    // as "_NET_WM_MOVERESIZE"); false where none runs. Asks the server: for the start
    // of a move or resize only.
    bool WindowManagerSupports(const char* protocol);
    // A cursor of the X cursor font (XC_ shapes), made once per connection.
    Cursor GetFontCursor(unsigned int shape);

    // The connection broke (the error handler calls it); handlers hear of it at the next
    // dispatch.
    void MarkBroken();

private:
    Display* display_ = nullptr;
    int screen_ = 0;
    Window root_ = 0;
    Visual* visual_ = nullptr;
    int depth_ = 0;
    bool imageFormat_ = false;
    bool broken_ = false;
    bool lostReported_ = false;
    XContext context_ = 0;
    std::set<IDisplayEventHandler*> handlers_;
    std::map<std::string, Atom> atoms_;
    std::map<int32_t, Cursor> cursors_;
    std::map<unsigned int, Cursor> fontCursors_;
    XIM inputMethod_ = nullptr;
    bool inputMethodTried_ = false;
    uint32_t checkIntervalMs_ = 0;
    uint64_t lastCheckMs_ = 0;
};

// Fills an X image header that points into pixels (32-bit, top-down rows of stride
// bytes) and puts the part rect of it at the same place of drawable. Nothing when the
// screen does not take our image format.
void PutImagePixels(CDisplay& display, Drawable drawable, GC gc, const uint8_t* pixels, int32_t width,
                    int32_t height, int32_t stride, const SPixelRect& rect);
