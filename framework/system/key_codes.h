/*
 * Names the key numbers and modifier bits that console input events carry, so that a handler can
 * switch on the key and test the modifiers separately.
 */
#pragma once

#include <cstdint>

// The framework key codes that the console views bind (the numbering of CKeyNameTable).
namespace key_code {

constexpr int32_t kMouseLeft = 0;
constexpr int32_t kWheelUp = 5;
constexpr int32_t kWheelDown = 6;
constexpr int32_t kBackspace = 8;
constexpr int32_t kTab = 9;
constexpr int32_t kEnter = 11;
constexpr int32_t kShift = 12;
constexpr int32_t kCtrl = 13;
constexpr int32_t kAlt = 14;
constexpr int32_t kEscape = 18;
constexpr int32_t kPageUp = 20;
constexpr int32_t kPageDown = 21;
constexpr int32_t kEnd = 22;
constexpr int32_t kHome = 23;
constexpr int32_t kLeft = 24;
constexpr int32_t kUp = 25;
constexpr int32_t kRight = 26;
constexpr int32_t kDown = 27;
constexpr int32_t kDelete = 32;
constexpr int32_t kA = 44;
constexpr int32_t kC = 46;
constexpr int32_t kD = 47;
constexpr int32_t kE = 48;
constexpr int32_t kL = 55;
constexpr int32_t kQ = 60;
constexpr int32_t kV = 65;
constexpr int32_t kX = 67;
constexpr int32_t kF2 = 89;
constexpr int32_t kF11 = 98;

// Modifier bits of input events.
constexpr int32_t kModifierCtrl = 1;
// Modifiers are single bits and combine with OR: Ctrl with Shift is 1 | 4 = 5.
constexpr int32_t kModifierAlt = 2;
constexpr int32_t kModifierShift = 4;
// The system console sets this bit from the system's input flag, and its Frame skips keys that
// carry it.
constexpr int32_t kModifierInput = 8;

}  // namespace key_code
