// Reading a ".part" file while its transfer still writes it: the reader inflates what is
// published, waits for more, and gives up without a trace when the transfer does.

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/hashes/c_hash160.h"
#include "launcher/update/c_partprogress.h"
#include "launcher/update/file_check_support.h"
#include "launcher/update/update_sizes.h"
#include "support/stand_in_server.h"
#include "update_test_support.h"

namespace {

namespace fs = std::filesystem;

TEST(PartProgressTest, WaitsForMoreBytesOrAFinalState) {
    CPartProgress progress;
    uint64_t available = 0;
    progress.Publish(10);
    EXPECT_EQ(progress.Wait(0, available), CPartProgress::EState::kGrowing);
    EXPECT_EQ(available, 10u);

    std::thread publisher([&] { progress.Publish(25); });
    EXPECT_EQ(progress.Wait(10, available), CPartProgress::EState::kGrowing);
    EXPECT_EQ(available, 25u);
    publisher.join();

    // Once final, the state and the count stay.
    progress.Complete(40);
    progress.Abandon();
    progress.Publish(99);
    EXPECT_EQ(progress.Wait(40, available), CPartProgress::EState::kComplete);
    EXPECT_EQ(available, 40u);
}

enum class EEnd { kComplete, kAbandon };

struct SGrowingCase {
    const char* name;
    bool damaged;  // one byte in the middle of the deflated data flipped
    EEnd end;
    EStoredInflate expected;
};

class GrowingFileTest : public ::testing::TestWithParam<SGrowingCase> {};

// A feeder appends the gzip file in slices, publishing each; the reader follows. Only a
// complete transfer's file counts: an abandoned one leaves no target behind and its
// source where it was, damaged or not. The content is three inflate windows and a little
// more (3 MiB at full size), fed in quarters of a window: the reader waits for bytes in
// the middle of its windows and reads, and digests and writes them inline.
TEST_P(GrowingFileTest, FollowsTheTransfer) {
    const SGrowingCase& c = GetParam();
    test_support::TempDirectory folder;
    ASSERT_TRUE(folder.IsValid());
    const size_t window = update_size::kInflatePiece;
    static_assert(3 * update_size::kInflatePiece + 4321 < update_size::kThreadedSinkFrom, "handled inline");
    const std::string content = update_test::PatternContent(3 * window + 4321, 7);
    std::string gzip = update_test::GzipOf(content, folder.Path() + "scratch.gz");
    if (c.damaged) {
        gzip[gzip.size() / 2] = static_cast<char>(gzip[gzip.size() / 2] ^ 0x55);
    }
    const std::string source = folder.Path() + "file.part";
    const std::vector<std::string> targets = {folder.Path() + "a/one.tmp", folder.Path() + "two.tmp"};
    fs::create_directories(folder.Path() + "a");

    CPartProgress progress;
    std::thread feeder([&] {
        std::ofstream out(source, std::ios::binary);
        const size_t slice = window / 4;
        // An abandoned transfer stops halfway.
        const size_t last = c.end == EEnd::kComplete ? gzip.size() : gzip.size() / 2 + slice;
        for (size_t at = 0; at < last; at += slice) {
            const size_t length = std::min(slice, gzip.size() - at);
            out.write(gzip.data() + at, static_cast<std::streamsize>(length));
            out.flush();
            progress.Publish(at + length);
        }
        if (c.end == EEnd::kComplete) {
            progress.Complete(gzip.size());
        } else {
            progress.Abandon();
        }
    });
    CHash160 digest;
    const EStoredInflate result = InflateGrowingFile(source, progress, targets, content.size(), digest);
    feeder.join();

    EXPECT_EQ(result, c.expected);
    EXPECT_TRUE(fs::exists(source));
    if (result == EStoredInflate::kDone) {
        CHash160 expected;
        expected.ComputeSHA1(content.data(), static_cast<uint32_t>(content.size()));
        EXPECT_EQ(digest, expected);
        for (const std::string& target : targets) {
            EXPECT_TRUE(update_test::ReadFile(target) == content) << target;
        }
    }
    if (result == EStoredInflate::kAbandoned) {
        for (const std::string& target : targets) {
            EXPECT_FALSE(fs::exists(target)) << target;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, GrowingFileTest,
    ::testing::Values(SGrowingCase{"complete", false, EEnd::kComplete, EStoredInflate::kDone},
                      SGrowingCase{"abandoned", false, EEnd::kAbandon, EStoredInflate::kAbandoned},
                      // Bad bytes of a transfer that is then given up are its own fault.
                      SGrowingCase{"damaged_then_abandoned", true, EEnd::kAbandon, EStoredInflate::kAbandoned},
                      // A complete transfer's bad bytes are the file's.
                      SGrowingCase{"damaged_and_complete", true, EEnd::kComplete, EStoredInflate::kDamaged}),
    [](const ::testing::TestParamInfo<SGrowingCase>& info) { return std::string(info.param.name); });

// A stored download copied into an archive as it is: the extent names exactly its
// deflated bytes, whatever the header holds, and a file that is more or less than one
// gzip member is refused.
std::string GzipWithHeader(const std::string& content, bool fields) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    gz_header header{};
    std::string extra = "xtra";
    std::string name = "world.pak";
    std::string comment = "a comment";
    if (fields) {
        header.extra = reinterpret_cast<Bytef*>(extra.data());
        header.extra_len = static_cast<uInt>(extra.size());
        header.name = reinterpret_cast<Bytef*>(name.data());
        header.comment = reinterpret_cast<Bytef*>(comment.data());
        header.hcrc = 1;
        EXPECT_EQ(deflateSetHeader(&stream, &header), Z_OK);
    }
    std::string out(content.size() + 1024, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    stream.avail_in = static_cast<uInt>(content.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

std::string RawInflate(const std::string& deflated, size_t size) {
    z_stream stream{};
    EXPECT_EQ(inflateInit2(&stream, -15), Z_OK);
    std::string out(size, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated.data()));
    stream.avail_in = static_cast<uInt>(deflated.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = inflate(&stream, Z_FINISH);
    inflateEnd(&stream);
    return result == Z_STREAM_END && stream.avail_in == 0 ? out : std::string("not one deflate stream");
}

TEST(StoredInflateTest, ExtentNamesExactlyTheDeflatedBytes) {
    test_support::TempDirectory folder;
    ASSERT_TRUE(folder.IsValid());
    // Two inflate windows and more (2.3 MiB at full size), read in several pieces.
    const std::string content = update_test::PatternContent(2 * update_size::kInflatePiece + 17, 3) +
                                std::string(update_size::Scaled(300000), 'z');
    CHash160 expected;
    expected.ComputeSHA1(content.data(), static_cast<uint32_t>(content.size()));
    const struct {
        const char* name;
        std::string bytes;
        EStoredInflate result;
    } cases[] = {
        {"plain header", GzipWithHeader(content, false), EStoredInflate::kDone},
        {"name, comment, extra field and header CRC", GzipWithHeader(content, true), EStoredInflate::kDone},
        {"bytes after the trailer", GzipWithHeader(content, false) + "tail", EStoredInflate::kDamaged},
        {"cut before the trailer's end", GzipWithHeader(content, false).substr(0, GzipWithHeader(content, false).size() - 3),
         EStoredInflate::kDamaged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = folder.Path() + "download.part";
        update_test::WriteFile(source, c.bytes);
        const std::string target = folder.Path() + "content";
        CHash160 digest;
        // Followed while it arrives, the file gives the same extent as once stored.
        SGzipExtent followed;
        CPartProgress progress;
        std::thread feeder([&] {
            progress.Publish(c.bytes.size() / 3);
            progress.Publish(c.bytes.size() - 5);
            progress.Complete(c.bytes.size());
        });
        EXPECT_EQ(InflateGrowingFile(source, progress, {target}, content.size(), digest, nullptr, {}, nullptr, &followed),
                  c.result);
        feeder.join();
        SGzipExtent extent;
        EXPECT_EQ(InflateStoredFile(source, {target}, content.size(), digest, nullptr, &extent), c.result);
        if (c.result != EStoredInflate::kDone) {
            continue;
        }
        EXPECT_EQ(followed.dataOffset, extent.dataOffset);
        EXPECT_EQ(followed.dataLength, extent.dataLength);
        EXPECT_EQ(followed.crc, extent.crc);
        EXPECT_EQ(digest, expected);
        EXPECT_TRUE(update_test::ReadFile(target) == content);
        EXPECT_EQ(extent.crc, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(content.data()),
                                                          static_cast<uInt>(content.size()))));
        EXPECT_EQ(extent.dataOffset, GzipHeaderLength(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()));
        ASSERT_EQ(extent.dataOffset + extent.dataLength + 8, c.bytes.size());
        EXPECT_TRUE(RawInflate(c.bytes.substr(extent.dataOffset, extent.dataLength), content.size()) == content);
    }
    // Headers that are not whole, or not of a deflated member, have no length.
    const std::string whole = GzipWithHeader("x", true);
    const auto* bytes = reinterpret_cast<const uint8_t*>(whole.data());
    EXPECT_GT(GzipHeaderLength(bytes, whole.size()), 10u);
    EXPECT_EQ(GzipHeaderLength(bytes, 12), 0u);
    std::string stored = whole;
    stored[2] = 0;
    EXPECT_EQ(GzipHeaderLength(reinterpret_cast<const uint8_t*>(stored.data()), stored.size()), 0u);
}

}  // namespace
