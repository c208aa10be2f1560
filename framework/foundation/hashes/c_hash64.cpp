/*
 * Converts a 64-bit number to and from hex, most significant byte first.
 */
#include "foundation/hashes/c_hash64.h"

#include "foundation/text/number_format.h"

std::string CHash64::ToHex() const {
    const uint64_t value = GetValue();
    uint8_t bytes[8];
    // Shifts run from 56 down to 0, so 0x0102 becomes six zero bytes, then 01 02.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
    return BytesToHex(bytes, sizeof(bytes));
}

void CHash64::FromHex(const std::string& text) {
    uint8_t bytes[8] = {};
    uint32_t count = 0;
    HexToFixedBytes(text, sizeof(bytes), bytes, count, sizeof(bytes));
    uint64_t value = 0;
    for (uint8_t byte : bytes) value = (value << 8) | byte;
    SetValue(value);
}
