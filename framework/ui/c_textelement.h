#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ui/c_bitmapelement.h"

class CBitmap;
class CTypeface;

// An element that shows one line of outlined text over a background colour, or a
// picture (with pressed and hovered variants) when it has one.
class CTextElement : public CBitmapElement {
public:
    CTextElement(CElementBitmap* owner, const std::string& name, std::shared_ptr<CTypeface> typeface,
                 const std::string& text);

    void UpdateLayout() override;
    void Draw() override;
    bool OnMouse(const CInputEvent& event) override;
    virtual const std::string& GetText() const { return text_; }
    // The element was clicked.
    virtual bool OnClick() { return false; }
    // Replaces the text and repaints; the same text again changes nothing.
    virtual void SetText(const std::string& text);

    void SetTextSize(float size) { textSize_ = size; }
    float GetTextSize() const { return textSize_; }
    void SetTextColor(uint32_t argb) { textColor_ = argb; }
    void SetOutlineColor(uint32_t argb) { outlineColor_ = argb; }
    void SetBackgroundColor(uint32_t argb) { backgroundColor_ = argb; }
    void SetHoveredBackgroundColor(uint32_t argb) { hoveredBackgroundColor_ = argb; }
    void SetOutline(bool outline) { outline_ = outline; }
    void SetMargin(int32_t margin) { margin_ = margin; }
    void SetFixedSize(int32_t width, int32_t height) {
        fixedWidth_ = width;
        fixedHeight_ = height;
    }
    void SetCentered(bool centered) { centered_ = centered; }
    // Pictures are borrowed; with a normal picture the element shows pictures.
    void SetPictures(const CBitmap* normal, const CBitmap* pressed, const CBitmap* hovered) {
        normalPicture_ = normal;
        pressedPicture_ = pressed;
        hoveredPicture_ = hovered;
    }
    bool IsHovered() const { return hovered_; }
    bool IsPressed() const { return pressed_; }
    CTypeface* GetTypeface() const { return typeface_.get(); }

protected:
    const CBitmap* normalPicture_ = nullptr;
    const CBitmap* pressedPicture_ = nullptr;
    const CBitmap* hoveredPicture_ = nullptr;
    const CBitmap* drawnPicture_ = nullptr;
    std::shared_ptr<CTypeface> typeface_;
    uint32_t outlineColor_ = 0xFF000000;
    uint32_t backgroundColor_ = 0;
    uint32_t hoveredBackgroundColor_ = 0;
    uint32_t textColor_ = 0xFFFFFFFF;
    uint32_t currentTextColor_ = 0xFFFFFFFF;
    uint32_t currentBackgroundColor_ = 0;
    bool outline_ = true;
    bool hovered_ = false;
    bool pressed_ = false;
    int32_t margin_ = 20;
    std::string text_;
    int32_t fixedWidth_ = 0;
    int32_t fixedHeight_ = 0;
    bool centered_ = true;
    float textSize_ = 15.0f;
};
