/*
 * Owns one cairo image surface and gives access to its pixels. Each bitmap holds one reference,
 * which Reset gives up, and the size getters answer 0 when there is no surface.
 */
#include "ui/c_bitmap.h"

#include <cstring>
#include <utility>

CBitmap::CBitmap(cairo_surface_t* surface) : surface_(surface) {
    // Cairo reports a failed creation through a non-null surface in an error state, so a null test
    // alone is not enough.
    if (surface_ != nullptr && cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) {
        Reset();
    }
}

CBitmap::~CBitmap() {
    Reset();
}

CBitmap::CBitmap(CBitmap&& other) noexcept : surface_(std::exchange(other.surface_, nullptr)) {}

CBitmap& CBitmap::operator=(CBitmap&& other) noexcept {
    // Without this test, a self-move would destroy the surface it is meant to keep.
    if (this != &other) {
        Reset();
        surface_ = std::exchange(other.surface_, nullptr);
    }
    return *this;
}

bool CBitmap::Allocate(int32_t width, int32_t height) {
    // The old picture goes first, so it is gone even when the new size is refused.
    Reset();
    if (width <= 0 || height <= 0) {
        return false;
    }
    // RGB24: every pixel opaque, the same 32-bit layout as with alpha.
    surface_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) {
        Reset();
        return false;
    }
    // Direct pixel access must stand between a flush and a mark-dirty call, or cairo may work with
    // stale contents.
    cairo_surface_flush(surface_);
    std::memset(cairo_image_surface_get_data(surface_), 0,
                static_cast<size_t>(cairo_image_surface_get_stride(surface_)) * static_cast<size_t>(height));
    cairo_surface_mark_dirty(surface_);
    return true;
}

void CBitmap::Reset() {
    if (surface_ != nullptr) {
        cairo_surface_destroy(surface_);
        surface_ = nullptr;
    }
}

int32_t CBitmap::GetWidth() const {
    return surface_ != nullptr ? cairo_image_surface_get_width(surface_) : 0;
}

int32_t CBitmap::GetHeight() const {
    return surface_ != nullptr ? cairo_image_surface_get_height(surface_) : 0;
}

int32_t CBitmap::GetStride() const {
    return surface_ != nullptr ? cairo_image_surface_get_stride(surface_) : 0;
}

const uint8_t* CBitmap::GetPixels() const {
    if (surface_ == nullptr) {
        return nullptr;
    }
    cairo_surface_flush(surface_);
    return cairo_image_surface_get_data(surface_);
}

uint32_t CBitmap::GetPixel(int32_t x, int32_t y) const {
    if (surface_ == nullptr || x < 0 || y < 0 || x >= GetWidth() || y >= GetHeight()) {
        return 0;
    }
    // Rows are a stride apart: with a stride of 16, pixel (2, 1) starts at byte 16 + 8 = 24.
    const uint8_t* row = GetPixels() + static_cast<size_t>(y) * static_cast<size_t>(GetStride());
    uint32_t pixel = 0;
    std::memcpy(&pixel, row + static_cast<size_t>(x) * 4, 4);
    // RGB24 leaves the top byte undefined, so it is set to opaque.
    if (cairo_image_surface_get_format(surface_) == CAIRO_FORMAT_RGB24) {
        pixel |= 0xFF000000u;
    }
    return pixel;
}
