#include "console/i_consolelua.h"

namespace {

// Constant-initialised, so static cvars destroyed after main still read a valid value.
IConsoleLua* g_consoleLua = nullptr;

}  // namespace

void SetConsoleLua(IConsoleLua* lua) {
    g_consoleLua = lua;
}

IConsoleLua* GetConsoleLua() {
    return g_consoleLua;
}
