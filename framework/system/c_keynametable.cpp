/*
 * Builds a two-way lookup between key codes and names from one constant list in code order. The
 * constructor fills an array for code to name and a map for name to code; the lookups afterwards
 * only read them, through the shared table that Instance hands out.
 */
#include "system/c_keynametable.h"

#include <iterator>
#include <new>

namespace {

// In code order; index 15 is the one code without a name.
constexpr const char* kKeyNames[] = {
    // 0-6: mouse buttons and wheel steps
    "mousel", "mouser", "mousem", "mousex1", "mousex2", "wheelup", "wheeldown",
    // 7-15
    "break", "backspace", "tab", "clear", "enter", "shift", "ctrl", "alt", "",
    // 16-33
    "pause", "capslock", "esc", "space", "pageup", "pagedown", "end", "home", "left", "up",
    "right", "down", "select", "printscreen", "execute", "insert", "delete", "help",
    // 34-43
    "0", "1", "2", "3", "4", "5", "6", "7", "8", "9",
    // 44-69
    "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p", "q", "r",
    "s", "t", "u", "v", "w", "x", "y", "z",
    // 70-71
    "lwin", "rwin",
    // 72-81
    "numpad0", "numpad1", "numpad2", "numpad3", "numpad4", "numpad5", "numpad6", "numpad7",
    "numpad8", "numpad9",
    // 82-87
    "multiply", "add", "separator", "subtract", "decimal", "divide",
    // 88-111
    "f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9", "f10", "f11", "f12", "f13", "f14",
    "f15", "f16", "f17", "f18", "f19", "f20", "f21", "f22", "f23", "f24",
    // 112-119
    "numlock", "scrolllock", "lshift", "rshift", "lctrl", "rctrl", "lmenu", "rmenu",
    // 120-130
    "semicolon", "equals", "comma", "minus", "period", "slash", "tilde", "lbracket",
    "rbracket", "backslash", "quote",
};
// The list's length comes from its entries, so a dropped name stops the build here; otherwise the
// constructor would read past the end.
static_assert(std::size(kKeyNames) == CKeyNameTable::kKeyCount, "one name per key code");

}  // namespace

CKeyNameTable& CKeyNameTable::Instance() {
    alignas(CKeyNameTable) static unsigned char storage[sizeof(CKeyNameTable)];
    // Placement new registers no destructor, so references from GetName stay usable even while
    // other statics are being destroyed.
    static CKeyNameTable* const instance = ::new (storage) CKeyNameTable();
    return *instance;
}

CKeyNameTable::CKeyNameTable() {
    names_[0] = kInvalidName;
    for (int32_t code = 0; code < kKeyCount; ++code) {
        // Names sit one slot up: code 18, "esc", is in names_[19] and maps back to 18. The invalid
        // name in slot 0 never enters the map, so GetCode answers -1 for it.
        names_[code + 1] = kKeyNames[code];
        codes_.emplace(names_[code + 1], code);
    }
}

const std::string& CKeyNameTable::GetName(int32_t code) const {
    if (code < 0 || code >= kKeyCount) {
        return names_[0];
    }
    return names_[code + 1];
}

int32_t CKeyNameTable::GetCode(const std::string& name) const {
    const auto found = codes_.find(name);
    return found != codes_.end() ? found->second : -1;
}
