#pragma once

#include <memory>
#include <string>

#include "ui/c_textelement.h"

// The launcher window's status line: the display text of the update's status word and
// its percentage, built every frame.
class CLauncherStatusText : public CTextElement {
public:
    static constexpr int32_t kLeft = 150;
    static constexpr int32_t kTop = 208;
    static constexpr float kTextSize = 14.0f;

    CLauncherStatusText(CElementBitmap* owner, std::shared_ptr<CTypeface> typeface);

    void UpdateLayout() override;
    // The string table's text for text, or text itself.
    void SetText(const std::string& text) override;

    // "<status text><percent>%..." for a status word and a progress fraction; the
    // percent is left out when it needs more than three characters.
    static std::string BuildText(const std::string& statusWord, float progress);
};
