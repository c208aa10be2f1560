/*
 * Loads typefaces and turns UTF-8 text into placed cairo glyphs. A typeface comes from a family
 * name through fontconfig or from font bytes in memory, and both ways end in FromFace, which ties
 * the FreeType face to the cairo face's lifetime. Measuring, showing and outlining share
 * LayOutText, which asks GetFaceFor for a face for each character. FontMutex guards the FreeType
 * library and the shared fallback lists, while each typeface's mutex_ guards its own caches; the
 * two are never held together.
 */
#include "ui/c_typeface.h"

#include <cairo-ft.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <mutex>
#include <thread>
#include <strings.h>
#include <utility>

#include "foundation/text/c_logline.h"
#include "foundation/text/i_textstream.h"

namespace {

FT_Library g_freeType = nullptr;
// Only the address counts: cairo uses it to tell this user data from others.
cairo_user_data_key_t g_faceKey;

// What a cairo face keeps alive: the FreeType face and, for faces from memory, their
// bytes. Freed by cairo when its face goes.
struct SFaceHolder {
    FT_Face face = nullptr;
    std::vector<uint8_t> bytes;
    // The destructor body runs before the members are destroyed, so the face is closed while the
    // bytes it reads still exist.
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

// The family whose faces stand in for characters a face from memory lacks.
constexpr const char* kMemoryFaceFallbackFamily = "sans-serif";
constexpr uint32_t kReplacementCharacter = 0xFFFD;

// Guards the FreeType library (whose face creation is not thread-safe) and the fallback
// lists below.
std::mutex& FontMutex() {
    static std::mutex mutex;
    return mutex;
}

// Decodes the UTF-8 sequence at text[pos], moving pos past it; a malformed or truncated
// sequence, an overlong form, a surrogate or a value above U+10FFFF gives U+FFFD and
// moves past one byte.
uint32_t NextCodePoint(const std::string& text, size_t& pos) {
    // Plain char may be signed; without the cast a byte such as 0xE2 would turn negative and pass
    // the ASCII test.
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    size_t length = 0;
    uint32_t value = 0;
    uint32_t minimum = 0;
    // C0 and C1 could only start overlong forms, and F5 and above only values past U+10FFFF, so
    // they match no range. Neither does a stray continuation byte; length then stays 0.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1Fu;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0Fu;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07u;
        minimum = 0x10000;
    }
    if (length == 0 || pos + length > text.size()) {
        ++pos;
        return kReplacementCharacter;
    }
    for (size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[pos + i]);
        if ((next & 0xC0u) != 0x80u) {
            ++pos;
            return kReplacementCharacter;
        }
        // Each continuation byte adds six bits: E2 82 AC starts with 2, becomes 0x82 and ends as
        // 0x20AC.
        value = (value << 6) | (next & 0x3Fu);
    }
    // Some bad forms pass the lead ranges: E0 80 80 gives 0, below its minimum of 0x800; ED A0 80
    // gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        ++pos;
        return kReplacementCharacter;
    }
    pos += length;
    return value;
}

}  // namespace

// The faces fontconfig lists for a family and language, best first, each with the
// characters it has; a face is opened the first time a character needs it.
struct SFallbackList {
    struct SEntry {
        std::string file;
        int index = 0;
        FcCharSet* charset = nullptr;  // owned
        std::shared_ptr<CTypeface> face;
        bool opened = false;  // tried to open (face stays null when that failed)
    };
    std::vector<SEntry> entries;

    // The sets are freed here and not by the entries: moving an entry into the vector copies the
    // raw pointer, so an entry that freed its set would do so twice.
    ~SFallbackList() {
        for (SEntry& entry : entries) {
            if (entry.charset != nullptr) {
                FcCharSetDestroy(entry.charset);
            }
        }
    }
};

