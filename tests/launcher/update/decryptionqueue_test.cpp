/*
 * Exercises the path an encrypted update file takes: held in memory or lying in a file, pushed
 * into the decryption queue, and turned by repeated steps into gzip data for the owner. A
 * recording owner stands in for the updater, so the tests read results, failures and log lines
 * from it after driving the steps by hand. Two of the tests end a run by saving what is still
 * queued, and others start one by having the downloader find saved files in the resume folder. The
 * last test adds a real transfer from a local HTTP server in front of the queue.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/streams/c_buffer.h"
#include "launcher/update/c_decryptionqueue.h"
#include "launcher/update/c_downloaditem.h"
#include "launcher/update/c_updatedownloader.h"
#include "launcher/update/update_sizes.h"
#include "launcher/update/update_test_support.h"
#include "support/stand_in_server.h"

namespace {

namespace fs = std::filesystem;
using update_test::CRecordingOwner;
using update_test::SServedFile;

// Wraps raw bytes in the buffer type the queue takes ownership of, while the caller's string stays
// available for later comparison. The length is narrowed to 32 bits, so inputs must stay below 4
// GiB. An empty string gives a buffer with nothing in it, which one failure case relies on.
std::unique_ptr<IBuffer> QueueBufferOf(const std::string& bytes) {
    auto buffer = std::make_unique<CBuffer>();
    buffer->Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return buffer;
}

// GoogleTest constructs this fixture anew for each test, so a download stored by one test is not
// picked up by another.
class DecryptionQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.IsValid());
        // The directory strings end in a slash because the tests append folder and file names to
        // them directly.
        game_ = temp_.Path() + "game/";
        scratch_ = temp_.Path() + "scratch/";
        fs::create_directories(game_ + "updater_resume_data");
        fs::create_directories(scratch_);
        // Points the game root into the temporary directory. This is why a save to CPath("/") is
        // later looked for under game_.
        SetPathRoots(game_, temp_.Path() + "user/");
        CFileManager::CreateInstance();
    }

    // An encrypted file as the hosts keep it, made with the openssl command.
    SServedFile Encrypted(const std::string& content, const std::string& keyHex = CDecryptionQueue::kKeyText) {
        SServedFile file = update_test::MakeServedFile(content, scratch_, true, keyHex);
        // EXPECT is used because the ASSERT macros return without a value and so do not compile in
        // a function that returns one. A failed encryption is therefore recorded and the test runs
        // on with empty bytes.
        EXPECT_FALSE(file.bytes.empty()) << "the openssl command failed";
        return file;
    }

    test_support::TempDirectory temp_;
    std::string game_;
    std::string scratch_;
};

TEST_F(DecryptionQueueTest, DecryptsOneFilePerStepInArrivalOrder) {
    const SServedFile first = Encrypted("first file");
    const SServedFile second = Encrypted(update_test::PatternContent(70000, 9));
    CRecordingOwner owner;
    CDecryptionQueue queue;
    queue.Push(first.digest, QueueBufferOf(first.bytes));
    queue.Push(second.digest, QueueBufferOf(second.bytes));
    // Pushing only queues the files; the decryption waits for the steps below.
    EXPECT_EQ(queue.GetCount(), 2u);

    queue.DecryptStep(owner);
    ASSERT_EQ(owner.ready.size(), 1u);
    EXPECT_EQ(queue.GetCount(), 1u);
    queue.DecryptStep(owner);
    queue.DecryptStep(owner);  // an empty queue does nothing
    ASSERT_EQ(owner.ready.size(), 2u);
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_TRUE(owner.failures.empty());

    EXPECT_EQ(owner.ready[0].first, first.digest);
    // The queue removes the encryption but not the compression, so the result must be inflated
    // before it equals the original content.
    EXPECT_EQ(update_test::Inflate(*owner.ready[0].second), first.content);
    EXPECT_EQ(owner.ready[1].first, second.digest);
    EXPECT_EQ(update_test::Inflate(*owner.ready[1].second), second.content);
    // Exactly two entries also shows that the third step, on the empty queue, logged nothing.
    EXPECT_EQ(owner.logs, (std::vector<std::string>{"Decrypting " + first.digest.ToHex(),
                                                    "Decrypting " + second.digest.ToHex()}));
}

// Whatever is wrong with the bytes, one step must report one failure and drop the entry, so a bad
// file cannot block those behind it. Each case gets its own owner and queue so that no earlier
// failure is counted again.
TEST_F(DecryptionQueueTest, UndecryptableFilesFailTheUpdateAndLeaveTheQueue) {
    struct SCase {
        std::string name;
        std::string bytes;
    };
    const std::string otherKey = Encrypted("made with another key", "00112233445566778899aabbccddeeff").bytes;
    const std::string good = Encrypted("good").bytes;
    const std::vector<SCase> cases = {
        {"another key", otherKey},
        {"cut inside a block", good.substr(0, good.size() - 5)},
        {"shorter than an initialisation vector", good.substr(0, 10)},
        {"empty", std::string()},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CRecordingOwner owner;
        CDecryptionQueue queue;
        CHash160 digest;
        digest.FromHex("00112233445566778899aabbccddeeff00112233");
        queue.Push(digest, QueueBufferOf(c.bytes));
        queue.DecryptStep(owner);
        EXPECT_TRUE(queue.IsEmpty());
        EXPECT_TRUE(owner.ready.empty());
        EXPECT_EQ(owner.failures, std::vector<std::string>{"Error decrypting file"});
        // The owner is also told where a failure arose, and one from decryption must not be marked
        // as an extraction failure.
        EXPECT_FALSE(owner.failedFromExtraction);
    }
}

TEST_F(DecryptionQueueTest, KeyComesFromTheSettingAtConstruction) {
    const std::string otherKey = "00112233445566778899aabbccddeeff";
    const SServedFile file = Encrypted("made with the release's own key", otherKey);

    // The key is read while the queue is constructed, so the setting can be put back before
    // withSetting decrypts anything. Putting it back also matters beyond this test: the setting
    // outlives the fixture, and later queues would otherwise start with the other key.
    updater_decryptionKey.value = otherKey;
    CDecryptionQueue withSetting;
    updater_decryptionKey.value = updater_decryptionKey.defaultValue;
    CDecryptionQueue withDefault;
    EXPECT_EQ(withDefault.GetKey().ToHex(), CDecryptionQueue::kKeyText);

    CRecordingOwner owner;
    withSetting.Push(file.digest, QueueBufferOf(file.bytes));
    withSetting.DecryptStep(owner);
    ASSERT_EQ(owner.ready.size(), 1u);
    EXPECT_EQ(update_test::Inflate(*owner.ready[0].second), file.content);

    // The same bytes now go to the queue with the default key and must be refused, which shows
    // that each queue keeps the key it was built with.
    CRecordingOwner refused;
    withDefault.Push(file.digest, QueueBufferOf(file.bytes));
    withDefault.DecryptStep(refused);
    EXPECT_TRUE(refused.ready.empty());
    EXPECT_EQ(refused.failures, std::vector<std::string>{"Error decrypting file"});
}

TEST_F(DecryptionQueueTest, StoredDownloadsAreDecryptedByTheNextRunWithoutATransfer) {
    const std::vector<SServedFile> files = {Encrypted("one"), Encrypted("two"), Encrypted("three")};
    {
        CDecryptionQueue queue;
        for (const SServedFile& file : files) {
            queue.Push(file.digest, QueueBufferOf(file.bytes));
        }
        queue.SaveEncryptedDownloads(CPath("/"));
        EXPECT_TRUE(queue.IsEmpty());
    }
    for (const SServedFile& file : files) {
        // The saved bytes equal the served ones, so what is stored is still encrypted, under the
        // digest's hex form as its name.
        EXPECT_EQ(update_test::ReadFile(game_ + "updater_resume_data/" + file.digest.ToHex() + ".aes"), file.bytes);
    }

    // The next run: no host is needed, since nothing is transferred.
    CRecordingOwner owner;
    CUpdateDownloader downloader(owner);
    for (const SServedFile& file : files) {
        uint32_t checksum = file.checksum;
        // No host was added, so the downloader can only become idle by finding the stored file and
        // passing it to the owner.
        downloader.AddFile(file.digest, checksum, file.size, true);
    }
    EXPECT_TRUE(downloader.IsIdle());
    EXPECT_EQ(downloader.GetBytesExpected(), 0u);
    ASSERT_EQ(owner.decrypts.size(), files.size());

    CDecryptionQueue queue;
    // The reference is not const because the buffer's ownership moves out of the recorded entry
    // into the queue.
    for (auto& [digest, data] : owner.decrypts) {
        queue.Push(digest, std::move(data));
    }
    while (!queue.IsEmpty()) {
        queue.DecryptStep(owner);
    }
    ASSERT_EQ(owner.ready.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        // Comparing by index works because files are handed over in the order they were added and
        // the queue keeps that order.
        EXPECT_EQ(update_test::Inflate(*owner.ready[i].second), files[i].content);
        EXPECT_FALSE(fs::exists(game_ + "updater_resume_data/" + files[i].digest.ToHex() + ".aes"));
    }
}

// A large download waits in its file and is decrypted a piece per step into a gzip
// file, in its turn among the small ones held in memory; only those count as held. Its
// ciphertext is two decryption steps and a little more (8 MiB at full size): three steps,
// the last a short one.
TEST_F(DecryptionQueueTest, StoredDownloadIsDecryptedAPiecePerStep) {
    const SServedFile small = Encrypted("small one first");
    const SServedFile large = Encrypted(update_test::PatternContent(2 * update_size::kDecryptStep + 4321, 5));
    // The content is compressed before encryption, so its length alone does not guarantee three
    // steps. This checks the real ciphertext, without the 16-byte initialisation vector.
    ASSERT_GT(large.bytes.size() - 16, 2 * update_size::kDecryptStep);
    const std::string stored = game_ + "updater_resume_data/" + large.digest.ToHex() + ".part";
    update_test::WriteFile(stored, large.bytes);
    CRecordingOwner owner;
    CDecryptionQueue queue;
    queue.Push(small.digest, QueueBufferOf(small.bytes));
    // The stored path is a full system path, hence kSystem, unlike the root-relative "/" used for
    // saving.
    queue.PushStored(large.digest, CPath(stored, CPath::kSystem));
    EXPECT_EQ(queue.GetBytesHeld(), small.bytes.size());

    queue.DecryptStep(owner);
    ASSERT_EQ(owner.ready.size(), 1u);
    EXPECT_EQ(queue.GetBytesHeld(), 0u);
    size_t steps = 0;
    // The limit of 100 turns a queue that never empties into a failed count rather than a hanging
    // test.
    while (!queue.IsEmpty() && steps < 100) {
        queue.DecryptStep(owner);
        ++steps;
    }
    // One step per piece of the ciphertext.
    EXPECT_EQ(steps, (large.bytes.size() - 16 + update_size::kDecryptStep - 1) / update_size::kDecryptStep);
    ASSERT_EQ(owner.ready.size(), 2u);
    EXPECT_TRUE(owner.failures.empty());
    EXPECT_EQ(owner.ready[1].first, large.digest);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of content.
    EXPECT_TRUE(update_test::Inflate(*owner.ready[1].second) == large.content);
    // The gzip file was handed over (and read in by this owner); the download stays as a
    // stored one for a next run, until the update's end removes the resume folder.
    EXPECT_FALSE(fs::exists(stored));
    EXPECT_FALSE(fs::exists(stored + ".gz"));
    EXPECT_TRUE(update_test::ReadFile(game_ + "updater_resume_data/" + large.digest.ToHex() + ".aes") == large.bytes);
}

// Bytes that do not decrypt fail the update and leave nothing; a stop half-way keeps the
// download for the next run as its ".aes" file and drops what was decrypted of it. The
// download is a decryption step and a little more (4 MiB at full size): the failure or
// the stop comes at its second step.
TEST_F(DecryptionQueueTest, StoredDownloadThatFailsOrStopsHalfWay) {
    const SServedFile large = Encrypted(update_test::PatternContent(update_size::kDecryptStep + 100, 6));
    ASSERT_GT(large.bytes.size() - 16, update_size::kDecryptStep);
    const std::string otherKey =
        Encrypted(update_test::PatternContent(update_size::kDecryptStep + 100, 6), "00112233445566778899aabbccddeeff")
            .bytes;
    const std::string resume = game_ + "updater_resume_data/";
    for (const char* c : {"another key", "cut inside a block", "stopped"}) {
        SCOPED_TRACE(c);
        const std::string name = c;
        const std::string bytes = name == "another key"          ? otherKey
                                  : name == "cut inside a block" ? large.bytes.substr(0, large.bytes.size() - 3)
                                                                 : large.bytes;
        // Every case uses the digest of the large file, even the one with the other key's bytes,
        // so all share the same file names and each must leave the folder clear for the next.
        const std::string stored = resume + large.digest.ToHex() + ".part";
        update_test::WriteFile(stored, bytes);
        CRecordingOwner owner;
        CDecryptionQueue queue;
        queue.PushStored(large.digest, CPath(stored, CPath::kSystem));
        queue.DecryptStep(owner);
        // The first step writes output even for bad input, since the error only shows once the end
        // of the file is reached. Without this check, the later absence of the ".gz" file would
        // prove nothing.
        EXPECT_TRUE(fs::exists(stored + ".gz"));
        if (name == "stopped") {
            queue.SaveEncryptedDownloads(CPath("/"));
            EXPECT_TRUE(owner.failures.empty());
            // The whole ciphertext is kept, including the part already decrypted, so a next run
            // can begin again from the first byte.
            EXPECT_EQ(update_test::ReadFile(resume + large.digest.ToHex() + ".aes"), large.bytes);
            fs::remove(resume + large.digest.ToHex() + ".aes");
        } else {
            queue.DecryptStep(owner);
            EXPECT_EQ(owner.failures, std::vector<std::string>{"Error decrypting file"});
        }
        EXPECT_TRUE(queue.IsEmpty());
        EXPECT_TRUE(owner.ready.empty());
        EXPECT_FALSE(fs::exists(stored));
        EXPECT_FALSE(fs::exists(stored + ".gz"));
    }
}

// A large ".aes" file kept by an earlier run is checked in slices and handed over where
// it lies, never read whole by the downloader. It is just above the stream threshold (16
// MiB at full size), which is what has it taken up where it lies, and spans many slices.
TEST_F(DecryptionQueueTest, LargeStoredDownloadOfAnEarlierRunIsTakenUpWhereItLies) {
    const SServedFile large = Encrypted(update_test::PatternContent(update_size::kStreamAbove + 100, 8));
    ASSERT_GT(large.bytes.size(), update_size::kStreamAbove);
    static_assert(update_size::kStreamAbove >= 8 * update_size::kPartReadSlice, "checked in many slices");
    const std::string aes = game_ + "updater_resume_data/" + large.digest.ToHex() + ".aes";
    update_test::WriteFile(aes, large.bytes);
    // Records the path instead of opening the file. Buffers passed over in memory still land in
    // the inherited decrypts list, so its staying empty shows that the file was not handed over
    // whole.
    struct CStoredOwner : CRecordingOwner {
        void QueueDecryptStored(const CHash160& digest, const CPath& path) override {
            stored.emplace_back(digest, path.GetSystemPathString());
        }
        std::vector<std::pair<CHash160, std::string>> stored;
    } owner;
    CUpdateDownloader downloader(owner);
    uint32_t checksum = large.checksum;
    downloader.AddFile(large.digest, checksum, large.size, true);
    EXPECT_TRUE(downloader.IsIdle());
    EXPECT_TRUE(owner.decrypts.empty());
    ASSERT_EQ(owner.stored.size(), 1u);
    EXPECT_EQ(owner.stored[0].first, large.digest);
    EXPECT_EQ(owner.stored[0].second, aes);

    // One whose checksum does not match is fetched anew.
    update_test::WriteFile(aes, large.bytes.substr(0, large.bytes.size() - 16));
    CStoredOwner other;
    CUpdateDownloader again(other);
    checksum = large.checksum;
    again.AddFile(large.digest, checksum, large.size, true);
    EXPECT_TRUE(other.stored.empty());
    // The rejected file is deleted and its download stays pending, since this downloader has no
    // host to fetch from.
    EXPECT_EQ(again.GetPendingCount(), 1u);
    EXPECT_FALSE(fs::exists(aes));
}

TEST_F(DecryptionQueueTest, DownloadedEncryptedFileTravelsThroughTheQueue) {
    const SServedFile file = Encrypted(update_test::PatternContent(40000, 2));
    const std::string archives = temp_.Path() + "archives/";
    update_test::WriteFile(archives + file.RelativePath(), file.bytes);
    test_support::StandInHTTPServer host;
    ASSERT_TRUE(host.Start("{\"archives\": \"" + archives + "\"}", "", "", "download_host.py")) << host.ErrorOutput();

    CRecordingOwner owner;
    CUpdateDownloader downloader(owner);
    downloader.AddHost("http://127.0.0.1:" + std::to_string(host.Port()) + "/archives/");
    uint32_t checksum = file.checksum;
    downloader.AddFile(file.digest, checksum, file.size, true);
    // The transfer advances through calls to Frame, so the test keeps calling it until the
    // downloader is idle.
    ASSERT_TRUE(update_test::RunUntil([&] { downloader.Frame(); }, [&] { return downloader.IsIdle(); }));
    ASSERT_EQ(owner.decrypts.size(), 1u);
    // A single request means the file arrived in one transfer, with no retry.
    ASSERT_EQ(host.Requests().size(), 1u);
    EXPECT_EQ(host.Requests()[0].path, "/archives/" + file.RelativePath());

    CDecryptionQueue queue;
    queue.Push(owner.decrypts[0].first, std::move(owner.decrypts[0].second));
    queue.DecryptStep(owner);
    ASSERT_EQ(owner.ready.size(), 1u);
    EXPECT_EQ(update_test::Inflate(*owner.ready[0].second), file.content);
}

}  // namespace
