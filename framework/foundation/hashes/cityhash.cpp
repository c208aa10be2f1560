/*
 * Hashes a byte range to 32 or 64 bits, choosing a routine by length. Short inputs are read as a
 * few words, often overlapping, from both ends; long ones run through a loop over 20-byte or
 * 64-byte chunks. The long paths mix the tail into their state before the loop, which then starts
 * at the front and stops short of the end. The arithmetic is unsigned and wraps, and the
 * constants, rotations and order of steps all define the result, so altering one changes the
 * hashes.
 */
#include "foundation/hashes/cityhash.h"

#include <utility>

namespace {

// The three 64-bit primes and the 32-bit mixing constants (shared with MurmurHash3).
constexpr uint64_t kPrime0 = 0xc3a5c85c97cb3127ull;
constexpr uint64_t kPrime1 = 0xb492b66fbe98f273ull;
constexpr uint64_t kPrime2 = 0x9ae16a3b2f90404full;
constexpr uint64_t kMul = 0x9ddfea08eb382d69ull;
constexpr uint32_t kC1 = 0xcc9e2d51u;
constexpr uint32_t kC2 = 0x1b873593u;

// Builds the word from single bytes, lowest first, so the address needs no alignment and the
// host's byte order does not matter: 01 02 00 00 gives 0x201.
uint32_t Fetch32(const char* p) {
    const auto* b = reinterpret_cast<const uint8_t*>(p);
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
           (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

uint64_t Fetch64(const char* p) {
    return static_cast<uint64_t>(Fetch32(p)) | (static_cast<uint64_t>(Fetch32(p + 4)) << 32);
}

// Shift 0 is handled apart because the left shift would then be by the full width, which is
// undefined in C++.
uint32_t Rotate32(uint32_t v, int shift) { return shift == 0 ? v : (v >> shift) | (v << (32 - shift)); }
uint64_t Rotate64(uint64_t v, int shift) { return shift == 0 ? v : (v >> shift) | (v << (64 - shift)); }

uint32_t Swap32(uint32_t v) { return __builtin_bswap32(v); }
uint64_t Swap64(uint64_t v) { return __builtin_bswap64(v); }

// Each step is reversible, so two different inputs cannot give the same output here; it only
// spreads the bits.
uint32_t FinalMix(uint32_t h) {
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h;
}

// Combines two 32-bit values the way MurmurHash3 mixes a block into its state.
uint32_t Mur(uint32_t a, uint32_t h) {
    a *= kC1;
    a = Rotate32(a, 17);
    a *= kC2;
    h ^= a;
    h = Rotate32(h, 19);
    return h * 5 + 0xe6546b64u;
}

// With length 0 the loop is skipped and s is not read, which is what lets a null pointer through.
uint32_t Hash32Len0to4(const char* s, uint32_t len) {
    uint32_t b = 0;
    uint32_t c = 9;
    for (uint32_t i = 0; i < len; ++i) {
        // The published code adds each byte as a signed char.
        const signed char v = static_cast<signed char>(s[i]);
        // The sign extension shows for bytes from 0x80 up: 0xFF adds 0xFFFFFFFF, which is -1, and
        // not 255.
        b = b * kC1 + static_cast<uint32_t>(static_cast<int32_t>(v));
        c ^= b;
    }
    return FinalMix(Mur(b, Mur(len, c)));
}

uint32_t Hash32Len5to12(const char* s, uint32_t len) {
    uint32_t a = len, b = len * 5, c = 9, d = b;
    a += Fetch32(s);
    b += Fetch32(s + len - 4);
    // The offset is 0 for lengths 5 to 7 and 4 for 8 to 12. At 12 the three words start at 0, 8
    // and 4 and cover every byte.
    c += Fetch32(s + ((len >> 1) & 4));
    return FinalMix(Mur(c, Mur(b, Mur(a, d))));
}

// Six words cover the input: at length 24 they start at 8, 4, 16, 12, 0 and 20 without overlap, at
// 13 at 2, 4, 5, 6, 0 and 9. Lengths below 13 belong to the other routines.
uint32_t Hash32Len13to24(const char* s, uint32_t len) {
    const uint32_t a = Fetch32(s - 4 + (len >> 1));
    const uint32_t b = Fetch32(s + 4);
    const uint32_t c = Fetch32(s + len - 8);
    const uint32_t d = Fetch32(s + (len >> 1));
    const uint32_t e = Fetch32(s);
    const uint32_t f = Fetch32(s + len - 4);
    const uint32_t h = len;
    return FinalMix(Mur(f, Mur(e, Mur(d, Mur(c, Mur(b, Mur(a, h)))))));
}

uint64_t ShiftMix(uint64_t v) { return v ^ (v >> 47); }

// Folds two 64-bit values into one; callers can pass a multiplier that depends on the length.
uint64_t HashLen16(uint64_t u, uint64_t v, uint64_t mul) {
    uint64_t a = (u ^ v) * mul;
    a ^= a >> 47;
    uint64_t b = (v ^ a) * mul;
    b ^= b >> 47;
    b *= mul;
    return b;
}

uint64_t HashLen16(uint64_t u, uint64_t v) { return HashLen16(u, v, kMul); }

uint64_t HashLen0to16(const char* s, uint32_t len) {
    if (len >= 8) {
        // Putting the length into the multiplier helps separate inputs of different length whose
        // overlapping words are equal.
        const uint64_t mul = kPrime2 + len * 2ull;
        const uint64_t a = Fetch64(s) + kPrime2;
        const uint64_t b = Fetch64(s + len - 8);
        const uint64_t c = Rotate64(b, 37) * mul + a;
        const uint64_t d = (Rotate64(a, 25) + b) * mul;
        return HashLen16(c, d, mul);
    }
    if (len >= 4) {
        const uint64_t mul = kPrime2 + len * 2ull;
        const uint64_t a = Fetch32(s);
        return HashLen16(len + (a << 3), Fetch32(s + len - 4), mul);
    }
    if (len > 0) {
        const uint8_t a = static_cast<uint8_t>(s[0]);
        // The three picks are bytes 0, 0, 0 for length 1, bytes 0, 1, 1 for length 2 and bytes 0,
        // 1, 2 for length 3.
        const uint8_t b = static_cast<uint8_t>(s[len >> 1]);
        const uint8_t c = static_cast<uint8_t>(s[len - 1]);
        const uint32_t y = static_cast<uint32_t>(a) + (static_cast<uint32_t>(b) << 8);
        const uint32_t z = len + (static_cast<uint32_t>(c) << 2);
        // Multiplication binds before the exclusive or, so the two products are combined.
        return ShiftMix(y * kPrime2 ^ z * kPrime0) * kPrime2;
    }
    // Empty input has this fixed hash, and s is not read.
    return kPrime2;
}

// Reads the first 16 and the last 16 bytes; they overlap below length 32 and meet exactly at 32.
uint64_t HashLen17to32(const char* s, uint32_t len) {
    const uint64_t mul = kPrime2 + len * 2ull;
    const uint64_t a = Fetch64(s) * kPrime1;
    const uint64_t b = Fetch64(s + 8);
    const uint64_t c = Fetch64(s + len - 8) * mul;
    const uint64_t d = Fetch64(s + len - 16) * kPrime2;
    return HashLen16(Rotate64(a + b, 43) + Rotate64(c, 30) + d, a + Rotate64(b + kPrime2, 18) + c, mul);
}

// Takes the first 32 and the last 32 bytes, which together reach every byte up to length 64.
uint64_t HashLen33to64(const char* s, uint32_t len) {
    const uint64_t mul = kPrime2 + len * 2ull;
    uint64_t a = Fetch64(s) * kPrime2;
    uint64_t b = Fetch64(s + 8);
    const uint64_t c = Fetch64(s + len - 24);
    const uint64_t d = Fetch64(s + len - 32);
    const uint64_t e = Fetch64(s + 16) * kPrime2;
    const uint64_t f = Fetch64(s + 24) * 9;
    const uint64_t g = Fetch64(s + len - 8);
    const uint64_t h = Fetch64(s + len - 16) * mul;
    const uint64_t u = Rotate64(a + g, 43) + (Rotate64(b, 30) + c) * 9;
    const uint64_t v = ((a + g) ^ d) + f + 1;
    const uint64_t w = Swap64((u + v) * mul) + h;
    const uint64_t x = Rotate64(e + f, 42) + c;
    const uint64_t y = (Swap64((v + w) * mul) + g) * mul;
    const uint64_t z = e + f + c;
    a = Swap64((x + z) * mul + y) + b;
    b = ShiftMix((z + a) * mul + d + h) * mul;
    return b + x;
}

// A 16-byte hash of 32 bytes and two seeds; quick, and only used inside the long loop.
std::pair<uint64_t, uint64_t> WeakHashLen32WithSeeds(uint64_t w, uint64_t x, uint64_t y, uint64_t z, uint64_t a,
                                                     uint64_t b) {
    a += w;
    b = Rotate64(b + a + z, 21);
    // Keeps the sum from before x and y are added, because the second result needs that earlier
    // value.
    const uint64_t c = a;
    a += x;
    a += y;
    b += Rotate64(a, 44);
    return {a + z, b + c};
}

std::pair<uint64_t, uint64_t> WeakHashLen32WithSeeds(const char* s, uint64_t a, uint64_t b) {
    return WeakHashLen32WithSeeds(Fetch64(s), Fetch64(s + 8), Fetch64(s + 16), Fetch64(s + 24), a, b);
}

}  // namespace

uint32_t ComputeCityHash32(const char* s, uint32_t len) {
    // Null counts as empty whatever length was passed, which leads to the routine that does not
    // dereference s.
    if (s == nullptr) len = 0;
    if (len <= 24) {
        if (len <= 12) return len <= 4 ? Hash32Len0to4(s, len) : Hash32Len5to12(s, len);
        return Hash32Len13to24(s, len);
    }

    uint32_t h = len, g = kC1 * len, f = g;
    // The last 20 bytes go in here because the loop below leaves the final 1 to 20 bytes unread.
    const uint32_t a0 = Rotate32(Fetch32(s + len - 4) * kC1, 17) * kC2;
    const uint32_t a1 = Rotate32(Fetch32(s + len - 8) * kC1, 17) * kC2;
    // The offsets run 4, 8, 16, 12, 20; putting a2 and a3 in sequence would change the hash.
    const uint32_t a2 = Rotate32(Fetch32(s + len - 16) * kC1, 17) * kC2;
    const uint32_t a3 = Rotate32(Fetch32(s + len - 12) * kC1, 17) * kC2;
    const uint32_t a4 = Rotate32(Fetch32(s + len - 20) * kC1, 17) * kC2;
    h ^= a0;
    h = Rotate32(h, 19);
    h = h * 5 + 0xe6546b64u;
    h ^= a2;
    h = Rotate32(h, 19);
    h = h * 5 + 0xe6546b64u;
    g ^= a1;
    g = Rotate32(g, 19);
    g = g * 5 + 0xe6546b64u;
    g ^= a3;
    g = Rotate32(g, 19);
    g = g * 5 + 0xe6546b64u;
    f += a4;
    f = Rotate32(f, 19);
    f = f * 5 + 0xe6546b64u;

    // Length 40 gives 1 pass and 41 gives 2. Length is at least 25 here, so the count starts at 1
    // or more and the decrement at the bottom cannot wrap.
    uint32_t iters = (len - 1) / 20;
    do {
        const uint32_t b0 = Rotate32(Fetch32(s) * kC1, 17) * kC2;
        const uint32_t b1 = Fetch32(s + 4);
        const uint32_t b2 = Rotate32(Fetch32(s + 8) * kC1, 17) * kC2;
        const uint32_t b3 = Rotate32(Fetch32(s + 12) * kC1, 17) * kC2;
        const uint32_t b4 = Fetch32(s + 16);
        h ^= b0;
        h = Rotate32(h, 18);
        h = h * 5 + 0xe6546b64u;
        f += b1;
        f = Rotate32(f, 19);
        f = f * kC1;
        g += b2;
        g = Rotate32(g, 18);
        g = g * 5 + 0xe6546b64u;
        h ^= b3 + b1;
        h = Rotate32(h, 19);
        h = h * 5 + 0xe6546b64u;
        g ^= b4;
        g = Swap32(g) * 5;
        h += b4 * 5;
        h = Swap32(h);
        f += b0;
        // Rotate the three lanes: f <- g, h <- f, g <- h.
        std::swap(f, h);
        // From f, g, h = 1, 2, 3 the first swap gives 3, 2, 1 and this one 2, 3, 1.
        std::swap(f, g);
        s += 20;
    } while (--iters != 0);

    // Scrambles g and f separately, then folds both into h, the only lane returned.
    g = Rotate32(g, 11) * kC1;
    g = Rotate32(g, 17) * kC1;
    f = Rotate32(f, 11) * kC1;
    f = Rotate32(f, 17) * kC1;
    h = Rotate32(h + g, 19);
    h = h * 5 + 0xe6546b64u;
    h = Rotate32(h, 17) * kC1;
    h = Rotate32(h + f, 19);
    h = h * 5 + 0xe6546b64u;
    h = Rotate32(h, 17) * kC1;
    return h;
}

uint64_t ComputeCityHash64(const char* s, uint32_t len) {
    if (s == nullptr) len = 0;
    if (len <= 32) {
        if (len <= 16) return HashLen0to16(s, len);
        return HashLen17to32(s, len);
    }
    if (len <= 64) return HashLen33to64(s, len);

    // Longer input: hash the end first, then walk 64-byte chunks keeping
    // 56 bytes of state (v, w, x, y, z).
    uint64_t x = Fetch64(s + len - 40);
    uint64_t y = Fetch64(s + len - 16) + Fetch64(s + len - 56);
    uint64_t z = HashLen16(Fetch64(s + len - 48) + len, Fetch64(s + len - 24));
    // v takes the first half of the last 64 bytes and w the second half, so the whole tail is in
    // the state before the loop.
    std::pair<uint64_t, uint64_t> v = WeakHashLen32WithSeeds(s + len - 64, len, z);
    std::pair<uint64_t, uint64_t> w = WeakHashLen32WithSeeds(s + len - 32, y + kPrime1, x);
    x = x * kPrime1 + Fetch64(s);

    // Rounds down to whole chunks: 65 and 128 both give 64, 129 gives 128. The result is a
    // non-zero multiple of 64, so the countdown lands exactly on 0.
    uint32_t remaining = (len - 1) & ~static_cast<uint32_t>(63);
    do {
        x = Rotate64(x + y + v.first + Fetch64(s + 8), 37) * kPrime1;
        y = Rotate64(y + v.second + Fetch64(s + 48), 42) * kPrime1;
        x ^= w.second;
        y += v.first + Fetch64(s + 40);
        z = Rotate64(z + w.first, 33) * kPrime1;
        // This reads the old w, so it must come before w is replaced.
        v = WeakHashLen32WithSeeds(s, v.second * kPrime1, x + w.first);
        w = WeakHashLen32WithSeeds(s + 32, z + w.second, y + Fetch64(s + 16));
        std::swap(z, x);
        s += 64;
        remaining -= 64;
    } while (remaining != 0);

    return HashLen16(HashLen16(v.first, w.first) + ShiftMix(y) * kPrime1 + z, HashLen16(v.second, w.second) + x);
}
