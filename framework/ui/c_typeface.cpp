#include "ui/c_typeface.h"

#include <cairo-ft.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <mutex>
#include <strings.h>

#include "foundation/text/c_logline.h"
#include "foundation/text/i_textstream.h"

namespace {

FT_Library g_freeType = nullptr;
cairo_user_data_key_t g_faceKey;

// What a cairo face keeps alive: the FreeType face and, for faces from memory, their
// bytes. Freed by cairo when its face goes.
struct SFaceHolder {
    FT_Face face = nullptr;
    std::vector<uint8_t> bytes;
    ~SFaceHolder() {
        if (face != nullptr) {
            FT_Done_Face(face);
        }
    }
};

void ReleaseFaceHolder(void* holder) {
    std::unique_ptr<SFaceHolder> owned(static_cast<SFaceHolder*>(holder));
}

// Windows families the program names, and the generic family that stands in for each
// where the family itself is not installed.
struct SFamilySubstitute {
    const char* family;
    const char* substitute;
};
constexpr SFamilySubstitute kFamilySubstitutes[] = {
    {"Lucida Console", "monospace"},
    {"Consolas", "monospace"},
    {"Courier New", "monospace"},
};

bool SameFamily(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

}  // namespace

void EnsureSkiaInitialized() {
    static std::once_flag once;
    std::call_once(once, [] {
        FcInit();
        if (FT_Init_FreeType(&g_freeType) != 0) {
            g_freeType = nullptr;
            LOG_LINE << "The font library could not be started; text will not show" << kEndLine;
        }
    });
}

CTypeface::CTypeface(SConstructionKey, cairo_font_face_t* face, std::string familyName, float unitsPerEm,
                     float bboxTop, float bboxBottom, float ascender, float descender)
    : face_(face),
      familyName_(std::move(familyName)),
      unitsPerEm_(unitsPerEm),
      bboxTop_(bboxTop),
      bboxBottom_(bboxBottom),
      ascender_(ascender),
      descender_(descender) {}

CTypeface::~CTypeface() {
    for (const auto& [size, font] : scaledFonts_) {
        cairo_scaled_font_destroy(font);
    }
    cairo_font_face_destroy(face_);
}

std::shared_ptr<CTypeface> CTypeface::FromFace(void* rawFace, std::vector<uint8_t> bytes) {
    auto holder = std::make_unique<SFaceHolder>();
    holder->face = static_cast<FT_Face>(rawFace);
    holder->bytes = std::move(bytes);
    FT_Face face = holder->face;
    cairo_font_face_t* cairoFace = cairo_ft_font_face_create_for_ft_face(face, 0);
    if (cairo_font_face_status(cairoFace) != CAIRO_STATUS_SUCCESS ||
        cairo_font_face_set_user_data(cairoFace, &g_faceKey, holder.get(), ReleaseFaceHolder) !=
            CAIRO_STATUS_SUCCESS) {
        cairo_font_face_destroy(cairoFace);
        return nullptr;
    }
    holder.release();  // cairo frees it with its face
    const bool scalable = FT_IS_SCALABLE(face) && face->units_per_EM > 0;
    const float units = scalable ? static_cast<float>(face->units_per_EM) : 1.0f;
    auto typeface = std::make_shared<CTypeface>(SConstructionKey{}, cairoFace,
                                       face->family_name != nullptr ? face->family_name : "",
                                       units, scalable ? static_cast<float>(face->bbox.yMax) : 0.0f,
                                       scalable ? static_cast<float>(face->bbox.yMin) : 0.0f,
                                       scalable ? static_cast<float>(face->ascender) : 0.0f,
                                       scalable ? static_cast<float>(face->descender) : 0.0f);
    typeface->freeTypeFace_ = face;
    return typeface;
}

uint32_t CTypeface::GetGlyphIndex(uint32_t codePoint) const {
    return freeTypeFace_ != nullptr ? FT_Get_Char_Index(static_cast<FT_Face>(freeTypeFace_), codePoint) : 0;
}

std::shared_ptr<CTypeface> CTypeface::FromFamily(const std::string& family, const std::string& language) {
    EnsureSkiaInitialized();
    if (g_freeType == nullptr) {
        return nullptr;
    }
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    if (!language.empty()) {
        FcPatternAddString(pattern, FC_LANG, reinterpret_cast<const FcChar8*>(language.c_str()));
    }
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    if (match == nullptr) {
        return nullptr;
    }
    FcChar8* matched = nullptr;
    if (FcPatternGetString(match, FC_FAMILY, 0, &matched) == FcResultMatch && matched != nullptr &&
        !SameFamily(family, reinterpret_cast<const char*>(matched))) {
        for (const SFamilySubstitute& entry : kFamilySubstitutes) {
            if (SameFamily(family, entry.family)) {
                FcPatternDestroy(match);
                return FromFamily(entry.substitute, language);
            }
        }
    }
    FcChar8* file = nullptr;
    int index = 0;
    std::shared_ptr<CTypeface> typeface;
    if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
        FcPatternGetInteger(match, FC_INDEX, 0, &index);
        FT_Face face = nullptr;
        if (FT_New_Face(g_freeType, reinterpret_cast<const char*>(file), index, &face) == 0) {
            typeface = FromFace(face, {});
        }
    }
    FcPatternDestroy(match);
    return typeface;
}

