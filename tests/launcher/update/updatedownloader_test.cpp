#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/c_core.h"
#include "foundation/files/c_path.h"
#include "launcher/update/c_updatedownloader.h"
#include "platform/c_messagepump.h"
#include "launcher/update/update_sizes.h"
#include "launcher/update/update_test_support.h"
#include "net/c_httpmanager.h"
#include "support/stand_in_server.h"

namespace {

namespace fs = std::filesystem;
using test_support::StandInHTTPServer;
using update_test::CRecordingOwner;
using update_test::SServedFile;

// The text as a JSON string.
std::string JsonQuote(const std::string& text) {
    // Only the quote and the backslash are escaped, so the text must hold no control characters
    // such as line breaks. A text a"b comes back as "a\"b", with its outer quotes included.
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\"";
}

// Sets a download setting for one test and puts the default back afterwards.
class CScopedSetting {
public:
    // The value is written straight into the setting, and the destructor restores the default
    // rather than the value found here. Nesting two of these on one setting would therefore leave
    // the default in force once the inner one ends.
    CScopedSetting(CCvarUInt& cvar, uint32_t value) : cvar_(cvar) { cvar_.value = value; }
    ~CScopedSetting() { cvar_.Reset(); }
    // A copy would reset the setting when it is destroyed, while the original is still meant to
    // hold it.
    CScopedSetting(const CScopedSetting&) = delete;
    CScopedSetting& operator=(const CScopedSetting&) = delete;

private:
    // Held by reference, so the setting has to outlive this object.
    CCvarUInt& cvar_;
};

// GoogleTest builds a new fixture object for each test, so each one starts with its own temporary
// folder and no ".part" files from another.
class UpdateDownloaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test works
        // with paths under a missing folder.
        ASSERT_TRUE(temp_.IsValid());
        // The folder names end in a slash because later paths are made by plain joining, such as
        // archives_ + file.RelativePath().
        game_ = temp_.Path() + "game/";
        archives_ = temp_.Path() + "archives/";
        scratch_ = temp_.Path() + "scratch/";
        for (const std::string& folder : {game_, archives_, scratch_, temp_.Path() + "user/"}) {
            fs::create_directories(folder);
        }
        // PartPath looks for the downloader's files under game_, so the game root has to be this
        // very folder.
        SetPathRoots(game_, temp_.Path() + "user/");
        CFileManager::CreateInstance();
    }

    // A file of the given content, put where the download hosts serve it.
    SServedFile Serve(const std::string& content) {
        // The scratch folder is only for making the file. What a host serves is the copy under
        // archives_, at the same relative path that the tests expect after "/archives/" in a URL.
        SServedFile file = update_test::MakeServedFile(content, scratch_);
        update_test::WriteFile(archives_ + file.RelativePath(), file.bytes);
        return file;
    }

    // Starts a download host; faults is the JSON object of the file faults.
    void StartHost(StandInHTTPServer& server, const std::string& faults = "{}", const std::string& routes = "{}",
                   const std::string& certificate = std::string(), const std::string& key = std::string()) {
        // The script is put together as text: faults and routes must already be valid JSON
        // objects, since they go in unquoted. Faults are keyed by a file's relative path, routes
        // by a request path.
        const std::string script = "{\"archives\": \"" + archives_ + "\", \"faults\": " + faults +
                                   ", \"routes\": " + routes + "}";
        ASSERT_TRUE(server.Start(script, certificate, key, "download_host.py")) << server.ErrorOutput();
    }

    static std::string Base(const StandInHTTPServer& server, const std::string& scheme = "http://") {
        return scheme + "127.0.0.1:" + std::to_string(server.Port()) + "/archives/";
    }

    // Wraps one fault object under the file's path, so other files from the same host are answered
    // normally.
    static std::string FaultsFor(const SServedFile& file, const std::string& fault) {
        return "{\"" + file.RelativePath() + "\": " + fault + "}";
    }

    // Runs frames until every file is settled or the update failed.
    static bool Drive(CUpdateDownloader& downloader, const CRecordingOwner& owner) {
        // True means only that the downloader came to rest or that a failure was recorded, so
        // callers still have to look at the owner's failures and ready files.
        return update_test::RunUntil([&] { downloader.Frame(); },
                                     [&] { return downloader.IsIdle() || !owner.failures.empty(); });
    }

    // The name is built from the digest alone, which is how a later downloader finds the bytes an
    // earlier one left for the same file.
    std::string PartPath(const SServedFile& file) const {
        return game_ + "updater_resume_data/" + file.digest.ToHex() + ".part";
    }

    // The size is what the downloader is told, not necessarily what the host serves; the
    // byte-budget cases use this to declare sizes far from the real one.
    static void Add(CUpdateDownloader& downloader, const SServedFile& file, uint32_t size) {
        uint32_t checksum = file.checksum;
        downloader.AddFile(file.digest, checksum, size, file.encrypted);
    }
    static void Add(CUpdateDownloader& downloader, const SServedFile& file) { Add(downloader, file, file.size); }

    test_support::TempDirectory temp_;
    std::string game_;
    std::string archives_;
    std::string scratch_;
};

