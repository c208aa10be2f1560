#include "ui/c_consolefont.h"

#include <cmath>

namespace {

constexpr uint32_t kUnknownGlyph = UINT32_MAX;
constexpr size_t kUnitCount = 0x10000;

bool IsHighSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool IsLowSurrogate(char16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

bool DrawsNothing(char16_t unit) {
    return unit <= 0x20 || (unit >= 0x7F && unit <= 0xA0) || IsLowSurrogate(unit);
}

}  // namespace

bool CConsoleFont::Load(const std::string& family, float size) {
    typeface_ = CTypeface::FromFamily(family);
    font_ = nullptr;
    size_ = size;
    glyphs_.assign(kUnitCount, kUnknownGlyph);
    advances_.assign(kUnitCount, -1.0f);
    if (typeface_ == nullptr) {
        return false;
    }
    font_ = typeface_->GetScaledFont(size);
    if (font_ == nullptr || cairo_scaled_font_status(font_) != CAIRO_STATUS_SUCCESS) {
        font_ = nullptr;
        return false;
    }
    return true;
}

STypefaceMetrics CConsoleFont::GetMetrics() const {
    return typeface_ != nullptr ? typeface_->GetMetrics(size_) : STypefaceMetrics{};
}

uint32_t CConsoleFont::GetGlyph(const char16_t* units, size_t count, size_t index) {
    const char16_t unit = units[index];
    if (IsHighSurrogate(unit) && index + 1 < count && IsLowSurrogate(units[index + 1])) {
        const uint32_t codePoint = 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) +
                                   (static_cast<uint32_t>(units[index + 1]) - 0xDC00);
        return typeface_->GetGlyphIndex(codePoint);
    }
    uint32_t& glyph = glyphs_[unit];
    if (glyph == kUnknownGlyph) {
        glyph = typeface_->GetGlyphIndex(unit);
    }
    return glyph;
}

float CConsoleFont::GetAdvance(const std::u16string& text, size_t index) {
    if (font_ == nullptr || index >= text.size()) {
        return 0.0f;
    }
    const char16_t unit = text[index];
    if (IsLowSurrogate(unit) && index > 0 && IsHighSurrogate(text[index - 1])) {
        return 0.0f;
    }
    const bool pair = IsHighSurrogate(unit) && index + 1 < text.size() && IsLowSurrogate(text[index + 1]);
    if (!pair && advances_[unit] >= 0.0f) {
        return advances_[unit];
    }
    cairo_glyph_t glyph{GetGlyph(text.data(), text.size(), index), 0.0, 0.0};
    cairo_text_extents_t extents{};
    cairo_scaled_font_glyph_extents(font_, &glyph, 1, &extents);
    const auto advance = static_cast<float>(extents.x_advance);
    if (!pair) {
        advances_[unit] = advance;
    }
    return advance;
}

void CConsoleFont::MeasureWidths(const std::u16string& text, std::vector<int32_t>& widths) {
    widths.resize(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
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
            buffer_.push_back(cairo_glyph_t{GetGlyph(units, count, i), pen, baseline});
        }
        pen += widths != nullptr ? widths[i] : advance;
    }
    if (buffer_.empty()) {
        return;
    }
    cairo_set_scaled_font(canvas, font_);
    cairo_show_glyphs(canvas, buffer_.data(), static_cast<int>(buffer_.size()));
}
