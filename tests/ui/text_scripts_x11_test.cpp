// Text in every script whatever the locale: in locale C, where fontconfig's face for a
// family has no Chinese, every character of the Chinese texts is still drawn from a face
// that has it: checked through FreeType for each character and face kind, and on the
// screen of a private Xvfb server for the message box, the console window and the console
// bitmap, where no character may show the missing-glyph box.

#include <gtest/gtest.h>

#include <X11/keysym.h>
#include <fontconfig/fontconfig.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "console/console_fixture.h"
#include "platform/c_messagepump.h"
#include "platform/desktop_services.h"
#include "support/child_processes.h"
#include "support/missing_glyph.h"
#include "support/x11_client.h"
#include "system/c_system.h"
#include "system/c_systemconsole.h"
#include "system/c_windowlist.h"
#include "ui/c_consoleskiabitmap.h"
#include "ui/c_consolewindow.h"
#include "ui/c_desktopservices_x11.h"
#include "ui/c_messagebox_x11.h"
#include "ui/c_skiawindow.h"
#include "ui/c_typeface.h"
#include "ui/window_commands.h"

namespace {

using test_support::ChineseTexts;
using test_support::CountMaskMatches;
using test_support::SGlyphMask;
using test_support::SScreenshot;
using test_support::X11Client;

// Before anything asks fontconfig: the locale of most players' machines, which gives
// fontconfig no hint that Chinese is wanted.
const bool kLocaleC = test_support::UseLocaleC();

// The tests rely on this font having 'Q' but no Chinese: 'Q' must come from the face itself,
// U+4E0B from another one.
constexpr const char* kGameFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// FcFontList returns just the fonts that meet the pattern, unlike a match, which settles for the
// nearest font. A non-empty list therefore proves that a font claiming zh-cn coverage is
// installed.
bool HasChineseFont() {
    FcInit();
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(":lang=zh-cn"));
    FcObjectSet* objects = FcObjectSetBuild(FC_FILE, nullptr);
    FcFontSet* fonts = FcFontList(nullptr, pattern, objects);
    const bool found = fonts != nullptr && fonts->nfont > 0;
    if (fonts != nullptr) FcFontSetDestroy(fonts);
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    return found;
}

// Decodes UTF-8 by the lead byte alone and does not check the continuation bytes, so the text must
// be well formed. The malformed string of the first test goes to MeasureText and not through here.
std::vector<uint32_t> CodePoints(const std::string& text) {
    std::vector<uint32_t> points;
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        // The lead byte loses its length bits, then each further byte adds six bits. For 下, E4 B8
        // 8B: E4 gives length 3 and mask 0x0F, so the value starts at 4, becomes 0x138 with B8 and
        // 0x4E0B with 8B.
        uint32_t value = length == 1 ? lead : lead & (0x7Fu >> length);
        for (size_t k = 1; k < length; ++k) value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
        points.push_back(value);
        i += length;
    }
    return points;
}

// The ranges are broad on purpose of counting: ideographs, CJK punctuation such as U+3002 and
// fullwidth forms such as U+FF0C are in, while Latin letters, digits and the plain space are out.
bool IsChinese(uint32_t codePoint) {
    return (codePoint >= 0x3000 && codePoint <= 0x9FFF) || (codePoint >= 0xFF00 && codePoint <= 0xFFEF);
}

// Binary mode keeps the font's bytes as they are. A file that cannot be opened gives an empty
// vector and no failure at this point.
std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The text as a face draws it without any fallback: its own glyph for every character,
// the missing-glyph box where it has none. What the screen must never look like.
SScreenshot DrawWithoutFallback(CTypeface& face, const std::string& text, float size, uint32_t background,
                                uint32_t ink) {
    // The strip is 900 pixels wide with the baseline at y = 40. Glyphs past the right edge are cut
    // off and could not be counted, so the text has to fit.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 900, 60);
    cairo_t* canvas = cairo_create(surface);
    // Callers pass colours as 0xRRGGBB; the added top byte makes them opaque.
    SetSourceColor(canvas, 0xFF000000 | background);
    cairo_paint(canvas);
    SetSourceColor(canvas, 0xFF000000 | ink);
    std::vector<SPlacedGlyph> glyphs;
    double pen = 10.0;
    for (const uint32_t codePoint : CodePoints(text)) {
        // The index is asked of this face directly and not through GetFaceFor, which is what
        // leaves fallback out. A character the face lacks gets index 0, the missing-glyph box, and
        // the pen advances by the box's width.
        const uint32_t glyph = face.GetGlyphIndex(codePoint);
        glyphs.push_back(SPlacedGlyph{&face, cairo_glyph_t{glyph, pen, 40.0}});
        pen += face.GetGlyphAdvance(glyph, size);
    }
    CTypeface::ShowGlyphs(canvas, glyphs, size, false);
    cairo_destroy(canvas);
    // The pixels are read after the context is gone but while the surface still exists; the
    // returned shot is used after both are destroyed.
    SScreenshot shot = test_support::ShotOfSurface(surface);
    cairo_surface_destroy(surface);
    return shot;
}