// The two transfers may finish in either order, so ready files are matched by digest and the
// request paths are sorted before they are compared.
TEST_F(UpdateDownloaderTest, FetchesFilesByDigestAndHandsThemOn) {
    const SServedFile small = Serve("a small file");
    const SServedFile large = Serve(update_test::PatternContent(300000, 7));
    StandInHTTPServer host;
    StartHost(host);

    CRecordingOwner owner;
    CUpdateDownloader downloader(owner);
    downloader.AddHost(Base(host));
    Add(downloader, small);
    Add(downloader, large);
    // Widening the first operand makes the addition run in 64 bits, so the sum of two 32-bit sizes
    // cannot wrap.
    EXPECT_EQ(downloader.GetBytesExpected(), uint64_t{small.size} + large.size);
    EXPECT_EQ(downloader.GetBytesReceived(), 0u);
    // Transfers begin in a frame, never in AddFile.
    EXPECT_TRUE(host.Requests().empty());

    ASSERT_TRUE(Drive(downloader, owner));
    ASSERT_TRUE(owner.failures.empty()) << owner.failures.front();
    ASSERT_EQ(owner.ready.size(), 2u);
    for (const auto& [digest, file] : owner.ready) {
        const SServedFile& expected = digest == small.digest ? small : large;
        EXPECT_EQ(digest, expected.digest);
        EXPECT_EQ(update_test::Inflate(*file), expected.content);
        // Once a file has been handed on, nothing of it may remain for a later run to take up.
        EXPECT_FALSE(fs::exists(PartPath(expected)));
    }
    EXPECT_EQ(downloader.GetBytesReceived(), downloader.GetBytesExpected());

    std::vector<std::string> paths;
    for (const auto& request : host.Requests()) {
        paths.push_back(request.path);
        // With no ".part" file to start from, the whole file is requested.
        EXPECT_FALSE(request.HasHeader("Range"));
    }
    std::vector<std::string> expectedPaths = {"/archives/" + small.RelativePath(), "/archives/" + large.RelativePath()};
    std::sort(paths.begin(), paths.end());
    std::sort(expectedPaths.begin(), expectedPaths.end());
    EXPECT_EQ(paths, expectedPaths);
    EXPECT_EQ(owner.DownloadedURLs().size(), 2u);
}

// One row of the retry table. The length of hostOrder is also the expected number of attempts, and
// its entries index hostFaults: {0, 1, 2, 0} is four attempts over three hosts, the last one back
// at the first host.
struct SRetryCase {
    std::string name;
    std::vector<std::string> hostFaults;  // one fault object per host
    std::vector<int> hostOrder;           // the host of each attempt
    std::string failureSuffix;            // empty: the file arrives
    // Compared only when failureSuffix is not empty; rows where the file arrives carry 0 and must
    // produce no error code at all.
    int32_t errorCode;
    // Used only when the file arrives. With 2, two full copies were thrown away before the good
    // one, so the expected count ends at three times the file's size.
    int attemptsWithBytes;                // attempts whose bytes were lost and re-expected
    std::string logged = std::string();   // a text one of the update log's lines holds
};

class UpdateDownloaderRetryTest : public UpdateDownloaderTest, public ::testing::WithParamInterface<SRetryCase> {};

TEST_P(UpdateDownloaderRetryTest, RetriesOnTheNextHostUpToTheLimit) {
    const SRetryCase& c = GetParam();
    const SServedFile file = Serve(update_test::PatternContent(5000, 3));
    std::vector<std::unique_ptr<StandInHTTPServer>> hosts;
    CRecordingOwner owner;
    CUpdateDownloader downloader(owner);
    for (const std::string& fault : c.hostFaults) {
        hosts.push_back(std::make_unique<StandInHTTPServer>());
        // Each host gets its own fault object for the same file. It must be started before Base is
        // called, as its port is part of the address.
        StartHost(*hosts.back(), FaultsFor(file, fault));
        downloader.AddHost(Base(*hosts.back()));
    }
    Add(downloader, file);
    ASSERT_TRUE(Drive(downloader, owner));

    const std::vector<std::string> urls = owner.DownloadedURLs();
    // Fatal on purpose of the loop below: with unequal lengths, indexing hostOrder by attempt
    // could run past its end.
    ASSERT_EQ(urls.size(), c.hostOrder.size());
    for (size_t i = 0; i < urls.size(); ++i) {
        EXPECT_EQ(urls[i], Base(*hosts[c.hostOrder[i]]) + file.RelativePath()) << "attempt " << i;
    }
    // This check stands outside both branches because a log line can be expected even when a retry
    // brings the file in.
    if (!c.logged.empty()) {
        EXPECT_TRUE(std::any_of(owner.logs.begin(), owner.logs.end(),
                                [&](const std::string& line) { return line.find(c.logged) != std::string::npos; }))
            << c.logged;
    }
    if (c.failureSuffix.empty()) {
        EXPECT_TRUE(owner.failures.empty());
        EXPECT_TRUE(owner.errorCodes.empty());
        ASSERT_EQ(owner.ready.size(), 1u);
        EXPECT_EQ(update_test::Inflate(*owner.ready[0].second), file.content);
        // Lost bytes are expected again, so the fraction ends at 1.
        EXPECT_EQ(downloader.GetBytesExpected(), uint64_t{file.size} * (1 + c.attemptsWithBytes));
        EXPECT_EQ(downloader.GetBytesReceived(), downloader.GetBytesExpected());
    } else {
        EXPECT_EQ(owner.failures, std::vector<std::string>{"Error downloading file " + file.digest.ToHex() +
                                                           c.failureSuffix});
        EXPECT_EQ(owner.errorCodes, std::vector<int32_t>{c.errorCode});
        EXPECT_TRUE(owner.ready.empty());
        // A file that has failed for good must leave the queue, or the downloader would go on
        // trying it.
        EXPECT_EQ(downloader.GetPendingCount(), 0u);
    }
}

