/*
 * Checks the MD6 tree hash at the level of its state: an init call fixes digest size and rounds,
 * MD6Update() takes a count of bits, and MD6Final() writes the digest. Fixed digests cover the
 * default round counts and the lengths where the tree of 512-byte leaves changes shape. Other
 * tests split one message into byte or bit pieces and demand the digest of the unsplit message.
 * The rest pin the error codes and the behaviour of a second MD6Final().
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/hashes/md6.h"
#include "foundation/text/number_format.h"

namespace {

// A deterministic message of n bytes, different for every length.
std::string Message(size_t n) {
    static const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string text(n, '\0');
    // Adding n shifts the starting letter with the length: one byte gives 'b', two give 'c' first.
    // 7 shares no factor with the 62 letters and digits, so 62 steps visit them all before the
    // pattern repeats.
    for (size_t i = 0; i < n; ++i) text[i] = alphabet[(i * 7 + n) % alphabet.size()];
    return text;
}

std::string DigestHex(int32_t digestBits, int32_t rounds, const void* data, uint64_t bits) {
    MD6State state;
    EXPECT_EQ(MD6InitDigest(&state, digestBits, rounds), MD6_SUCCESS);
    EXPECT_EQ(MD6Update(&state, data, bits), MD6_SUCCESS);
    uint8_t out[64] = {};
    EXPECT_EQ(MD6Final(&state, out), MD6_SUCCESS);
    return BytesToHex(out, static_cast<uint32_t>((digestBits + 7) / 8));
}

// MD6Init() takes no digest size and gives a 128-bit digest, hence the 16 bytes; 72 rounds are the
// default for that size, 40 + 128 / 4.
std::string Md6Hex(const std::string& text) {
    MD6State state;
    EXPECT_EQ(MD6Init(&state, 72), MD6_SUCCESS);
    EXPECT_EQ(MD6Update(&state, text.data(), text.size() * 8ull), MD6_SUCCESS);
    uint8_t out[16] = {};
    EXPECT_EQ(MD6Final(&state, out), MD6_SUCCESS);
    return BytesToHex(out, sizeof(out));
}

// `count` bits of src from bit `start` (most significant first), packed from bit 0.
std::vector<uint8_t> ExtractBits(const std::vector<uint8_t>& src, uint64_t start, uint64_t count) {
    std::vector<uint8_t> out((count + 7) / 8, 0);
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t from = start + i;
        // Example with start 13 and i 0: the bit sits in byte 1, is shifted down by 7 - 5 = 2 and
        // is stored under mask 0x80 of the first output byte.
        if ((src[from / 8] >> (7 - from % 8)) & 1) out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    }
    return out;
}

struct PublishedCase {
    int32_t digestBits;
    std::string input;
    const char* hex;
};

TEST(MD6Test, MatchesPublishedDigestsAtDefaultRounds) {
    const PublishedCase cases[] = {
        {256, "", "bca38b24a804aa37d821d31af00f5598230122c5bbfc4c4ad5ed40e4258f04ca"},
        {256, "The quick brown fox jumps over the lazy dog",
         "977592608c45c9923340338450fdcccc21a68888e1e6350e133c5186cd9736ee"},
        {512, "",
         "6b7f33821a2c060ecdd81aefddea2fd3c4720270e18654f4cb08ece49ccb469f8beeee7c831206bd577f9f2630d9177979203a948"
         "9e47e04df4e6deaa0f8e0c0"},
    };
    for (const PublishedCase& c : cases) {
        // The standard round count for a keyless digest is 40 + d / 4.
        EXPECT_EQ(DigestHex(c.digestBits, 40 + c.digestBits / 4, c.input.data(), c.input.size() * 8ull), c.hex)
            << c.digestBits << " bits of '" << c.input << "'";
    }
}

struct LengthCase {
    size_t length;
    const char* hex;
};

// Lengths around the 512-byte leaves and the points where a tree level fills
// (4, 16 and 64 leaves) or grows several levels. The values agree with a
// second, independently written implementation of the tree.
TEST(MD6Test, TreeOfLeavesMatchesAcrossBlockBoundaries) {
    // A tree node joins four children, so 2048 bytes are four full leaves and 2049 open a fifth;
    // 8192 and 8193 do the same at 16 leaves. 140000 bytes need 274 leaves, more than 4^4 = 256.
    const LengthCase cases[] = {
        {1, "027f03dfaeafed6a6b98bca693c1482a"},      {64, "6ecf6771091332ab5c0268925e8b374a"},
        {511, "8bd35aae9d37e726f47ed6bf9d7be8bb"},    {512, "5b0a8299bfa014a6393b7a62c584a01f"},
        {513, "11218e3ef0d7b2fb6df1c6782d2445d1"},    {1024, "abda7c2690f5d2ba676e71ea4cd99640"},
        {1025, "cf5a7ad956c3d18e3c202ba3ae2e850d"},   {2048, "5b9c3ad5cfcc5958b48b880a0f3db80f"},
        {2049, "38d8577a3dd04671dbe7bbd622604101"},   {2560, "80b57f7510c8f9bcd423c2e8b2160077"},
        {8192, "44fd57954888d5262fd216d29c1d5f8c"},   {8193, "c12176df94916d4f19745b28d7ac7934"},
        {10000, "cc99de041229abbf18104bee04d75d41"},  {140000, "a70ec08c1df7396a9f9b51cd05e64315"},
    };
    for (const LengthCase& c : cases) EXPECT_EQ(Md6Hex(Message(c.length)), c.hex) << c.length << " bytes";
}

TEST(MD6Test, PiecewiseUpdatesEqualOneUpdate) {
    const std::string text = Message(40000);
    const std::string whole = Md6Hex(text);
    // The sizes are used in turn. 7 and 505 add up to one 512-byte leaf, 513 runs over it by a
    // byte, and 100000 is cut to the 40000 bytes there are, which gives a single call.
    const std::vector<std::vector<size_t>> patterns = {{1}, {7, 505}, {512}, {513, 3}, {4096, 1}, {100000}};
    for (const std::vector<size_t>& pattern : patterns) {
        MD6State state;
        ASSERT_EQ(MD6Init(&state, 72), MD6_SUCCESS);
        size_t offset = 0;
        for (size_t step = 0; offset < text.size(); ++step) {
            const size_t piece = std::min(pattern[step % pattern.size()], text.size() - offset);
            ASSERT_EQ(MD6Update(&state, text.data() + offset, piece * 8ull), MD6_SUCCESS);
            offset += piece;
        }
        uint8_t out[16];
        ASSERT_EQ(MD6Final(&state, out), MD6_SUCCESS);
        EXPECT_EQ(BytesToHex(out, 16), whole) << "first piece " << pattern[0];
    }
}

TEST(MD6Test, BitPiecesEqualTheWholeBitString) {
    const std::string text = Message(1300);
    const std::vector<uint8_t> bytes(text.begin(), text.end());
    // 1300 * 8 - 5 = 10395 bits, so the last byte contributes only its top three.
    const uint64_t totalBits = bytes.size() * 8 - 5;  // ends inside a byte
    const std::string whole = DigestHex(128, 72, bytes.data(), totalBits);

    // A leaf holds 4096 bits, so pieces of 4095 and 4097 bits drift across the leaf boundary,
    // while 1, 3 and 13 keep starting at changing bit offsets inside a byte.
    for (uint64_t pieceBits : {1ull, 3ull, 13ull, 4095ull, 4097ull}) {
        MD6State state;
        ASSERT_EQ(MD6Init(&state, 72), MD6_SUCCESS);
        for (uint64_t start = 0; start < totalBits; start += pieceBits) {
            const uint64_t count = std::min(pieceBits, totalBits - start);
            const std::vector<uint8_t> piece = ExtractBits(bytes, start, count);
            ASSERT_EQ(MD6Update(&state, piece.data(), count), MD6_SUCCESS);
        }
        uint8_t out[16];
        ASSERT_EQ(MD6Final(&state, out), MD6_SUCCESS);
        EXPECT_EQ(BytesToHex(out, 16), whole) << pieceBits << "-bit pieces";
    }
}

TEST(MD6Test, OnlyTheGivenBitsCount) {
    const uint8_t lowBitsClear[] = {0xAB, 0xC0};
    const uint8_t lowBitsSet[] = {0xAB, 0xCF};
    // Twelve bits take 0xAB and the top half of the second byte; the low half, 0 or F, must be
    // masked out. Adding zero bits still changes the digest, because the length in bits counts.
    EXPECT_EQ(DigestHex(128, 72, lowBitsClear, 12), DigestHex(128, 72, lowBitsSet, 12));
    EXPECT_NE(DigestHex(128, 72, lowBitsClear, 12), DigestHex(128, 72, lowBitsClear, 16));
    EXPECT_NE(DigestHex(128, 72, lowBitsClear, 12), DigestHex(128, 72, lowBitsClear, 13));
}

TEST(MD6Test, DigestSizeAndRoundsEnterTheResult) {
    const std::string text = "abc";
    const std::string d128 = DigestHex(128, 72, text.data(), 24);
    EXPECT_NE(d128, DigestHex(128, 73, text.data(), 24));
    // A 128-bit digest is not a cut of a longer one: the size is in the control word.
    EXPECT_NE(d128, DigestHex(256, 72, text.data(), 24).substr(32));
    // A digest size that is not a byte multiple keeps its last bits at the top of the last byte.
    const std::string d12 = DigestHex(12, 72, text.data(), 24);
    ASSERT_EQ(d12.size(), 4u);
    EXPECT_EQ(d12[3], '0');
}

TEST(MD6Test, ErrorCodes) {
    MD6State state;
    uint8_t data[4] = {1, 2, 3, 4};
    uint8_t out[16] = {};

    EXPECT_EQ(MD6Init(nullptr, 72), MD6_NULL_STATE);
    EXPECT_EQ(MD6Update(nullptr, data, 32), MD6_NULL_STATE);
    EXPECT_EQ(MD6Final(nullptr, out), MD6_NULL_STATE);

    EXPECT_EQ(MD6Update(&state, data, 32), MD6_STATE_NOT_INIT);
    EXPECT_EQ(MD6Final(&state, out), MD6_STATE_NOT_INIT);

    // Rounds are accepted from 0 to 255, and digest sizes of 0 and 513 bits lie just outside the
    // accepted range.
    EXPECT_EQ(MD6Init(&state, 256), MD6_BAD_ROUNDS);
    EXPECT_EQ(MD6Init(&state, -1), MD6_BAD_ROUNDS);
    EXPECT_EQ(MD6InitDigest(&state, 0, 72), MD6_BAD_HASHLEN);
    EXPECT_EQ(MD6InitDigest(&state, 513, 72), MD6_BAD_HASHLEN);
    EXPECT_EQ(MD6Init(&state, 255), MD6_SUCCESS);
    EXPECT_EQ(MD6Init(&state, 0), MD6_SUCCESS);

    EXPECT_EQ(MD6Init(&state, 72), MD6_SUCCESS);
    EXPECT_EQ(MD6Update(&state, nullptr, 8), MD6_NULL_DATA);
}

TEST(MD6Test, SecondFinalDoesNothing) {
    MD6State state;
    ASSERT_EQ(MD6Init(&state, 72), MD6_SUCCESS);
    ASSERT_EQ(MD6Update(&state, "abc", 24), MD6_SUCCESS);
    uint8_t first[16] = {};
    ASSERT_EQ(MD6Final(&state, first), MD6_SUCCESS);
    EXPECT_EQ(BytesToHex(first, 16), "8db50d79cf42fe7d1807ebaa15329c61");

    uint8_t second[16];
    // A marker that MD6Final() must leave alone: the second call still returns success, but it
    // writes no digest.
    std::fill(std::begin(second), std::end(second), 0x5A);
    EXPECT_EQ(MD6Final(&state, second), MD6_SUCCESS);
    for (uint8_t byte : second) EXPECT_EQ(byte, 0x5A);
}

}  // namespace
