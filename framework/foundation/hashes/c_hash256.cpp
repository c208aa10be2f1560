/*
 * Holds 32 bytes taken from raw memory, from hex text or from a one-call OpenSSL digest that
 * writes directly into the member array.
 */
#include "foundation/hashes/c_hash256.h"

#include <openssl/evp.h>

#include <cstring>

#include "foundation/text/c_logline.h"
#include "foundation/text/number_format.h"

CHash256::CHash256(const uint8_t* bytes) {
    if (bytes != nullptr) std::memcpy(bytes_.data(), bytes, kSize);
}

bool CHash256::ComputeSHA256(const void* data, uint32_t length) {
    bytes_.fill(0);
    if (data == nullptr && length > 0) {
        LOG_LINE << "SHA-256 of missing data" << kEndLine;
        return false;
    }
    // With length 0 this byte's address stands in for data, which may then be null; the byte
    // itself is not hashed.
    static const uint8_t kNothing = 0;
    unsigned int size = 0;
    if (EVP_Digest(length > 0 ? data : &kNothing, length, bytes_.data(), &size, EVP_sha256(), nullptr) != 1 ||
        size != kSize) {
        // Clears whatever the failed call wrote, keeping the zero-on-failure rule.
        bytes_.fill(0);
        LOG_LINE << "SHA-256 digest failed" << kEndLine;
        return false;
    }
    return true;
}

std::string CHash256::ToHex() const { return BytesToHex(bytes_.data(), kSize); }

void CHash256::FromHex(const std::string& text) {
    bytes_.fill(0);
    uint32_t count = 0;
    HexToFixedBytes(text, kSize, bytes_.data(), count, kSize);
}
