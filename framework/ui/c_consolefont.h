#pragma once

#include <cairo.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ui/c_typeface.h"

// The typeface of a console view at one pixel size: every UTF-16 unit's glyph, the face
// it comes from (the typeface or one of its fallbacks) and its advance looked up once and
// kept, so that measuring and drawing a line costs a table look-up per character however
// long the console runs.
class CConsoleFont {
public:
    CConsoleFont() = default;
    CConsoleFont(const CConsoleFont&) = delete;
    CConsoleFont& operator=(const CConsoleFont&) = delete;

    // The best face of family at size pixels; false (and nothing drawn) when there is none.
    bool Load(const std::string& family, float size);
    bool IsLoaded() const { return font_ != nullptr; }
    const CTypeface* GetTypeface() const { return typeface_.get(); }
    float GetSize() const { return size_; }
    STypefaceMetrics GetMetrics() const;

    // The advance of text[index] in pixels: a surrogate pair's whole advance on its first
    // unit and nothing on its second.
    float GetAdvance(const std::u16string& text, size_t index);
    // Whole-pixel widths of every unit of text (a measured advance rounded).
    void MeasureWidths(const std::u16string& text, std::vector<int32_t>& widths);

    // Draws count units from units with the current source of canvas, the first one's
    // origin at x on the baseline y; each unit advances by widths[i], or by advance
    // without widths. Blanks and control characters draw nothing. On a grid (no widths)
    // a character wider than its cell, such as an ideograph from a fallback face, is
    // narrowed to the cell: it never reaches into the next one, which is drawn on its own.
    void Draw(cairo_t* canvas, const char16_t* units, size_t count, float x, float baseline, const int32_t* widths,
              float advance);

private:
    // The glyph of text[index] and the face that has it.
    SPlacedGlyph GetGlyph(const char16_t* units, size_t count, size_t index);
    // Draws one glyph horizontally scaled by scale, its origin at (x, baseline).
    void DrawNarrowed(cairo_t* canvas, const SPlacedGlyph& glyph, double x, double baseline, double scale);
    // The advance of units[index], kept per BMP unit.
    float GetUnitAdvance(const char16_t* units, size_t count, size_t index);

    std::shared_ptr<CTypeface> typeface_;
    cairo_scaled_font_t* font_ = nullptr;  // owned by the typeface
    float size_ = 0.0f;
    std::vector<uint32_t> glyphs_;  // per BMP unit; kUnknown until looked up
    std::vector<uint8_t> faceSlots_;  // per BMP unit: its face's index in faces_
    std::vector<CTypeface*> faces_;  // the typeface first, then the fallbacks in use
    std::vector<float> advances_;  // per BMP unit; negative until measured
    std::vector<SPlacedGlyph> buffer_;
};
