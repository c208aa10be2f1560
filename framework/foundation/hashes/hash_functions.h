#pragma once

// The hash functions whose results live in the hash value types: MD5, MD6-128,
// MurmurHash3, CityHash, SHA-256 text and HMAC. Each takes a byte range and
// hands back a value (or its hex text).

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/hashes/c_hash128.h"
#include "foundation/hashes/c_hash256.h"
#include "foundation/hashes/c_hash32.h"
#include "foundation/hashes/c_hash64.h"

// The digests HMAC offers, by their position in kHMACDigestNames.
enum EHMACDigest : int32_t {
    HMAC_MD5 = 0,
    HMAC_SHA1 = 1,
    HMAC_SHA256 = 2,
};

// "md5", "sha1", "sha256".
extern const char* const kHMACDigestNames[3];

// The digest a name selects, compared byte for byte; any other text (upper
// case included) selects MD5.
EHMACDigest HMACDigestFromName(const std::string& name);

// HMAC of data under the whole key with the chosen digest: 16, 20 or 32 bytes
// in out. False (and an empty out) when the crypto library fails or a pointer
// is null with a non-zero length.
bool ComputeHMAC(EHMACDigest digest, const void* data, uint32_t dataLength, const void* key, uint32_t keyLength,
                 std::vector<uint8_t>& out);

// The same as two lower-case hex digits per byte; empty on failure.
std::string ComputeHMACHex(EHMACDigest digest, const void* data, uint32_t dataLength, const void* key,
                           uint32_t keyLength);

// HMAC-SHA-256 as a value; all zero on failure.
CHash256 ComputeHMACSHA256(const void* data, uint32_t dataLength, const void* key, uint32_t keyLength);

// SHA-256 of the text's bytes as 64 lower-case hex digits (what the SRP
// routines hash passwords with).
std::string SHA256HexOfText(const std::string& text);

// MD5 of the bytes; all zero on failure.
CHash128 ComputeMD5(const void* data, uint32_t length);

// MD6 with a 128-bit digest, no key, L = 64 and 72 rounds; all zero when a
// step fails.
CHash128 ComputeMD6(const void* data, uint32_t length);

// MurmurHash3 with seed 0: x86_32 (its number), x86_128 (h1..h4, each
// little-endian, in that order) and x64_128 (h1, h2, each little-endian).
CHash32 ComputeMurmur3A(const void* data, uint32_t length);
CHash128 ComputeMurmur3C(const void* data, uint32_t length);
CHash128 ComputeMurmur3F(const void* data, uint32_t length);

// CityHash 1.1 as numbers.
CHash32 ComputeCity32(const void* data, uint32_t length);
CHash64 ComputeCity64(const void* data, uint32_t length);
