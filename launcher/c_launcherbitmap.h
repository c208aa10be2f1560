#pragma once

#include <memory>
#include <string>

#include "ui/c_bitmap.h"
#include "ui/c_elementbitmap.h"

class CLauncherMoveElement;
class CLauncherProgressElement;
class CLauncherStatusText;
class CSkiaWindow;
class CTypeface;

// The content of the launcher window: the background picture with the drag strip, the
// progress bar and the status line over it.
class CLauncherBitmap : public CElementBitmap {
public:
    CLauncherBitmap(CWindow* window, int32_t width, int32_t height);
    ~CLauncherBitmap() override;

    const CBitmap& GetBackgroundPicture() const { return backgroundPicture_; }
    CLauncherMoveElement* GetMoveElement() const { return move_.get(); }
    CLauncherProgressElement* GetProgressElement() const { return progress_.get(); }
    CLauncherStatusText* GetStatusText() const { return statusText_.get(); }

    // The launcher's font file for a language: "/updater/game.ttf" for "en", else
    // "/updater/game_<language>.ttf".
    static std::string GetFontPath(const std::string& language);

private:
    CBitmap backgroundPicture_;
    std::unique_ptr<CLauncherMoveElement> move_;
    std::unique_ptr<CLauncherProgressElement> progress_;
    std::unique_ptr<CLauncherStatusText> statusText_;
};

// The launcher window (466 × 237, own UI thread, borderless, centred) with its content,
// held by the window list. Called once at start-up after the string table was loaded.
void CreateLauncherWindow();
// Gives window a launcher content of its client size.
void AttachLauncherBitmap(CSkiaWindow& window);
