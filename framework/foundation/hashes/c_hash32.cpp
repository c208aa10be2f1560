/*
 * Computes a CRC-32 with libdeflate and converts the number to and from hex most significant byte
 * first, whatever the machine's byte order.
 */
#include "foundation/hashes/c_hash32.h"

#include <libdeflate.h>

#include "foundation/text/number_format.h"

void CHash32::ComputeCRC32(const void* data, uint32_t length) {
    if (data == nullptr || length == 0) {
        // Overwrites any earlier value, since the object can be reused.
        value_ = 0;
        return;
    }
    value_ = libdeflate_crc32(0, data, length);
}

std::string CHash32::ToHex() const {
    const uint8_t bytes[4] = {
        static_cast<uint8_t>(value_ >> 24),
        static_cast<uint8_t>(value_ >> 16),
        static_cast<uint8_t>(value_ >> 8),
        static_cast<uint8_t>(value_),
    };
    return BytesToHex(bytes, sizeof(bytes));
}

void CHash32::FromHex(const std::string& text) {
    uint8_t bytes[4] = {};
    uint32_t count = 0;
    HexToFixedBytes(text, sizeof(bytes), bytes, count, sizeof(bytes));
    // For "abc" the bytes are 00 00 0A BC, which combine to 0xABC.
    value_ = (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
             (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
}
