// The update engine's sizes outside the ThreadSanitizer test build, which alone divides
// them (launcher/CMakeLists.txt): this program is never built there, and has the full
// sizes that the release updater has.

#include <gtest/gtest.h>

#include <cstdint>

#include "foundation/files/c_path.h"
#include "foundation/hashes/c_hash160.h"
#include "launcher/update/c_downloaditem.h"
#include "launcher/update/update_sizes.h"

namespace {

TEST(UpdateSizesTest, AreTheFullOnesOutsideTheThreadSanitizerBuild) {
    using namespace update_size;
    EXPECT_EQ(kDivisor, 1u);
    const struct {
        const char* name;
        uint64_t value;
        uint64_t full;
    } sizes[] = {
        {"kStreamAbove", kStreamAbove, 16 * kMiB},
        {"kPartBlock", kPartBlock, 1 * kMiB},
        {"kReceiveBuffer", kReceiveBuffer, 512 * kKiB},
        {"kPartReadSlice", kPartReadSlice, 64 * kKiB},
        {"kMaxInitialReserve", kMaxInitialReserve, 64 * kMiB},
        {"kMaxBytesInFlight", kMaxBytesInFlight, 4 * kMiB},
        {"kMaxBytesAwaitingWrite", kMaxBytesAwaitingWrite, 64 * kMiB},
        {"kDecryptStep", kDecryptStep, 4 * kMiB},
        {"kInflatePiece", kInflatePiece, 1 * kMiB},
        {"kWholeInflateLimit", kWholeInflateLimit, 1 * kMiB},
        {"kDigestWindow", kDigestWindow, 256 * kKiB},
        {"kThreadedSinkFrom", kThreadedSinkFrom, 8 * kMiB},
        {"kFileWriteBackStep", kFileWriteBackStep, 16 * kMiB},
        {"kArchiveWriteBackStep", kArchiveWriteBackStep, 16 * kMiB},
        {"kMaxBytesInWork", kMaxBytesInWork, 64 * kMiB},
        {"kRoomPiece", kRoomPiece, 8 * kMiB},
        {"kRoomWriteBackStep", kRoomWriteBackStep, 32 * kMiB},
        {"kCopyChunk", kCopyChunk, 64 * kMiB},
        {"kCopyBuffer", kCopyBuffer, 4 * kMiB},
        {"kSumPiece", kSumPiece, 1 * kMiB},
        {"kCheckReadChunk", kCheckReadChunk, 1 * kMiB},
        {"kUnknownSizeLimit", kUnknownSizeLimit, 256 * kMiB},
        {"kMaxManifestSize", kMaxManifestSize, 128 * kMiB},
        {"kCompactionThreshold", kCompactionThreshold, 104857600},
        {"kHostAddressMaxReply", kHostAddressMaxReply, 64 * kKiB},
    };
    for (const auto& size : sizes) {
        EXPECT_EQ(size.value, size.full) << size.name;
    }
    // The engine goes by them: a download of 16 MiB is held in memory, one byte more is
    // streamed to its ".part" file.
    const CDownloadItem held(nullptr, CHash160(), 0, 16 * kMiB, false, CPath("held.part"));
    const CDownloadItem streamed(nullptr, CHash160(), 0, 16 * kMiB + 1, false, CPath("streamed.part"));
    EXPECT_FALSE(held.IsStreamed());
    EXPECT_TRUE(streamed.IsStreamed());
}

}  // namespace
