/*
 * Converts a drag picture's RGBA bytes to premultiplied words, once the size checks ensure the
 * loop stays within byteSize.
 */
#include "ui/drag_image.h"

std::vector<uint32_t> PremultipliedPixels(const SDragImageRecord& record) {
    std::vector<uint32_t> out;
    if (record.pixels == nullptr || record.width <= 0 || record.height <= 0 || record.width > kMaxDragImageSide ||
        record.height > kMaxDragImageSide) {
        return out;
    }
    const uint64_t count = static_cast<uint64_t>(record.width) * static_cast<uint64_t>(record.height);
    if (count * 4 > record.byteSize) {
        return out;
    }
    out.resize(count);
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* pixel = record.pixels + i * 4;
        const uint32_t alpha = pixel[3];
        // Red 200 at alpha 128 gives 25600 / 255, rounded down to 100; a colour never exceeds its
        // alpha.
        const uint32_t red = pixel[0] * alpha / 255;
        const uint32_t green = pixel[1] * alpha / 255;
        const uint32_t blue = pixel[2] * alpha / 255;
        out[i] = (alpha << 24) | (red << 16) | (green << 8) | blue;
    }
    return out;
}
