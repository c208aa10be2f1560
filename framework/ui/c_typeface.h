#pragma once

#include <cairo.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// A typeface's vertical metrics at one text size, in pixels: top and ascent above the
// baseline are negative, descent and bottom below it positive.
struct STypefaceMetrics {
    float top = 0.0f;
    float ascent = 0.0f;
    float descent = 0.0f;
    float bottom = 0.0f;
};

// A font face for drawing text on image surfaces: a FreeType face found by family name
// through fontconfig, or made from font data in memory, and its cairo face.
class CTypeface {
public:
    // The best installed face for a family name ("sans-serif", "monospace", ...); a
    // language ("zh", "en") lets fontconfig prefer faces that cover it. A Windows family
    // that is not installed falls back to the generic family of its kind ("Lucida
    // Console" to monospace). Null when fontconfig finds nothing that FreeType can open.
    static std::shared_ptr<CTypeface> FromFamily(const std::string& family, const std::string& language = "");
    // A face made from the bytes of a font file; null when they are no font.
    static std::shared_ptr<CTypeface> FromMemory(std::vector<uint8_t> bytes);
    // The default face of the drawing layer: the system's sans-serif face. Null only on a
    // system without fonts.
    static std::shared_ptr<CTypeface> GetDefault();

    ~CTypeface();
    CTypeface(const CTypeface&) = delete;
    CTypeface& operator=(const CTypeface&) = delete;

    cairo_font_face_t* GetCairoFace() const { return face_; }
    // The face at size pixels, kept for the typeface's life.
    cairo_scaled_font_t* GetScaledFont(float size);
    // The face's glyph for a code point; 0 (the missing-glyph box) when it has none.
    uint32_t GetGlyphIndex(uint32_t codePoint) const;
    // The advance width of a UTF-8 text at size pixels.
    float MeasureText(const std::string& text, float size);
    STypefaceMetrics GetMetrics(float size);
    const std::string& GetFamilyName() const { return familyName_; }

private:
    struct SConstructionKey {};

public:
    CTypeface(SConstructionKey, cairo_font_face_t* face, std::string familyName, float unitsPerEm, float bboxTop,
              float bboxBottom, float ascender, float descender);

private:
    static std::shared_ptr<CTypeface> FromFace(void* face, std::vector<uint8_t> bytes);

    cairo_font_face_t* face_ = nullptr;
    void* freeTypeFace_ = nullptr;  // owned by the cairo face
    std::string familyName_;
    float unitsPerEm_ = 1.0f;
    float bboxTop_ = 0.0f;  // font units above the baseline, positive up
    float bboxBottom_ = 0.0f;
    float ascender_ = 0.0f;
    float descender_ = 0.0f;
    std::map<float, cairo_scaled_font_t*> scaledFonts_;
};

// Makes sure the font libraries are set up once per process (the Skia window layer's
// initialised flag of the original).
void EnsureSkiaInitialized();
