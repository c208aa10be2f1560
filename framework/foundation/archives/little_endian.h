/*
 * Converts 16- and 32-bit integers to and from bytes, lowest byte first, whatever the host's byte
 * order; callers supply 2 or 4 accessible bytes.
 */
#pragma once

#include <cstdint>

// The little-endian fields of the archive formats: zip records and gzip members.

inline uint16_t GetLE16(const uint8_t* in) { return static_cast<uint16_t>(in[0] | (in[1] << 8)); }

inline uint32_t GetLE32(const uint8_t* in) {
    // Each byte is widened before its shift: as a promoted int, 0x80 << 24 would not fit.
    return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
           (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
}

inline void PutLE16(uint8_t* out, uint16_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}

inline void PutLE32(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value >> 16);
    out[3] = static_cast<uint8_t>(value >> 24);
}
