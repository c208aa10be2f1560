/*
 * Draws 16 random bytes, overwrites the six bits that mark a version-4 UUID and writes the result
 * as dashed hex.
 */
#include "datareport/text/random_text.h"

#include <cstdint>

namespace datareport {

bool MakeUuidText(std::string& out) {
    out.clear();
    uint8_t bytes[16];
    if (!FillSecureRandom(bytes, sizeof(bytes))) {
        return false;
    }
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // the standard variant
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < sizeof(bytes); ++i) {
        // With two digits a byte, dashes before bytes 4, 6, 8 and 10 give 8-4-4-4-12.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out.push_back('-');
        }
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return true;
}

}  // namespace datareport
