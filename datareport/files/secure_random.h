#pragma once

#include <cstddef>

namespace datareport {

// Fills buffer with bytes of the kernel's secure generator. False when they could not all
// be drawn; the buffer is then not to be used.
bool FillSecureRandom(void* buffer, size_t size);

}  // namespace datareport
