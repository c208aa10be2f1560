/*
 * Reads the size and depth of the default screen over a short-lived X connection, leaving out
 * untouched on failure.
 */
#include "platform/display_mode_x11.h"

#include <X11/Xlib.h>

#include <cstdlib>

bool ReadCurrentDisplayMode(SDisplayMode& out) {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || name[0] == '\0') {
        return false;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return false;
    }
    const int screen = DefaultScreen(display);
    out.width = DisplayWidth(display, screen);
    out.height = DisplayHeight(display, screen);
    out.bitsPerPixel = DefaultDepth(display, screen);
    // Must come after the reads above, which look into the structure freed here.
    XCloseDisplay(display);
    return true;
}
