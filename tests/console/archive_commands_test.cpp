/*
 * Runs the VerifyArchive command on small zip files built byte by byte in a temporary folder, and
 * compares the lines it adds to the console output. Each test first counts the lines already
 * there, so that earlier output does not enter the comparison.
 */
#include "console/archive_commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "console/console_fixture.h"

namespace {

using console_test::ConsoleTest;

// A stored entry "a" holding "abc", as a minimal archive; crc is what its headers state.
std::string TinyArchive(uint32_t crc) {
    // Low byte first, as zip headers need: le16(20) gives the bytes 14 00. The braces build a
    // string of exactly two characters, so zero bytes are kept.
    auto le16 = [](uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
    auto le32 = [&](uint32_t v) { return le16(static_cast<uint16_t>(v)) + le16(static_cast<uint16_t>(v >> 16)); };
    const std::string local = le32(0x04034b50) + le16(20) + le16(0) + le16(0) + le32(0) + le32(crc) + le32(3) +
                              le32(3) + le16(1) + le16(0) + "a" + "abc";
    // The last le32(0) is the offset of the local header, which starts the archive.
    const std::string central = le32(0x02014b50) + le16(20) + le16(20) + le16(0) + le16(0) + le32(0) + le32(crc) +
                                le32(3) + le32(3) + le16(1) + le16(0) + le16(0) + le16(0) + le16(0) + le32(0) +
                                le32(0) + "a";
    // The directory takes 46 + 1 = 47 bytes and starts at offset 34, after the 30-byte local
    // header, the name and three content bytes.
    const std::string end = le32(0x06054b50) + le16(0) + le16(0) + le16(1) + le16(1) +
                            le32(static_cast<uint32_t>(central.size())) + le32(static_cast<uint32_t>(local.size())) +
                            le16(0);
    return local + central + end;
}

class ArchiveCommandsTest : public ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        RegisterArchiveCommands();
        // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array.
        char pattern[] = "/tmp/vm-archive-cmd-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override {
        // With an error code remove_all reports a failure without throwing for it, so the base
        // class is still torn down.
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        ConsoleTest::TearDown();
    }

    std::string Put(const std::string& name, const std::string& bytes) {
        const std::string path = folder_ + "/" + name;
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before its path is used.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    std::string folder_;
};

TEST_F(ArchiveCommandsTest, VerifyArchiveLogsOnlyWhatItFinds) {
    const uint32_t crcOfAbc = 0x352441c2;
    struct Case {
        std::string file;
        std::vector<std::string> lines;  // expected output, from the first line on
    };
    // Flipping one bit of the stated CRC leaves the content "abc" intact, so the second case fails
    // on the checksum alone.
    const std::vector<Case> cases = {
        {Put("good.zip", TinyArchive(crcOfAbc)), {}},
        {Put("bad.zip", TinyArchive(crcOfAbc ^ 1)), {"a: error decompressing file"}},
        {folder_ + "/missing.zip", {folder_ + "/missing.zip: unable to open archive"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const size_t before = OutputLines().size();
        std::string output;
        EXPECT_TRUE(Run("VerifyArchive \"" + c.file + "\"", &output).empty());
        EXPECT_EQ(output, "") << "the command prints nothing of its own";
        const std::vector<std::string> lines = OutputLines();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()), c.lines);
    }
}

TEST_F(ArchiveCommandsTest, VerifyArchiveWithoutAPathVerifiesNothing) {
    const size_t before = OutputLines().size();
    Run("VerifyArchive");
    const std::vector<std::string> lines = OutputLines();
    // The console refuses the call; no verifier line follows.
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(), "Insufficient number of arguments to command 'VerifyArchive', have 0 expected at least 1");
}

}  // namespace