// Checksum mismatches and transfer errors have separate limits. Mismatches end after one attempt
// more than there are hosts: two attempts with one host, four with three. Transfer errors end
// after five attempts, whether spread over two hosts or made on one. A fault count of -1 lasts as
// long as the test keeps asking, while "fail": 4 spoils four answers and lets the fifth through,
// which is the last attempt allowed.
INSTANTIATE_TEST_SUITE_P(
    Hosts, UpdateDownloaderRetryTest,
    ::testing::Values(
        SRetryCase{"ChecksumOneHost", {R"({"corrupt": -1})"}, {0, 0}, " - checksum does not match", 4, 0},
        SRetryCase{"ChecksumThreeHosts",
                   {R"({"corrupt": -1})", R"({"corrupt": -1})", R"({"corrupt": -1})"},
                   {0, 1, 2, 0},
                   " - checksum does not match",
                   4,
                   0},
        SRetryCase{"ChecksumRecoversOnThirdHost",
                   {R"({"corrupt": -1})", R"({"corrupt": -1})", "{}"},
                   {0, 1, 2},
                   "",
                   0,
                   2},
        SRetryCase{"TransferErrorsUpToTheLimit",
                   {R"({"fail": -1})", R"({"fail": -1})"},
                   {0, 1, 0, 1, 0},
                   " - max retries exceeded",
                   3,
                   0},
        SRetryCase{"TransferErrorsRecoverOnLastRetry", {R"({"fail": 4})"}, {0, 0, 0, 0, 0}, "", 0, 0},
        SRetryCase{"TransferErrorIsLoggedWithLibcurlsText",
                   {R"({"fail": 1, "status": 404})"},
                   {0, 0},
                   "",
                   0,
                   0,
                   ": HTTP response code said error"},
        // The bytes past the file's size are never taken: the attempt ends before them.
        SRetryCase{"MoreBytesThanExpectedStopTheTransfer",
                   {R"({"oversize": 1})"},
                   {0, 0},
                   "",
                   0,
                   0,
                   "(more bytes than expected)"}),
    [](const ::testing::TestParamInfo<SRetryCase>& info) { return info.param.name; });

// One row of the resume table. The entries in ranges are compared in request order, and their
// number is the number of requests expected, so an empty list means that the host is never asked.
struct SResumeCase {
    std::string name;
    uint32_t held;       // bytes of the file in the ".part" file; UINT32_MAX: all of it
    bool heldCorrupt;    // the held bytes are not the file's
    std::string fault;   // the host's fault object
    std::vector<std::string> ranges;  // the Range header of each request
};

class UpdateDownloaderResumeTest : public UpdateDownloaderTest, public ::testing::WithParamInterface<SResumeCase> {};

TEST_P(UpdateDownloaderResumeTest, TakesUpThePartFileOfAnEarlierRun) {
    const SResumeCase& c = GetParam();
    const SServedFile file = Serve(update_test::PatternContent(20000, 11));
    // The compressed size is known only at run time, so the table says UINT32_MAX for "all" and
    // the clamp turns that into the real size.
    const uint32_t held = std::min<uint32_t>(c.held, file.size);
    std::string prefix = file.bytes.substr(0, held);
    if (c.heldCorrupt) {
        // XOR with a non-zero value is certain to change the byte, and the length stays the same,
        // so the first request still asks from the same offset as with good bytes.
        prefix[0] = static_cast<char>(prefix[0] ^ 0x55);
    }
    // This has to be on disk before the file is added, because the expected byte count is checked
    // right after Add and already leaves out the held bytes.
    update_test::WriteFile(PartPath(file), prefix);

    StandInHTTPServer host;
    StartHost(host, FaultsFor(file, c.fault));
    CRecordingOwner owner;
    CUpdateDownloader downloader(owner);
    downloader.AddHost(Base(host));
    Add(downloader, file);
    // Held bytes are not expected again.
    if (held < file.size) {
        EXPECT_EQ(downloader.GetBytesExpected(), file.size - held);
    }
    ASSERT_TRUE(Drive(downloader, owner));

    ASSERT_TRUE(owner.failures.empty()) << owner.failures.front();
    ASSERT_EQ(owner.ready.size(), 1u);
    EXPECT_EQ(update_test::Inflate(*owner.ready[0].second), file.content);
    // The ".part" file has to go whether its bytes were used or turned out wrong.
    EXPECT_FALSE(fs::exists(PartPath(file)));
    std::vector<std::string> ranges;
    for (const auto& request : host.Requests()) {
        ranges.push_back(request.Header("Range"));
    }
    EXPECT_EQ(ranges, c.ranges);
}

// The rows holding 1234 bytes need a served file longer than that, or the clamp would change the
// offset in their Range header. With a wrong first byte, the rest is still requested from 1234;
// the mismatch shows only once the file is complete, and the second request then asks for all of
// it. A file held whole is checked and handed on with no request.
INSTANTIATE_TEST_SUITE_P(
    Parts, UpdateDownloaderResumeTest,
    ::testing::Values(SResumeCase{"HeldPrefixResumes", 1234, false, "{}", {"bytes=1234-"}},
                      SResumeCase{"WrongHeldBytesStartOver", 1234, true, "{}", {"bytes=1234-", ""}},
                      // A whole file where the rest was asked for is refused; the retry
                      // starts over.
                      SResumeCase{"HostThatIgnoresRangeRestartsTheFile", 1234, false,
                                  R"({"ignore_range": true})", {"bytes=1234-", ""}},
                      SResumeCase{"WholeFileHeldNeedsNoTransfer", UINT32_MAX, false, "{}", {}}),
    [](const ::testing::TestParamInfo<SResumeCase>& info) { return info.param.name; });

