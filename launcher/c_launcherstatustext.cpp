/*
 * Rebuilds the status line from the updater's status word and progress on each layout, and looks
 * the result up in the updater's string table before the base element gets it. Without an updater
 * the word is "unknown", the progress 0, and SetText passes its text on unchanged.
 */
#include "launcher/c_launcherstatustext.h"

#include "launcher/c_stringtable.h"
#include "launcher/c_updater.h"

CLauncherStatusText::CLauncherStatusText(CElementBitmap* owner, std::shared_ptr<CTypeface> typeface)
    : CTextElement(owner, "text_progress", std::move(typeface), std::string()) {
    SetTextSize(kTextSize);
    SetDirty(true);
}

std::string CLauncherStatusText::BuildText(const std::string& statusWord, float progress) {
    // The cast drops the fraction, so 0.756 shows as 75.
    const int32_t percent = static_cast<int32_t>(progress * 100.0f);
    std::string number = std::to_string(percent);
    // The number went through a four-byte buffer: three characters and the terminator.
    if (number.size() > 3) {
        number.clear();
    }
    return GetStatusText(statusWord) + number + "%...";
}

void CLauncherStatusText::UpdateLayout() {
    const CUpdater* updater = CUpdater::GetInstance();
    const float progress = updater != nullptr ? updater->GetProgress() : 0.0f;
    const std::string status = updater != nullptr ? updater->GetStatusWord() : std::string("unknown");
    SetText(BuildText(status, progress));
    // The base layout runs after SetText so that it works on this frame's text.
    CTextElement::UpdateLayout();
}

void CLauncherStatusText::SetText(const std::string& text) {
    const CUpdater* updater = CUpdater::GetInstance();
    CTextElement::SetText(updater != nullptr ? updater->GetStringTable().Lookup(text, text) : text);
}
