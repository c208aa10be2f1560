#pragma once

#include <cstdint>
#include <string>

#include "ui/c_skiabitmap.h"

class CElementBitmap;
struct CInputEvent;

// One named, rectangular piece of an element surface that draws itself when dirty; the
// surface restores the area it last drew from the background first.
class CBitmapElement {
public:
    CBitmapElement(CElementBitmap* owner, const std::string& name);
    virtual ~CBitmapElement() = default;
    CBitmapElement(const CBitmapElement&) = delete;
    CBitmapElement& operator=(const CBitmapElement&) = delete;

    virtual bool IsDirty() const { return dirty_; }
    virtual int32_t GetCursor() const { return cursor_; }
    // Storing true invalidates the last drawn area and the rectangle in the owner.
    virtual void SetDirty(bool dirty);
    virtual void SetPosition(int32_t x, int32_t y);
    virtual bool HitTest(float x, float y) const;
    virtual void UpdateLayout() {}
    virtual void Draw() {}
    virtual bool OnMouse(const CInputEvent&) { return false; }
    virtual bool OnChar(const CInputEvent&) { return false; }
    virtual bool OnPointerMove(const CInputEvent&) { return false; }

    const SFloatRect& GetRect() const { return rect_; }
    void SetRect(const SFloatRect& rect) { rect_ = rect; }
    const SFloatRect& GetLastDrawnRect() const { return lastDrawn_; }
    const std::string& GetName() const { return name_; }
    CElementBitmap* GetOwner() const { return owner_; }
    void SetCursor(int32_t cursor) { cursor_ = cursor; }

protected:
    bool dirty_ = true;
    CElementBitmap* owner_ = nullptr;
    SFloatRect rect_;
    SFloatRect lastDrawn_;
    int32_t cursor_ = 0;
    std::string name_;
};
