#pragma once

#include <bitset>
#include <cstdint>
#include <deque>

#include "ui/c_inputevent.h"

class CWindow;

// Turns the raw input of one window (or of the text console) into framework input
// events: which of the 131 framework keys are down, the pointer position, the queue of
// events the owner drains each frame, and five prioritised cursor layers that choose the
// mouse cursor.
class CInputState {
public:
    static constexpr int32_t kKeyCount = 131;
    static constexpr int32_t kLayerCount = 5;
    static constexpr int32_t kKeyShift = 12;
    static constexpr int32_t kKeyCtrl = 13;
    static constexpr int32_t kKeyAlt = 14;
    static constexpr int32_t kKeyLeftButton = 0;
    static constexpr int32_t kKeyWheelUp = 5;
    static constexpr int32_t kKeyWheelDown = 6;

    CInputState();
    ~CInputState();
    CInputState(const CInputState&) = delete;
    CInputState& operator=(const CInputState&) = delete;

    void SetWindow(CWindow* window) { window_ = window; }
    CWindow* GetWindow() const { return window_; }

    // Reads the pointer position once, without an event (the window has just set itself).
    void ReadPointer();
    // Once per frame: the pointer position the core stored (converted to the window's
    // client coordinates) and, while the window is in front, a changed cursor.
    void Frame();
    void SetPointer(float x, float y);
    void SetAxis(int32_t axis, float value);

    void KeyEvent(int32_t code, bool down, const float point[2]);
    void KeyEventAtPointer(int32_t code, bool down);
    void PushKey(int32_t code, bool down, const float point[2], int32_t modifiers);
    void CharEvent(int32_t unit);
    void ReleaseKey(int32_t code);
    // Releases every key that is down (focus lost), one event per key in code order.
    void ReleaseAllKeys();

    bool IsKeyDown(int32_t code) const;
    int32_t GetModifiers() const;
    void GetPointer(float& x, float& y) const {
        x = pointerX_;
        y = pointerY_;
    }
    bool HasEvents() const { return !events_.empty(); }
    size_t GetEventCount() const { return events_.size(); }
    CInputEvent PopEvent();
    void PushEvent(const CInputEvent& event) { events_.push_back(event); }

    // Shape per layer: -1 sets nothing; 0 arrow, 1 I-beam, 2 hand, 3 wait.
    void SetCursorShape(int32_t layer, int32_t shape);
    // The first layer's shape other than -1, else 0.
    int32_t GetEffectiveShape() const;
    // Whether the first layer that sets the hide state hides the cursor.
    bool IsCursorHidden() const;
    void SetHideCursor(int32_t layer, int32_t state);
    bool IsCursorDirty() const { return cursorDirty_; }
    void ApplyCursor();
    void ApplyCursorIfDirty();

private:
    struct SCursorLayer {
        int32_t hide = -1;
        int32_t states[3] = {-1, -1, -1};
        int32_t clip[4] = {0, 0, 0, 0};
        int32_t shape = -1;
    };

    void QueueAxis(int32_t axis, float value, float delta);
    bool IsWindowInFront() const;

    std::deque<CInputEvent> events_;
    std::bitset<kKeyCount> keys_;
    float pointerX_ = 0.0f;
    float pointerY_ = 0.0f;
    SCursorLayer layers_[kLayerCount];
    bool cursorDirty_ = true;
    CWindow* window_ = nullptr;
};
