#pragma once

#include <array>
#include <cstdint>
#include <string>

// A SHA-1 digest as 20 bytes; its text is the usual 40 lower-case hex digits.
// Ordered byte-wise (unsigned, from the first byte) so it can key a map.
class CHash160 {
public:
    static constexpr uint32_t kSize = 20;

    CHash160() = default;
    explicit CHash160(const uint8_t* bytes);

    // SHA-1 of the bytes; false (and a zero value) only when the crypto
    // library fails or data is null with a non-zero length.
    bool ComputeSHA1(const void* data, uint32_t length);

    std::string ToHex() const;
    // Reads the leading hex digits; a short run is right-aligned behind zero
    // bytes, and bytes after what the text holds are zero.
    void FromHex(const std::string& text);

    const uint8_t* GetData() const { return bytes_.data(); }
    uint8_t* GetWritableData() { return bytes_.data(); }

    bool operator==(const CHash160& other) const = default;
    bool operator<(const CHash160& other) const { return bytes_ < other.bytes_; }

private:
    std::array<uint8_t, kSize> bytes_{};
};
