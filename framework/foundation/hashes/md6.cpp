#include "foundation/hashes/md6.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

constexpr int kQWords = 15;      // the constant vector Q
constexpr int kKeyWords = 8;     // key (all zero here: digests are keyless)
constexpr int kBlockWords = 64;  // data words of one compression input
constexpr int kChainWords = 16;  // output words of one compression
constexpr int kInputWords = kQWords + kKeyWords + 1 + 1 + kBlockWords;  // 89
constexpr int kStepsPerRound = 16;
constexpr int kMaxRounds = 255;
constexpr int32_t kModeL = 64;   // the full tree

// The first 960 bits of the fractional part of the square root of 6.
constexpr uint64_t kQ[kQWords] = {
    0x7311c2812425cfa0ull, 0x6432286434aac8e7ull, 0xb60450e9ef68b7c1ull, 0xe8fb23908d9f06f1ull,
    0xdd2e76cba691e5bfull, 0x0cd0d63b2c30bc41ull, 0x1f8ccf6823058f8aull, 0x54e5ed5b88e3775dull,
    0x4ad12aae0a6d6031ull, 0x3e7f16bb88222e0dull, 0x8af8671d3fb50c2cull, 0x995ad1178bd25c31ull,
    0xc878c1dd04c4b633ull, 0x3b72066c7a1552acull, 0x0d6f3522631effcbull,
};

// Tap positions behind the current step.
constexpr int kTap0 = 17;
constexpr int kTap1 = 18;
constexpr int kTap2 = 21;
constexpr int kTap3 = 31;
constexpr int kTap4 = 67;
constexpr int kTap5 = kInputWords;

// Shift amounts of the sixteen steps of a round.
constexpr int kRightShift[kStepsPerRound] = {10, 5, 13, 10, 11, 12, 2, 7, 14, 15, 7, 13, 11, 7, 6, 12};
constexpr int kLeftShift[kStepsPerRound] = {11, 24, 9, 16, 15, 9, 27, 15, 6, 2, 29, 8, 15, 5, 31, 9};

// The per-round constant starts here and advances by a masked rotation.
constexpr uint64_t kRoundConstantStart = 0x0123456789abcdefull;
constexpr uint64_t kRoundConstantMask = 0x7311c2812425cfa0ull;