// Serves as a lower bound in the tests: for the number of boxes when fallback is left out, and for
// the ink a message box must show.
size_t ChineseCount(const std::string& text) {
    size_t count = 0;
    for (const uint32_t codePoint : CodePoints(text)) count += IsChinese(codePoint) ? 1 : 0;
    return count;
}

// Writes a PNG only when VM_SCREENSHOT_DIR is set, so an ordinary run leaves no files behind.
void Keep(const SScreenshot& shot, const std::string& name) {
    if (const char* folder = std::getenv("VM_SCREENSHOT_DIR")) shot.WritePng(std::string(folder) + "/" + name + ".png");
}

// Holds the preconditions of the script tests. A machine without a Chinese font fails here instead
// of skipping, and a fatal failure in SetUp keeps gtest from running the test body, so a missing
// font is not mistaken for a fallback error.
class TextScriptsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kLocaleC);
        ASSERT_TRUE(HasChineseFont()) << "no Chinese font: fonts-wqy-zenhei is not installed (tools/install-deps.sh)";
    }
};

// Asks each typeface which face it would use for a character, then asks that face for the glyph;
// index 0 means the box would be drawn. The cases differ in where the typeface comes from: the
// default, a family name, font bytes in memory, and a family with a language.
TEST_F(TextScriptsTest, EveryCharacterComesFromAFaceThatHasItsGlyph) {
    struct SCase {
        const char* name;
        std::shared_ptr<CTypeface> typeface;
    };
    const SCase cases[] = {
        {"default sans-serif", CTypeface::GetDefault()},
        {"console (Lucida Console)", CTypeface::FromFamily("Lucida Console")},
        {"launcher font from memory", CTypeface::FromMemory(ReadBytes(kGameFont))},
        {"sans-serif for zh", CTypeface::FromFamily("sans-serif", "zh")},
    };
    for (const SCase& entry : cases) {
        SCOPED_TRACE(entry.name);
        ASSERT_NE(entry.typeface, nullptr);
        for (const std::string& text : ChineseTexts()) {
            // Gathers the failing characters of a whole text, so that one failure names them all
            // together with the face that was picked.
            std::string missing;
            for (const uint32_t codePoint : CodePoints(text)) {
                // A space leaves no ink, so it does not matter which face supplies it.
                if (codePoint == ' ') continue;
                CTypeface* face = entry.typeface->GetFaceFor(codePoint);
                ASSERT_NE(face, nullptr);
                if (face->GetGlyphIndex(codePoint) == 0) {
                    missing += " U+" + std::to_string(codePoint) + " (" + face->GetFamilyName() + ")";
                }
                // The face's own characters stay its own (the game's font comes first).
                if (entry.typeface->GetGlyphIndex(codePoint) != 0) {
                    EXPECT_EQ(face, entry.typeface.get());
                }
            }
            EXPECT_EQ(missing, "") << "characters drawn as the missing-glyph box in: " << text;
        }
    }
    // A Chinese character advances by the width its own face gives it (a full em), not by
    // the width of the box.
    std::shared_ptr<CTypeface> memory = CTypeface::FromMemory(ReadBytes(kGameFont));
    // GetFaceFor returns the typeface itself when it has the glyph, so comparing pointers tells
    // whether fallback took place.
    EXPECT_EQ(memory->GetFaceFor('Q'), memory.get());
    EXPECT_NE(memory->GetFaceFor(0x4E0B), memory.get());
    // Two characters of one em each at size 14 make 28; the tolerance of 2 allows for a face whose
    // advance is not exactly an em.
    EXPECT_NEAR(memory->MeasureText("下载", 14.0f), 28.0f, 2.0f);
    // A text that changes face in the middle must measure the same as its parts, so each character
    // is measured with its own face.
    EXPECT_NEAR(memory->MeasureText("Q下", 14.0f),
                memory->MeasureText("Q", 14.0f) + memory->MeasureText("下", 14.0f), 0.01f);
    // Malformed bytes are one replacement character each, never a cut text.
    EXPECT_GT(memory->MeasureText("a\xFF" "b", 14.0f), memory->MeasureText("ab", 14.0f));
}