// kCancel calls Cancel and then destroys the downloader, kDestroy only destroys it. Both must
// leave the same bytes on disk.
enum class EStop { kCancel, kDestroy };

class UpdateDownloaderStopTest : public UpdateDownloaderTest, public ::testing::WithParamInterface<EStop> {
protected:
    // A downloader fetching file from host, run until half of it has arrived; null when
    // that never happened.
    std::unique_ptr<CUpdateDownloader> StartUntilHalfReceived(CRecordingOwner& owner, StandInHTTPServer& host,
                                                              const SServedFile& file) {
        // The returned downloader goes on reporting to owner, so the owner has to outlive it.
        auto downloader = std::make_unique<CUpdateDownloader>(owner);
        downloader->AddHost(Base(host));
        Add(*downloader, file);
        // The tests use a host that stalls after half the file, so the received count stands still
        // once this returns and can be compared with the size of the ".part" file.
        if (!update_test::RunUntil([&] { downloader->Frame(); },
                                   [&] { return downloader->GetBytesReceived() >= file.size / 2; })) {
            return nullptr;
        }
        return downloader;
    }

    // A new downloader takes the file up from its ".part" file and asks only for the rest;
    // owner receives what it delivers.
    void ResumeAfter(CRecordingOwner& owner, StandInHTTPServer& host, const SServedFile& file, uint64_t held) {
        // Expects exactly one earlier request on this host, the one that was stopped. The stall
        // was set for a single answer, so this second request gets its bytes without a pause.
        CUpdateDownloader downloader(owner);
        downloader.AddHost(Base(host));
        Add(downloader, file);
        EXPECT_EQ(downloader.GetBytesExpected(), file.size - held);
        ASSERT_TRUE(Drive(downloader, owner));
        const auto requests = host.Requests();
        // Request 0 belongs to the stopped downloader and request 1 to this one. A third would
        // mean that the resumed bytes were refused and the file was started over.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].Header("Range"), "bytes=" + std::to_string(held) + "-");
    }
};

TEST_P(UpdateDownloaderStopTest, ReceivedBytesSurviveAnOrderlyStop) {
    const SServedFile file = Serve(update_test::PatternContent(60000, 5));
    StandInHTTPServer host;
    // The first answer sends half the file, then goes quiet.
    StartHost(host, FaultsFor(file, R"({"stall": 1, "stall_seconds": 3})"));
    // Declared outside the block because it is compared after the first downloader and its owner
    // are gone.
    uint64_t held = 0;
    {
        CRecordingOwner owner;
        auto downloader = StartUntilHalfReceived(owner, host, file);
        ASSERT_TRUE(downloader != nullptr);
        held = downloader->GetBytesReceived();
        if (GetParam() == EStop::kCancel) {
            downloader->Cancel();
            // Cancel must settle everything by itself; no Frame call is made in between.
            EXPECT_TRUE(downloader->IsIdle());
        }
        // In the kDestroy case it is the destructor that saves the bytes, so the ".part" file can
        // be checked only after this.
        downloader.reset();
        EXPECT_TRUE(owner.failures.empty());
    }
    ASSERT_TRUE(fs::exists(PartPath(file)));
    // The size has to match to the byte, since the next run takes its Range offset from it: a
    // shorter file would fetch bytes twice, a longer one would leave a gap.
    EXPECT_EQ(fs::file_size(PartPath(file)), held);
    EXPECT_EQ(update_test::ReadFile(PartPath(file)), file.bytes.substr(0, held));

    CRecordingOwner owner;
    ResumeAfter(owner, host, file, held);
    ASSERT_EQ(owner.ready.size(), 1u);
    EXPECT_EQ(update_test::Inflate(*owner.ready[0].second), file.content);
}

INSTANTIATE_TEST_SUITE_P(Stops, UpdateDownloaderStopTest, ::testing::Values(EStop::kCancel, EStop::kDestroy),
                         [](const ::testing::TestParamInfo<EStop>& info) {
                             return info.param == EStop::kCancel ? "Cancel" : "Destroy";
                         });

