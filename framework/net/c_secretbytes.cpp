#include "net/c_secretbytes.h"

#include <openssl/crypto.h>

void WipeMemory(void* data, size_t length) {
    if (data != nullptr && length > 0) {
        OPENSSL_cleanse(data, length);
    }
}

void WipeText(std::string& text) {
    // The whole capacity: a text that shrank keeps its old bytes behind the end.
    WipeMemory(text.data(), text.capacity());
    text.clear();
}

CSecretBytes& CSecretBytes::operator=(const CSecretBytes& other) {
    if (this != &other) {
        Assign(other.Data(), other.Size());
    }
    return *this;
}

CSecretBytes& CSecretBytes::operator=(CSecretBytes&& other) noexcept {
    if (this != &other) {
        Wipe();
        bytes_ = std::move(other.bytes_);
    }
    return *this;
}

void CSecretBytes::Assign(const void* data, size_t length) {
    Wipe();
    if (data == nullptr || length == 0) {
        return;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Wiped before: should the vector need a larger block, the old one holds nothing.
    bytes_.assign(bytes, bytes + length);
}

void CSecretBytes::Wipe() {
    WipeMemory(bytes_.data(), bytes_.capacity());
    bytes_.clear();
}
