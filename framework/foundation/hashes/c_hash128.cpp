/*
 * Copies 16 raw bytes or parsed hex into the value and prints it back; a null pointer leaves the
 * value all zero.
 */
#include "foundation/hashes/c_hash128.h"

#include <cstring>

#include "foundation/text/number_format.h"

CHash128::CHash128(const uint8_t* bytes) {
    if (bytes != nullptr) std::memcpy(bytes_.data(), bytes, kSize);
}

std::string CHash128::ToHex() const { return BytesToHex(bytes_.data(), kSize); }

void CHash128::FromHex(const std::string& text) {
    bytes_.fill(0);
    uint32_t count = 0;
    HexToFixedBytes(text, kSize, bytes_.data(), count, kSize);
}
