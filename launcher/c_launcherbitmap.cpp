/*
 * Builds the launcher window and its content, a background picture with three elements added over
 * it. CreateLauncherWindow makes the window, AttachLauncherBitmap hands it a bitmap of its client
 * size, and the bitmap's constructor loads picture and font, adds the elements and creates the
 * surface last. A background or font file that does not load is logged, and building goes on.
 */
#include "launcher/c_launcherbitmap.h"

#include "foundation/files/c_path.h"
#include "foundation/text/c_logline.h"
#include "foundation/text/i_textstream.h"
#include "launcher/c_launchermoveelement.h"
#include "launcher/c_launcherprogresselement.h"
#include "launcher/c_launcherstatustext.h"
#include "launcher/c_updater.h"
#include "system/c_windowlist.h"
#include "ui/c_skiawindow.h"
#include "ui/c_typeface.h"
#include "ui/graphics_files.h"

namespace {

constexpr const char* kBackgroundPicture = "/updater/background_cn.png";
constexpr int32_t kWindowWidth = 466;
constexpr int32_t kWindowHeight = 237;

// Tries the language's font file, then a sans-serif family for that language, then the default
// typeface. Without an updater the language is empty, which makes the path "/updater/game_.ttf".
std::shared_ptr<CTypeface> LoadLauncherTypeface() {
    const CUpdater* updater = CUpdater::GetInstance();
    const std::string language = updater != nullptr ? updater->GetLanguage() : std::string();
    const CPath path(CLauncherBitmap::GetFontPath(language));
    if (std::shared_ptr<CTypeface> typeface = LoadTypefaceFromFile(path)) {
        return typeface;
    }
    LOG_LINE << "Couldn't load " << path.GetSystemPathString() << "; using the default font" << kEndLine;
    // Fontconfig picks a face that covers the language's script where one is installed.
    if (std::shared_ptr<CTypeface> typeface = CTypeface::FromFamily("sans-serif", language)) {
        return typeface;
    }
    return CTypeface::GetDefault();
}

}  // namespace

std::string CLauncherBitmap::GetFontPath(const std::string& language) {
    return language == "en" ? std::string("/updater/game.ttf") : "/updater/game_" + language + ".ttf";
}

CLauncherBitmap::CLauncherBitmap(CWindow* window, int32_t width, int32_t height)
    : CElementBitmap(window, width, height) {
    EnsureSkiaInitialized();
    const CPath background(kBackgroundPicture);
    if (!LoadImageFromFile(background, backgroundPicture_)) {
        LOG_LINE << "Couldn't load " << background.GetSystemPathString() << kEndLine;
    }
    SetBackground(&backgroundPicture_);
    const std::shared_ptr<CTypeface> typeface = LoadLauncherTypeface();

    // The unique_ptr members own the elements; AddElement gets bare pointers. With its fallback
    // size the bar spans x 44 to 726 and y 198 to 239, so the status line at (150, 208) lies on
    // top of it.
    move_ = std::make_unique<CLauncherMoveElement>(this, width);
    AddElement(move_.get());
    progress_ = std::make_unique<CLauncherProgressElement>(this);
    progress_->SetPosition(CLauncherProgressElement::kLeft, CLauncherProgressElement::kTop);
    AddElement(progress_.get());
    statusText_ = std::make_unique<CLauncherStatusText>(this, typeface);
    statusText_->SetPosition(CLauncherStatusText::kLeft, CLauncherStatusText::kTop);
    AddElement(statusText_.get());

    CreateSurface();
}

// Defaulted here, where the element classes are complete: the header only forward-declares them,
// and unique_ptr needs the full type to delete its object.
CLauncherBitmap::~CLauncherBitmap() = default;

void AttachLauncherBitmap(CSkiaWindow& window) {
    window.AdoptSurface(
        std::make_unique<CLauncherBitmap>(&window, window.GetClientWidth(), window.GetClientHeight()));
}

void CreateLauncherWindow() {
    auto window = std::make_shared<CSkiaWindow>(kWindowWidth, kWindowHeight, true);
    AttachLauncherBitmap(*window);
    // The local pointer ends with this function, so the list's share keeps the window alive
    // afterwards. The content is attached before the window is listed.
    CWindowList::Instance().Add(window);
    window->Center(true);
}