// A streamed file: its bytes reach the disk in blocks while it arrives, an orderly stop
// adds the rest, and the next run asks for exactly what is missing. The file is the
// stream threshold, two part blocks and a part of one more long (18.3 MiB at full size):
// streamed, and cut by the stall halfway into a block, with whole blocks before it.
TEST_P(UpdateDownloaderStopTest, ALargeFileResumesExactlyAfterTheSavedBytes) {
    // The length given here is that of the content, while the downloader works with the compressed
    // size. The three asserts below make sure that the compressed file is still above the stream
    // threshold, and that its half holds at least one whole block and ends inside another. At full
    // size the half is about 9.1 MiB, so with 1 MiB blocks nine are whole and a part of a tenth is
    // left over.
    const SServedFile file = Serve(update_test::PatternContent(
        update_size::kStreamAbove + 2 * update_size::kPartBlock + update_size::Scaled(300000), 9));
    ASSERT_GT(file.size, update_size::kStreamAbove);
    ASSERT_GT(file.size / 2, update_size::kPartBlock);
    ASSERT_NE(file.size / 2 % update_size::kPartBlock, 0u);
    StandInHTTPServer host;
    StartHost(host, FaultsFor(file, R"({"stall": 1, "stall_seconds": 5})"));
    uint64_t held = 0;
    {
        CRecordingOwner owner;
        auto downloader = StartUntilHalfReceived(owner, host, file);
        ASSERT_TRUE(downloader != nullptr);
        held = downloader->GetBytesReceived();
        // A whole block is on disk before any stop.
        ASSERT_TRUE(fs::exists(PartPath(file)));
        const uintmax_t early = fs::file_size(PartPath(file));
        EXPECT_GE(early, update_size::kPartBlock);
        // Fewer bytes on disk than received shows that the unfinished block is still in memory,
        // which is what the stop below has to add.
        EXPECT_LT(early, held);
        if (GetParam() == EStop::kCancel) {
            downloader->Cancel();
        }
        downloader.reset();
    }
    ASSERT_EQ(fs::file_size(PartPath(file)), held);
    // The comparison sits inside EXPECT_TRUE so that a mismatch does not print megabytes of binary
    // data.
    EXPECT_TRUE(update_test::ReadFile(PartPath(file)) == file.bytes.substr(0, held));

    CRecordingOwner owner;
    ResumeAfter(owner, host, file, held);
    ASSERT_TRUE(owner.failures.empty()) << owner.failures.front();
    ASSERT_EQ(owner.ready.size(), 1u);
    EXPECT_TRUE(update_test::Inflate(*owner.ready[0].second) == file.content);
    EXPECT_FALSE(fs::exists(PartPath(file)));
}

// A file held in memory, even one of several blocks (3 MiB at full size), leaves nothing
// on the disk while it arrives; an orderly stop keeps what came.
TEST_P(UpdateDownloaderStopTest, AFileHeldInMemoryReachesItsPartFileOnlyAtAStop) {
    // Three blocks of content make the half about one and a half blocks, more than enough for a
    // block to have been written if this file were streamed. The assert below keeps it on the
    // in-memory side of the threshold.
    const SServedFile file = Serve(update_test::PatternContent(3 * update_size::kPartBlock, 10));
    ASSERT_LE(file.size, update_size::kStreamAbove);
    StandInHTTPServer host;
    StartHost(host, FaultsFor(file, R"({"stall": 1, "stall_seconds": 5})"));
    CRecordingOwner owner;
    auto downloader = StartUntilHalfReceived(owner, host, file);
    ASSERT_TRUE(downloader != nullptr);
    EXPECT_GT(downloader->GetBytesReceived(), update_size::kPartBlock);
    EXPECT_FALSE(fs::exists(PartPath(file)));
    if (GetParam() == EStop::kCancel) {
        downloader->Cancel();
    }
    // Read after a possible Cancel, so this also shows that cancelling does not take the received
    // bytes out of the count.
    const uint64_t held = downloader->GetBytesReceived();
    downloader.reset();
    ASSERT_TRUE(fs::exists(PartPath(file)));
    EXPECT_EQ(fs::file_size(PartPath(file)), held);
}

// A finished file is handed on from memory: a ".part" path that cannot be written (here
// a folder stands there) neither stalls nor fails the download.
TEST_F(UpdateDownloaderTest, FilesArriveWhenTheirPartFileCannotBeWritten) {
    const SServedFile file = Serve(update_test::PatternContent(200000, 13));
    fs::create_directories(PartPath(file));
    StandInHTTPServer host;
    StartHost(host);
    CRecordingOwner owner;
    CUpdateDownloader downloader(owner);
    downloader.AddHost(Base(host));
    Add(downloader, file);
    ASSERT_TRUE(Drive(downloader, owner));
    EXPECT_TRUE(owner.failures.empty());
    ASSERT_EQ(owner.ready.size(), 1u);
    EXPECT_EQ(update_test::Inflate(*owner.ready[0].second), file.content);
    // A single request shows that the failed write was not treated as a failed transfer and
    // retried.
    EXPECT_EQ(host.Requests().size(), 1u);
}

