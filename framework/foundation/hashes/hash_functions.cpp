/*
 * Gives one-call access to several hashes over a pointer and a 32-bit length. HMAC and MD5 go to
 * OpenSSL, while MD6, MurmurHash3 and CityHash go to their own routines. ComputeHMAC does the
 * keyed work for the hex and value variants, which turn its false result into an empty string or a
 * zero value. No state is kept between calls.
 */
#include "foundation/hashes/hash_functions.h"

#include <openssl/evp.h>

#include <cstring>

#include "foundation/hashes/cityhash.h"
#include "foundation/hashes/md6.h"
#include "foundation/hashes/murmurhash3.h"
#include "foundation/text/c_logline.h"
#include "foundation/text/number_format.h"

namespace {

// A valid address for an empty range: the crypto library wants one.
const uint8_t kNothing = 0;

// Only length 0 gets the substitute address; null with a non-zero length comes back as null, so
// that case must be rejected elsewhere.
const void* RangeStart(const void* data, uint32_t length) { return length > 0 ? data : &kNothing; }

// The MurmurHash3 length is a signed count; larger ranges are cut to the
// largest count it can express.
int32_t MurmurLength(const void* data, uint32_t length) {
    // Null becomes a count of 0, whatever length was given.
    if (data == nullptr) return 0;
    return length > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(length);
}

const char* DigestName(EHMACDigest digest) {
    switch (digest) {
        case HMAC_SHA1: return "SHA1";
        case HMAC_SHA256: return "SHA256";
        case HMAC_MD5:
        default: return "MD5";
    }
}

}  // namespace

// The enum values index this array, so its order must follow EHMACDigest.
const char* const kHMACDigestNames[3] = {"md5", "sha1", "sha256"};

EHMACDigest HMACDigestFromName(const std::string& name) {
    if (name == kHMACDigestNames[HMAC_SHA1]) return HMAC_SHA1;
    if (name == kHMACDigestNames[HMAC_SHA256]) return HMAC_SHA256;
    // "md5" needs no comparison of its own, as it ends here with every unknown name.
    return HMAC_MD5;
}

bool ComputeHMAC(EHMACDigest digest, const void* data, uint32_t dataLength, const void* key, uint32_t keyLength,
                 std::vector<uint8_t>& out) {
    out.clear();
    if ((data == nullptr && dataLength > 0) || (key == nullptr && keyLength > 0)) {
        LOG_LINE << "HMAC of missing data or key" << kEndLine;
        return false;
    }
    // Sized for the library's largest digest; the call reports in size how much it used.
    uint8_t result[EVP_MAX_MD_SIZE];
    size_t size = 0;
    const unsigned char* mac =
        EVP_Q_mac(nullptr, "HMAC", nullptr, DigestName(digest), nullptr, RangeStart(key, keyLength), keyLength,
                  static_cast<const unsigned char*>(RangeStart(data, dataLength)), dataLength, result,
                  sizeof(result), &size);
    if (mac == nullptr) {
        LOG_LINE << "HMAC-" << DigestName(digest) << " failed" << kEndLine;
        return false;
    }
    out.assign(result, result + size);
    return true;
}

std::string ComputeHMACHex(EHMACDigest digest, const void* data, uint32_t dataLength, const void* key,
                           uint32_t keyLength) {
    std::vector<uint8_t> mac;
    if (!ComputeHMAC(digest, data, dataLength, key, keyLength, mac)) return std::string();
    return BytesToHex(mac.data(), static_cast<uint32_t>(mac.size()));
}

CHash256 ComputeHMACSHA256(const void* data, uint32_t dataLength, const void* key, uint32_t keyLength) {
    std::vector<uint8_t> mac;
    // The size check matters because the constructor copies 32 bytes from the buffer without
    // knowing its length.
    if (!ComputeHMAC(HMAC_SHA256, data, dataLength, key, keyLength, mac) || mac.size() != CHash256::kSize) {
        return CHash256();
    }
    return CHash256(mac.data());
}

std::string SHA256HexOfText(const std::string& text) {
    CHash256 digest;
    digest.ComputeSHA256(text.data(), static_cast<uint32_t>(text.size()));
    // If hashing fails the digest is zero, so the text is 64 zeros and not an empty string.
    return digest.ToHex();
}

CHash128 ComputeMD5(const void* data, uint32_t length) {
    CHash128 digest;
    if (data == nullptr && length > 0) {
        LOG_LINE << "MD5 of missing data" << kEndLine;
        return digest;
    }
    unsigned int size = 0;
    if (EVP_Digest(RangeStart(data, length), length, digest.GetWritableData(), &size, EVP_md5(), nullptr) != 1 ||
        size != CHash128::kSize) {
        LOG_LINE << "MD5 digest failed" << kEndLine;
        // Returns a fresh zero value, since digest may hold bytes from the failed call.
        return CHash128();
    }
    return digest;
}

CHash128 ComputeMD6(const void* data, uint32_t length) {
    MD6State state;
    uint8_t digest[CHash128::kSize] = {};
    // This call fixes the digest at 128 bits, which matches the 16-byte buffer; 72 is the round
    // count.
    if (MD6Init(&state, 72) != MD6_SUCCESS) return CHash128();
    // The length is passed in bits and widened first: 0x20000000 bytes times 8 would wrap to 0 in
    // 32 bits.
    if (MD6Update(&state, RangeStart(data, length), static_cast<uint64_t>(length) * 8) != MD6_SUCCESS) {
        return CHash128();
    }
    if (MD6Final(&state, digest) != MD6_SUCCESS) return CHash128();
    return CHash128(digest);
}

CHash32 ComputeMurmur3A(const void* data, uint32_t length) {
    uint32_t value = 0;
    MurmurHash3_x86_32(data, MurmurLength(data, length), &value);
    return CHash32(value);
}

CHash128 ComputeMurmur3C(const void* data, uint32_t length) {
    CHash128 hash;
    // The hash is written straight into the value's 16 bytes, whereas the 32-bit variant goes
    // through a number.
    MurmurHash3_x86_128(data, MurmurLength(data, length), hash.GetWritableData());
    return hash;
}

CHash128 ComputeMurmur3F(const void* data, uint32_t length) {
    CHash128 hash;
    MurmurHash3_x64_128(data, MurmurLength(data, length), hash.GetWritableData());
    return hash;
}

CHash32 ComputeCity32(const void* data, uint32_t length) {
    return CHash32(ComputeCityHash32(static_cast<const char*>(data), data != nullptr ? length : 0));
}

CHash64 ComputeCity64(const void* data, uint32_t length) {
    return CHash64(ComputeCityHash64(static_cast<const char*>(data), data != nullptr ? length : 0));
}
