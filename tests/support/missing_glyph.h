#pragma once

// Finds the missing-glyph box in a screenshot: the box a face draws for a character it has
// no glyph for (its glyph 0) is rendered on its own, and every place of a screen area is
// compared with it. Text drawn in whole-pixel glyph positions puts the very same pixels on
// the screen wherever a face fell back to its box.

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/x11_client.h"

namespace test_support {

// Sets the locale of most players' machines, which gives fontconfig no hint that Chinese
// is wanted; call it before anything asks fontconfig (from a static initialiser).
inline bool UseLocaleC() {
    ::setenv("LANG", "C", 1);
    ::setenv("LC_ALL", "C", 1);
    ::unsetenv("LANGUAGE");
    ::unsetenv("FC_LANG");
    return true;
}

// Coverage (0 to 1) of a glyph rendered alone, cropped to the pixels it touches.
struct SGlyphMask {
    int width = 0;
    int height = 0;
    std::vector<float> coverage;
    float At(int x, int y) const { return coverage[static_cast<size_t>(y) * static_cast<size_t>(width) + x]; }
};

// Glyph 0 of a scaled font, as cairo draws it on an image.
inline SGlyphMask RenderMissingGlyph(cairo_scaled_font_t* font, double size) {
    const int side = static_cast<int>(std::ceil(size * 4));
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, side, side);
    cairo_t* canvas = cairo_create(surface);
    cairo_set_scaled_font(canvas, font);
    const cairo_glyph_t glyph{0, std::round(size), std::round(size * 2.5)};
    cairo_show_glyphs(canvas, &glyph, 1);
    cairo_destroy(canvas);
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    int left = side, top = side, right = -1, bottom = -1;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            if (data[y * stride + x] != 0) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    SGlyphMask mask;
    if (right >= left) {
        mask.width = right - left + 1;
        mask.height = bottom - top + 1;
        for (int y = top; y <= bottom; ++y)
            for (int x = left; x <= right; ++x) mask.coverage.push_back(data[y * stride + x] / 255.0f);
    }
    cairo_surface_destroy(surface);
    return mask;
}

// How far a pixel is from the background towards the text colour (0 to 1).
inline float InkOf(uint32_t pixel, uint32_t background, uint32_t text) {
    float dot = 0.0f, norm = 0.0f;
    for (int shift = 0; shift <= 16; shift += 8) {
        const float p = static_cast<float>((pixel >> shift) & 0xFF);
        const float b = static_cast<float>((background >> shift) & 0xFF);
        const float t = static_cast<float>((text >> shift) & 0xFF);
        dot += (p - b) * (t - b);
        norm += (t - b) * (t - b);
    }
    return norm == 0.0f ? 0.0f : std::clamp(dot / norm, 0.0f, 1.0f);
}

// The places in the area [left, right) x [top, bottom) of the shot where the text shows the
// mask: at most 4 % of its pixels more than 0.3 away from it.
inline int CountMaskMatches(const SScreenshot& shot, int left, int top, int right, int bottom, uint32_t background,
                            uint32_t text, const SGlyphMask& mask) {
    if (mask.width == 0) return 0;
    right = std::min(right, shot.width);
    bottom = std::min(bottom, shot.height);
    std::vector<float> ink(static_cast<size_t>(shot.width) * static_cast<size_t>(shot.height));
    for (int y = 0; y < shot.height; ++y)
        for (int x = 0; x < shot.width; ++x)
            ink[static_cast<size_t>(y) * shot.width + x] = InkOf(shot.At(x, y), background, text);
    const int allowed = mask.width * mask.height * 4 / 100;
    int matches = 0;
    for (int y = std::max(0, top); y + mask.height <= bottom; ++y) {
        for (int x = std::max(0, left); x + mask.width <= right; ++x) {
            int wrong = 0;
            for (int my = 0; my < mask.height && wrong <= allowed; ++my)
                for (int mx = 0; mx < mask.width; ++mx)
                    if (std::fabs(ink[static_cast<size_t>(y + my) * shot.width + x + mx] - mask.At(mx, my)) > 0.3f)
                        ++wrong;
            if (wrong <= allowed) ++matches;
        }
    }
    return matches;
}

// The pixels of an image surface (ARGB32 or RGB24) as a screenshot.
inline SScreenshot ShotOfSurface(cairo_surface_t* surface) {
    cairo_surface_flush(surface);
    SScreenshot shot;
    shot.width = cairo_image_surface_get_width(surface);
    shot.height = cairo_image_surface_get_height(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < shot.height; ++y)
        for (int x = 0; x < shot.width; ++x)
            shot.pixels.push_back(reinterpret_cast<const uint32_t*>(data + y * stride)[x] & 0xFFFFFF);
    return shot;
}

// The Chinese texts the player can meet: the update error box, the box about a second
// running copy, and what the string tables and console show.
inline const std::vector<std::string>& ChineseTexts() {
    static const std::vector<std::string> texts = {
        "下载文件失败，关闭重启 ( 4 ) ",
        "另一个Quarrow升级程序正在运行。请关闭重复开启的升级程序，然后重试。",
        "正在检查文件 更新已取消 更新失败",
    };
    return texts;
}

}  // namespace test_support