// The screen tests expect zero matches, which a matcher that finds nothing would also give. Here
// the boxes are drawn on purpose, so the count has to reach the number of Chinese characters.
TEST_F(TextScriptsTest, WithoutFallbackTheBoxIsFound) {
    // The check the screen tests rely on finds the box wherever a face draws it.
    std::shared_ptr<CTypeface> face = CTypeface::GetDefault();
    // Mask and text share the size 14, because the box has a different shape at another size.
    const SGlyphMask box = test_support::RenderMissingGlyph(face->GetScaledFont(14.0f), 14.0);
    // An empty or sliver-thin mask would make the match count meaningless.
    ASSERT_GT(box.width, 2);
    const std::string& text = ChineseTexts()[0];
    const SScreenshot broken = DrawWithoutFallback(*face, text, 14.0f, 0xF0F0F0, 0x000000);
    // The count is a lower bound: the face may also lack characters that IsChinese leaves out, and
    // those show the box too.
    EXPECT_GE(static_cast<size_t>(CountMaskMatches(broken, 0, 0, broken.width, broken.height, 0xF0F0F0, 0x000000, box)),
              ChineseCount(text));
}

// ---- Message boxes ------------------------------------------------------------------------------

class MessageBoxScriptsX11Test : public TextScriptsTest {
protected:
    void SetUp() override {
        TextScriptsTest::SetUp();
        ::unsetenv("UPDATER_MESSAGEBOX_ANSWER");
        ASSERT_TRUE(client.IsOpen()) << "no X server";
        ASSERT_TRUE(CDesktopServicesX11::Install());
    }
    // The services are set for the whole process, so they are taken away again before the next
    // test runs.
    void TearDown() override { SetDesktopServices(nullptr); }

    // Shows a box with text and returns what it looked like once drawn.
    SScreenshot ShowBox(const std::string& text, const std::string& name) {
        SScreenshot shot;
        // RunMessageBox holds this thread until the box is answered, so a second thread plays the
        // user: it finds the box, captures it and presses Return. It opens its own X connection
        // instead of sharing the fixture's.
        std::thread user([&] {
            X11Client viewer;
            const Window box = viewer.WaitForWindow(CMessageBoxX11::kClassName);
            // The shot stays empty in this case, and the caller's check of its width reports it.
            if (box == 0) return;
            // The window can exist before its text is painted, so captures repeat until more than
            // 100 dark pixels appear. After 30 seconds the last capture is kept and left to the
            // caller's checks.
            test_support::WaitUntil([&] {
                shot = viewer.Capture(box);
                int dark = 0;
                for (const uint32_t pixel : shot.pixels) dark += pixel < 0x404040 ? 1 : 0;
                return dark > 100;
            }, std::chrono::seconds(30));
            Keep(shot, name);
            // The key closes the box, so it must come after the capture.
            viewer.Tap(XK_Return);
        });
        RunMessageBox("error", text, EMessageBoxButtons::Ok);
        // The thread writes shot by reference; it may be read only once the thread has ended.
        user.join();
        return shot;
    }

    X11Client client;
};

TEST_F(MessageBoxScriptsX11Test, ChineseBoxTextsShowNoMissingGlyphBox) {
    // The mask uses the default typeface at the message box's own text size, so that it has the
    // shape a missing character would have there.
    const SGlyphMask box =
        test_support::RenderMissingGlyph(CTypeface::GetDefault()->GetScaledFont(CMessageBoxX11::kTextSize),
                                         CMessageBoxX11::kTextSize);
    ASSERT_GT(box.width, 2);
    // Paired by index with the first two Chinese texts.
    const std::string names[] = {"box-update-error", "box-second-copy"};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(names[i]);
        const SScreenshot shot = ShowBox(ChineseTexts()[i], names[i]);
        // An empty shot has to stop the test here, since it would hold no missing-glyph boxes
        // either.
        ASSERT_GT(shot.width, 0) << "the box never showed";
        // The text area, above the button row.
        const int textBottom = shot.height - 20 - 28;
        int ink = 0;
        for (int y = 0; y < textBottom; ++y)
            for (int x = 0; x < shot.width; ++x)
                ink += test_support::InkOf(shot.At(x, y), 0xF0F0F0, 0x000000) > 0.5f ? 1 : 0;
        // A blank area would pass the zero-box check below, so the text must prove itself first:
        // ten Chinese characters, for example, need more than 150 inked pixels.
        EXPECT_GT(ink, static_cast<int>(ChineseCount(ChineseTexts()[i])) * 15) << "the text is not drawn";
        EXPECT_EQ(CountMaskMatches(shot, 0, 0, shot.width, textBottom, 0xF0F0F0, 0x000000, box), 0)
            << "a character shows the missing-glyph box";
    }
}

// ---- Console views -----------------------------------------------------------------------------

