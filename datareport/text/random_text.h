#pragma once

#include <string>

#include "datareport/files/secure_random.h"

namespace datareport {

// A new version-4 UUID as 36 lower-case characters in groups of 8-4-4-4-12. False (out
// empty) when no random bytes could be drawn.
bool MakeUuidText(std::string& out);

}  // namespace datareport
