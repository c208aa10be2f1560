#pragma once

// A second X client for the window tests: it finds the program's windows on the screen,
// reads their pixels back, sends input through XTest as a user would, and can own or
// read the clipboard. It has its own connection, so it may run on another thread than
// the windows it looks at.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <cairo.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// Answers another client's selection request: with `bytes` in the requested target when
// `give`, else with no property, which tells the requester the target is refused.
inline void AnswerSelectionRequest(Display* display, const XSelectionRequestEvent& request, bool give,
                                   const std::string& bytes) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.time = request.time;
    reply.xselection.property = None;
    if (give) {
        XChangeProperty(display, request.requestor, request.property, request.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
        reply.xselection.property = request.property;
    }
    XSendEvent(display, request.requestor, False, NoEventMask, &reply);
    XFlush(display);
}


// The pixels of a screen area as 0xRRGGBB, row by row.
struct SScreenshot {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;

    uint32_t At(int x, int y) const {
        if (x < 0 || y < 0 || x >= width || y >= height) return 0;
        return pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
    }
    // Writes a PNG to look at (for whoever debugs a test); false when it failed.
    bool WritePng(const std::string& path) const {
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
        cairo_surface_flush(surface);
        unsigned char* data = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        for (int y = 0; y < height; ++y) {
            auto* row = reinterpret_cast<uint32_t*>(data + y * stride);
            for (int x = 0; x < width; ++x) row[x] = At(x, y);
        }
        cairo_surface_mark_dirty(surface);
        const bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
        cairo_surface_destroy(surface);
        return ok;
    }
};

// Channel distances: true when every channel of a and b differ by at most tolerance.
inline bool ColorNear(uint32_t a, uint32_t b, int tolerance = 8) {
    for (int shift = 0; shift <= 16; shift += 8) {
        const int ca = static_cast<int>((a >> shift) & 0xFF);
        const int cb = static_cast<int>((b >> shift) & 0xFF);
        if (std::abs(ca - cb) > tolerance) return false;
    }
    return true;
}

// Windows of the program come and go while the tests look at them: a request about a
// window that just went must not end the test program (Xlib's default handler exits).
inline int IgnoreXErrors(Display*, XErrorEvent*) {
    return 0;
}

class X11Client {
public:
    X11Client() : display_(XOpenDisplay(nullptr)) { XSetErrorHandler(IgnoreXErrors); }
    ~X11Client() {
        if (owner_ != 0) XDestroyWindow(display_, owner_);
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    X11Client(const X11Client&) = delete;
    X11Client& operator=(const X11Client&) = delete;

    bool IsOpen() const { return display_ != nullptr; }
    Display* Get() const { return display_; }
    Window Root() const { return DefaultRootWindow(display_); }

    // Top-level windows (children of the root) whose WM_CLASS class is className.
    std::vector<Window> FindWindows(const std::string& className, bool viewableOnly = true) {
        std::vector<Window> found;
        Window rootReturn = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display_, Root(), &rootReturn, &parent, &children, &count)) return found;
        for (unsigned int i = 0; i < count; ++i) {
            XClassHint hint{};
            if (XGetClassHint(display_, children[i], &hint)) {
                const bool match = hint.res_class != nullptr && className == hint.res_class;
                if (hint.res_name) XFree(hint.res_name);
                if (hint.res_class) XFree(hint.res_class);
                XWindowAttributes attributes{};
                if (match && (!viewableOnly || (XGetWindowAttributes(display_, children[i], &attributes) &&
                                                attributes.map_state == IsViewable))) {
                    found.push_back(children[i]);
                }
            }
        }
        if (children != nullptr) XFree(children);
        return found;
    }

    // Waits up to limit for one viewable window of the class; 0 when none came.
    Window WaitForWindow(const std::string& className, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::vector<Window> windows = FindWindows(className);
            if (!windows.empty()) return windows.front();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 0;
    }

    // Position on the screen and size of a window.
    bool Geometry(Window window, int& x, int& y, int& width, int& height) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display_, window, &attributes)) return false;
        Window child = 0;
        XTranslateCoordinates(display_, window, Root(), 0, 0, &x, &y, &child);
        width = attributes.width;
        height = attributes.height;
        return true;
    }

    SScreenshot Capture(Window window) {
        SScreenshot shot;
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display_, window, &attributes)) return shot;
        XImage* image = XGetImage(display_, window, 0, 0, static_cast<unsigned>(attributes.width),
                                  static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
        if (image == nullptr) return shot;
        shot.width = attributes.width;
        shot.height = attributes.height;
        shot.pixels.resize(static_cast<size_t>(shot.width) * static_cast<size_t>(shot.height));
        for (int y = 0; y < shot.height; ++y)
            for (int x = 0; x < shot.width; ++x)
                shot.pixels[static_cast<size_t>(y) * static_cast<size_t>(shot.width) + static_cast<size_t>(x)] =
                    static_cast<uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF;
        XDestroyImage(image);
        return shot;
    }

    void MovePointer(int x, int y) {
        XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
        XSync(display_, False);
    }
    void Button(unsigned int button, bool down) {
        XTestFakeButtonEvent(display_, button, down ? True : False, CurrentTime);
        XSync(display_, False);
    }
    void Key(KeySym symbol, bool down) {
        const KeyCode code = XKeysymToKeycode(display_, symbol);
        XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
        XSync(display_, False);
    }
    void Tap(KeySym symbol) {
        Key(symbol, true);
        Key(symbol, false);
    }
    // Asks the window to close, as a window manager's close button does.
    void RequestClose(Window window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, window, False, NoEventMask, &event);
        XSync(display_, False);
    }

    // ---- Clipboard as another program ----

    // Takes the CLIPBOARD selection with text; ServeClipboard answers requests for it.
    bool OwnClipboard(const std::string& text) {
        clipboardText_ = text;
        if (owner_ == 0) {
            owner_ = XCreateSimpleWindow(display_, Root(), 0, 0, 1, 1, 0, 0, 0);
        }
        const Atom clipboard = XInternAtom(display_, "CLIPBOARD", False);
        XSetSelectionOwner(display_, clipboard, owner_, CurrentTime);
        return XGetSelectionOwner(display_, clipboard) == owner_;
    }
    // Answers selection requests until stop() is true.
    void ServeClipboard(const std::function<bool()>& stop) {
        const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
        while (!stop()) {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type != SelectionRequest) continue;
                const XSelectionRequestEvent& request = event.xselectionrequest;
                AnswerSelectionRequest(display_, request, request.target == utf8, clipboardText_);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Reads the clipboard as UTF-8 text; false when nobody answered within limit.
    bool ReadClipboard(std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        if (owner_ == 0) owner_ = XCreateSimpleWindow(display_, Root(), 0, 0, 1, 1, 0, 0, 0);
        const Atom property = XInternAtom(display_, "TEST_CLIPBOARD", False);
        XConvertSelection(display_, XInternAtom(display_, "CLIPBOARD", False),
                          XInternAtom(display_, "UTF8_STRING", False), property, owner_, CurrentTime);
        XFlush(display_);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            XEvent event;
            if (XCheckTypedWindowEvent(display_, owner_, SelectionNotify, &event)) {
                if (event.xselection.property == None) return false;
                Atom type = None;
                int format = 0;
                unsigned long count = 0, after = 0;
                unsigned char* data = nullptr;
                XGetWindowProperty(display_, owner_, property, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                                   &count, &after, &data);
                text.assign(reinterpret_cast<const char*>(data), count);
                if (data) XFree(data);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    Display* display_ = nullptr;
    Window owner_ = 0;
    std::string clipboardText_;
};

}  // namespace test_support
