/*
 * Looks up glyphs and advances for console text and draws runs of it with cairo. Load has to
 * succeed first: it picks the typeface and resets the per-unit tables, which GetGlyph and
 * GetUnitAdvance then fill as characters turn up. Measuring runs from GetAdvance to
 * GetUnitAdvance; Draw uses the same look-ups and gathers glyphs in buffer_ to show them in one
 * call. Surrogate pairs bypass the tables, which are indexed by a single UTF-16 unit.
 */
#include "ui/c_consolefont.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr uint32_t kUnknownGlyph = UINT32_MAX;
constexpr size_t kUnitCount = 0x10000;
// A character this much wider than a grid cell is narrowed to it.
constexpr float kWideFactor = 1.05f;

bool IsHighSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool IsLowSurrogate(char16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// A low surrogate counts as blank because the high one before it already brings the glyph of the
// pair.
bool DrawsNothing(char16_t unit) {
    return unit <= 0x20 || (unit >= 0x7F && unit <= 0xA0) || IsLowSurrogate(unit);
}

}  // namespace

bool CConsoleFont::Load(const std::string& family, float size) {
    typeface_ = CTypeface::FromFamily(family);
    font_ = nullptr;
    size_ = size;
    glyphs_.assign(kUnitCount, kUnknownGlyph);
    faceSlots_.assign(kUnitCount, 0);
    faces_.clear();
    advances_.assign(kUnitCount, -1.0f);
    if (typeface_ == nullptr) {
        return false;
    }
    // The typeface has to be slot 0: faceSlots_ starts out as zeros and GetGlyph falls back to
    // this slot.
    faces_.push_back(typeface_.get());
    font_ = typeface_->GetScaledFont(size);
    // Cairo reports failure through an object's status, so a non-null font alone does not prove
    // success.
    if (font_ == nullptr || cairo_scaled_font_status(font_) != CAIRO_STATUS_SUCCESS) {
        font_ = nullptr;
        return false;
    }
    return true;
}

STypefaceMetrics CConsoleFont::GetMetrics() const {
    return typeface_ != nullptr ? typeface_->GetMetrics(size_) : STypefaceMetrics{};
}

// Uses typeface_ unchecked, so callers test font_ first.
SPlacedGlyph CConsoleFont::GetGlyph(const char16_t* units, size_t count, size_t index) {
    const char16_t unit = units[index];
    if (IsHighSurrogate(unit) && index + 1 < count && IsLowSurrogate(units[index + 1])) {
        // For example D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        const uint32_t codePoint = 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) +
                                   (static_cast<uint32_t>(units[index + 1]) - 0xDC00);
        CTypeface* face = typeface_->GetFaceFor(codePoint);
        return SPlacedGlyph{face, cairo_glyph_t{face->GetGlyphIndex(codePoint), 0.0, 0.0}};
    }
    uint32_t& glyph = glyphs_[unit];
    if (glyph == kUnknownGlyph) {
        CTypeface* face = typeface_->GetFaceFor(unit);
        auto slot = std::find(faces_.begin(), faces_.end(), face);
        if (slot == faces_.end()) {
            // More faces than a slot can name is more scripts than a console shows; the
            // rest keep the typeface's own (missing) glyph.
            if (faces_.size() > UINT8_MAX) {
                // A slot is one byte, so indices 0 to 255 fit and a 257th face is mapped to slot
                // 0.
                face = typeface_.get();
                slot = faces_.begin();
            } else {
                slot = faces_.insert(faces_.end(), face);
            }
        }
        faceSlots_[unit] = static_cast<uint8_t>(slot - faces_.begin());
        glyph = face->GetGlyphIndex(unit);
    }
    return SPlacedGlyph{faces_[faceSlots_[unit]], cairo_glyph_t{glyph, 0.0, 0.0}};
}

float CConsoleFont::GetAdvance(const std::u16string& text, size_t index) {
    if (font_ == nullptr || index >= text.size()) {
        return 0.0f;
    }
    return GetUnitAdvance(text.data(), text.size(), index);
}

float CConsoleFont::GetUnitAdvance(const char16_t* units, size_t count, size_t index) {
    const char16_t unit = units[index];
    if (IsLowSurrogate(unit) && index > 0 && IsHighSurrogate(units[index - 1])) {
        return 0.0f;
    }
    const bool pair = IsHighSurrogate(unit) && index + 1 < count && IsLowSurrogate(units[index + 1]);
    // A pair is measured each time, since the advance of its first unit depends on the second.
    if (!pair && advances_[unit] >= 0.0f) {
        return advances_[unit];
    }
    const SPlacedGlyph glyph = GetGlyph(units, count, index);
    const float advance = glyph.face->GetGlyphAdvance(static_cast<uint32_t>(glyph.glyph.index), size_);
    if (!pair) {
        advances_[unit] = advance;
    }
    return advance;
}

void CConsoleFont::MeasureWidths(const std::u16string& text, std::vector<int32_t>& widths) {
    widths.resize(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Each unit is rounded by itself, so 7.5 becomes 8 and positions are sums of whole pixels.
        widths[i] = static_cast<int32_t>(std::lround(GetAdvance(text, i)));
    }
}

void CConsoleFont::Draw(cairo_t* canvas, const char16_t* units, size_t count, float x, float baseline,
                        const int32_t* widths, float advance) {
    if (font_ == nullptr || canvas == nullptr || count == 0) {
        return;
    }
    buffer_.clear();
    double pen = x;
    for (size_t i = 0; i < count; ++i) {
        if (!DrawsNothing(units[i])) {
            SPlacedGlyph glyph = GetGlyph(units, count, i);
            const float own = widths == nullptr ? GetUnitAdvance(units, count, i) : 0.0f;
            // With a cell of 8 pixels the limit is 8.4: a glyph 13 wide is scaled by 8/13, one 8.3
            // wide keeps its shape.
            if (widths == nullptr && advance > 0.0f && own > advance * kWideFactor) {
                DrawNarrowed(canvas, glyph, pen, baseline, advance / own);
            } else {
                glyph.glyph.x = pen;
                glyph.glyph.y = baseline;
                buffer_.push_back(glyph);
            }
        }
        // The pen moves for undrawn units too, so on a grid a surrogate pair takes two cells.
        pen += widths != nullptr ? widths[i] : advance;
    }
    CTypeface::ShowGlyphs(canvas, buffer_, size_, false);
}

void CConsoleFont::DrawNarrowed(cairo_t* canvas, const SPlacedGlyph& glyph, double x, double baseline, double scale) {
    cairo_save(canvas);
    // Moving before scaling keeps the origin at x; the other order would scale x as well.
    cairo_translate(canvas, x, baseline);
    cairo_scale(canvas, scale, 1.0);
    cairo_set_font_face(canvas, glyph.face->GetCairoFace());
    cairo_set_font_size(canvas, size_);
    const cairo_glyph_t one{glyph.glyph.index, 0.0, 0.0};
    cairo_show_glyphs(canvas, &one, 1);
    cairo_restore(canvas);
}
