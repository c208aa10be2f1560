#pragma once

#include <cairo.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// A typeface's vertical metrics at one text size, in pixels: top and ascent above the
// baseline are negative, descent and bottom below it positive.
struct STypefaceMetrics {
    float top = 0.0f;
    float ascent = 0.0f;
    float descent = 0.0f;
    float bottom = 0.0f;
};

class CTypeface;
struct SFallbackList;

// One glyph of a laid-out text: the face that has it and its place on the canvas.
struct SPlacedGlyph {
    CTypeface* face = nullptr;
    cairo_glyph_t glyph{};
};

// A font face for drawing text on image surfaces: a FreeType face found by family name
// through fontconfig, or made from font data in memory, and its cairo face.
//
// No one face has every script, and which one fontconfig picks for a family depends on
// the locale. So every character is drawn with the first face that has it: this face
// first, then fontconfig's list of faces for the family (with their character sets),
// opened only when a character needs them. The line metrics stay this face's.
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
    // The face that draws a code point: this one when it has a glyph for it, else the
    // first face of the fallback list that has one, else this one (its missing-glyph box).
    // Never null; fallback faces live as long as the process.
    CTypeface* GetFaceFor(uint32_t codePoint);
    // The advance of one of this face's glyphs at size pixels.
    float GetGlyphAdvance(uint32_t glyph, float size);
    // The glyphs of a UTF-8 text at size pixels, the first one's origin at (x, baseline),
    // each from the face that has it; the pen position after the last. Malformed bytes
    // show as U+FFFD.
    float LayOutText(const std::string& text, float size, double x, double baseline,
                     std::vector<SPlacedGlyph>& glyphs);
    // The advance width of a UTF-8 text at size pixels.
    float MeasureText(const std::string& text, float size);
    // Draws a UTF-8 text with the canvas's current source, its origin at (x, baseline).
    void ShowText(cairo_t* canvas, const std::string& text, float size, double x, double baseline);
    // Adds the outlines of a UTF-8 text to the canvas's path.
    void AddTextPath(cairo_t* canvas, const std::string& text, float size, double x, double baseline);
    // Draws laid-out glyphs (or adds their outlines to the path), one face's run at a time.
    static void ShowGlyphs(cairo_t* canvas, const std::vector<SPlacedGlyph>& glyphs, float size, bool asPath);
    STypefaceMetrics GetMetrics(float size);
    const std::string& GetFamilyName() const { return familyName_; }

private:
    struct SConstructionKey {};

public:
    CTypeface(SConstructionKey, cairo_font_face_t* face, std::string familyName, float unitsPerEm, float bboxTop,
              float bboxBottom, float ascender, float descender);

private:
    static std::shared_ptr<CTypeface> FromFace(void* face, std::vector<uint8_t> bytes);
    static std::shared_ptr<CTypeface> FromFamilyMatch(const std::string& family, const std::string& language);

    cairo_font_face_t* face_ = nullptr;
    void* freeTypeFace_ = nullptr;  // owned by the cairo face
    std::string familyName_;
    float unitsPerEm_ = 1.0f;
    float bboxTop_ = 0.0f;  // font units above the baseline, positive up
    float bboxBottom_ = 0.0f;
    float ascender_ = 0.0f;
    float descender_ = 0.0f;
    std::shared_ptr<SFallbackList> fallbacks_;  // null: no fallback (a fallback face itself)
    mutable std::mutex mutex_;  // the two caches below; faces are shared between threads
    std::map<float, cairo_scaled_font_t*> scaledFonts_;
    std::unordered_map<uint32_t, CTypeface*> fallbackFaces_;  // code points this face lacks
};

// Makes sure the font libraries are set up once per process (the Skia window layer's
// initialised flag of the original).
void EnsureSkiaInitialized();
// Runs EnsureSkiaInitialized on a thread of its own: reading the font configuration takes
// tens of milliseconds that a program's start need not wait for. The first user of the
// font libraries waits for it through EnsureSkiaInitialized.
void StartSkiaInitialization();
