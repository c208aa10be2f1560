#pragma once

#include <cstdint>
#include <string>

// A 32-bit checksum or hash value (CRC-32, MurmurHash3 x86_32, CityHash32);
// its text is the number as 8 lower-case hex digits.
class CHash32 {
public:
    CHash32() = default;
    explicit CHash32(uint32_t value) : value_(value) {}

    // The standard CRC-32 (zlib's, started from 0) of the bytes. Null data
    // counts as no bytes.
    void ComputeCRC32(const void* data, uint32_t length);

    std::string ToHex() const;
    // Reads up to 8 leading hex digits as a number: a shorter run is
    // right-aligned ("abc" is 0xABC); no digits give 0.
    void FromHex(const std::string& text);

    uint32_t GetValue() const { return value_; }
    void SetValue(uint32_t value) { value_ = value; }

    bool operator==(const CHash32& other) const = default;

private:
    uint32_t value_ = 0;
};
