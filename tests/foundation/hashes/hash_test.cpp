/*
 * Checks the in-memory hash functions and the fixed-size value types that hold their results.
 * Tables of inputs and expected hex text drive the digest tests: an input is hashed, and the
 * value's ToHex() is compared with the literal. Other tests cover how FromHex() reads short, long
 * or empty text, how values are ordered, and what comes back when the data pointer is null. Values
 * are often filled with a nonzero pattern first, so that a function which leaves its target
 * untouched cannot pass by accident.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/hashes/c_hash.h"
#include "foundation/hashes/hash_functions.h"

namespace {

// The explicit size keeps zero bytes in the string. Building it from "a\0b" as plain C text would
// stop at the first zero and hash one byte instead of three.
std::string HashBytes(const char* text, size_t size) { return std::string(text, size); }

// ---- CRC-32 -----------------------------------------------------------------

struct HashDigestCase {
    std::string input;
    const char* hex;
};

TEST(HashTest, CRC32MatchesStandardChecksum) {
    const HashDigestCase cases[] = {
        {"", "00000000"},
        {"abc", "352441c2"},
        {"123456789", "cbf43926"},
        {"The quick brown fox jumps over the lazy dog", "414fa339"},
        {HashBytes("a\0b", 3), "15e87871"},
    };
    for (const HashDigestCase& c : cases) {
        // Starts from all ones, so the empty input passes only if ComputeCRC32() really stores its
        // result of 0.
        CHash32 hash(0xffffffffu);
        hash.ComputeCRC32(c.input.data(), static_cast<uint32_t>(c.input.size()));
        EXPECT_EQ(hash.ToHex(), c.hex) << c.input;
    }
}

TEST(HashTest, CRC32OfMissingDataIsZero) {
    CHash32 hash(0x12345678u);
    // A null pointer wins over the length of 10: nothing is read, and the old 0x12345678 has to be
    // replaced by zero.
    hash.ComputeCRC32(nullptr, 10);
    EXPECT_EQ(hash.GetValue(), 0u);
}

// ---- SHA-1, SHA-256, MD5 ----------------------------------------------------

const std::string kTwoBlockText = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

// kTwoBlockText is 56 bytes long. SHA-1 and SHA-256 append one marker byte and an 8-byte length,
// and 56 + 9 = 65 exceeds the 64-byte block, so the padding spills into a second block. The
// million-letter input runs through 15625 full blocks before its padding.
TEST(HashTest, SHA1MatchesPublishedDigests) {
    const HashDigestCase cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {kTwoBlockText, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const HashDigestCase& c : cases) {
        CHash160 hash;
        EXPECT_TRUE(hash.ComputeSHA1(c.input.data(), static_cast<uint32_t>(c.input.size())));
        EXPECT_EQ(hash.ToHex(), c.hex) << c.input.size() << " bytes";
    }
}

TEST(HashTest, SHA1CountsEmbeddedZeroBytes) {
    const std::string withZero = HashBytes("ab\0cd", 5);
    CHash160 whole, cut;
    whole.ComputeSHA1(withZero.data(), 5);
    // Only "ab" goes in here. Equal results would mean that the five-byte call also stopped at the
    // zero byte.
    cut.ComputeSHA1(withZero.data(), 2);
    EXPECT_NE(whole, cut);
}

TEST(HashTest, SHA1OfMissingDataFailsWithZeroValue) {
    CHash160 hash;
    // Sets every bit first, so the comparison with a default CHash160 shows that the failed call
    // clears the value as well as returning false.
    hash.FromHex("ffffffffffffffffffffffffffffffffffffffff");
    EXPECT_FALSE(hash.ComputeSHA1(nullptr, 4));
    EXPECT_EQ(hash, CHash160());
}

TEST(HashTest, SHA256MatchesPublishedDigests) {
    const HashDigestCase cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {kTwoBlockText, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const HashDigestCase& c : cases) {
        CHash256 hash;
        EXPECT_TRUE(hash.ComputeSHA256(c.input.data(), static_cast<uint32_t>(c.input.size())));
        EXPECT_EQ(hash.ToHex(), c.hex) << c.input;
        EXPECT_EQ(SHA256HexOfText(c.input), c.hex);
    }
    CHash256 missing;
    EXPECT_FALSE(missing.ComputeSHA256(nullptr, 1));
    EXPECT_EQ(missing, CHash256());
}

TEST(HashTest, MD5MatchesPublishedDigests) {
    const HashDigestCase cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    };
    for (const HashDigestCase& c : cases) {
        EXPECT_EQ(ComputeMD5(c.input.data(), static_cast<uint32_t>(c.input.size())).ToHex(), c.hex) << c.input;
    }
    // Null data gives the all-zero value, which differs from the digest of an empty message,
    // d41d8cd9..., so a caller can tell the two apart.
    EXPECT_EQ(ComputeMD5(nullptr, 3), CHash128());
}

// ---- HMAC -------------------------------------------------------------------

struct HMACCase {
    EHMACDigest digest;
    std::string key;
    std::string data;
    const char* hex;
};

TEST(HashTest, HMACMatchesPublishedVectors) {
    // HMAC hashes a key that is longer than the digest's block before using it. 131 bytes exceeds
    // the 64-byte block of SHA-256, so this key takes that branch, while the 4-, 16- and 20-byte
    // keys are zero-padded instead.
    const std::string longKey(131, '\xaa');
    const std::string longKeyText = "Test Using Larger Than Block-Size Key - Hash Key First";
    const HMACCase cases[] = {
        {HMAC_MD5, std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {HMAC_MD5, "Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {HMAC_SHA1, std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {HMAC_SHA1, "Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {HMAC_SHA256, std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {HMAC_SHA256, "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {HMAC_SHA256, longKey, longKeyText, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {HMAC_MD5, "", "", "74e6f7298a9c2d168935f58c001bad88"},
        {HMAC_SHA1, "", "", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
        {HMAC_SHA256, "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    for (const HMACCase& c : cases) {
        const std::string hex =
            ComputeHMACHex(c.digest, c.data.data(), static_cast<uint32_t>(c.data.size()), c.key.data(),
                           static_cast<uint32_t>(c.key.size()));
        // The name table is indexed with the enum value, so its order has to follow EHMACDigest;
        // the digest name test pins the three entries.
        EXPECT_EQ(hex, c.hex) << kHMACDigestNames[c.digest] << " key " << c.key.size() << " bytes";
    }
}

TEST(HashTest, HMACSHA256ValueMatchesHexForm) {
    const std::string data = "what do ya want for nothing?";
    const std::string key = "Jefe";
    const CHash256 mac = ComputeHMACSHA256(data.data(), static_cast<uint32_t>(data.size()), key.data(), 4);
    EXPECT_EQ(mac.ToHex(), ComputeHMACHex(HMACDigestFromName("sha256"), data.data(),
                                          static_cast<uint32_t>(data.size()), key.data(), 4));
    EXPECT_EQ(mac.ToHex(), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(HashTest, HMACRefusesMissingInput) {
    // Holds old bytes, so the empty check proves that a refused call clears the output vector
    // instead of leaving a stale digest in it.
    std::vector<uint8_t> out = {1, 2, 3};
    EXPECT_FALSE(ComputeHMAC(HMAC_SHA1, nullptr, 5, "k", 1, out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(ComputeHMAC(HMAC_SHA1, "d", 1, nullptr, 5, out));
    EXPECT_EQ(ComputeHMACHex(HMAC_MD5, nullptr, 5, "k", 1), "");
    EXPECT_EQ(ComputeHMACSHA256(nullptr, 5, "k", 1), CHash256());
}

TEST(HashTest, HMACDigestNamesAreExactAndDefaultToMD5) {
    const std::pair<const char*, EHMACDigest> cases[] = {
        {"md5", HMAC_MD5},   {"sha1", HMAC_SHA1}, {"sha256", HMAC_SHA256}, {"SHA256", HMAC_MD5},
        {"Sha1", HMAC_MD5},  {"", HMAC_MD5},      {"sha2561", HMAC_MD5},   {"sha", HMAC_MD5},
    };
    // Matching is case-sensitive and covers the whole name: "SHA256", "sha" and "sha2561" all fall
    // back to HMAC_MD5. A caller therefore cannot learn from the result that a name was unknown.
    for (const auto& [name, digest] : cases) EXPECT_EQ(HMACDigestFromName(name), digest) << name;
    EXPECT_STREQ(kHMACDigestNames[0], "md5");
    EXPECT_STREQ(kHMACDigestNames[1], "sha1");
    EXPECT_STREQ(kHMACDigestNames[2], "sha256");
}

// ---- Hex text of the value types -------------------------------------------

TEST(HashTest, Hash32TextIsTheNumber) {
    EXPECT_EQ(CHash32(0x1A2Bu).ToHex(), "00001a2b");
    EXPECT_EQ(CHash32(0xDEADBEEFu).ToHex(), "deadbeef");
    EXPECT_EQ(CHash32().ToHex(), "00000000");

    struct Case {
        const char* text;
        uint32_t value;
    };
    const Case cases[] = {
        {"abc", 0xABCu},          {"", 0u},          {"DEADBEEF", 0xDEADBEEFu}, {"deadbeef12", 0xDEADBEEFu},
        {"12xyz", 0x12u},         {"xyz", 0u},       {"1", 0x1u},               {"1a2b3c4", 0x1A2B3C00u},  // seven digits fill the field from the left
    };
    // Reading stops at the first character that is not a hex digit, so "12xyz" gives 0x12, and
    // digits after the eighth are ignored, so "deadbeef12" gives 0xDEADBEEF. Three digits read as
    // a plain number, but seven are taken as pairs from the left: 1a, 2b, 3c and then a zero byte,
    // with the odd 4 dropped.
    for (const Case& c : cases) {
        CHash32 hash(0x55555555u);
        hash.FromHex(c.text);
        EXPECT_EQ(hash.GetValue(), c.value) << c.text;
    }
    for (uint32_t value : {0u, 1u, 0x80000000u, 0x1A2Bu, 0xFFFFFFFFu}) {
        CHash32 back;
        back.FromHex(CHash32(value).ToHex());
        EXPECT_EQ(back.GetValue(), value);
    }
}

TEST(HashTest, Hash64TextIsHighWordThenLowWord) {
    EXPECT_EQ(CHash64(1).ToHex(), "0000000000000001");
    const CHash64 value(0x0123456789ABCDEFull);
    EXPECT_EQ(value.ToHex(), "0123456789abcdef");
    EXPECT_EQ(value.GetLow(), 0x89ABCDEFu);
    EXPECT_EQ(value.GetHigh(), 0x01234567u);
    CHash64 back;
    back.FromHex("abc");
    EXPECT_EQ(back.GetValue(), 0xABCull);
    back.FromHex(value.ToHex());
    EXPECT_EQ(back, value);
}

TEST(HashTest, Hash128TextIsBytesInOrder) {
    uint8_t bytes[16];
    // 17 is 0x11, so byte i prints as its hex digit doubled: byte 1 is 11 and byte 15 is ff. A
    // swapped byte would show at once.
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(i * 17);
    const CHash128 value(bytes);
    EXPECT_EQ(value.ToHex(), "00112233445566778899aabbccddeeff");

    CHash128 parsed(bytes);
    parsed.FromHex("abc");
    EXPECT_EQ(parsed.ToHex(), "00000000000000000000000000000abc");
    parsed.FromHex("00112233445566778899AABBCCDDEEFF");
    EXPECT_EQ(parsed, value);
    // 31 digits: the pairs from the start, the odd digit dropped, the last byte zero.
    parsed.FromHex("00112233445566778899aabbccddeef");
    EXPECT_EQ(parsed.ToHex(), "00112233445566778899aabbccddee00");
}

TEST(HashTest, Hash160ReadsShortAndEmptyText) {
    CHash160 hash;
    hash.FromHex("ffffffffffffffffffffffffffffffffffffffff");
    hash.FromHex("");
    EXPECT_EQ(hash, CHash160());
    EXPECT_EQ(hash.ToHex(), std::string(40, '0'));

    hash.FromHex("a9993e364706816aba3e25717850c26c9cd0d89d");
    CHash160 digest;
    digest.ComputeSHA1("abc", 3);
    EXPECT_EQ(hash, digest);

    // Short text is right-aligned: 36 zeros and four digits make up the 40.
    hash.FromHex("1234");
    EXPECT_EQ(hash.ToHex(), std::string(36, '0') + "1234");
}

TEST(HashTest, Hash160OrdersAsUnsignedBytes) {
    CHash160 low, high, mid;
    low.FromHex("7f" + std::string(38, 'f'));
    high.FromHex("80" + std::string(38, '0'));
    mid.FromHex("7fff" + std::string(36, '0'));
    // The first bytes 0x7f and 0x80 are 127 and 128 unsigned, but as signed char 0x80 would be
    // -128 and sort first. mid and low share 7f ff and part at the third byte, 00 against ff.
    EXPECT_TRUE(low < high);
    EXPECT_FALSE(high < low);
    EXPECT_TRUE(mid < low);
    EXPECT_FALSE(low < low);

    std::map<CHash160, int> byDigest;
    byDigest[high] = 3;
    byDigest[low] = 2;
    byDigest[mid] = 1;
    std::vector<int> order;
    for (const auto& entry : byDigest) order.push_back(entry.second);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(HashTest, Hash256TextRoundTrips) {
    CHash256 digest;
    digest.ComputeSHA256("abc", 3);
    CHash256 back;
    back.FromHex(digest.ToHex());
    EXPECT_EQ(back, digest);
    back.FromHex("ff");
    EXPECT_EQ(back.ToHex(), std::string(62, '0') + "ff");
}

// ---- Text forms of the non-cryptographic hashes ----------------------------

struct TextHashCase {
    const char* name;
    // One signature for functions with different result types lets a single table hold them; the
    // wrappers below turn each result into hex.
    std::string (*hash)(const std::string&);
    std::string input;
    const char* hex;
};

std::string Murmur3AHex(const std::string& s) {
    return ComputeMurmur3A(s.data(), static_cast<uint32_t>(s.size())).ToHex();
}
std::string Murmur3CHex(const std::string& s) {
    return ComputeMurmur3C(s.data(), static_cast<uint32_t>(s.size())).ToHex();
}
std::string Murmur3FHex(const std::string& s) {
    return ComputeMurmur3F(s.data(), static_cast<uint32_t>(s.size())).ToHex();
}
std::string City32Hex(const std::string& s) { return ComputeCity32(s.data(), static_cast<uint32_t>(s.size())).ToHex(); }
std::string City64Hex(const std::string& s) { return ComputeCity64(s.data(), static_cast<uint32_t>(s.size())).ToHex(); }
std::string MD6Hex(const std::string& s) { return ComputeMD6(s.data(), static_cast<uint32_t>(s.size())).ToHex(); }

const std::string kFox = "The quick brown fox jumps over the lazy dog";

// The 32-bit results print as a number, high digit first, while the 128-bit Murmur results print
// their bytes in memory order. So the word 2f1583c3 appears as c383152f at the start of the
// Murmur3C text.
TEST(HashTest, TextFormsFollowEachHashLayout) {
    const TextHashCase cases[] = {
        {"Murmur3A", Murmur3AHex, "", "00000000"},
        {"Murmur3A", Murmur3AHex, "hello", "248bfa47"},
        {"Murmur3A", Murmur3AHex, kFox, "2e4ff723"},
        // h1..h4 = 2f1583c3 ecee2c67 5d7bf66c e5e91d2c, each written little-endian.
        {"Murmur3C", Murmur3CHex, kFox, "c383152f672ceeec6cf67b5d2c1de9e5"},
        {"Murmur3C", Murmur3CHex, "", "00000000000000000000000000000000"},
        // h1, h2 = e34bbc7bbc071b6c 7a433ca9c49a9347, each written little-endian.
        {"Murmur3F", Murmur3FHex, kFox, "6c1b07bc7bbc4be347939ac4a93c437a"},
        {"CityHash32", City32Hex, "", "dc56d17a"},
        {"CityHash64", City64Hex, "", "9ae16a3b2f90404f"},
        // MD6-128 values agree with a second, independently written implementation.
        {"MD6", MD6Hex, "", "032f75b3ca02a393196a818328bd32e8"},
        {"MD6", MD6Hex, "abc", "8db50d79cf42fe7d1807ebaa15329c61"},
        {"MD6", MD6Hex, kFox, "7b428f5ec47e0174faf31dc7c89590c6"},
    };
    for (const TextHashCase& c : cases) EXPECT_EQ(c.hash(c.input), c.hex) << c.name << " of '" << c.input << "'";
}

TEST(HashTest, WrappersTreatMissingDataAsNoBytes) {
    // The length of 8 must be dropped together with the null pointer, or the hash would read from
    // address zero.
    EXPECT_EQ(ComputeMurmur3A(nullptr, 8), ComputeMurmur3A("", 0));
    EXPECT_EQ(ComputeMurmur3C(nullptr, 8), ComputeMurmur3C("", 0));
    EXPECT_EQ(ComputeMurmur3F(nullptr, 8), ComputeMurmur3F("", 0));
    EXPECT_EQ(ComputeCity32(nullptr, 8), ComputeCity32("", 0));
    EXPECT_EQ(ComputeCity64(nullptr, 8), ComputeCity64("", 0));
    // MD6 refuses missing data; the digest stays zero.
    EXPECT_EQ(ComputeMD6(nullptr, 8), CHash128());
}

}  // namespace
