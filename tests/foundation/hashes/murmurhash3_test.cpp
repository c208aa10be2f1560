#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/hashes/murmurhash3.h"
#include "foundation/text/number_format.h"

namespace {

using SeededHash = void (*)(const void* data, int32_t length, void* out, uint32_t seed);

void X86_32(const void* data, int32_t length, void* out, uint32_t seed) {
    MurmurHash3_x86_32(data, length, static_cast<uint32_t*>(out), seed);
}
void X86_128(const void* data, int32_t length, void* out, uint32_t seed) {
    MurmurHash3_x86_128(data, length, out, seed);
}
void X64_128(const void* data, int32_t length, void* out, uint32_t seed) {
    MurmurHash3_x64_128(data, length, out, seed);
}

struct Variant {
    const char* name;
    SeededHash hash;
    int32_t outBytes;
    uint32_t verification;  // the published check value of the variant
};

class MurmurHash3Variant : public testing::TestWithParam<Variant> {};

// The published self-check: hash the keys {}, {0}, {0,1}, ... {0..254} with
// seeds 256 down to 1, hash the concatenated results with seed 0, and read
// the first four bytes as a little-endian number. It walks every tail length
// and many block counts.
TEST_P(MurmurHash3Variant, PassesPublishedVerification) {
    const Variant& v = GetParam();
    uint8_t key[256];
    std::vector<uint8_t> results(static_cast<size_t>(v.outBytes) * 256);
    for (int i = 0; i < 256; ++i) {
        key[i] = static_cast<uint8_t>(i);
        v.hash(key, i, results.data() + static_cast<size_t>(i) * v.outBytes, static_cast<uint32_t>(256 - i));
    }
    uint8_t final[16] = {};
    v.hash(results.data(), static_cast<int32_t>(results.size()), final, 0);
    const uint32_t check = final[0] | (final[1] << 8) | (final[2] << 16) | (static_cast<uint32_t>(final[3]) << 24);
    EXPECT_EQ(check, v.verification);
}

// Each length hashed from a heap block of exactly that size: under the
// address sanitizer a tail that reads one byte too far fails here.
TEST_P(MurmurHash3Variant, ReadsOnlyTheGivenBytes) {
    const Variant& v = GetParam();
    std::set<std::string> seen;
    for (int32_t length = 0; length <= 48; ++length) {
        auto block = std::make_unique<uint8_t[]>(length > 0 ? length : 1);
        for (int32_t i = 0; i < length; ++i) block[i] = static_cast<uint8_t>(0xA5 ^ i);
        uint8_t out[16] = {};
        v.hash(block.get(), length, out, 0);
        seen.insert(BytesToHex(out, static_cast<uint32_t>(v.outBytes)));
    }
    EXPECT_EQ(seen.size(), 49u) << "two prefix lengths hashed alike";
}

// A negative count must not send the tail read in front of the buffer.
TEST_P(MurmurHash3Variant, NegativeLengthHashesNoBytes) {
    const Variant& v = GetParam();
    auto block = std::make_unique<uint8_t[]>(4);
    std::memset(block.get(), 0x11, 4);
    uint8_t fromBlock[16] = {}, fromNothing[16] = {};
    v.hash(block.get(), -5, fromBlock, 0);
    v.hash(nullptr, -5, fromNothing, 0);
    EXPECT_EQ(BytesToHex(fromBlock, 16), BytesToHex(fromNothing, 16));
}

TEST_P(MurmurHash3Variant, EmptyInputWithSeedZeroIsZero) {
    const Variant& v = GetParam();
    uint8_t out[16];
    std::memset(out, 0xCC, sizeof(out));
    v.hash("", 0, out, 0);
    EXPECT_EQ(BytesToHex(out, static_cast<uint32_t>(v.outBytes)), std::string(v.outBytes * 2, '0'));
}

INSTANTIATE_TEST_SUITE_P(Variants, MurmurHash3Variant,
                         testing::Values(Variant{"x86_32", X86_32, 4, 0xB0F57EE3u},
                                         Variant{"x86_128", X86_128, 16, 0xB3ECE62Au},
                                         Variant{"x64_128", X64_128, 16, 0x6384BA69u}),
                         [](const testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

struct VectorCase {
    const char* input;
    uint32_t x86_32;
    const char* x64_128;
};

TEST(MurmurHash3Test, MatchesPublishedSeedZeroValues) {
    const VectorCase cases[] = {
        {"hello", 0x248bfa47u, nullptr},
        {"The quick brown fox jumps over the lazy dog", 0x2e4ff723u, "6c1b07bc7bbc4be347939ac4a93c437a"},
    };
    for (const VectorCase& c : cases) {
        const int32_t length = static_cast<int32_t>(std::strlen(c.input));
        uint32_t h = 0;
        MurmurHash3_x86_32(c.input, length, &h);
        EXPECT_EQ(h, c.x86_32) << c.input;
        if (c.x64_128 != nullptr) {
            uint8_t out[16];
            MurmurHash3_x64_128(c.input, length, out);
            EXPECT_EQ(BytesToHex(out, 16), c.x64_128) << c.input;
        }
    }
}

TEST(MurmurHash3Test, WordsAreStoredLittleEndianInOrder) {
    const char* fox = "The quick brown fox jumps over the lazy dog";
    uint8_t out[16];
    MurmurHash3_x86_128(fox, static_cast<int32_t>(std::strlen(fox)), out);
    // h1..h4 of the x86 128-bit hash of this text.
    const uint32_t words[4] = {0x2f1583c3u, 0xecee2c67u, 0x5d7bf66cu, 0xe5e91d2cu};
    for (int w = 0; w < 4; ++w) {
        const uint32_t stored = out[4 * w] | (out[4 * w + 1] << 8) | (out[4 * w + 2] << 16) |
                                (static_cast<uint32_t>(out[4 * w + 3]) << 24);
        EXPECT_EQ(stored, words[w]) << "word " << w;
    }
}

}  // namespace