// Transfers run on their own thread: the core's frame never waits on them, the end of each
// one wakes the downloader's thread through its message pump, and an end that arrives
// after a stop or with the downloader gone changes nothing.
TEST_F(UpdateDownloaderTest, TransferEndsArriveAsMessagesOnTheDownloadersThread) {
    CCore* core = CCore::CreateInstance();
    ASSERT_EQ(CCore::GetInstance(), core);
    // Emptied first, so that the checks in the loop show whether a running transfer puts a wait
    // into the core's frame.
    core->services.frameWait = nullptr;
    const std::shared_ptr<CMessagePump> pump = CMessagePump::ForCurrentThread();
    // Drains whatever is already queued for this thread; a leftover message would satisfy the wait
    // below and spoil the count of one.
    pump->Pump();
    const SServedFile quick = Serve(update_test::PatternContent(50000, 21));
    const SServedFile stalled = Serve(update_test::PatternContent(60000, 22));
    StandInHTTPServer host;
    // The stalled file sends part of its bytes and then waits long enough to be stopped.
    StartHost(host, "{\"" + stalled.RelativePath() + R"(": {"stall": -1, "stall_seconds": 3}})");

    enum class EEnd { kFinish, kCancel, kDestroy };
    for (const EEnd end : {EEnd::kFinish, EEnd::kCancel, EEnd::kDestroy}) {
        SCOPED_TRACE(static_cast<int>(end));
        CRecordingOwner owner;
        auto downloader = std::make_unique<CUpdateDownloader>(owner);
        downloader->AddHost(Base(host));
        Add(*downloader, end == EEnd::kFinish ? quick : stalled);
        downloader->Frame();
        ASSERT_EQ(downloader->GetRunningCount(), 1u);
        EXPECT_FALSE(core->services.frameWait);
        if (end == EEnd::kFinish) {
            // Nothing but the transfer's end can wake this thread's pump.
            ASSERT_TRUE(pump->WaitForWork(30000));
            // The end of the transfer is only queued at this point. The running count stays at 1
            // until the Frame call below takes the message in, so the owner is called from this
            // thread and not from the transfer's.
            EXPECT_EQ(pump->GetQueuedCount(), 1u);
            EXPECT_EQ(downloader->GetRunningCount(), 1u);
            downloader->Frame();
            EXPECT_EQ(downloader->GetRunningCount(), 0u);
            ASSERT_EQ(owner.ready.size(), 1u);
            EXPECT_EQ(update_test::Inflate(*owner.ready[0].second), quick.content);
        } else {
            // Some bytes must have arrived before the stop, or there would be nothing for the
            // ".part" file to keep.
            ASSERT_TRUE(update_test::RunUntil([&] { downloader->Frame(); },
                                              [&] { return downloader->GetBytesReceived() > 0; }));
            if (end == EEnd::kCancel) {
                downloader->Cancel();
                EXPECT_TRUE(downloader->IsIdle());
                // What came stays in the ".part" file for the next run.
                EXPECT_GT(fs::file_size(PartPath(stalled)), 0u);
            } else {
                downloader.reset();
            }
            // Delivers messages queued up to and around the stop. In the destroy pass the
            // downloader they were meant for no longer exists, and nothing may reach the owner.
            pump->Pump();
            if (downloader != nullptr) {
                downloader->Frame();
            }
            EXPECT_TRUE(owner.ready.empty());
            EXPECT_TRUE(owner.failures.empty());
        }
        EXPECT_FALSE(core->services.frameWait);
        // Without this, the destroy pass would resume from the bytes that the cancel pass saved.
        // Removing a file that does not exist is no error, so the finish pass may call it too.
        fs::remove(PartPath(stalled));
    }
}

// An encrypted download kept whole by an earlier run is handed to decryption straight from disk if
// it matches. If it does not, it is dropped and fetched again.
TEST_F(UpdateDownloaderTest, StoredEncryptedDownloadSkipsTheTransferOnlyWhenItMatches) {
    struct SCase {
        std::string name;
        bool storedMatches;
    };
    for (const SCase& c : {SCase{"matching", true}, SCase{"damaged", false}}) {
        SCOPED_TRACE(c.name);
        // The case name is part of the content, so the two cases have different digests and do not
        // share a stored file.
        SServedFile file = update_test::MakeServedFile("content " + c.name, scratch_, true, std::string(32, 'a'));
        ASSERT_FALSE(file.bytes.empty());
        update_test::WriteFile(archives_ + file.RelativePath(), file.bytes);
        const std::string stored = game_ + "updater_resume_data/" + file.digest.ToHex() + ".aes";
        std::string storedBytes = file.bytes;
        if (!c.storedMatches) {
            // Flipping one bit keeps the length unchanged, so only a check of the content can tell
            // the damaged copy. The file has to be longer than 20 bytes for this index.
            storedBytes[20] = static_cast<char>(storedBytes[20] ^ 1);
        }
        update_test::WriteFile(stored, storedBytes);

        StandInHTTPServer host;
        StartHost(host);
        CRecordingOwner owner;
        CUpdateDownloader downloader(owner);
        downloader.AddHost(Base(host));
        Add(downloader, file);
        // No frame has run yet, so it is adding the file that takes the stored copy off the disk,
        // whether it matched or not.
        EXPECT_FALSE(fs::exists(stored));
        ASSERT_TRUE(Drive(downloader, owner));
        // Encrypted files reach the owner through its decrypt list, still in the form they were
        // served in, and the ready list stays empty.
        ASSERT_EQ(owner.decrypts.size(), 1u);
        EXPECT_EQ(owner.decrypts[0].first, file.digest);
        const IBuffer& data = *owner.decrypts[0].second;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.GetData()), data.GetSize()), file.bytes);
        EXPECT_EQ(host.Requests().size(), c.storedMatches ? 0u : 1u);
        EXPECT_TRUE(owner.ready.empty());
    }
}

// A single frame is enough to settle this: the file fails at once instead of waiting for a host,
// with the same error code 3 as running out of retries.
TEST_F(UpdateDownloaderTest, NoHostIsAFailureNotACrash) {
    const SServedFile file = Serve("no host");
    CRecordingOwner owner;
    CUpdateDownloader downloader(owner);
    Add(downloader, file);
    downloader.Frame();
    EXPECT_EQ(owner.failures,
              std::vector<std::string>{"Error downloading file " + file.digest.ToHex() + " - no download hosts"});
    EXPECT_EQ(owner.errorCodes, std::vector<int32_t>{3});
    EXPECT_EQ(downloader.GetRunningCount(), 0u);
}

