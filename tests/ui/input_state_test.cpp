/*
 * Feeds key, character and pointer input into a CInputState that has no window and compares the
 * queued events with what went in. Input changes the state and appends events, which the tests
 * take out in order with Drain(); a test that needs a starting state sets it up first and drains
 * those events away. The last test leaves the queue aside and follows X key symbols through
 * virtual-key numbers and key codes to key names.
 */
#include "ui/c_inputstate.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <vector>

#include "system/c_keynametable.h"
#include "system/c_system.h"
#include "ui/keysym_map_x11.h"

namespace {

// Takes events out oldest first until the queue is empty. Some tests call it only to discard the
// events of their set-up.
std::vector<CInputEvent> Drain(CInputState& input) {
    std::vector<CInputEvent> events;
    while (input.HasEvents()) events.push_back(input.PopEvent());
    return events;
}

// The x and y handed along with each key event; the two values differ, so a swap would be noticed.
const float kPoint[2] = {3.0f, 4.0f};

TEST(InputStateTest, RepeatedPressIsUnchangedAndReleaseClears) {
    CInputState input;
    input.KeyEvent(44, true, kPoint);
    input.KeyEvent(44, true, kPoint);
    input.KeyEvent(44, false, kPoint);
    input.KeyEvent(44, false, kPoint);
    const std::vector<CInputEvent> events = Drain(input);
    ASSERT_EQ(events.size(), 4u);
    // One column per call: press, repeated press, release, repeated release. The repeats are still
    // queued, but with changed at 0, so a reader can tell auto-repeat from a new press.
    const uint8_t changed[4] = {1, 0, 1, 0};
    const uint8_t down[4] = {1, 1, 0, 0};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(events[i].kind, CInputEvent::kKindKey);
        EXPECT_EQ(events[i].code, 44);
        EXPECT_EQ(events[i].key.down, down[i]) << i;
        EXPECT_EQ(events[i].key.changed, changed[i]) << i;
        EXPECT_EQ(events[i].x, 3.0f);
    }
    EXPECT_FALSE(input.IsKeyDown(44));
}

TEST(InputStateTest, CodesOutsideTheTableQueueNothing) {
    CInputState input;
    // Codes on both sides of the table; they must be dropped without an event, and asking for such
    // a code below answers false.
    for (const int32_t code : {-1, 131, 1000}) input.KeyEvent(code, true, kPoint);
    EXPECT_FALSE(input.HasEvents());
    EXPECT_FALSE(input.IsKeyDown(-1));
}

TEST(InputStateTest, ModifiersComeFromTheKeysDown) {
    CInputState input;
    input.KeyEvent(CInputState::kKeyCtrl, true, kPoint);
    input.KeyEvent(CInputState::kKeyShift, true, kPoint);
    input.KeyEvent(44, true, kPoint);
    input.CharEvent('A');
    const std::vector<CInputEvent> events = Drain(input);
    ASSERT_EQ(events.size(), 4u);
    // An event carries the modifiers held before it: the press of Ctrl itself has none, that of
    // Shift has Ctrl, and the key after them has both.
    EXPECT_EQ(events[0].modifiers, 0);
    EXPECT_EQ(events[1].modifiers, CInputEvent::kModifierCtrl);
    EXPECT_EQ(events[2].modifiers, CInputEvent::kModifierCtrl | CInputEvent::kModifierShift);
    EXPECT_EQ(events[3].kind, CInputEvent::kKindChar);
    EXPECT_EQ(events[3].code, 'A');
    EXPECT_EQ(events[3].modifiers, CInputEvent::kModifierCtrl | CInputEvent::kModifierShift);
}

TEST(InputStateTest, DiagonalMoveQueuesXThenY) {
    CInputState input;
    input.SetPointer(10.0f, 20.0f);
    // Discards the move to (10, 20), so the deltas below count from there: 15 - 10 = 5 in x and 18
    // - 20 = -2 in y.
    Drain(input);
    input.SetPointer(15.0f, 18.0f);
    const std::vector<CInputEvent> events = Drain(input);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, CInputEvent::kKindAxis);
    EXPECT_EQ(events[0].code, 0);
    EXPECT_EQ(events[0].value, 15.0f);
    EXPECT_EQ(events[0].delta, 5.0f);
    EXPECT_EQ(events[0].y, 20.0f) << "the x event carries the old y";
    EXPECT_EQ(events[1].code, 1);
    EXPECT_EQ(events[1].value, 18.0f);
    EXPECT_EQ(events[1].delta, -2.0f);
    // Moving to the same point changes neither axis, so nothing is queued.
    input.SetPointer(15.0f, 18.0f);
    EXPECT_FALSE(input.HasEvents());
}

