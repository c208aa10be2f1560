#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/hashes/cityhash.h"

namespace {

// The pseudo-random bytes of the published CityHash test table.
std::vector<char> TableData() {
    const uint64_t k0 = 0xc3a5c85c97cb3127ull;
    std::vector<char> data(1 << 16);
    uint64_t a = 9, b = 777;
    for (size_t i = 0; i < data.size(); ++i) {
        a += b;
        b += a;
        a = (a ^ (a >> 41)) * k0;
        b = (b ^ (b >> 41)) * k0 + i;
        const uint8_t u = static_cast<uint8_t>(b >> 37);
        std::memcpy(&data[i], &u, 1);
    }
    return data;
}

struct TableCase {
    uint32_t length;  // hashed from offset length * length
    uint64_t city64;
    uint32_t city32;
};

TEST(CityHashTest, MatchesTestTableRows) {
    const std::vector<char> data = TableData();
    const TableCase cases[] = {
        {0, 0x9ae16a3b2f90404full, 0xdc56d17au},
        {1, 0x541150e87f415e96ull, 0x99929334u},
        {2, 0x0f3786a4b25827c1ull, 0x4252edb7u},
    };
    for (const TableCase& c : cases) {
        const char* s = data.data() + c.length * c.length;
        EXPECT_EQ(ComputeCityHash64(s, c.length), c.city64) << c.length;
        EXPECT_EQ(ComputeCityHash32(s, c.length), c.city32) << c.length;
    }
}

struct TextCase {
    size_t length;
    uint64_t city64;
    uint32_t city32;
};

std::string CityText(size_t n) {
    static const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = alphabet[(i * 7 + n) % alphabet.size()];
    return s;
}

// Both ends of every length class of both functions. CityHash64 up to 32
// bytes and CityHash32 up to 12 bytes agree with a separately written hash
// family that shares those paths; the longer classes pin our values so that
// any change to them shows.
TEST(CityHashTest, TextValuesPerLengthClass) {
    const TextCase cases[] = {
        {1, 0xa3b260215ec8f116ull, 0xea380acau},    {3, 0xf79520f4c18b49ebull, 0x8793f327u},
        {4, 0x4891d9d84a7d0acaull, 0x7486d1f3u},    {7, 0xa9d7814344a5d075ull, 0xe8c619ecu},
        {8, 0x79261a4d6aa5d341ull, 0x4607d2d5u},    {12, 0xd6e71ea9595df716ull, 0x5d07b66fu},
        {13, 0xea7e9ea2257367fcull, 0xcbba34c4u},   {16, 0x75ba79ace41577bdull, 0xc52f551du},
        {17, 0x2449fd8a7cfefabaull, 0xa6a456c5u},   {24, 0x02613cd4b4ce9e26ull, 0xf0133ad8u},
        {25, 0xed8fdf02c5553aadull, 0x682335adu},   {32, 0xa884b15c71502ed6ull, 0xdc3ccbccu},
        {33, 0x85072e5c29507f5dull, 0x9845aa8fu},   {64, 0x31f79d99ae149199ull, 0xe5e569aau},
        {65, 0x7fc35aa8212c4148ull, 0x5cd98b72u},   {128, 0x3fe85c106aa27b74ull, 0xc9362e40u},
        {129, 0xc29a7b89fb9b78c4ull, 0xf5b85287u},  {1024, 0xeecee5c038e3b2abull, 0x1874e5adu},
    };
    for (const TextCase& c : cases) {
        const std::string s = CityText(c.length);
        EXPECT_EQ(ComputeCityHash64(s.data(), static_cast<uint32_t>(c.length)), c.city64) << c.length;
        EXPECT_EQ(ComputeCityHash32(s.data(), static_cast<uint32_t>(c.length)), c.city32) << c.length;
    }
}

// Bytes from 0x80 up enter the short 32-bit path as signed values.
TEST(CityHashTest, ShortInputAddsBytesAsSigned) {
    const char high[] = {static_cast<char>(0x80), static_cast<char>(0xff)};
    const char low[] = {0x00, 0x7f};
    EXPECT_NE(ComputeCityHash32(high, 1), ComputeCityHash32(low, 1));
    EXPECT_NE(ComputeCityHash32(high + 1, 1), ComputeCityHash32(low + 1, 1));
}

// Every length from a heap block of exactly that size (the address sanitizer
// fails a read past it), and every byte position must change the result when
// it is flipped: an offset mistake in one length class leaves a byte unread.
TEST(CityHashTest, EveryByteCountsAndNoneBeyond) {
    for (uint32_t length = 0; length <= 200; ++length) {
        auto block = std::make_unique<char[]>(length > 0 ? length : 1);
        for (uint32_t i = 0; i < length; ++i) block[i] = static_cast<char>(i * 31 + length);
        const uint64_t base64 = ComputeCityHash64(block.get(), length);
        const uint32_t base32 = ComputeCityHash32(block.get(), length);
        for (uint32_t i = 0; i < length; ++i) {
            block[i] ^= 0x01;
            EXPECT_NE(ComputeCityHash64(block.get(), length), base64) << "length " << length << " byte " << i;
            EXPECT_NE(ComputeCityHash32(block.get(), length), base32) << "length " << length << " byte " << i;
            block[i] ^= 0x01;
        }
    }
}

TEST(CityHashTest, MissingDataHashesAsEmpty) {
    EXPECT_EQ(ComputeCityHash64(nullptr, 50), ComputeCityHash64("", 0));
    EXPECT_EQ(ComputeCityHash32(nullptr, 50), ComputeCityHash32("", 0));
}

}  // namespace
