/*
 * Keeps a surface's size, its dirty list and the image with its cairo canvas; when a device is
 * made, drawn and resized is left to derived surfaces.
 */
#include "ui/c_skiabitmap.h"

#include "ui/c_typeface.h"

void SetSourceColor(cairo_t* canvas, uint32_t argb) {
    cairo_set_source_rgba(canvas, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
                          ((argb >> 24) & 0xFF) / 255.0);
}

CSkiaBitmap::CSkiaBitmap(CWindow* window, int32_t width, int32_t height)
    : window_(window), width_(width), height_(height) {
    EnsureSkiaInitialized();
}

CSkiaBitmap::~CSkiaBitmap() {
    ReleaseDevice();
}

void CSkiaBitmap::Invalidate(const SFloatRect& rect) {
    dirtyRects_.push_back(rect);
}

void CSkiaBitmap::SetSize(int32_t width, int32_t height) {
    width_ = width;
    height_ = height;
    // The base version of this call does nothing, so unless a derived surface rebuilds the device,
    // the image keeps its old size.
    CreateSurface();
}

const CBitmap& CSkiaBitmap::GetDrawnBitmap() {
    Draw();
    return device_;
}

bool CSkiaBitmap::CreateDevice() {
    ReleaseDevice();
    if (!device_.Allocate(width_, height_)) {
        return false;
    }
    canvas_ = cairo_create(device_.Get());
    // cairo_create never returns null: failure shows in the status, and the error context is
    // destroyed like a good one.
    if (cairo_status(canvas_) != CAIRO_STATUS_SUCCESS) {
        ReleaseDevice();
        return false;
    }
    return true;
}

void CSkiaBitmap::ReleaseDevice() {
    if (canvas_ != nullptr) {
        cairo_destroy(canvas_);
        canvas_ = nullptr;
    }
    device_.Reset();
}
