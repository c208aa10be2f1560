#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ui/c_skiabitmap.h"

class CBitmapElement;

// A drawing surface made of named elements over a background picture: it tracks the
// element under the pointer and the pressed one, redraws only dirty elements (restoring
// what they covered from the background first) and routes input to them.
class CElementBitmap : public CSkiaBitmap {
public:
    CElementBitmap(CWindow* window, int32_t width, int32_t height);
    ~CElementBitmap() override;

    void Draw() override;
    void Update() override;
    void CreateSurface() override;
    bool HandleInput(const CInputEvent& event) override;

    // Appends an element (null is ignored); a named one is also found by name (a later
    // element of the same name replaces the entry). The surface does not own elements.
    void AddElement(CBitmapElement* element);
    CBitmapElement* FindElement(const std::string& name) const;
    void ResetHover();
    void ClearPressed();
    void UpdateHover(const CInputEvent& event);

    CBitmapElement* GetHovered() const { return hovered_; }
    CBitmapElement* GetPressed() const { return pressed_; }
    const std::vector<CBitmapElement*>& GetElements() const { return elements_; }
    const std::vector<CBitmapElement*>& GetRedrawQueue() const { return redrawQueue_; }
    // The picture elements are drawn over; set by the derived surface before the first
    // CreateSurface.
    void SetBackground(const CBitmap* background) { background_ = background; }

protected:
    // Paints rect of the background (black where it has none) opaquely onto the canvas.
    void RestoreBackground(const SFloatRect& rect);

    float lastX_ = -1000000.0f;
    float lastY_ = -1000000.0f;
    bool buttonDown_ = false;
    bool previousButtonDown_ = false;
    CBitmapElement* hovered_ = nullptr;
    CBitmapElement* pressed_ = nullptr;
    std::vector<CBitmapElement*> elements_;
    std::vector<CBitmapElement*> redrawQueue_;
    std::map<std::string, size_t> names_;
    const CBitmap* background_ = nullptr;
};
