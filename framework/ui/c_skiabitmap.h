#pragma once

#include <cairo.h>

#include <cstdint>
#include <vector>

#include "ui/c_bitmap.h"

class CWindow;
struct CInputEvent;

// A rectangle of the drawing surfaces: left, top, right, bottom (right and bottom
// exclusive).
struct SFloatRect {
    float left = 0.0f;
    float top = 0.0f;
    float right = 0.0f;
    float bottom = 0.0f;

    float Width() const { return right - left; }
    float Height() const { return bottom - top; }
    bool IsEmpty() const { return left >= right || top >= bottom; }
    bool Intersects(const SFloatRect& other) const {
        return !IsEmpty() && !other.IsEmpty() && left < other.right && other.left < right && top < other.bottom &&
               other.top < bottom;
    }
    bool operator==(const SFloatRect&) const = default;
};

// The drawing surface a drawn window shows: a 32-bit image of the window's client size
// with a cairo context on it, the list of dirty rectangles the window turns into
// repaints, four scroll-bar values, the current cursor shape, and hooks for drawing,
// updating and input that derived surfaces fill in.
class CSkiaBitmap {
public:
    CSkiaBitmap(CWindow* window, int32_t width, int32_t height);
    virtual ~CSkiaBitmap();
    CSkiaBitmap(const CSkiaBitmap&) = delete;
    CSkiaBitmap& operator=(const CSkiaBitmap&) = delete;

    virtual void Draw() {}
    virtual CWindow* GetWindow() const { return window_; }
    // The user moved the window's scroll bar.
    virtual void SetScrollPosition(int32_t) {}
    virtual bool GetViewFlag() const { return false; }
    // Once per frame, before the dirty list is read.
    virtual void Update() {}
    virtual void CreateSurface() {}
    virtual void Invalidate(const SFloatRect& rect);
    virtual void SetSize(int32_t width, int32_t height);
    // False when the surface did not take the event.
    virtual bool HandleInput(const CInputEvent&) { return false; }
    virtual bool IsSurfaceCreated() const { return surfaceCreated_; }
    virtual std::vector<SFloatRect>& GetDirtyRects() { return dirtyRects_; }
    virtual int32_t GetCursor() const { return cursor_; }

    cairo_t* GetCanvas() const { return canvas_; }
    // Draws, then answers the pixels.
    const CBitmap& GetDrawnBitmap();
    const CBitmap& GetDevice() const { return device_; }
    int32_t GetWidth() const { return width_; }
    int32_t GetHeight() const { return height_; }
    void GetScrollValues(int32_t& minimum, int32_t& maximum, int32_t& position, int32_t& page) const {
        minimum = scrollMinimum_;
        maximum = scrollMaximum_;
        position = scrollPosition_;
        page = scrollPage_;
    }

protected:
    // A new device of the current size with a canvas on it; false when it could not be made.
    bool CreateDevice();
    void ReleaseDevice();

    CWindow* window_ = nullptr;
    int32_t width_ = 0;
    int32_t height_ = 0;
    bool surfaceCreated_ = false;
    int32_t scrollMinimum_ = -1;
    int32_t scrollMaximum_ = -1;
    int32_t scrollPosition_ = -1;
    int32_t scrollPage_ = -1;
    std::vector<SFloatRect> dirtyRects_;
    int32_t defaultCursor_ = 0;
    int32_t cursor_ = 0;
    CBitmap device_;
    cairo_t* canvas_ = nullptr;
};

// Sets a cairo source colour from 0xAARRGGBB.
void SetSourceColor(cairo_t* canvas, uint32_t argb);
