/*
 * Hashes a byte string with one of three MurmurHash3 variants, one giving 32 bits and two giving
 * 128. Each function runs the same stages: full blocks are mixed into the h words, the leftover
 * bytes follow without the rotate-and-add step that closes a block, the length is folded in, and
 * the FinalMix helpers scramble the words. No state outlives a call. The two 128-bit variants
 * differ in constants and word width, so their results are not interchangeable.
 */
#include "foundation/hashes/murmurhash3.h"

namespace {

// Input words are read little-endian whatever the machine, so the hash of a
// byte string is the same everywhere.
uint32_t Load32(const uint8_t* p) {
    // Each byte is widened to unsigned before the shift: as a promoted int, a byte of 0x80 or more
    // shifted by 24 would reach the sign bit. The bytes 78 56 34 12 (hex) give 0x12345678.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t Load64(const uint8_t* p) {
    return static_cast<uint64_t>(Load32(p)) | (static_cast<uint64_t>(Load32(p + 4)) << 32);
}

void Store32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void Store64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// r must stay between 1 and 31, since 0 would make the right shift 32 bits wide, which is
// undefined. The calls below use constants from 13 to 19.
inline uint32_t Rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
inline uint64_t Rotl64(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// Spreads the input bits over the word: the shifts carry high bits down, the multiplications carry
// low bits up. Every step can be reversed, so two different inputs never meet here, and 0 stays 0.
inline uint32_t FinalMix32(uint32_t h) {
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h;
}

inline uint64_t FinalMix64(uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdull;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ull;
    k ^= k >> 33;
    return k;
}

// Bytes actually hashed: a negative count would make the tail read run in
// front of the buffer, so it hashes nothing.
inline uint32_t ByteCount(int32_t length) { return length > 0 ? static_cast<uint32_t>(length) : 0; }

}  // namespace

void MurmurHash3_x86_32(const void* data, int32_t length, uint32_t* out, uint32_t seed) {
    if (out == nullptr) return;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // Null data counts as zero bytes whatever length says, which keeps the block loop and the tail
    // switch from reading it.
    const uint32_t count = bytes != nullptr ? ByteCount(length) : 0;
    const uint32_t blocks = count / 4;
    const uint32_t c1 = 0xcc9e2d51u;
    const uint32_t c2 = 0x1b873593u;
    uint32_t h1 = seed;

    for (uint32_t i = 0; i < blocks; ++i) {
        uint32_t k1 = Load32(bytes + 4 * i);
        k1 *= c1;
        k1 = Rotl32(k1, 15);
        k1 *= c2;
        h1 ^= k1;
        h1 = Rotl32(h1, 13);
        h1 = h1 * 5 + 0xe6546b64u;
    }

    // With count 11, blocks is 2, so the tail starts at offset 8 and holds 3 bytes.
    const uint8_t* tail = bytes + 4 * blocks;
    uint32_t k1 = 0;
    // The cases fall through, highest byte first, so that case 1 mixes k1 once, when it is
    // complete. With no leftover bytes no case matches and h1 stays as it is.
    switch (count & 3) {
        case 3: k1 ^= static_cast<uint32_t>(tail[2]) << 16; [[fallthrough]];
        case 2: k1 ^= static_cast<uint32_t>(tail[1]) << 8; [[fallthrough]];
        case 1:
            k1 ^= tail[0];
            k1 *= c1;
            k1 = Rotl32(k1, 15);
            k1 *= c2;
            h1 ^= k1;
    }

    // The caller's length goes in, not count, so -1 enters as 0xffffffff. It also tells apart
    // inputs whose tails pack alike: the single byte 01 and the bytes 01 00 both give k1 = 1.
    h1 ^= static_cast<uint32_t>(length);
    *out = FinalMix32(h1);
}

void MurmurHash3_x86_128(const void* data, int32_t length, void* out, uint32_t seed) {
    if (out == nullptr) return;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    const uint32_t count = bytes != nullptr ? ByteCount(length) : 0;
    const uint32_t blocks = count / 16;
    const uint32_t c1 = 0x239b961bu;
    const uint32_t c2 = 0xab0e9789u;
    const uint32_t c3 = 0x38b34ae5u;
    const uint32_t c4 = 0xa1e38b93u;
    uint32_t h1 = seed, h2 = seed, h3 = seed, h4 = seed;

    for (uint32_t i = 0; i < blocks; ++i) {
        const uint8_t* block = bytes + 16 * i;
        uint32_t k1 = Load32(block);
        uint32_t k2 = Load32(block + 4);
        uint32_t k3 = Load32(block + 8);
        uint32_t k4 = Load32(block + 12);

        // The order of the four lanes is part of the hash: h1 adds h2 as it was before this block,
        // while h4 adds the h1 just updated in it.
        k1 *= c1; k1 = Rotl32(k1, 15); k1 *= c2; h1 ^= k1;
        h1 = Rotl32(h1, 19); h1 += h2; h1 = h1 * 5 + 0x561ccd1bu;
        k2 *= c2; k2 = Rotl32(k2, 16); k2 *= c3; h2 ^= k2;
        h2 = Rotl32(h2, 17); h2 += h3; h2 = h2 * 5 + 0x0bcaa747u;
        k3 *= c3; k3 = Rotl32(k3, 17); k3 *= c4; h3 ^= k3;
        h3 = Rotl32(h3, 15); h3 += h4; h3 = h3 * 5 + 0x96cd1c35u;
        k4 *= c4; k4 = Rotl32(k4, 18); k4 *= c1; h4 ^= k4;
        h4 = Rotl32(h4, 13); h4 += h1; h4 = h4 * 5 + 0x32ac3b17u;
    }

    const uint8_t* tail = bytes + 16 * blocks;
    uint32_t k1 = 0, k2 = 0, k3 = 0, k4 = 0;
    // A remainder of 6 enters at case 6: tail[5] and tail[4] go to k2, then tail[3] to tail[0] go
    // to k1. The k3 and k4 steps are skipped, so h3 and h4 are unchanged.
    switch (count & 15) {
        case 15: k4 ^= static_cast<uint32_t>(tail[14]) << 16; [[fallthrough]];
        case 14: k4 ^= static_cast<uint32_t>(tail[13]) << 8; [[fallthrough]];
        case 13:
            k4 ^= tail[12];
            k4 *= c4; k4 = Rotl32(k4, 18); k4 *= c1; h4 ^= k4;
            [[fallthrough]];
        case 12: k3 ^= static_cast<uint32_t>(tail[11]) << 24; [[fallthrough]];
        case 11: k3 ^= static_cast<uint32_t>(tail[10]) << 16; [[fallthrough]];
        case 10: k3 ^= static_cast<uint32_t>(tail[9]) << 8; [[fallthrough]];
        case 9:
            k3 ^= tail[8];
            k3 *= c3; k3 = Rotl32(k3, 17); k3 *= c4; h3 ^= k3;
            [[fallthrough]];
        case 8: k2 ^= static_cast<uint32_t>(tail[7]) << 24; [[fallthrough]];
        case 7: k2 ^= static_cast<uint32_t>(tail[6]) << 16; [[fallthrough]];
        case 6: k2 ^= static_cast<uint32_t>(tail[5]) << 8; [[fallthrough]];
        case 5:
            k2 ^= tail[4];
            k2 *= c2; k2 = Rotl32(k2, 16); k2 *= c3; h2 ^= k2;
            [[fallthrough]];
        case 4: k1 ^= static_cast<uint32_t>(tail[3]) << 24; [[fallthrough]];
        case 3: k1 ^= static_cast<uint32_t>(tail[2]) << 16; [[fallthrough]];
        case 2: k1 ^= static_cast<uint32_t>(tail[1]) << 8; [[fallthrough]];
        case 1:
            k1 ^= tail[0];
            k1 *= c1; k1 = Rotl32(k1, 15); k1 *= c2; h1 ^= k1;
    }

    const uint32_t len = static_cast<uint32_t>(length);
    h1 ^= len; h2 ^= len; h3 ^= len; h4 ^= len;
    // h1 must gather the other words before they add it back, which makes each word depend on all
    // four. Words 1, 2, 3, 4 become 10, 12, 13, 14. The same exchange is repeated after
    // FinalMix32.
    h1 += h2; h1 += h3; h1 += h4;
    h2 += h1; h3 += h1; h4 += h1;
    h1 = FinalMix32(h1); h2 = FinalMix32(h2); h3 = FinalMix32(h3); h4 = FinalMix32(h4);
    h1 += h2; h1 += h3; h1 += h4;
    h2 += h1; h3 += h1; h4 += h1;

    // The four words go out in the machine's memory order; on the little-endian
    // machines we run on that is little-endian, which is what the stored hash
    // values (and their hex text) are defined by.
    uint8_t* result = static_cast<uint8_t*>(out);
    Store32(result, h1);
    Store32(result + 4, h2);
    Store32(result + 8, h3);
    Store32(result + 12, h4);
}

void MurmurHash3_x64_128(const void* data, int32_t length, void* out, uint32_t seed) {
    if (out == nullptr) return;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    const uint32_t count = bytes != nullptr ? ByteCount(length) : 0;
    const uint32_t blocks = count / 16;
    const uint64_t c1 = 0x87c37b91114253d5ull;
    const uint64_t c2 = 0x4cf5ad432745937full;
    uint64_t h1 = seed, h2 = seed;

    for (uint32_t i = 0; i < blocks; ++i) {
        uint64_t k1 = Load64(bytes + 16 * i);
        uint64_t k2 = Load64(bytes + 16 * i + 8);

        k1 *= c1; k1 = Rotl64(k1, 31); k1 *= c2; h1 ^= k1;
        h1 = Rotl64(h1, 27); h1 += h2; h1 = h1 * 5 + 0x52dce729u;
        // h2 adds the h1 already updated for this block, so the two lanes cannot change places.
        k2 *= c2; k2 = Rotl64(k2, 33); k2 *= c1; h2 ^= k2;
        h2 = Rotl64(h2, 31); h2 += h1; h2 = h2 * 5 + 0x38495ab5u;
    }

    const uint8_t* tail = bytes + 16 * blocks;
    uint64_t k1 = 0, k2 = 0;
    // The first eight tail bytes fill k1 and the rest fill k2. A remainder of 8 or less leaves k2
    // out of the mix.
    switch (count & 15) {
        case 15: k2 ^= static_cast<uint64_t>(tail[14]) << 48; [[fallthrough]];
        case 14: k2 ^= static_cast<uint64_t>(tail[13]) << 40; [[fallthrough]];
        case 13: k2 ^= static_cast<uint64_t>(tail[12]) << 32; [[fallthrough]];
        case 12: k2 ^= static_cast<uint64_t>(tail[11]) << 24; [[fallthrough]];
        case 11: k2 ^= static_cast<uint64_t>(tail[10]) << 16; [[fallthrough]];
        case 10: k2 ^= static_cast<uint64_t>(tail[9]) << 8; [[fallthrough]];
        case 9:
            k2 ^= static_cast<uint64_t>(tail[8]);
            k2 *= c2; k2 = Rotl64(k2, 33); k2 *= c1; h2 ^= k2;
            [[fallthrough]];
        case 8: k1 ^= static_cast<uint64_t>(tail[7]) << 56; [[fallthrough]];
        case 7: k1 ^= static_cast<uint64_t>(tail[6]) << 48; [[fallthrough]];
        case 6: k1 ^= static_cast<uint64_t>(tail[5]) << 40; [[fallthrough]];
        case 5: k1 ^= static_cast<uint64_t>(tail[4]) << 32; [[fallthrough]];
        case 4: k1 ^= static_cast<uint64_t>(tail[3]) << 24; [[fallthrough]];
        case 3: k1 ^= static_cast<uint64_t>(tail[2]) << 16; [[fallthrough]];
        case 2: k1 ^= static_cast<uint64_t>(tail[1]) << 8; [[fallthrough]];
        case 1:
            k1 ^= static_cast<uint64_t>(tail[0]);
            k1 *= c1; k1 = Rotl64(k1, 31); k1 *= c2; h1 ^= k1;
    }

    // The published code widens the signed length to 64 bits.
    const uint64_t len = static_cast<uint64_t>(static_cast<int64_t>(length));
    h1 ^= len; h2 ^= len;
    h1 += h2; h2 += h1;
    h1 = FinalMix64(h1); h2 = FinalMix64(h2);
    h1 += h2; h2 += h1;

    uint8_t* result = static_cast<uint8_t*>(out);
    Store64(result, h1);
    Store64(result + 8, h2);
}
