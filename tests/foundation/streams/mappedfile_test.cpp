// The mapped file's reads of its own bytes: where a view lies in the file, and reading a
// range from the file itself rather than through the mapping.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/files/c_path.h"
#include "foundation/streams/c_mappedfile.h"

namespace {

class MappedFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vm-mappedfile-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base_ = pattern;
        path_ = base_ + "/data.bin";
        for (uint32_t i = 0; i < kSize; ++i) {
            bytes_.push_back(static_cast<char>(i * 31 + i / 251));
        }
        std::ofstream out(path_, std::ios::binary);
        out.write(bytes_.data(), static_cast<std::streamsize>(bytes_.size()));
        ASSERT_TRUE(out.good());
    }

    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(base_, ignored);
    }

    // Not a multiple of the page size, so that the last page is partly past the end.
    static constexpr uint32_t kSize = 3 * 4096 + 123;
    std::string base_;
    std::string path_;
    std::string bytes_;
};

TEST_F(MappedFileTest, ReadAtCopiesRangesInsideTheFileAndRefusesTheRest) {
    CMappedFile file;
    ASSERT_TRUE(file.Open(CPath(path_, CPath::kSystem)));
    struct Case {
        const char* name;
        uint64_t offset;
        uint32_t length;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"whole file", 0, kSize, true},
        {"across a page boundary", 4000, 200, true},
        {"last byte", kSize - 1, 1, true},
        {"empty at the end", kSize, 0, true},
        {"one byte past the end", kSize - 10, 11, false},
        {"starts past the end", kSize + 1, 0, false},
        {"offset that wraps", UINT64_MAX - 2, 8, false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out(c.length + 1, 0xEE);
        ASSERT_EQ(file.ReadAt(c.offset, out.data(), c.length), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(std::string(out.begin(), out.begin() + c.length), bytes_.substr(c.offset, c.length)) << c.name;
        }
        // Never a byte more than asked for.
        EXPECT_EQ(out[c.length], 0xEE) << c.name;
    }
    file.Close();
    uint8_t byte = 0;
    EXPECT_FALSE(file.ReadAt(0, &byte, 1));
}

TEST_F(MappedFileTest, ReadAtReportsAFileCutBehindItsBack) {
    CMappedFile file;
    ASSERT_TRUE(file.Open(CPath(path_, CPath::kSystem)));
    ASSERT_EQ(::truncate(path_.c_str(), 4096), 0);
    // Touching the lost pages through the mapping would kill the process; a read fails.
    std::vector<uint8_t> out(kSize);
    EXPECT_FALSE(file.ReadAt(0, out.data(), kSize));
    EXPECT_FALSE(file.ReadAt(5000, out.data(), 10));
    ASSERT_TRUE(file.ReadAt(0, out.data(), 4096));
    EXPECT_EQ(std::string(out.begin(), out.begin() + 4096), bytes_.substr(0, 4096));
}

TEST_F(MappedFileTest, OffsetsAreFoundOnlyForBytesInsideTheMapping) {
    CMappedFile file;
    uint64_t offset = 99;
    const uint8_t outside[4] = {};
    EXPECT_FALSE(file.GetOffsetOf(outside, 1, offset));
    ASSERT_TRUE(file.Open(CPath(path_, CPath::kSystem)));
    const uint8_t* view = file.GetBytes(5000, 100);
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(file.GetOffsetOf(view, 100, offset));
    EXPECT_EQ(offset, 5000u);
    ASSERT_TRUE(file.GetOffsetOf(file.GetBytes(0, kSize), kSize, offset));
    EXPECT_EQ(offset, 0u);
    // A range running past the end, a foreign pointer, no pointer.
    EXPECT_FALSE(file.GetOffsetOf(view, kSize, offset));
    EXPECT_FALSE(file.GetOffsetOf(outside, 1, offset));
    EXPECT_FALSE(file.GetOffsetOf(nullptr, 0, offset));
    // What the offset names is what the mapping shows.
    uint8_t copy[100];
    ASSERT_TRUE(file.GetOffsetOf(view, 100, offset));
    ASSERT_TRUE(file.ReadAt(offset, copy, 100));
    EXPECT_EQ(std::string(copy, copy + 100), std::string(view, view + 100));
}

}  // namespace