TEST(InputStateTest, FocusLossReleasesEveryKeyInCodeOrder) {
    CInputState input;
    input.KeyEvent(60, true, kPoint);
    input.KeyEvent(0, true, kPoint);
    input.KeyEvent(CInputState::kKeyShift, true, kPoint);
    Drain(input);
    input.ReleaseAllKeys();
    const std::vector<CInputEvent> events = Drain(input);
    ASSERT_EQ(events.size(), 3u);
    // Pressed as 60, 0, Shift, but released by ascending code; Shift has code 12.
    const int32_t codes[3] = {0, 12, 60};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(events[i].code, codes[i]);
        EXPECT_EQ(events[i].key.down, 0);
        // These releases are reported with changed at 0 although the keys were down, unlike a
        // release through KeyEvent().
        EXPECT_EQ(events[i].key.changed, 0);
    }
    // The first call left no key down, so a second one has nothing to release.
    input.ReleaseAllKeys();
    EXPECT_FALSE(input.HasEvents());
}

TEST(InputStateTest, CursorLayersChooseTheShape) {
    CInputState input;
    EXPECT_EQ(input.GetEffectiveShape(), 0);
    input.ApplyCursorIfDirty();  // no window: nothing applied, still dirty
    EXPECT_TRUE(input.IsCursorDirty());
    input.SetCursorShape(0, 2);
    EXPECT_EQ(input.GetEffectiveShape(), 2);
    // A shape of -1 withdraws the choice of layer 0, and the default 0 applies again.
    input.SetCursorShape(0, -1);
    EXPECT_EQ(input.GetEffectiveShape(), 0);
    EXPECT_TRUE(input.IsCursorDirty());
    EXPECT_FALSE(input.IsCursorHidden());
    input.SetHideCursor(1, 1);
    EXPECT_TRUE(input.IsCursorHidden());
}

struct KeySymCase {
    KeySym symbol;
    const char* name;
};

// The way from an X key to the framework's key name, through the virtual-key numbers.
TEST(KeySymMapTest, KeysReachTheirFrameworkNames) {
    // Several symbols may share a name: upper and lower case, the two Enter keys, or the right and
    // left variant of a modifier.
    const std::vector<KeySymCase> cases = {
        {XK_a, "a"},           {XK_A, "a"},          {XK_0, "0"},           {XK_9, "9"},
        {XK_Return, "enter"},  {XK_KP_Enter, "enter"}, {XK_Escape, "esc"},  {XK_space, "space"},
        {XK_Shift_R, "shift"}, {XK_Control_L, "ctrl"}, {XK_Alt_L, "alt"},   {XK_F1, "f1"},
        {XK_F24, "f24"},       {XK_KP_0, "numpad0"}, {XK_KP_Divide, "divide"}, {XK_Prior, "pageup"},
        {XK_Left, "left"},     {XK_Delete, "delete"}, {XK_grave, "tilde"},  {XK_apostrophe, "quote"},
        {XK_bracketleft, "lbracket"}, {XK_backslash, "backslash"}, {XK_Super_L, "lwin"},
        {XK_Num_Lock, "numlock"}, {XK_Pause, "pause"}, {XK_BackSpace, "backspace"}, {XK_Tab, "tab"},
    };
    const CKeyNameTable& names = CKeyNameTable::Instance();
    for (const KeySymCase& c : cases) {
        const uint32_t virtualKey = VirtualKeyFromKeySym(c.symbol);
        // 0 means that the symbol has no virtual key, so looking up a name would be pointless.
        ASSERT_NE(virtualKey, 0u) << c.name;
        EXPECT_EQ(names.GetName(CSystem::KeyCodeOfVirtualKey(virtualKey)), c.name) << c.symbol;
    }
    // A symbol without a virtual key gives 0, and a number past the byte range of virtual keys
    // gives the key code -1.
    EXPECT_EQ(VirtualKeyFromKeySym(XK_eacute), 0u);
    EXPECT_EQ(CSystem::KeyCodeOfVirtualKey(256), -1);
}

}  // namespace
