#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "ui/c_inputevent.h"

#include "ui/c_window.h"

class CSkiaBitmap;
struct SFloatRect;

// A native window whose client area shows a drawing surface: it feeds the window's input
// to the surface, turns the surface's dirty rectangles into repaints of only the damaged
// part, copies the surface's pixels to the window, and ends the main loop when the last
// window closes.
class CSkiaWindow : public CWindow {
public:
    static constexpr uint32_t kFixedSizeFlags = 0x23C;
    static constexpr uint32_t kResizableFlags = 0x33C;
    static constexpr int32_t kMaxPendingScrollUpdates = 3;

    // A window of the product's title with its own UI thread, borderless, centred on the
    // work area; resizable unless fixedSize.
    CSkiaWindow(int32_t width, int32_t height, bool fixedSize);
    ~CSkiaWindow() override;

    void OnResize() override;
    bool Frame() override;
    void HandleUIMessage(uint16_t code, CUIMessageReader& reader) override;
    std::string GetClassName() const override { return "Q5_SkiaWindow"; }

    virtual bool GetViewFlag() const;
    virtual void ProcessInput();
    virtual void InvalidateRect(const SFloatRect& rect);
    // Draws the surface and copies the damaged part to the window.
    virtual void Paint();

    // The surface shown; the window does not own it.
    void SetSurface(CSkiaBitmap* surface) { surface_ = surface; }
    // The surface shown, owned by the window from now on.
    void AdoptSurface(std::unique_ptr<CSkiaBitmap> surface);
    CSkiaBitmap* GetSurface() const { return surface_; }
    const SPixelRect& GetDamage() const { return damage_; }
    int32_t GetPendingScrollUpdates() const { return pendingScrollUpdates_; }
    bool IsFixedSize() const { return fixedSize_; }

protected:
    void OnDestroyMessage() override;
    void OnExposed(const SPixelRect& rect) override;

private:
    void PutPixels(const SPixelRect& rect);

    int32_t lastScrollMinimum_ = -1;
    int32_t lastScrollMaximum_ = -1;
    int32_t lastScrollPosition_ = -1;
    int32_t lastScrollPage_ = -1;
    int32_t pendingScrollUpdates_ = 0;
    std::vector<CInputEvent> refused_;  // kept between frames: no allocation per frame
    CSkiaBitmap* surface_ = nullptr;
    std::unique_ptr<CSkiaBitmap> ownedSurface_;
    bool fixedSize_ = false;
    SPixelRect damage_;
    GC gc_ = nullptr;
};
