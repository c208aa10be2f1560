#pragma once

#include <cairo.h>

#include <cstdint>

// A picture in memory: a cairo image surface of 32-bit pixels (the layout the display
// takes), owned by this object. An empty bitmap has no surface and a size of 0 × 0.
class CBitmap {
public:
    CBitmap() = default;
    // Takes over a surface reference (a surface in an error state leaves the bitmap empty).
    explicit CBitmap(cairo_surface_t* surface);
    ~CBitmap();
    CBitmap(CBitmap&& other) noexcept;
    CBitmap& operator=(CBitmap&& other) noexcept;
    CBitmap(const CBitmap&) = delete;
    CBitmap& operator=(const CBitmap&) = delete;

    // A new opaque surface of width × height, filled with black; false (and empty) when
    // the size is not positive or the memory is not there.
    bool Allocate(int32_t width, int32_t height);
    void Reset();

    bool IsEmpty() const { return surface_ == nullptr; }
    cairo_surface_t* Get() const { return surface_; }
    int32_t GetWidth() const;
    int32_t GetHeight() const;
    int32_t GetStride() const;
    // The pixels after pending drawing has been flushed to them.
    const uint8_t* GetPixels() const;
    // One pixel as 0xAARRGGBB; 0 outside the bitmap.
    uint32_t GetPixel(int32_t x, int32_t y) const;

private:
    cairo_surface_t* surface_ = nullptr;
};
