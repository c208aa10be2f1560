#pragma once

#include <cstddef>
#include <string>

namespace datareport {

// Fills buffer with bytes of the kernel's secure generator. False when they could not all
// be drawn; the buffer is then not to be used.
bool FillSecureRandom(void* buffer, size_t size);

// A new version-4 UUID as 36 lower-case characters in groups of 8-4-4-4-12. False (out
// empty) when no random bytes could be drawn.
bool MakeUuidText(std::string& out);

}  // namespace datareport