// Checks what one frame starts out of five queued files, under the transfer count, the bytes in
// flight and the bytes the owner has yet to write.
TEST_F(UpdateDownloaderTest, LimitsTransfersAndBytesInFlight) {
    struct SCase {
        std::string name;
        uint32_t maxActive;
        uint32_t firstSize;  // the declared size of the first file
        size_t running;      // transfers started by the first frame
        uint64_t awaiting = 0;  // bytes the owner holds that wait to be written
    };
    constexpr uint64_t kHeld = update_size::kMaxBytesAwaitingWrite;
    constexpr uint32_t kBudget = update_size::kMaxBytesInFlight;
    // The byte budget is compared with what is already in flight, before the next file is added. A
    // first file of kBudget bytes therefore stops the second, while kBudget - 1 still lets it
    // start and go past the limit. With nothing in flight even a file of 2 * kBudget + 1 bytes
    // starts, or it could never be fetched. The owner's limit works at the exact value: kHeld
    // starts nothing, kHeld - 1 starts all five.
    const std::vector<SCase> cases = {
        {"count limit", 2, 100, 2},
        {"first file fills the byte budget", 48, kBudget, 1},
        {"just under the byte budget", 48, kBudget - 1, 2},
        {"a file larger than the budget still starts", 48, 2 * kBudget + 1, 1},
        {"the owner holds too much to write", 48, 100, 0, kHeld},
        {"the owner holds just under its limit", 48, 100, 5, kHeld - 1},
    };
    StandInHTTPServer host;
    StartHost(host);
    std::vector<SServedFile> files;
    for (int i = 0; i < 5; ++i) {
        files.push_back(Serve("file " + std::to_string(i)));
    }
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CScopedSetting limit(updater_maxActiveDownloads, c.maxActive);
        // Lets the case choose how many bytes the owner claims to be holding; it is set before the
        // first frame, which is when the downloader asks.
        struct CHoldingOwner : CRecordingOwner {
            uint64_t GetBytesAwaitingWrite() const override { return held; }
            uint64_t held = 0;
        } owner;
        owner.held = c.awaiting;
        CUpdateDownloader downloader(owner);
        downloader.AddHost(Base(host));
        // The declared size does not have to be true, because the transfers are cancelled after
        // one frame and no file is expected to arrive.
        Add(downloader, files[0], c.firstSize);
        for (size_t i = 1; i < files.size(); ++i) {
            Add(downloader, files[i]);
        }
        downloader.Frame();
        EXPECT_EQ(downloader.GetRunningCount(), c.running);
        // Pending counts only files that have not been started: with two of five running it is 3.
        EXPECT_EQ(downloader.GetPendingCount(), files.size() - c.running);
        downloader.Cancel();
        EXPECT_TRUE(downloader.IsIdle());
    }
}

TEST_F(UpdateDownloaderTest, SecureHostsAreVerifiedWhateverTheSchemeCase) {
    test_support::TestAuthority authority;
    ASSERT_TRUE(test_support::MakeTestAuthority(temp_.Path() + "ca", "download", authority));
    const SServedFile file = Serve("secure content");
    StandInHTTPServer host;
    StartHost(host, "{}", "{}", authority.serverCertificate, authority.serverKey);
    // With no retries a refused certificate is final on the first attempt, which gives exactly one
    // failure to count.
    CScopedSetting retries(updater_maxRetries, 0);

    struct SCase {
        std::string scheme;
        bool trustTestAuthority;
    };
    for (const SCase& c : {SCase{"https://", true}, SCase{"https://", false}, SCase{"HTTPS://", false},
                           SCase{"HTTPS://", true}}) {
        SCOPED_TRACE(c.scheme + (c.trustTestAuthority ? " trusted" : " untrusted"));
        // The bundle of the pass before must not linger: it would let the untrusted rows through,
        // and copy_file reports an error when its target exists.
        fs::remove(game_ + "ca-bundle.crt");
        if (c.trustTestAuthority) {
            fs::copy_file(authority.caCertificate, game_ + "ca-bundle.crt");
        }
        CRecordingOwner owner;
        CUpdateDownloader downloader(owner);
        downloader.AddHost(Base(host, c.scheme));
        Add(downloader, file);
        ASSERT_TRUE(Drive(downloader, owner));
        // The host and file are the same in all four passes, so only the certificate bundle
        // decides whether the file arrives.
        EXPECT_EQ(owner.ready.size(), c.trustTestAuthority ? 1u : 0u);
        EXPECT_EQ(owner.failures.size(), c.trustTestAuthority ? 0u : 1u);
    }
}

TEST_F(UpdateDownloaderTest, OnlyWebSchemesAreFetched) {
    const SServedFile file = Serve("local file");
    // The file really lies at the address given to the downloader, so the failure must come from
    // the scheme and not from a missing file.
    update_test::WriteFile(temp_.Path() + "files/" + file.RelativePath(), file.bytes);
    CScopedSetting retries(updater_maxRetries, 0);
    CRecordingOwner owner;
    CUpdateDownloader downloader(owner);
    downloader.AddHost("file://" + temp_.Path() + "files/");
    Add(downloader, file);
    ASSERT_TRUE(Drive(downloader, owner));
    EXPECT_TRUE(owner.ready.empty());
    EXPECT_EQ(owner.failures.size(), 1u);
}

// ---- Host-address fallback ----------------------------------------------------------------

