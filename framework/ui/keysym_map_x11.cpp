/*
 * Translates X key symbols into virtual-key numbers with two constant tables. Runs of consecutive
 * symbols are tried first and give the key by offset; the list of single pairs is then scanned for
 * an exact match. Several symbols can share one key, so the mapping cannot be reversed.
 */
#include "ui/keysym_map_x11.h"

#include <X11/keysym.h>

#include <utility>

namespace {

// Both ends are inclusive. A run fits only where symbols and keys rise together by one, as XK_a to
// XK_z do against 0x41 to 0x5A.
struct SKeySymRun {
    KeySym first;
    KeySym last;
    uint32_t firstKey;
};

// Runs of consecutive symbols that map to consecutive virtual keys.
constexpr SKeySymRun kRuns[] = {
    {XK_0, XK_9, 0x30},         {XK_a, XK_z, 0x41},         {XK_A, XK_Z, 0x41},
    {XK_KP_0, XK_KP_9, 0x60},   {XK_F1, XK_F24, 0x70},
};

// Keypad keys appear under their navigation symbols too: XK_KP_Home gives 0x24 like XK_Home, while
// XK_KP_7 comes from its run as 0x67. Shifted punctuation such as XK_colon has no entry and ends
// as 0, so callers must pass the unshifted symbol.
constexpr std::pair<KeySym, uint32_t> kSingles[] = {
    {XK_Break, 0x03},        {XK_BackSpace, 0x08},    {XK_Tab, 0x09},         {XK_ISO_Left_Tab, 0x09},
    {XK_Clear, 0x0C},        {XK_Return, 0x0D},       {XK_KP_Enter, 0x0D},    {XK_Shift_L, 0x10},
    {XK_Shift_R, 0x10},      {XK_Control_L, 0x11},    {XK_Control_R, 0x11},   {XK_Alt_L, 0x12},
    {XK_Alt_R, 0x12},        {XK_Meta_L, 0x12},       {XK_Meta_R, 0x12},      {XK_ISO_Level3_Shift, 0x12},
    {XK_Pause, 0x13},        {XK_Caps_Lock, 0x14},    {XK_Escape, 0x1B},      {XK_space, 0x20},
    {XK_KP_Space, 0x20},     {XK_Prior, 0x21},        {XK_KP_Prior, 0x21},    {XK_Next, 0x22},
    {XK_KP_Next, 0x22},      {XK_End, 0x23},          {XK_KP_End, 0x23},      {XK_Home, 0x24},
    {XK_KP_Home, 0x24},      {XK_Left, 0x25},         {XK_KP_Left, 0x25},     {XK_Up, 0x26},
    {XK_KP_Up, 0x26},        {XK_Right, 0x27},        {XK_KP_Right, 0x27},    {XK_Down, 0x28},
    {XK_KP_Down, 0x28},      {XK_Select, 0x29},       {XK_Execute, 0x2B},     {XK_Print, 0x2C},
    {XK_Insert, 0x2D},       {XK_KP_Insert, 0x2D},    {XK_Delete, 0x2E},      {XK_KP_Delete, 0x2E},
    {XK_Help, 0x2F},         {XK_KP_Begin, 0x0C},     {XK_Super_L, 0x5B},     {XK_Super_R, 0x5C},
    {XK_Menu, 0x5D},         {XK_KP_Multiply, 0x6A},  {XK_KP_Add, 0x6B},      {XK_KP_Separator, 0x6C},
    {XK_KP_Subtract, 0x6D},  {XK_KP_Decimal, 0x6E},   {XK_KP_Divide, 0x6F},   {XK_Num_Lock, 0x90},
    {XK_Scroll_Lock, 0x91},  {XK_semicolon, 0xBA},    {XK_equal, 0xBB},       {XK_comma, 0xBC},
    {XK_minus, 0xBD},        {XK_period, 0xBE},       {XK_slash, 0xBF},       {XK_grave, 0xC0},
    {XK_bracketleft, 0xDB},  {XK_backslash, 0xDC},    {XK_bracketright, 0xDD}, {XK_apostrophe, 0xDE},
};

}  // namespace

uint32_t VirtualKeyFromKeySym(KeySym keysym) {
    for (const SKeySymRun& run : kRuns) {
        if (keysym >= run.first && keysym <= run.last) {
            // XK_c lies 2 past XK_a and gives 0x41 + 2 = 0x43, the same key that XK_C gets from
            // its own run.
            return run.firstKey + static_cast<uint32_t>(keysym - run.first);
        }
    }
    for (const auto& [symbol, key] : kSingles) {
        if (symbol == keysym) {
            return key;
        }
    }
    // No entry in either table maps to 0, so the value is free to mean no key.
    return 0;
}
