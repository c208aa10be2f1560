#pragma once

#include <X11/X.h>

#include <cstdint>

// The virtual-key number of an X key symbol (the numbering the system layer's key table
// is indexed by); 0 for symbols without one. Letters and digits map by their unshifted
// symbol, the left and right modifiers to the shared shift, control and menu keys.
uint32_t VirtualKeyFromKeySym(KeySym keysym);