uint64_t LoadBigEndian(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

void StoreBigEndian(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

// The compression function: runs rounds × 16 steps of the feedback shift
// register over the 89 input words and returns the last 16 words.
void Compress(const uint64_t* input, int32_t rounds, uint64_t* output) {
    const int steps = rounds * kStepsPerRound;
    uint64_t a[kInputWords + kMaxRounds * kStepsPerRound];
    std::memcpy(a, input, sizeof(uint64_t) * kInputWords);

    uint64_t s = kRoundConstantStart;
    int i = kInputWords;
    for (int round = 0; round < rounds; ++round) {
        for (int step = 0; step < kStepsPerRound; ++step, ++i) {
            uint64_t x = s;
            x ^= a[i - kTap5];
            x ^= a[i - kTap0];
            x ^= a[i - kTap1] & a[i - kTap2];
            x ^= a[i - kTap3] & a[i - kTap4];
            x ^= x >> kRightShift[step];
            a[i] = x ^ (x << kLeftShift[step]);
        }
        s = std::rotl(s, 1) ^ (s & kRoundConstantMask);
    }
    std::memcpy(output, a + kInputWords + steps - kChainWords, sizeof(uint64_t) * kChainWords);
}

uint64_t ControlWord(const MD6State& st, bool final, uint32_t paddingBits) {
    // 4 reserved bits, r (12), L (8), z (4), p (16), key length (8), d (12).
    uint64_t v = static_cast<uint64_t>(st.rounds);
    v = (v << 8) | static_cast<uint64_t>(kModeL);
    v = (v << 4) | (final ? 1u : 0u);
    v = (v << 16) | paddingBits;
    v = (v << 8) | 0u;
    v = (v << 12) | static_cast<uint64_t>(st.digestBits);
    return v;
}

// Compresses the block buffered at one level (zero padded) and empties it.
void CompressLevel(MD6State& st, int level, bool final, uint64_t* chain) {
    uint64_t input[kInputWords] = {};
    std::memcpy(input, kQ, sizeof(kQ));
    // input[15..22]: the key, all zero.
    input[kQWords + kKeyWords] = (static_cast<uint64_t>(level) << 56) | st.levelIndex[level];
    const uint32_t paddingBits = MD6State::kBlockBytes * 8 - st.levelBits[level];
    input[kQWords + kKeyWords + 1] = ControlWord(st, final, paddingBits);
    const uint8_t* block = st.levelBlock[level].data();
    for (int w = 0; w < kBlockWords; ++w) input[kQWords + kKeyWords + 2 + w] = LoadBigEndian(block + 8 * w);

    Compress(input, st.rounds, chain);

    st.levelIndex[level] += 1;
    st.levelBits[level] = 0;
    st.levelBlock[level].fill(0);
}

// Compresses the block at `level` when it is due and carries the chaining
// value upwards. Without `final` a block is due only when full (more input is
// known to follow); with it, everything below the top is due and the top is
// the root unless it already holds exactly one chaining value.
int32_t Process(MD6State& st, int level, bool final) {
    while (true) {
        if (!final) {
            if (st.levelBits[level] < MD6State::kBlockBytes * 8) return MD6_SUCCESS;
        } else if (level == st.top && level > 1 && st.levelBits[level] == MD6State::kChainBytes * 8) {
            return MD6_SUCCESS;
        }

        const bool root = final && level == st.top;
        uint64_t chain[kChainWords];
        CompressLevel(st, level, root, chain);
        if (root) {
            for (int w = 0; w < kChainWords; ++w) StoreBigEndian(st.chainValue.data() + 8 * w, chain[w]);
            return MD6_SUCCESS;
        }

        const int next = level + 1;
        if (next > MD6State::kMaxLevels) return MD6_BAD_HASHLEN;  // cannot happen for 64-bit bit counts
        uint8_t* dest = st.levelBlock[next].data() + st.levelBits[next] / 8;
        for (int w = 0; w < kChainWords; ++w) StoreBigEndian(dest + 8 * w, chain[w]);
        st.levelBits[next] += MD6State::kChainBytes * 8;
        st.top = std::max(st.top, next);
        level = next;
    }
}

// Appends `count` bits of src, starting at bit `srcBit` (most significant bit
// of each byte first), to a level buffer that already holds `destBits` bits;
// the bits after the end stay zero.
void AppendBits(uint8_t* dest, uint32_t destBits, const uint8_t* src, uint64_t srcBit, uint32_t count) {
    if (destBits % 8 == 0 && srcBit % 8 == 0 && count % 8 == 0) {
        std::memcpy(dest + destBits / 8, src + srcBit / 8, count / 8);
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t from = srcBit + i;
        const uint32_t bit = (src[from / 8] >> (7 - from % 8)) & 1u;
        const uint32_t to = destBits + i;
        if (bit != 0) dest[to / 8] |= static_cast<uint8_t>(0x80u >> (to % 8));
    }
}

}  // namespace

int32_t MD6InitDigest(MD6State* state, int32_t digestBits, int32_t rounds) {
    if (state == nullptr) return MD6_NULL_STATE;
    if (digestBits < 1 || digestBits > 512) return MD6_BAD_HASHLEN;
    if (rounds < 0 || rounds > kMaxRounds) return MD6_BAD_ROUNDS;
    *state = MD6State{};
    state->digestBits = digestBits;
    state->rounds = rounds;
    state->littleEndian = std::endian::native == std::endian::little;
    state->initialised = true;
    return MD6_SUCCESS;
}

int32_t MD6Init(MD6State* state, int32_t rounds) { return MD6InitDigest(state, 128, rounds); }

int32_t MD6Update(MD6State* state, const void* data, uint64_t bitLength) {
    if (state == nullptr) return MD6_NULL_STATE;
    if (!state->initialised) return MD6_STATE_NOT_INIT;
    if (data == nullptr) return MD6_NULL_DATA;

    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    constexpr uint32_t kBlockBits = MD6State::kBlockBytes * 8;
    uint64_t done = 0;
    while (done < bitLength) {
        const uint32_t room = kBlockBits - state->levelBits[1];
        const uint32_t portion = static_cast<uint32_t>(std::min<uint64_t>(bitLength - done, room));
        if (portion > 0) {
            AppendBits(state->levelBlock[1].data(), state->levelBits[1], bytes, done, portion);
            done += portion;
            state->levelBits[1] += portion;
            state->bitsProcessed += portion;
        }
        // A full leaf is compressed only once more input is known to follow:
        // whether it is the root depends on that.
        if (state->levelBits[1] == kBlockBits && done < bitLength) {
            const int32_t err = Process(*state, 1, false);
            if (err != MD6_SUCCESS) return err;
        }
    }
    return MD6_SUCCESS;
}

int32_t MD6Final(MD6State* state, uint8_t* out) {
    if (state == nullptr) return MD6_NULL_STATE;
    if (!state->initialised) return MD6_STATE_NOT_INIT;
    if (state->finalised) return MD6_SUCCESS;

    int level = 1;
    if (state->top > 1) {
        for (level = 1; level <= state->top; ++level) {
            if (state->levelBits[level] > 0) break;
        }
    }
    const int32_t err = Process(*state, level, true);
    if (err != MD6_SUCCESS) return err;

    // The digest is the last d bits of the root's chaining value, moved to the
    // front (a partial last byte keeps its bits at the top).
    const int bytes = (state->digestBits + 7) / 8;
    const int partialBits = state->digestBits % 8;
    std::array<uint8_t, MD6State::kChainBytes> digest{};
    for (int i = 0; i < bytes; ++i) digest[i] = state->chainValue[MD6State::kChainBytes - bytes + i];
    if (partialBits > 0) {
        for (int i = 0; i < bytes; ++i) {
            uint32_t v = static_cast<uint32_t>(digest[i]) << (8 - partialBits);
            if (i + 1 < MD6State::kChainBytes) v |= digest[i + 1] >> partialBits;
            digest[i] = static_cast<uint8_t>(v);
        }
    }
    if (out != nullptr) std::memcpy(out, digest.data(), bytes);
    state->finalised = true;
    return MD6_SUCCESS;
}
