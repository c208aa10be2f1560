#pragma once

#include <cstdint>

#include "ui/c_bitmap.h"
#include "ui/c_bitmapelement.h"

// The launcher window's progress bar: the bar picture, shown up to the update's progress
// and drawn again only when the filled width in whole pixels changes.
class CLauncherProgressElement : public CBitmapElement {
public:
    // The bar's place, and its size when the picture does not load.
    static constexpr int32_t kLeft = 44;
    static constexpr int32_t kTop = 198;
    static constexpr float kFallbackWidth = 682.0f;
    static constexpr float kFallbackHeight = 41.0f;
    static constexpr uint32_t kFallbackColor = 0xFF00FFFF;

    explicit CLauncherProgressElement(CElementBitmap* owner);

    void UpdateLayout() override;
    void Draw() override;

    float GetProgress() const { return progress_; }
    const CBitmap& GetPicture() const { return picture_; }
    // The filled width last drawn, shared by every progress bar of the process.
    static int32_t GetLastFilled();
    static void ResetLastFilled();

private:
    CBitmap picture_;
    float progress_ = 0.0f;
};
