// Reading a ".part" file while its transfer still writes it: the reader inflates what is
// published, waits for more, and gives up without a trace when the transfer does.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/hashes/c_hash160.h"
#include "launcher/update/c_partprogress.h"
#include "launcher/update/file_check_support.h"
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
// source where it was, damaged or not.
TEST_P(GrowingFileTest, FollowsTheTransfer) {
    const SGrowingCase& c = GetParam();
    test_support::TempDirectory folder;
    ASSERT_TRUE(folder.IsValid());
    const std::string content = update_test::PatternContent(3 * 1024 * 1024 + 4321, 7);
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
        const size_t slice = 256 * 1024;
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

}  // namespace
