#pragma once

#include <cstdint>

// One framework input event: a key or button going down or up, a pointer axis that moved,
// or a typed character. Copied by value into and out of the input state's queue.
struct CInputEvent {
    static constexpr int32_t kKindKey = 0;
    static constexpr int32_t kKindAxis = 1;
    static constexpr int32_t kKindChar = 2;

    static constexpr int32_t kModifierCtrl = 1;
    static constexpr int32_t kModifierAlt = 2;
    static constexpr int32_t kModifierShift = 4;
    static constexpr int32_t kModifierInput = 8;

    float x = 0.0f;  // pointer position (client coordinates) when the event was made
    float y = 0.0f;
    int32_t kind = kKindKey;
    int32_t modifiers = 0;  // keys and characters; 0 for axes
    int32_t code = 0;  // key code; axis (0 x, 1 y); the UTF-16 unit of a character
    union {
        struct {
            uint8_t down;  // keys: pressed (1) or released (0)
            uint8_t changed;  // keys: the state differs from the one before the event
        } key;
        float value;  // axes: the new coordinate
    };
    float delta = 0.0f;  // axes: new coordinate - old coordinate
    int32_t reserved[3] = {0, 0, 0};

    CInputEvent() : key{0, 0} {}

    bool IsDown() const { return kind == kKindKey && key.down != 0; }
    bool IsChanged() const { return kind == kKindKey && key.changed != 0; }
};