namespace {

// The caller owns the pattern returned. Both substitutions must run before it is matched or
// sorted: the first applies the configured rules, the second fills in properties still unset.
FcPattern* MakeFamilyPattern(const std::string& family, const std::string& language) {
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    if (!language.empty()) {
        FcPatternAddString(pattern, FC_LANG, reinterpret_cast<const FcChar8*>(language.c_str()));
    }
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    return pattern;
}

// The fallback list of a family and language, built once per process (under FontMutex).
std::shared_ptr<SFallbackList> GetFallbackList(const std::string& family, const std::string& language) {
    static std::map<std::string, std::shared_ptr<SFallbackList>> lists;
    // The separator keeps pairs apart that would otherwise join to the same key, such as "ab" with
    // "c" and "a" with "bc".
    const std::string key = family + '\n' + language;
    std::shared_ptr<SFallbackList>& list = lists[key];
    if (list != nullptr) {
        return list;
    }
    // Stored in the map before the search, so a failed sort leaves an empty list that later calls
    // return without searching again.
    list = std::make_shared<SFallbackList>();
    FcPattern* pattern = MakeFamilyPattern(family, language);
    FcResult result = FcResultNoMatch;
    // Trimmed: a face that adds no character to those before it is left out.
    FcFontSet* sorted = FcFontSort(nullptr, pattern, FcTrue, nullptr, &result);
    FcPatternDestroy(pattern);
    if (sorted == nullptr) {
        return list;
    }
    for (int i = 0; i < sorted->nfont; ++i) {
        FcChar8* file = nullptr;
        FcCharSet* charset = nullptr;
        if (FcPatternGetString(sorted->fonts[i], FC_FILE, 0, &file) != FcResultMatch || file == nullptr ||
            FcPatternGetCharSet(sorted->fonts[i], FC_CHARSET, 0, &charset) != FcResultMatch || charset == nullptr) {
            continue;
        }
        // Text is drawn upright and in the normal weight: a bold or slanted face stands in
        // for nothing.
        int weight = FC_WEIGHT_REGULAR;
        int slant = FC_SLANT_ROMAN;
        // A failed query leaves the variable alone, so a face without these properties counts as
        // regular and upright.
        FcPatternGetInteger(sorted->fonts[i], FC_WEIGHT, 0, &weight);
        FcPatternGetInteger(sorted->fonts[i], FC_SLANT, 0, &slant);
        // Weights up to medium pass.
        if (weight > FC_WEIGHT_MEDIUM || slant != FC_SLANT_ROMAN) {
            continue;
        }
        SFallbackList::SEntry entry;
        // The path and the character set belong to the sorted set, which is destroyed below, so
        // the entry takes its own copy of the string and its own reference to the set.
        entry.file = reinterpret_cast<const char*>(file);
        FcPatternGetInteger(sorted->fonts[i], FC_INDEX, 0, &entry.index);
        entry.charset = FcCharSetCopy(charset);
        list->entries.push_back(std::move(entry));
    }
    FcFontSetDestroy(sorted);
    return list;
}

}  // namespace

// Callers that arrive during the first run wait for it to finish. A failed start leaves g_freeType
// null, which FromFamily and FromMemory test before they load anything; it is not tried again.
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

void StartSkiaInitialization() {
    // Detached: a program that ends early must not wait for it, and every user of the
    // libraries waits through the once flag anyway.
    std::thread([] { EnsureSkiaInitialized(); }).detach();
}

// Takes over the caller's reference to the cairo face, which the destructor drops.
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
    // This drops one reference only. Cairo may hold others, for example through a scaled font,
    // which is why the FreeType face is freed by the user-data callback and not here.
    cairo_font_face_destroy(face_);
}

// Owns rawFace from the call on, whether it succeeds or not. The result has no fallback list; the
// loaders that need one add it afterwards.
std::shared_ptr<CTypeface> CTypeface::FromFace(void* rawFace, std::vector<uint8_t> bytes) {
    auto holder = std::make_unique<SFaceHolder>();
    holder->face = static_cast<FT_Face>(rawFace);
    holder->bytes = std::move(bytes);
    FT_Face face = holder->face;
    cairo_font_face_t* cairoFace = cairo_ft_font_face_create_for_ft_face(face, 0);
    if (cairo_font_face_status(cairoFace) != CAIRO_STATUS_SUCCESS ||
        cairo_font_face_set_user_data(cairoFace, &g_faceKey, holder.get(), ReleaseFaceHolder) !=
            CAIRO_STATUS_SUCCESS) {
        // The holder was not handed over, so it closes the FreeType face on return, after the
        // cairo face has gone.
        cairo_font_face_destroy(cairoFace);
        return nullptr;
    }
    holder.release();  // cairo frees it with its face
    const bool scalable = FT_IS_SCALABLE(face) && face->units_per_EM > 0;
    // A face without scalable outlines gets 1 as its unit size, which GetMetrics takes as the sign
    // to ask cairo for the extents.
    const float units = scalable ? static_cast<float>(face->units_per_EM) : 1.0f;
    auto typeface = std::make_shared<CTypeface>(SConstructionKey{}, cairoFace,
                                       face->family_name != nullptr ? face->family_name : "",
                                       units, scalable ? static_cast<float>(face->bbox.yMax) : 0.0f,
                                       scalable ? static_cast<float>(face->bbox.yMin) : 0.0f,
                                       scalable ? static_cast<float>(face->ascender) : 0.0f,
                                       scalable ? static_cast<float>(face->descender) : 0.0f);
    // Borrowed: the face lives as long as face_ does.
    typeface->freeTypeFace_ = face;
    return typeface;
}

