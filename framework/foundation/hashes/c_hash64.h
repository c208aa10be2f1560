#pragma once

#include <cstdint>
#include <string>

// A 64-bit hash value (CityHash64) held as two 32-bit words, low word first;
// its text is the number as 16 lower-case hex digits.
class CHash64 {
public:
    CHash64() = default;
    explicit CHash64(uint64_t value) { SetValue(value); }

    std::string ToHex() const;
    // Reads up to 16 leading hex digits as a number, right-aligned when shorter.
    void FromHex(const std::string& text);

    uint64_t GetValue() const { return (static_cast<uint64_t>(high_) << 32) | low_; }
    void SetValue(uint64_t value) {
        low_ = static_cast<uint32_t>(value);
        high_ = static_cast<uint32_t>(value >> 32);
    }
    uint32_t GetLow() const { return low_; }
    uint32_t GetHigh() const { return high_; }

    bool operator==(const CHash64& other) const = default;

private:
    uint32_t low_ = 0;
    uint32_t high_ = 0;
};
