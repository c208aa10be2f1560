#pragma once

#include <array>
#include <cstdint>
#include <string>

// A SHA-256 digest (or HMAC-SHA-256) as 32 bytes; its text is the usual 64
// lower-case hex digits.
class CHash256 {
public:
    static constexpr uint32_t kSize = 32;

    CHash256() = default;
    explicit CHash256(const uint8_t* bytes);

    // SHA-256 of the bytes; false (and a zero value) only when the crypto
    // library fails or data is null with a non-zero length.
    bool ComputeSHA256(const void* data, uint32_t length);

    std::string ToHex() const;
    // Reads the leading hex digits; a short run is right-aligned behind zero
    // bytes, and bytes after what the text holds are zero.
    void FromHex(const std::string& text);

    const uint8_t* GetData() const { return bytes_.data(); }
    uint8_t* GetWritableData() { return bytes_.data(); }

    bool operator==(const CHash256& other) const = default;

private:
    std::array<uint8_t, kSize> bytes_{};
};
