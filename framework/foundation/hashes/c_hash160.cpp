/*
 * Fills the 20-byte value from raw bytes, from hex text or by hashing a range with OpenSSL,
 * writing straight into the member array.
 */
#include "foundation/hashes/c_hash160.h"

#include <openssl/evp.h>

#include <cstring>

#include "foundation/text/c_logline.h"
#include "foundation/text/number_format.h"

CHash160::CHash160(const uint8_t* bytes) {
    if (bytes != nullptr) std::memcpy(bytes_.data(), bytes, kSize);
}

bool CHash160::ComputeSHA1(const void* data, uint32_t length) {
    bytes_.fill(0);
    if (data == nullptr && length > 0) {
        LOG_LINE << "SHA-1 of missing data" << kEndLine;
        return false;
    }
    // Empty input is hashed from this dummy byte, so a null pointer with length 0 still gives the
    // digest of no bytes.
    static const uint8_t kNothing = 0;
    unsigned int size = 0;
    if (EVP_Digest(length > 0 ? data : &kNothing, length, bytes_.data(), &size, EVP_sha1(), nullptr) != 1 ||
        size != kSize) {
        // A failed call may have written some bytes already.
        bytes_.fill(0);
        LOG_LINE << "SHA-1 digest failed" << kEndLine;
        return false;
    }
    return true;
}

std::string CHash160::ToHex() const { return BytesToHex(bytes_.data(), kSize); }

void CHash160::FromHex(const std::string& text) {
    bytes_.fill(0);
    uint32_t count = 0;
    HexToFixedBytes(text, kSize, bytes_.data(), count, kSize);
}
