// Stopping the writer while a large download is being inflated from its file: a cancel
// or a failure answers at once, the work on the file leaves nothing of itself, and the
// download stays for the next run. And the count of written bytes while such a file is
// written.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/archives/c_zipreader.h"
#include "foundation/documents/c_manifestentry.h"
#include "foundation/files/c_filemanager.h"
#include "foundation/files/c_path.h"
#include "foundation/hashes/c_filedigest.h"
#include "foundation/hashes/c_hash160.h"
#include "foundation/hashes/c_hash32.h"
#include "launcher/update/c_partprogress.h"
#include "launcher/update/c_updatecontroller.h"
#include "launcher/update/c_updatewriter.h"
#include "launcher/update/c_versioninfo.h"
#include "launcher/update/update_sizes.h"
#include "launcher/update/update_test_support.h"
#include "support/stand_in_server.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kWriterMiB = 1024 * 1024;
// Large enough that inflating it whole takes seconds, however fast the machine.
constexpr uint64_t kLargeSize = 1024 * kWriterMiB;

// A gzip file of size bytes made of one repeated block, written as stored deflate blocks:
// cheap to make and to read, and inflated at the pace of any incompressible file.
struct SLargeGzip {
    std::string path;
    CHash160 digest;
    uint64_t fileSize = 0;
};

