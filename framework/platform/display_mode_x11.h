#pragma once

#include <cstdint>

// The current mode of the primary display: its size in pixels and its colour depth.
struct SDisplayMode {
    int32_t width = 0;
    int32_t height = 0;
    int32_t bitsPerPixel = 0;
};

// Reads the mode of the default screen of $DISPLAY through a connection of its own,
// closed again before returning. False when no display is configured or it cannot be
// reached.
bool ReadCurrentDisplayMode(SDisplayMode& out);
