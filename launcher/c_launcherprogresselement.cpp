/*
 * Shows a picture clipped to the update's progress. UpdateLayout reads the progress and marks the
 * element dirty when the filled edge reaches another whole pixel; Draw returns at once unless the
 * mark is set, and clears it at the end. The last filled edge is a file-level variable, so a
 * layout of one bar also decides whether another bar sees a change.
 */
#include "launcher/c_launcherprogresselement.h"

#include "foundation/files/c_path.h"
#include "foundation/text/c_logline.h"
#include "foundation/text/i_textstream.h"
#include "launcher/c_updater.h"
#include "ui/c_elementbitmap.h"
#include "ui/graphics_files.h"

namespace {

constexpr const char* kBarPicture = "/updater/moxel_progressbar.png";
int32_t g_lastFilled = 0;

}  // namespace

int32_t CLauncherProgressElement::GetLastFilled() {
    return g_lastFilled;
}

void CLauncherProgressElement::ResetLastFilled() {
    g_lastFilled = 0;
}

CLauncherProgressElement::CLauncherProgressElement(CElementBitmap* owner) : CBitmapElement(owner, "progress") {
    const CPath path(kBarPicture);
    if (LoadImageFromFile(path, picture_)) {
        rect_ = SFloatRect{0.0f, 0.0f, static_cast<float>(picture_.GetWidth()), static_cast<float>(picture_.GetHeight())};
    } else {
        LOG_LINE << "Couldn't load " << path.GetSystemPathString() << kEndLine;
        rect_ = SFloatRect{0.0f, 0.0f, kFallbackWidth, kFallbackHeight};
    }
}

void CLauncherProgressElement::UpdateLayout() {
    const CUpdater* updater = CUpdater::GetInstance();
    progress_ = updater != nullptr ? updater->GetProgress() : 0.0f;
    // This is the right edge of the fill, not its width: with a width of 400, rect_.left at 44 and
    // progress 0.5 it is 244. The cast drops the fraction, so moving on to 244.9 causes no redraw.
    const int32_t filled = static_cast<int32_t>(rect_.Width() * progress_ + rect_.left);
    if (filled != g_lastFilled) {
        g_lastFilled = filled;
        SetDirty(true);
    }
}

void CLauncherProgressElement::Draw() {
    if (!IsDirty()) {
        return;
    }
    cairo_t* canvas = owner_ != nullptr ? owner_->GetCanvas() : nullptr;
    if (canvas != nullptr) {
        cairo_save(canvas);
        // At full progress no clip is set and the whole bar is painted. Below that, antialiasing
        // is off so that the clip ends in a hard edge instead of a blended column.
        if (progress_ < 1.0f) {
            cairo_set_antialias(canvas, CAIRO_ANTIALIAS_NONE);
            cairo_rectangle(canvas, rect_.left, rect_.top, rect_.Width() * progress_, rect_.Height());
            cairo_clip(canvas);
        }
        if (picture_.IsEmpty()) {
            SetSourceColor(canvas, kFallbackColor);
            cairo_rectangle(canvas, rect_.left, rect_.top, rect_.Width(), rect_.Height());
            cairo_fill(canvas);
        } else {
            cairo_set_source_surface(canvas, picture_.Get(), rect_.left, rect_.top);
            cairo_paint(canvas);
        }
        // Takes back the clip and the antialias setting, which would otherwise cut whatever is
        // drawn on this canvas next.
        cairo_restore(canvas);
    }
    lastDrawn_ = SFloatRect{rect_.left, rect_.top, static_cast<float>(g_lastFilled), rect_.bottom};
    SetDirty(false);
}