struct SFallbackCase {
    std::string name;
    std::string reply;                     // the service's body
    std::vector<std::string> checkLog;     // lines written to the check log
    std::vector<int32_t> errorCodes;
    bool arrives;
};

class HostAddressFallbackTest : public UpdateDownloaderTest, public ::testing::WithParamInterface<SFallbackCase> {
protected:
    void SetUp() override {
        // An override replaces the base SetUp, so it has to be called here. It also sets the path
        // roots before the HTTP manager is created.
        UpdateDownloaderTest::SetUp();
        CHTTPManager::CreateInstance("Vellmark Updater", "0.2.0.0");
    }
};

TEST_P(HostAddressFallbackTest, LooksUpTheMirrorAndPinsItsName) {
    const SFallbackCase& c = GetParam();
    const SServedFile file = Serve("pinned content");
    StandInHTTPServer host;
    // The reply is a string inside the script's JSON, so its own quotes have to be escaped, even
    // where the reply is JSON itself.
    const std::string routes = R"({"/30512/d": {"body": )" + JsonQuote(c.reply) + "}}";
    StartHost(host, "{}", routes);
    // One retry is needed for success: the first attempt is spent on the name that does not
    // resolve, the second uses the pinned address.
    CScopedSetting retries(updater_maxRetries, 1);

    const std::string mirror = "mirror.test.invalid";
    CRecordingOwner owner;
    CUpdateDownloader downloader(owner);
    downloader.SetMirrorHostName(mirror);
    downloader.SetPinPort(static_cast<uint32_t>(host.Port()));
    downloader.SetHostAddressService(host.Target("/30512/d?host="));
    downloader.AddHost("http://" + mirror + ":" + std::to_string(host.Port()) + "/archives/");
    Add(downloader, file);
    ASSERT_TRUE(Drive(downloader, owner));

    EXPECT_EQ(owner.checkLog, c.checkLog);
    EXPECT_EQ(owner.errorCodes, c.errorCodes);
    EXPECT_EQ(owner.ready.size(), c.arrives ? 1u : 0u);
    // Fatal, because the next two lines read the first two events.
    ASSERT_GE(owner.events.size(), 2u);
    EXPECT_EQ(owner.events[0], std::make_pair(std::string("updater/host_ip/request_begin"), std::string()));
    EXPECT_EQ(owner.events[1], std::make_pair(std::string("updater/host_ip/request_begin"), std::string("1")));
    size_t lookups = 0;
    // One server plays both the mirror and the look-up service, so look-ups are picked out by
    // their path.
    for (const auto& request : host.Requests()) {
        if (request.path == "/30512/d") {
            EXPECT_EQ(request.target, "/30512/d?host=" + mirror);
            ++lookups;
        }
    }
    // The first usable reply ends the look-ups; without one they stop after five.
    EXPECT_EQ(lookups, c.arrives ? 1u : 5u);
    if (c.arrives) {
        EXPECT_EQ(downloader.GetHostIPs().at(mirror), "127.0.0.1");
    } else {
        EXPECT_TRUE(downloader.GetHostIPs().empty());
    }
}

// The check log of five look-ups without a usable reply: ten lines, a begin and an error for each,
// in step with the five requests counted above.
std::vector<std::string> FailedLookups() {
    std::vector<std::string> lines;
    for (int i = 0; i < 5; ++i) {
        lines.push_back("get ip begin");
        lines.push_back("get ip error");
    }
    return lines;
}

// In NamesAreNoAddresses the list starts with a host name and an address with a port. Both are
// passed over, and the plain address in third place is pinned, still within a single look-up.
INSTANTIATE_TEST_SUITE_P(
    Replies, HostAddressFallbackTest,
    ::testing::Values(
        SFallbackCase{"OneAddress",
                      R"({"ips": ["127.0.0.1"]})",
                      {"get ip begin", "host: mirror.test.invalid ip: 127.0.0.1"},
                      {},
                      true},
        SFallbackCase{"NamesAreNoAddresses",
                      R"({"ips": ["evil.example", "127.0.0.1:80", "127.0.0.1"]})",
                      {"get ip begin", "host: mirror.test.invalid ip: 127.0.0.1"},
                      {},
                      true},
        // Five failed look-ups show box 5; the file is retried and then runs out of retries.
        SFallbackCase{"EmptyList", R"({"ips": []})", FailedLookups(), {5, 3}, false},
        SFallbackCase{"NotJSON", "no address", FailedLookups(), {5, 3}, false}),
    [](const ::testing::TestParamInfo<SFallbackCase>& info) { return info.param.name; });

// Pins are kept by host name, so the second call overwrites the first and the map stays at one
// entry, here going from an IPv4 to an IPv6 address. Each call is still logged and reported as an
// event, hence two of both.
TEST_F(UpdateDownloaderTest, ANewerAddressReplacesThePin) {
    CRecordingOwner owner;
    CUpdateDownloader downloader(owner);
    downloader.SetHostIP("mirror.test.invalid", "10.0.0.1");
    downloader.SetHostIP("mirror.test.invalid", "::1");
    EXPECT_EQ(downloader.GetHostIPs().size(), 1u);
    EXPECT_EQ(downloader.GetHostIPs().at("mirror.test.invalid"), "::1");
    EXPECT_EQ(owner.checkLog, (std::vector<std::string>{"host: mirror.test.invalid ip: 10.0.0.1",
                                                        "host: mirror.test.invalid ip: ::1"}));
    EXPECT_EQ(owner.events.size(), 2u);
}

}  // namespace