std::shared_ptr<CTypeface> CTypeface::FromMemory(std::vector<uint8_t> bytes) {
    EnsureSkiaInitialized();
    if (g_freeType == nullptr || bytes.empty()) {
        return nullptr;
    }
    FT_Face face = nullptr;
    if (FT_New_Memory_Face(g_freeType, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face) != 0) {
        return nullptr;
    }
    // The face reads the bytes where they are: they move into its holder, which a
    // vector's move leaves in place.
    return FromFace(face, std::move(bytes));
}

std::shared_ptr<CTypeface> CTypeface::GetDefault() {
    static std::shared_ptr<CTypeface> fallback = FromFamily("sans-serif");
    return fallback;
}

cairo_scaled_font_t* CTypeface::GetScaledFont(float size) {
    const auto found = scaledFonts_.find(size);
    if (found != scaledFonts_.end()) {
        return found->second;
    }
    cairo_matrix_t fontMatrix;
    cairo_matrix_t identity;
    cairo_matrix_init_scale(&fontMatrix, size, size);
    cairo_matrix_init_identity(&identity);
    cairo_font_options_t* options = cairo_font_options_create();
    // Measured widths must equal drawn widths at any position.
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_scaled_font_t* font = cairo_scaled_font_create(face_, &fontMatrix, &identity, options);
    cairo_font_options_destroy(options);
    scaledFonts_[size] = font;
    return font;
}

float CTypeface::MeasureText(const std::string& text, float size) {
    if (text.empty()) {
        return 0.0f;
    }
    cairo_text_extents_t extents{};
    cairo_scaled_font_text_extents(GetScaledFont(size), text.c_str(), &extents);
    return static_cast<float>(extents.x_advance);
}

STypefaceMetrics CTypeface::GetMetrics(float size) {
    STypefaceMetrics metrics;
    if (unitsPerEm_ > 1.0f) {
        const float scale = size / unitsPerEm_;
        metrics.top = -bboxTop_ * scale;
        metrics.bottom = -bboxBottom_ * scale;
        metrics.ascent = -ascender_ * scale;
        metrics.descent = -descender_ * scale;
        return metrics;
    }
    cairo_font_extents_t extents{};
    cairo_scaled_font_extents(GetScaledFont(size), &extents);
    metrics.ascent = -static_cast<float>(extents.ascent);
    metrics.descent = static_cast<float>(extents.descent);
    metrics.top = metrics.ascent;
    metrics.bottom = metrics.descent;
    return metrics;
}
