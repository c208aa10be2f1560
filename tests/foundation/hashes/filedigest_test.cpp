/*
 * Runs CFileDigest over real files on disk and compares its SHA-1, CRC-32 and size with known
 * answers or with the in-memory hashes of the same bytes. The fixture gives each test a fresh
 * directory under /tmp and removes it afterwards, and Write() puts a file there and returns the
 * path that goes straight into Compute(). The getters are read only after Compute(), since they
 * report the result of the latest call.
 */
#include "foundation/hashes/c_filedigest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

class FileDigestTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp() replaces the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/filedigest_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string Write(const std::string& name, const std::string& bytes) {
        const std::string path = dir_ + "/" + name;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed to Compute().
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    std::string dir_;
};

struct DigestCase {
    std::string content;
    std::string sha1;
    std::string crc32;
};

TEST_F(FileDigestTest, KnownAnswers) {
    // More than one read chunk, with a tail, so the chunk seams are covered.
    std::string large(3 * (1 << 20) + 17, '\0');
    // The 26-letter cycle does not divide 2^20, so the second megabyte starts at letter 22 ('w')
    // instead of 'a', and chunks read twice or out of order change the digest.
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
    const DigestCase cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709", "00000000"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d", "352441c2"},
        {"123456789", "f7c3bc1d808e04732adf679965ccc34ca7ae3441", "cbf43926"},
    };
    for (const DigestCase& c : cases) {
        CFileDigest digest;
        ASSERT_TRUE(digest.Compute(Write("f", c.content), CFileDigest::kSHA1 | CFileDigest::kCRC32));
        EXPECT_EQ(digest.GetSHA1().ToHex(), c.sha1) << c.content;
        EXPECT_EQ(digest.GetCRC32().ToHex(), c.crc32) << c.content;
        EXPECT_EQ(digest.GetSize(), c.content.size());
    }

    // Files around the smallest and the largest read buffer, and the large file, against
    // the in-memory digests of the same bytes.
    for (const size_t size : {size_t{4095}, size_t{4096}, size_t{4097}, size_t{(1 << 20) - 1}, size_t{1 << 20},
                              size_t{(1 << 20) + 1}, large.size()}) {
        const std::string content = large.substr(0, size);
        CFileDigest digest;
        ASSERT_TRUE(digest.Compute(Write("large", content), CFileDigest::kSHA1 | CFileDigest::kCRC32));
        CHash160 sha1;
        ASSERT_TRUE(sha1.ComputeSHA1(content.data(), static_cast<uint32_t>(content.size())));
        CHash32 crc;
        crc.ComputeCRC32(content.data(), static_cast<uint32_t>(content.size()));
        EXPECT_EQ(digest.GetSHA1(), sha1) << size;
        EXPECT_EQ(digest.GetCRC32(), crc) << size;
        EXPECT_EQ(digest.GetSize(), content.size()) << size;
    }
}

TEST_F(FileDigestTest, ComputesOnlyWhatIsAsked) {
    CFileDigest digest;
    ASSERT_TRUE(digest.Compute(Write("f", "abc"), CFileDigest::kCRC32));
    EXPECT_EQ(digest.GetSHA1(), CHash160());
    EXPECT_EQ(digest.GetCRC32().ToHex(), "352441c2");
}

TEST_F(FileDigestTest, MissingFileOrDirectoryFailsAndClearsOldValues) {
    CFileDigest digest;
    ASSERT_TRUE(digest.Compute(Write("f", "abc"), CFileDigest::kSHA1 | CFileDigest::kCRC32));
    EXPECT_FALSE(digest.Compute(dir_ + "/missing", CFileDigest::kSHA1 | CFileDigest::kCRC32));
    EXPECT_EQ(digest.GetSHA1(), CHash160());
    EXPECT_EQ(digest.GetCRC32().GetValue(), 0u);
    EXPECT_EQ(digest.GetSize(), 0u);
    // The path exists here, so a successful existence check alone must not count as success.
    EXPECT_FALSE(digest.Compute(dir_, CFileDigest::kSHA1));
}

}  // namespace