bool MakeLargeGzip(const std::string& path, uint64_t size, SLargeGzip& made) {
    const std::string block = update_test::PatternContent(kWriterMiB + 7, 41);
    std::ofstream out(path, std::ios::binary);
    z_stream stream{};
    if (!out || deflateInit2(&stream, 0, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return false;
    }
    EVP_MD_CTX* sha1 = EVP_MD_CTX_new();
    EVP_DigestInit_ex(sha1, EVP_sha1(), nullptr);
    std::vector<unsigned char> room(2 * kWriterMiB);
    uint64_t left = size;
    bool ok = true;
    while (ok) {
        const uint64_t length = std::min<uint64_t>(left, block.size());
        left -= length;
        EVP_DigestUpdate(sha1, block.data(), length);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
        stream.avail_in = static_cast<uInt>(length);
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int result = Z_OK;
        do {
            stream.next_out = room.data();
            stream.avail_out = static_cast<uInt>(room.size());
            result = deflate(&stream, flush);
            out.write(reinterpret_cast<const char*>(room.data()),
                      static_cast<std::streamsize>(room.size() - stream.avail_out));
        } while (stream.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
        ok = result == Z_OK || result == Z_STREAM_END;
        if (left == 0) {
            break;
        }
    }
    deflateEnd(&stream);
    unsigned int length = 0;
    EVP_DigestFinal_ex(sha1, made.digest.GetWritableData(), &length);
    EVP_MD_CTX_free(sha1);
    out.close();
    made.path = path;
    made.fileSize = fs::file_size(path);
    return ok && out.good();
}

enum class EReader { kFollower, kWorker };
enum class EWriterStop { kFlush, kClear };

struct SStopCase {
    const char* name;
    EReader reader;
    EWriterStop stop;
};

// A parameterised suite whose cases share one large gzip file, made once in a folder of the
// suite's own and removed with it after the last case. Suite names where the file lies in
// that folder (kLargeName) and its content size (kContentSize), and may lay out the folder
// before the file is made (LayFolder).
template <typename Case, typename Suite>
class LargeGzipSuite : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() {
        folder_ = new test_support::TempDirectory();
        ASSERT_TRUE(folder_->IsValid());
        Suite::LayFolder(folder_->Path());
        large_ = new SLargeGzip();
        ASSERT_TRUE(MakeLargeGzip(folder_->Path() + Suite::kLargeName, Suite::kContentSize, *large_));
    }
    static void TearDownTestSuite() {
        delete large_;
        large_ = nullptr;
        // Removes the large file.
        delete folder_;
        folder_ = nullptr;
    }
    static void LayFolder(const std::string&) {}

    static inline test_support::TempDirectory* folder_ = nullptr;
    static inline SLargeGzip* large_ = nullptr;
};

// One large file for every case: each leaves it where it was.
class WriterStopTest : public LargeGzipSuite<SStopCase, WriterStopTest> {
protected:
    friend class LargeGzipSuite<SStopCase, WriterStopTest>;
    static constexpr uint64_t kContentSize = kLargeSize;
    static constexpr const char* kLargeName = "game/updater_resume_data/large.part";

    static void LayFolder(const std::string& folder) {
        fs::create_directories(folder + "game/updater_resume_data");
        fs::create_directories(folder + "user");
    }
};

// The transfer is complete (or the file stored) and its reader has just begun: the stop
// does not wait for the rest of the file.
TEST_P(WriterStopTest, StopsTheReaderOfALargeFileAtOnce) {
    const SStopCase& c = GetParam();
    ASSERT_NE(large_, nullptr);
    ASSERT_FALSE(large_->path.empty());
    const std::string game = folder_->Path() + "game/";
    SetPathRoots(game, folder_->Path() + "user/");
    CFileManager::CreateInstance();
    update_test::CTestController controller(CVersionInfo("vellmark", "main", "client", "windows", "x86", "1.0.0.0"),
                                            CPath("/"), CUpdateController::kModeUpdate);
    CUpdateWriter& writer = controller.GetWriter();
    CManifestEntry entry;
    entry.path = "big/world.pak";
    entry.uncompressedSize = static_cast<uint32_t>(kLargeSize);
    entry.size = static_cast<uint32_t>(large_->fileSize);
    entry.hash = large_->digest;
    writer.AddPending(large_->digest, &entry);
    const std::string temporary = writer.GetTemporaryFilePath(entry.path).GetSystemPathString();
    const CPath part(large_->path, CPath::kSystem);

    if (c.reader == EReader::kFollower) {
        std::shared_ptr<CPartProgress> progress = writer.FollowPart(large_->digest, part);
        ASSERT_NE(progress, nullptr);
        progress->Publish(large_->fileSize);
        progress->Complete(large_->fileSize);
    } else {
        writer.QueueStored(large_->digest, part);
        writer.WriteStep();
    }
    // The reader is under way: its temporary file grows.
    ASSERT_TRUE(update_test::RunUntil([] {},
                                      [&] {
                                          std::error_code error;
                                          return fs::file_size(temporary, error) >= 8 * kWriterMiB && !error;
                                      },
                                      std::chrono::seconds(30)));

    const auto start = std::chrono::steady_clock::now();
    if (c.stop == EWriterStop::kFlush) {
        EXPECT_TRUE(writer.Flush());
    } else {
        writer.Clear();
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("[ figure ] %s: stopped in %lld ms (goal: within 100 ms)\n", c.name,
                static_cast<long long>(elapsed.count()));
    // A hang catcher, not a speed check: the goal is a benchmark's.
    EXPECT_LT(elapsed, std::chrono::seconds(30));

    // Nothing of the stopped work stays, nothing failed, and the download is kept whole.
    EXPECT_TRUE(writer.IsQueueEmpty());
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_NE(controller.GetState(), CUpdateController::kStateFailed) << controller.GetErrorText();
    EXPECT_EQ(fs::file_size(large_->path), large_->fileSize);
}

INSTANTIATE_TEST_SUITE_P(
    Readers, WriterStopTest,
    ::testing::Values(SStopCase{"follower_flush", EReader::kFollower, EWriterStop::kFlush},
                      SStopCase{"follower_clear", EReader::kFollower, EWriterStop::kClear},
                      SStopCase{"worker_flush", EReader::kWorker, EWriterStop::kFlush},
                      SStopCase{"worker_clear", EReader::kWorker, EWriterStop::kClear}),
    [](const ::testing::TestParamInfo<SStopCase>& info) { return std::string(info.param.name); });

// A large loose file whose bytes were all read and written while its transfer still ran,
// after which the transfer ends badly and is tried again: the new attempt writes nothing
// over the finished temporary file, whether it is cancelled or completes.
TEST(WriterRetryTest, AnAttemptAfterTheFileIsWrittenLeavesItsTemporaryFileAlone) {
    struct Case {
        const char* name;
        bool completes;  // the new attempt completes; otherwise the update is cancelled during it
    };
    for (const Case& c : {Case{"Cancelled", false}, Case{"Completed", true}}) {
        SCOPED_TRACE(c.name);
        test_support::TempDirectory folder;
        ASSERT_TRUE(folder.IsValid());
        const std::string game = folder.Path() + "game/";
        fs::create_directories(game + "updater_resume_data");
        fs::create_directories(folder.Path() + "user");
        SetPathRoots(game, folder.Path() + "user/");
        CFileManager::CreateInstance();
        // Content that fills the last of three inflation windows but for a few bytes (3 MiB
        // at full size).
        SLargeGzip made;
        const uint64_t contentSize = 3 * update_size::kInflatePiece - 5;
        ASSERT_TRUE(MakeLargeGzip(folder.Path() + "made.gz", contentSize, made));
        const std::string part = game + "updater_resume_data/" + made.digest.ToHex() + ".part";
        const std::string bytes = update_test::ReadFile(made.path);

        update_test::CTestController controller(
            CVersionInfo("vellmark", "main", "client", "windows", "x86", "1.0.0.0"), CPath("/"),
            CUpdateController::kModeUpdate);
        CUpdateWriter& writer = controller.GetWriter();
        CManifestEntry entry;
        entry.path = "big/world.pak";
        entry.uncompressedSize = static_cast<uint32_t>(contentSize);
        entry.size = static_cast<uint32_t>(made.fileSize);
        entry.hash = made.digest;
        writer.AddPending(made.digest, &entry);
        const std::string temporary = writer.GetTemporaryFilePath(entry.path).GetSystemPathString();
        auto temporaryIsWhole = [&] {
            CFileDigest digest;
            return fs::exists(temporary) && digest.Compute(temporary, CFileDigest::kSHA1) &&
                   digest.GetSize() == contentSize && digest.GetSHA1() == made.digest;
        };

        // Every byte is in the ".part" file before the transfer has ended: the reader
        // writes the whole file, and the writer takes it in.
        update_test::WriteFile(part, bytes);
        std::shared_ptr<CPartProgress> first = writer.FollowPart(made.digest, CPath(part, CPath::kSystem));
        ASSERT_NE(first, nullptr);
        first->Publish(made.fileSize);
        ASSERT_TRUE(update_test::RunUntil([&] { writer.WriteStep(); }, [&] { return writer.IsQueueEmpty(); },
                                          std::chrono::seconds(60)));
        ASSERT_TRUE(temporaryIsWhole());
        EXPECT_FALSE(fs::exists(part));

        // The transfer fails after all: its bytes are given up, and it is tried again.
        first->Abandon();
        std::shared_ptr<CPartProgress> second = writer.FollowPart(made.digest, CPath(part, CPath::kSystem));
        EXPECT_TRUE(second == nullptr);
        if (c.completes) {
            update_test::WriteFile(part, bytes);
            if (second != nullptr) {
                second->Publish(made.fileSize);
                second->Complete(made.fileSize);
            } else {
                writer.QueueStored(made.digest, CPath(part, CPath::kSystem));
            }
            ASSERT_TRUE(update_test::RunUntil([&] { writer.WriteStep(); }, [&] { return writer.IsQueueEmpty(); },
                                              std::chrono::seconds(60)));
            // Nothing waits for it: the download is done with.
            EXPECT_FALSE(fs::exists(part));
        } else {
            if (second != nullptr) {
                second->Abandon();
            }
            EXPECT_TRUE(writer.Flush());
        }
        EXPECT_TRUE(temporaryIsWhole());
        EXPECT_NE(controller.GetState(), CUpdateController::kStateFailed) << controller.GetErrorText();
    }
}

// The count of written bytes while a large download arrives and is written: it grows with
// what reaches the temporary files and the archive, never goes back, stays short of the
// whole until the file is whole, and ends at the bytes to write.
struct SCountEntry {
    const char* path;
    const char* archive;  // empty for a loose file
    uint32_t flags;
};

struct SCountCase {
    const char* name;
    std::vector<SCountEntry> entries;  // all of the same content
};

// The content is 48 MiB at full size, scaled as the engine's sizes are: many inflate
// windows to count across, the second thread of the inflation's sink, the write-back step
// of new files several times, and the room's copy in pieces past its write-back step.
class WriterCountTest : public LargeGzipSuite<SCountCase, WriterCountTest> {
protected:
    friend class LargeGzipSuite<SCountCase, WriterCountTest>;
    static constexpr uint64_t kContentSize = update_size::Scaled(48 * kWriterMiB) + 5;
    static_assert(kContentSize >= 32 * update_size::kInflatePiece && kContentSize >= update_size::kThreadedSinkFrom,
                  "many windows, and the sink's second thread");
    static_assert(kContentSize > 2 * update_size::kFileWriteBackStep && kContentSize > update_size::kRoomWriteBackStep,
                  "several write-back steps of new files, and the room's write-back step");
    static constexpr const char* kLargeName = "large.gz";
};

TEST_P(WriterCountTest, CountsALargeFileAsItIsWritten) {
    const SCountCase& c = GetParam();
    ASSERT_NE(large_, nullptr);
    const std::string game = folder_->Path() + c.name + "/game/";
    fs::create_directories(game + "updater_resume_data");
    fs::create_directories(folder_->Path() + c.name + "/user");
    SetPathRoots(game, folder_->Path() + c.name + "/user/");
    CFileManager::CreateInstance();
    // The download as its transfer leaves it; the writer removes it once written.
    const std::string partPath = game + "updater_resume_data/" + large_->digest.ToHex() + ".part";
    fs::copy_file(large_->path, partPath);

    update_test::CTestController controller(CVersionInfo("vellmark", "main", "client", "windows", "x86", "1.0.0.0"),
                                            CPath("/"), CUpdateController::kModeUpdate);
    CUpdateWriter& writer = controller.GetWriter();
    std::vector<CManifestEntry> entries;
    for (const SCountEntry& spec : c.entries) {
        CManifestEntry entry;
        entry.path = spec.path;
        entry.archive = spec.archive;
        entry.mod = *spec.archive != '\0' ? "data" : "";
        entry.flags = spec.flags;
        entry.uncompressedSize = static_cast<uint32_t>(kContentSize);
        entry.size = static_cast<uint32_t>(large_->fileSize);
        entry.hash = large_->digest;
        entries.push_back(entry);
    }
    for (const CManifestEntry& entry : entries) {
        writer.AddPending(large_->digest, &entry);
    }
    const uint64_t toWrite = writer.GetBytesToWrite();
    ASSERT_GT(toWrite, 0u);

    std::vector<uint64_t> counts;
    auto step = [&] {
        writer.WriteStep();
        counts.push_back(writer.GetBytesWritten());
    };
    std::shared_ptr<CPartProgress> progress = writer.FollowPart(large_->digest, CPath(partPath, CPath::kSystem));
    ASSERT_NE(progress, nullptr);
    // Half the download is in: what of it is written already counts, long before the end.
    progress->Publish(large_->fileSize / 2);
    ASSERT_TRUE(update_test::RunUntil(step, [&] { return !counts.empty() && counts.back() >= toWrite / 8; },
                                      std::chrono::seconds(30)))
        << "written " << (counts.empty() ? 0 : counts.back()) << " of " << toWrite;
    // At most a window of content beyond what half the download holds.
    for (const uint64_t count : counts) {
        EXPECT_LT(count, toWrite / 2 + update_size::kInflatePiece);
    }
    const size_t halfway = counts.size();

    progress->Publish(large_->fileSize);
    progress->Complete(large_->fileSize);
    ASSERT_TRUE(update_test::RunUntil(step, [&] { return writer.IsQueueEmpty(); }, std::chrono::seconds(60)));
    step();
    EXPECT_NE(controller.GetState(), CUpdateController::kStateFailed) << controller.GetErrorText();
    for (size_t i = 1; i < counts.size(); ++i) {
        ASSERT_GE(counts[i], counts[i - 1]) << "sample " << i << " (the file was complete from sample " << halfway
                                            << ")";
    }
    EXPECT_EQ(counts.back(), toWrite);

    // What was counted is there.
    ASSERT_TRUE(writer.CloseAll());
    for (const CManifestEntry& entry : entries) {
        if (entry.archive.empty()) {
            EXPECT_EQ(fs::file_size(writer.GetTemporaryFilePath(entry.path).GetSystemPathString()), kContentSize)
                << entry.path;
            continue;
        }
        const CZipReader reader(writer.GetTemporaryArchivePath(entry.mod, entry.archive, false), true);
        ASSERT_TRUE(reader.IsOpen()) << entry.path;
        uint32_t uncompressedSize = 0;
        uint32_t gzipSize = 0;
        CHash32 crc;
        ASSERT_TRUE(reader.GetFileInfo(entry.path, uncompressedSize, gzipSize, crc)) << entry.path;
        EXPECT_EQ(uncompressedSize, kContentSize) << entry.path;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Entries, WriterCountTest,
    ::testing::Values(
        SCountCase{"loose", {{"movies/intro.bik", "", 0}}},
        SCountCase{"two_loose_copies", {{"movies/intro.bik", "", 0}, {"movies/outro.bik", "", CManifestEntry::kExec}}},
        SCountCase{"archived", {{"movies/intro.bik", "video", 0}}},
        SCountCase{"archived_stored", {{"movies/intro.bik", "video", CManifestEntry::kDecompress}}},
        SCountCase{"loose_and_archived", {{"movies/intro.bik", "", 0}, {"movies/intro.bik", "video", 0}}}),
    [](const ::testing::TestParamInfo<SCountCase>& info) { return std::string(info.param.name); });

}  // namespace
