#pragma once

#include <cstdint>
#include <vector>

// The picture that follows the pointer during a drag, as the drag's starter hands it to
// the UI thread: pixels of 4 bytes each in the order red, green, blue, alpha, rows first
// to last. The record does not own the pixels, which must live until the drag ends; the
// UI thread deletes the record itself after the drag.
struct SDragImageRecord {
    const uint8_t* pixels = nullptr;
    uint32_t byteSize = 0;
    int32_t height = 0;
    int32_t width = 0;
};

// The largest side of a drag image taken.
constexpr int32_t kMaxDragImageSide = 4096;

// The record's pixels as 32-bit words of premultiplied alpha, red, green and blue (alpha
// in the top byte), each colour × alpha / 255 rounded down, rows first to last. Empty
// when the record holds no picture: no pixels, a side of 0 or above the limit, or fewer
// bytes than width × height × 4.
std::vector<uint32_t> PremultipliedPixels(const SDragImageRecord& record);