// Glyph 0 is the missing-glyph shape, so 0 means that the face lacks the character.
uint32_t CTypeface::GetGlyphIndex(uint32_t codePoint) const {
    return freeTypeFace_ != nullptr ? FT_Get_Char_Index(static_cast<FT_Face>(freeTypeFace_), codePoint) : 0;
}

std::shared_ptr<CTypeface> CTypeface::FromFamily(const std::string& family, const std::string& language) {
    EnsureSkiaInitialized();
    if (g_freeType == nullptr) {
        return nullptr;
    }
    // Locked here and not in FromFamilyMatch, which may call itself: a std::mutex cannot be locked
    // twice by one thread.
    std::lock_guard<std::mutex> lock(FontMutex());
    return FromFamilyMatch(family, language);
}

std::shared_ptr<CTypeface> CTypeface::FromFamilyMatch(const std::string& family, const std::string& language) {
    FcPattern* pattern = MakeFamilyPattern(family, language);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    if (match == nullptr) {
        return nullptr;
    }
    FcChar8* matched = nullptr;
    // Fontconfig answers with the nearest face, not necessarily the family asked for. If
    // "Consolas" is not installed, the names differ and the search restarts with "monospace". No
    // substitute is itself listed as a family, so this happens at most once.
    if (FcPatternGetString(match, FC_FAMILY, 0, &matched) == FcResultMatch && matched != nullptr &&
        !SameFamily(family, reinterpret_cast<const char*>(matched))) {
        for (const SFamilySubstitute& entry : kFamilySubstitutes) {
            if (SameFamily(family, entry.family)) {
                FcPatternDestroy(match);
                return FromFamilyMatch(entry.substitute, language);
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
    // Not earlier: file points into the match.
    FcPatternDestroy(match);
    if (typeface != nullptr) {
        // After a substitution this already ran in the inner call, with the substitute's family.
        typeface->fallbacks_ = GetFallbackList(family, language);
    }
    return typeface;
}

std::shared_ptr<CTypeface> CTypeface::FromMemory(std::vector<uint8_t> bytes) {
    EnsureSkiaInitialized();
    if (g_freeType == nullptr || bytes.empty()) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(FontMutex());
    FT_Face face = nullptr;
    if (FT_New_Memory_Face(g_freeType, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face) != 0) {
        return nullptr;
    }
    // The face reads the bytes where they are: they move into its holder, which a
    // vector's move leaves in place.
    std::shared_ptr<CTypeface> typeface = FromFace(face, std::move(bytes));
    if (typeface != nullptr) {
        typeface->fallbacks_ = GetFallbackList(kMemoryFaceFallbackFamily, "");
    }
    return typeface;
}

std::shared_ptr<CTypeface> CTypeface::GetDefault() {
    // Loaded at the first call and kept for the whole process; a failed load is kept too, so
    // callers must expect null.
    static std::shared_ptr<CTypeface> fallback = FromFamily("sans-serif");
    return fallback;
}

// The font returned is borrowed and lives as long as this typeface. One is kept for each distinct
// size and none is dropped earlier.
cairo_scaled_font_t* CTypeface::GetScaledFont(float size) {
    std::lock_guard<std::mutex> lock(mutex_);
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

CTypeface* CTypeface::GetFaceFor(uint32_t codePoint) {
    // Fallback faces have no list of their own, so for them the search ends here.
    if (fallbacks_ == nullptr || GetGlyphIndex(codePoint) != 0) {
        return this;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = fallbackFaces_.find(codePoint);
        if (found != fallbackFaces_.end()) {
            return found->second;
        }
    }
    CTypeface* chosen = this;
    {
        // The lock on mutex_ has been released by now, so other threads can use this typeface's
        // caches while a font file is opened.
        std::lock_guard<std::mutex> lock(FontMutex());
        for (SFallbackList::SEntry& entry : fallbacks_->entries) {
            if (!FcCharSetHasChar(entry.charset, codePoint)) {
                continue;
            }
            if (!entry.opened) {
                // Set before the attempt, so a file that cannot be opened is tried only once.
                entry.opened = true;
                FT_Face face = nullptr;
                if (FT_New_Face(g_freeType, entry.file.c_str(), entry.index, &face) == 0) {
                    entry.face = FromFace(face, {});
                }
            }
            // The character set says so; the face's own map has the last word.
            if (entry.face != nullptr && entry.face->GetGlyphIndex(codePoint) != 0) {
                // The raw pointer stays valid because the entry keeps its face and fallbacks_
                // keeps the list.
                chosen = entry.face.get();
                break;
            }
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // With no suitable face, this typeface itself is stored, so the list is not searched again for
    // that character. If another thread stored one meanwhile, emplace keeps it.
    fallbackFaces_.emplace(codePoint, chosen);
    return chosen;
}

float CTypeface::GetGlyphAdvance(uint32_t glyph, float size) {
    cairo_glyph_t one{glyph, 0.0, 0.0};
    cairo_text_extents_t extents{};
    cairo_scaled_font_glyph_extents(GetScaledFont(size), &one, 1, &extents);
    return static_cast<float>(extents.x_advance);
}

float CTypeface::LayOutText(const std::string& text, float size, double x, double baseline,
                            std::vector<SPlacedGlyph>& glyphs) {
    glyphs.clear();
    double pen = x;
    size_t pos = 0;
    // Each code point gives one glyph, placed by advance alone, with no kerning or joining. From x
    // 10, advances of 7.5 and 8 put glyphs at 10 and 17.5 and return 15.5.
    while (pos < text.size()) {
        const uint32_t codePoint = NextCodePoint(text, pos);
        CTypeface* face = GetFaceFor(codePoint);
        const uint32_t glyph = face->GetGlyphIndex(codePoint);
        glyphs.push_back(SPlacedGlyph{face, cairo_glyph_t{glyph, pen, baseline}});
        pen += face->GetGlyphAdvance(glyph, size);
    }
    return static_cast<float>(pen - x);
}

float CTypeface::MeasureText(const std::string& text, float size) {
    if (text.empty()) {
        return 0.0f;
    }
    std::vector<SPlacedGlyph> glyphs;
    return LayOutText(text, size, 0.0, 0.0, glyphs);
}

void CTypeface::ShowText(cairo_t* canvas, const std::string& text, float size, double x, double baseline) {
    std::vector<SPlacedGlyph> glyphs;
    LayOutText(text, size, x, baseline, glyphs);
    ShowGlyphs(canvas, glyphs, size, false);
}

void CTypeface::AddTextPath(cairo_t* canvas, const std::string& text, float size, double x, double baseline) {
    std::vector<SPlacedGlyph> glyphs;
    LayOutText(text, size, x, baseline, glyphs);
    ShowGlyphs(canvas, glyphs, size, true);
}

void CTypeface::ShowGlyphs(cairo_t* canvas, const std::vector<SPlacedGlyph>& glyphs, float size, bool asPath) {
    if (canvas == nullptr) {
        return;
    }
    std::vector<cairo_glyph_t> run;
    size_t start = 0;
    // Cairo draws with one font at a time, so neighbours sharing a face form a run: faces A A B A
    // make three runs.
    while (start < glyphs.size()) {
        CTypeface* face = glyphs[start].face;
        run.clear();
        size_t end = start;
        for (; end < glyphs.size() && glyphs[end].face == face; ++end) {
            run.push_back(glyphs[end].glyph);
        }
        cairo_set_scaled_font(canvas, face->GetScaledFont(size));
        if (asPath) {
            // Each run is added to the canvas's current path, so the caller can fill or stroke the
            // whole text at once, as CTextElement::Draw does.
            cairo_glyph_path(canvas, run.data(), static_cast<int>(run.size()));
        } else {
            cairo_show_glyphs(canvas, run.data(), static_cast<int>(run.size()));
        }
        start = end;
    }
}

STypefaceMetrics CTypeface::GetMetrics(float size) {
    STypefaceMetrics metrics;
    if (unitsPerEm_ > 1.0f) {
        // Font units point up and canvas coordinates down, hence the sign change. With 2048 units
        // and size 16 the scale is 1/128: an ascender of 1920 gives ascent -15, a descender of
        // -512 gives descent 4.
        const float scale = size / unitsPerEm_;
        metrics.top = -bboxTop_ * scale;
        metrics.bottom = -bboxBottom_ * scale;
        metrics.ascent = -ascender_ * scale;
        metrics.descent = -descender_ * scale;
        return metrics;
    }
    cairo_font_extents_t extents{};
    cairo_scaled_font_extents(GetScaledFont(size), &extents);
    // Cairo gives both extents as positive distances from the baseline, so only the ascent changes
    // sign. There is no bounding box here, so top and bottom repeat the two.
    metrics.ascent = -static_cast<float>(extents.ascent);
    metrics.descent = static_cast<float>(extents.descent);
    metrics.top = metrics.ascent;
    metrics.bottom = metrics.descent;
    return metrics;
}
