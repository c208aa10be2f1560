#pragma once

#include <array>
#include <cstdint>
#include <string>

// A 128-bit digest or hash (MD5, MD6-128, 128-bit MurmurHash3, keys) as 16
// bytes; its text is the bytes in memory order as 32 lower-case hex digits.
class CHash128 {
public:
    static constexpr uint32_t kSize = 16;

    CHash128() = default;
    explicit CHash128(const uint8_t* bytes);

    std::string ToHex() const;
    // Reads the leading hex digits; a short run is right-aligned behind zero
    // bytes, and bytes after what the text holds are zero.
    void FromHex(const std::string& text);

    const uint8_t* GetData() const { return bytes_.data(); }
    uint8_t* GetWritableData() { return bytes_.data(); }

    bool operator==(const CHash128& other) const = default;

private:
    std::array<uint8_t, kSize> bytes_{};
};
