#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Bytes that must not outlive their use: passwords, secret exponents, session keys. The
// memory is overwritten before it is given back, on every assignment, clear and at
// destruction, so that a secret does not linger in freed heap blocks.
class CSecretBytes {
public:
    CSecretBytes() = default;
    CSecretBytes(const void* data, size_t length) { Assign(data, length); }
    explicit CSecretBytes(const std::string& text) { Assign(text.data(), text.size()); }
    ~CSecretBytes() { Wipe(); }
    CSecretBytes(const CSecretBytes& other) { Assign(other.Data(), other.Size()); }
    CSecretBytes& operator=(const CSecretBytes& other);
    CSecretBytes(CSecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
    CSecretBytes& operator=(CSecretBytes&& other) noexcept;

    // Wipes what was held, then copies the bytes.
    void Assign(const void* data, size_t length);
    void Assign(const std::string& text) { Assign(text.data(), text.size()); }
    // Overwrites the held bytes and empties the buffer.
    void Wipe();

    const uint8_t* Data() const { return bytes_.data(); }
    uint8_t* Data() { return bytes_.data(); }
    size_t Size() const { return bytes_.size(); }
    bool IsEmpty() const { return bytes_.empty(); }

private:
    std::vector<uint8_t> bytes_;
};

// Overwrites a text's whole buffer (its capacity, short texts included) and empties it.
void WipeText(std::string& text);
// Overwrites a byte buffer in place; the compiler may not drop it as a dead store.
void WipeMemory(void* data, size_t length);