class ConsoleScriptsX11Test : public TextScriptsTest {
protected:
    void SetUp() override {
        TextScriptsTest::SetUp();
        ::unsetenv("UPDATER_MESSAGEBOX_ANSWER");
        ASSERT_TRUE(client.IsOpen()) << "no X server";
        console.MakeCurrent();
        RegisterConsoleCvars();
        // Written lines should hold the text alone. The variable lives outside the fixture, so
        // TearDown resets it.
        con_addLogHeader.value = false;
        system = std::make_unique<CSystem>("process", "Rathen\\Updater");
        CWindow::SetWindowTitle("Vellmark Updater");
        pump = CMessagePump::ForCurrentThread();
        ASSERT_TRUE(CDesktopServicesX11::Install());
    }
    // Windows leave the list first, while the desktop services and the system they were opened
    // under are still there.
    void TearDown() override {
        CWindowList::Instance().Clear();
        SetDesktopServices(nullptr);
        system.reset();
        con_addLogHeader.Reset();
    }

    // Runs one round of messages, window frames and console work before each check, so the
    // condition sees the result of a full round. Returns false after 30 seconds; the callers
    // assert on it.
    bool RunUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            pump->Pump();
            CWindowList::Instance().Frame();
            console.Frame();
            if (done()) return true;
            // Waits briefly for work so that the loop does not spin.
            pump->WaitForWork(5);
        }
        return false;
    }

    // The console's face at its size: its missing-glyph box.
    static SGlyphMask ConsoleBox(float size) {
        std::shared_ptr<CTypeface> face = CTypeface::FromFamily("Lucida Console");
        return test_support::RenderMissingGlyph(face->GetScaledFont(size), size);
    }

    // Waits until the bottom rows of a view show ink, then checks them for the box.
    void ExpectChineseDrawn(Window window, int rowsTop, uint32_t background, uint32_t text, const SGlyphMask& box,
                            const std::string& name) {
        // Each try overwrites the shot, so the one that passes the ink threshold is the same one
        // that is saved and searched for boxes.
        SScreenshot shot;
        ASSERT_TRUE(RunUntil([&] {
            shot = client.Capture(window);
            int ink = 0;
            // Counting starts at rowsTop, so other output higher up in the view cannot satisfy the
            // wait.
            for (int y = rowsTop; y < shot.height; ++y)
                for (int x = 0; x < shot.width; ++x) ink += test_support::InkOf(shot.At(x, y), background, text) > 0.5f;
            return ink > 300;
        })) << "the Chinese lines never showed";
        Keep(shot, name);
        EXPECT_EQ(CountMaskMatches(shot, 0, rowsTop, shot.width, shot.height, background, text, box), 0)
            << "a character shows the missing-glyph box";
    }

    X11Client client;
    CConsole console;
    std::unique_ptr<CSystem> system;
    std::shared_ptr<CMessagePump> pump;
};

TEST_F(ConsoleScriptsX11Test, ConsoleWindowShowsChineseLines) {
    std::shared_ptr<CConsoleWindow> window = CreateConsoleWindow();
    ASSERT_TRUE(window->HasOwnWindow());
    ASSERT_NE(client.WaitForWindow("Q5_ContainerWindow"), 0u);
    for (const std::string& text : ChineseTexts()) console << text << kEndLine;
    // Converts points to whole pixels, 72 points to the inch: 10 points at 96 dpi would be 13.3,
    // rounded to 13. The mask has to be rendered at the size the window draws with.
    const float size = std::round(static_cast<float>(CConsoleWindow::kPointSize * CConsoleWindow::kScreenDpi) / 72.0f);
    // The three lines above the input row.
    const int top = CConsoleWindow::kHeight - 5 * window->GetLineHeight();
    ExpectChineseDrawn(window->GetNativeWindow(), top, CConsoleWindow::kBackground, CConsoleWindow::kText,
                       ConsoleBox(size), "console-window-chinese");
    window.reset();
}

// Runs the same check on the Skia view, where the rows are measured from the bitmap's own height
// and line height.
TEST_F(ConsoleScriptsX11Test, ConsoleBitmapShowsChineseLines) {
    std::shared_ptr<CSkiaWindow> window = CreateSkiaConsoleWindow();
    ASSERT_TRUE(window->HasOwnWindow());
    // The line height comes from the concrete bitmap class, so the window's surface has to be of
    // that type.
    auto* bitmap = dynamic_cast<CConsoleSkiaBitmap*>(window->GetSurface());
    ASSERT_NE(bitmap, nullptr);
    ASSERT_NE(client.WaitForWindow("Q5_ContainerWindow"), 0u);
    for (const std::string& text : ChineseTexts()) console << text << kEndLine;
    // Five line heights up from the bottom: a height of 400 with lines of 14 would start the
    // search at 330.
    const int top = bitmap->GetHeight() - 5 * bitmap->GetLineHeight();
    ExpectChineseDrawn(window->GetNativeWindow(), top, 0x000000, 0xC0C0C0, ConsoleBox(CConsoleSkiaBitmap::kTextSize),
                       "console-bitmap-chinese");
    window.reset();
}

}  // namespace
