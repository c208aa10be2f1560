#pragma once

// What the window list needs of a window: a per-frame step that tells whether the
// window is still open. The native windows implement it.
class IWindow {
public:
    virtual ~IWindow() = default;
    // Runs the window's frame; false once the window has closed, after which the list
    // lets it go.
    virtual bool Frame() = 0;
};
