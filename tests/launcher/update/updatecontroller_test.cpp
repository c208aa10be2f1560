#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/archives/c_compressedfile.h"
#include "foundation/archives/c_zipreader.h"
#include "foundation/archives/c_zipwriter.h"
#include "foundation/files/c_filemanager.h"
#include "foundation/files/c_path.h"
#include "foundation/hashes/c_hash160.h"
#include "foundation/hashes/c_hash32.h"
#include "foundation/streams/c_buffer.h"
#include "launcher/c_updater.h"
#include "launcher/update/c_updatecontroller.h"
#include "launcher/update/c_versioninfo.h"
#include "launcher/update/update_sizes.h"
#include "launcher/update/update_test_support.h"
#include "support/stand_in_server.h"

namespace {

namespace fs = std::filesystem;
using update_test::CTestController;


// A manifest of count loose files, with optional pre-update commands.
std::string ManifestText(int count, const std::string& commands = std::string(), const std::string& extra = "") {
    std::string text = R"(<manifest product="vellmark" version="1.3.0.0">)";
    for (int i = 0; i < count; ++i) {
        text += R"(<file path="file)" + std::to_string(i) + R"(.txt" size="30" uncompressedSize="10"/>)";
    }
    return text + extra + commands + "</manifest>";
}

class UpdateControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.IsValid());
        game_ = temp_.Path() + "game/";
        fs::create_directories(game_);
        fs::create_directories(temp_.Path() + "user/");
        SetPathRoots(game_, temp_.Path() + "user/");
        CFileManager::CreateInstance();
    }

    // Puts the manifest text where the controller looks for a cached manifest.
    void Cache(const std::string& text) {
        digest_.ComputeSHA1(text.data(), static_cast<uint32_t>(text.size()));
        const std::string gzip = update_test::GzipOf(text, temp_.Path() + "scratch.gz");
        CHash32 crc;
        crc.ComputeCRC32(gzip.data(), static_cast<uint32_t>(gzip.size()));
        checksum_ = crc.GetValue();
        update_test::WriteFile(game_ + "updater/" + digest_.ToHex(), gzip);
    }

    std::unique_ptr<CTestController> Make(int32_t mode, const std::string& version = "1.2.0.0") {
        return std::make_unique<CTestController>(CVersionInfo("vellmark", "main", "client", "windows", "x86", version),
                                                 CPath("/"), mode, [this] { return now_ += tick_; });
    }

    // A controller started on the cached manifest text.
    std::unique_ptr<CTestController> StartCached(const std::string& text, int32_t mode,
                                                 const std::string& version = "1.2.0.0") {
        Cache(text);
        auto controller = Make(mode, version);
        controller->Start(digest_, checksum_);
        return controller;
    }

    std::string UpdateLog() const { return test_support::ReadWholeFile(game_ + "vellmark_update.log"); }

    test_support::TempDirectory temp_;
    std::string game_;
    CHash160 digest_;
    uint32_t checksum_ = 0;
    uint64_t now_ = 1000;
    uint64_t tick_ = 0;  // how far each reading of the clock moves it
};

TEST_F(UpdateControllerTest, ConstructionMakesTheResumeFolderAndStartsInStateZero) {
    auto controller = Make(CUpdateController::kModeUpdate);
    EXPECT_TRUE(fs::is_directory(game_ + "updater_resume_data"));
    EXPECT_EQ(controller->GetState(), CUpdateController::kStateUnknown);
    EXPECT_EQ(controller->GetStatusText(), "unknown");
    // Outside states 1 to 6 the frame does nothing.
    controller->Frame();
    EXPECT_EQ(controller->GetState(), CUpdateController::kStateUnknown);
    EXPECT_FALSE(fs::exists(game_ + "vellmark_update.log"));
}

struct StartCase {
    const char* name;
    int32_t mode;
    std::string manifest;
    int32_t state;
    std::string word;
    int32_t modeAfter;
    std::string error;
};

class ControllerStartTest : public UpdateControllerTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(ControllerStartTest, CachedManifestChoosesTheNextPhase) {
    const StartCase& c = GetParam();
    auto controller = StartCached(c.manifest, c.mode);
    EXPECT_EQ(controller->GetState(), c.state);
    EXPECT_EQ(controller->GetStatusText(), c.word);
    EXPECT_EQ(controller->GetMode(), c.modeAfter);
    EXPECT_EQ(controller->GetErrorText(), c.error);
    EXPECT_EQ(controller->IsFailed(), !c.error.empty());
    if (!c.error.empty()) {
        EXPECT_NE(UpdateLog().find("Updater Error: " + c.error + "\n"), std::string::npos) << UpdateLog();
        EXPECT_EQ(controller->notified, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ControllerStartTest,
    ::testing::Values(
        StartCase{"UpdatePrepares", 0, ManifestText(3), 5, "retrieving_manifest", 0, ""},
        StartCase{"QuickRepairChecks", 1, ManifestText(3), 2, "checking_files", 1, ""},
        StartCase{"RepairChecks", 2, ManifestText(3), 2, "checking_files", 2, ""},
        StartCase{"ForceRepairTurnsUpdateIntoQuickRepair", 0,
                  ManifestText(3, R"(<preupdate command="forcerepair" version="1.2.0.0"/>)"), 2, "checking_files", 1,
                  ""},
        StartCase{"ForceRepairLeavesRepairAlone", 2,
                  ManifestText(3, R"(<preupdate command="forcerepair" version="1.2.0.0"/>)"), 2, "checking_files", 2,
                  ""},
        StartCase{"ForceRepairForOlderBuildIsIgnored", 0,
                  ManifestText(3, R"(<preupdate command="forcerepair" version="1.1.9.9"/>)"), 5,
                  "retrieving_manifest", 0, ""},
        StartCase{"CommandLetterCaseCounts", 0,
                  ManifestText(3, R"(<preupdate command="ForceRepair" version="1.2.0.0"/>)"), 5,
                  "retrieving_manifest", 0, ""},
        StartCase{"NoEntriesFails", 0, ManifestText(0), 9, "update_error", 0, "Manifest has no entries"},
        StartCase{"UnparsableManifestFails", 1, "<manifest><file", 9, "update_error", 1, "Manifest has no entries"},
        StartCase{"UnsafePathFails", 0, ManifestText(2, "", R"(<file path="../../etc/passwd"/>)"), 9,
                  "update_error", 0, "Manifest has an unsafe path: ../../etc/passwd"},
        // A size past 32 bits is never cut to fit: the update stops before anything is
        // fetched, and says which file it was.
        StartCase{"SizePastThirtyTwoBitsFails", 0,
                  ManifestText(2, "", R"(<file path="data/video.bin" uncompressedSize="4999000000" size="5000000000"/>)"),
                  9, "update_error", 0,
                  "Manifest entry too large: data/video.bin (uncompressedSize 4999000000); a file of an update can "
                  "have at most 4294967295 bytes"},
        StartCase{"GzipSizePastThirtyTwoBitsFailsARepair", 2,
                  ManifestText(0, "", R"(<file path="movie.bin" uncompressedSize="4294967295" size="4294967313"/>)"),
                  9, "update_error", 2,
                  "Manifest entry too large: movie.bin (size 4294967313); a file of an update can have at most "
                  "4294967295 bytes"},
        StartCase{"SizesAtTheLimitAreTaken", 0,
                  ManifestText(1, "", R"(<file path="movie.bin" uncompressedSize="4294967295" size="4294967295"/>)"),
                  5, "retrieving_manifest", 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateControllerTest, RuntimeInstallerDoesNotHoldTheUpdate) {
    auto controller =
        StartCached(ManifestText(2, R"(<preupdate command="installvcredist" version="1.2.0.0"/>)"), 0);
    EXPECT_TRUE(controller->IsInstallRuntime());
    // The installer is started and the preparation pass follows in the same step.
    EXPECT_EQ(controller->GetState(), CUpdateController::kStatePreparing);
}

TEST_F(UpdateControllerTest, CommandVersionIsComparedWithTheInstalledBuild) {
    struct Case {
        const char* installed;
        bool applies;
    };
    const std::vector<Case> cases = {{"1.1.9.9", true}, {"1.2.0.0", true}, {"", true}, {"1.2.0.1", false}};
    for (const Case& c : cases) {
        auto controller = Make(CUpdateController::kModeUpdate, c.installed);
        controller->ApplyCommand({{"command", "forcecompaction"}, {"version", "1.2.0.0"}});
        EXPECT_TRUE(controller->IsForceCompaction());  // one command alone always applies
        auto fresh = StartCached(
            ManifestText(1, R"(<preupdate command="forcecompaction" version="1.2.0.0"/>)"), 0, c.installed);
        EXPECT_EQ(fresh->IsForceCompaction(), c.applies) << c.installed;
    }
}

TEST_F(UpdateControllerTest, WithoutCacheTheManifestIsDownloaded) {
    const std::string text = ManifestText(2);
    digest_.ComputeSHA1(text.data(), static_cast<uint32_t>(text.size()));
    auto controller = Make(CUpdateController::kModeUpdate);
    uint32_t checksum = 0x1234;
    controller->Start(digest_, checksum);
    EXPECT_EQ(controller->GetState(), CUpdateController::kStateRetrievingManifest);
    EXPECT_EQ(controller->GetDownloader().GetPendingCount(), 1u);
    EXPECT_EQ(controller->GetProgress(), 0.0f);

    // The downloaded manifest arrives: it is kept for a later run and read.
    CBuffer source;
    source.Write(text.data(), static_cast<uint32_t>(text.size()));
    controller->OnFileReady(digest_, std::make_unique<CCompressedFile>(CCompressedFile::kMethodDeflate, source,
                                                                        CCompressedFile::kLevelBest,
                                                                        CCompressedFile::kModeGzip));
    EXPECT_EQ(controller->GetState(), CUpdateController::kStatePreparing);
    EXPECT_EQ(controller->GetManifest().entries.size(), 2u);
    EXPECT_TRUE(fs::exists(game_ + "updater_resume_data/" + digest_.ToHex()));
}

TEST_F(UpdateControllerTest, DownloadedManifestWithOtherDigestFails) {
    auto controller = Make(CUpdateController::kModeUpdate);
    CHash160 digest;
    digest.FromHex("0123456789abcdef0123456789abcdef01234567");
    uint32_t checksum = 0;
    controller->Start(digest, checksum);
    CBuffer source;
    source.Write("<manifest/>", 11);
    controller->OnFileReady(digest, std::make_unique<CCompressedFile>(CCompressedFile::kMethodDeflate, source,
                                                                       CCompressedFile::kLevelBest,
                                                                       CCompressedFile::kModeGzip));
    EXPECT_EQ(controller->GetState(), CUpdateController::kStateFailed);
    EXPECT_EQ(controller->GetErrorText(), "Manifest hash does not match");
    ASSERT_EQ(controller->events.size(), 1u);
    EXPECT_EQ(controller->events[0].second, "Manifest hash does not match");
    EXPECT_FALSE(fs::exists(game_ + "updater_resume_data/" + digest.ToHex()));
}

TEST_F(UpdateControllerTest, CheckingPassMovesOnByAtLeastOneEntryPerFrame) {
    constexpr int kEntries = 4;
    auto controller = StartCached(ManifestText(kEntries), CUpdateController::kModeQuickRepair);
    ASSERT_EQ(controller->GetState(), CUpdateController::kStateCheckingFiles);
    EXPECT_EQ(controller->GetProgress(), 0.0f);
    // A clock this fast spends the budget in every step: what a frame does is then all
    // a frame may do, and the checking pass still moves on by exactly one entry.
    tick_ = 100;
    for (int frame = 1; frame < kEntries; ++frame) {
        controller->Frame();
        EXPECT_EQ(controller->GetState(), CUpdateController::kStateCheckingFiles) << frame;
        EXPECT_FLOAT_EQ(controller->GetProgress(), static_cast<float>(frame) / kEntries);
    }
    controller->Frame();
    EXPECT_EQ(controller->GetState(), CUpdateController::kStatePreparing);
    EXPECT_EQ(controller->GetFileCheck().GetCheckedCount(), static_cast<size_t>(kEntries));
}

TEST_F(UpdateControllerTest, CheckingPassWithTimeLeftGoesStraightOnToPreparation) {
    auto controller = StartCached(ManifestText(1), CUpdateController::kModeRepair);
    ASSERT_EQ(controller->GetState(), CUpdateController::kStateCheckingFiles);
    // With the clock stopped the frame goes on into the preparation pass after the last
    // check, runs it to its end and plans the installation.
    controller->Frame();
    EXPECT_EQ(controller->GetFileCheck().GetPreparedCount(), 1u);
    EXPECT_EQ(controller->GetState(), CUpdateController::kStateInstalling);
    EXPECT_NE(UpdateLog().find("Installing: 1 files to fetch, 0 kept files to copy, 0 archives\n"), std::string::npos);
}

TEST_F(UpdateControllerTest, CheckingPassRunsUntilTheFrameBudgetIsSpent) {
    constexpr size_t kEntries = 200;
    auto controller = StartCached(ManifestText(kEntries), CUpdateController::kModeQuickRepair);
    ASSERT_EQ(controller->GetState(), CUpdateController::kStateCheckingFiles);
    // Each reading of the clock is a millisecond later: a frame checks many entries, but
    // not all of them.
    tick_ = 1;
    controller->Frame();
    const size_t first = controller->GetFileCheck().GetCheckedCount();
    EXPECT_GT(first, 1u);
    EXPECT_LT(first, kEntries);
    EXPECT_EQ(controller->GetState(), CUpdateController::kStateCheckingFiles);
}

TEST_F(UpdateControllerTest, PreparationRunsUntilTheFrameBudgetIsSpent) {
    constexpr size_t kEntries = 200;
    auto controller = StartCached(ManifestText(kEntries), CUpdateController::kModeUpdate);
    ASSERT_EQ(controller->GetState(), CUpdateController::kStatePreparing);

    tick_ = 1;  // every reading of the clock is a millisecond later
    controller->Frame();
    const size_t first = controller->GetFileCheck().GetPreparedCount();
    EXPECT_GT(first, 1u);
    EXPECT_LT(first, kEntries);
    EXPECT_EQ(controller->GetState(), CUpdateController::kStatePreparing);

    // A stopped clock never ends the budget: the pass runs to its end in one frame, and
    // the installation is planned.
    tick_ = 0;
    controller->Frame();
    EXPECT_EQ(controller->GetFileCheck().GetPreparedCount(), kEntries);
    EXPECT_EQ(controller->GetState(), CUpdateController::kStateInstalling);
}

// A controller brought to one state of its state machine; null when it did not get there.
using Reach = std::function<std::unique_ptr<CTestController>(int32_t mode)>;

TEST_F(UpdateControllerTest, CancelAndFailInEachState) {
    // One file of the installed game that the manifest lists unchanged: an update of it
    // has nothing to fetch and completes at once.
    const std::string same = "same content";
    update_test::WriteFile(game_ + "same.txt", same);
    CHash160 sameDigest;
    sameDigest.ComputeSHA1(same.data(), static_cast<uint32_t>(same.size()));
    CHash32 sameCRC;
    sameCRC.ComputeCRC32(same.data(), static_cast<uint32_t>(same.size()));
    const std::string unchangedManifest = R"(<manifest product="vellmark" version="1.3.0.0"><file path="same.txt" size="30" uncompressedSize=")" +
                                          std::to_string(same.size()) + R"(" hash=")" + sameDigest.ToHex() +
                                          R"(" sc=")" + sameCRC.ToHex() + R"("/></manifest>)";
    const std::string updaterFile = R"(<file path="bin/helper" size="30" uncompressedSize="10" updater="true"/>)";

    // State 4 is set and left within one step (the runtime installer does not hold the
    // update): no caller ever finds the controller in it.
    const std::vector<std::pair<int32_t, Reach>> states = {
        {CUpdateController::kStateUnknown, [&](int32_t mode) { return Make(mode); }},
        {CUpdateController::kStateRetrievingManifest,
         [&](int32_t mode) {
             auto controller = Make(mode);
             CHash160 uncached;
             uncached.FromHex("00112233445566778899aabbccddeeff00112233");
             uint32_t checksum = 1;
             controller->Start(uncached, checksum);
             return controller;
         }},
        {CUpdateController::kStateCheckingFiles,
         [&](int32_t mode) {
             // A plain update checks the folder only when the manifest asks for a repair.
             const std::string commands = R"(<preupdate command="forcerepair" version="1.2.0.0"/>)";
             return StartCached(ManifestText(2, mode == CUpdateController::kModeUpdate ? commands : ""), mode);
         }},
        {CUpdateController::kStateUpdatingUpdater,
         [&](int32_t mode) { return StartCached(ManifestText(2, "", updaterFile), mode); }},
        {CUpdateController::kStatePreparing,
         [&](int32_t mode) {
             auto controller = StartCached(ManifestText(2), mode);
             // A repair checks both entries first, one per frame when each step spends the budget.
             tick_ = 100;
             for (int frame = 0; frame < 2 && controller->GetState() == CUpdateController::kStateCheckingFiles;
                  ++frame) {
                 controller->Frame();
             }
             tick_ = 0;
             return controller;
         }},
        {CUpdateController::kStateInstalling,
         [&](int32_t mode) {
             auto controller = StartCached(ManifestText(2), mode);
             controller->Frame();  // the stopped clock lets the check and the preparation run to their end
             return controller;
         }},
        {CUpdateController::kStateComplete,
         [&](int32_t mode) {
             auto controller = StartCached(unchangedManifest, mode);
             for (int frame = 0; frame < 10 && controller->IsBusy(); ++frame) {
                 controller->Frame();
             }
             return controller;
         }},
    };

    struct Case {
        const char* name;
        bool cancelFirst;
        bool failFirst;
        int32_t mode;
        bool fromExtraction;
    };
    const std::vector<Case> cases = {
        {"Cancel", true, false, CUpdateController::kModeUpdate, false},
        {"FailAfterCancel", true, true, CUpdateController::kModeUpdate, false},
        {"Failure", false, true, CUpdateController::kModeUpdate, false},
        {"ExtractionFailureOfUpdate", false, true, CUpdateController::kModeUpdate, true},
        {"ExtractionFailureOfRepair", false, true, CUpdateController::kModeQuickRepair, true},
    };
    for (const auto& [reachedState, reach] : states) {
        for (const Case& c : cases) {
            const std::string name = std::string(c.name) + " in state " + std::to_string(reachedState);
            auto controller = reach(c.mode);
            ASSERT_EQ(controller->GetState(), reachedState) << name << ": " << controller->GetErrorText();
            const bool busy = reachedState < CUpdateController::kStateComplete;
            int32_t state = reachedState;
            int32_t notified = 0;
            if (c.cancelFirst) {
                controller->Cancel(true);
                if (busy) {
                    state = CUpdateController::kStateCanceled;
                    ++notified;
                }
                EXPECT_EQ(controller->GetState(), state) << name;
            }
            if (c.failFirst) {
                controller->Fail("broken", c.fromExtraction);
                state = CUpdateController::kStateFailed;
                // Only an extraction failure of a plain update is kept from the updater object.
                if (controller->GetMode() != CUpdateController::kModeUpdate || !c.fromExtraction) {
                    ++notified;
                }
                // The update log opens when the update starts.
                if (reachedState != CUpdateController::kStateUnknown) {
                    EXPECT_NE(UpdateLog().find("Updater Error: broken\n"), std::string::npos) << name;
                }
            }
            EXPECT_EQ(controller->GetState(), state) << name;
            EXPECT_EQ(controller->notified, notified) << name;
            EXPECT_EQ(controller->events.size(), c.failFirst ? 1u : 0u) << name;

            // A final state stays as it is: cancelling changes nothing, failing again only posts.
            controller->Cancel(true);
            EXPECT_EQ(controller->GetState(), state) << name;
            EXPECT_EQ(controller->notified, notified) << name;
            if (state == CUpdateController::kStateFailed) {
                controller->Fail("again", false);
                EXPECT_EQ(controller->GetErrorText(), "broken") << name;
                EXPECT_EQ(controller->events.size(), 2u) << name;
                EXPECT_EQ(controller->notified, notified) << name;
            }
            controller->Frame();
            EXPECT_EQ(controller->GetState(), state) << name;
        }
    }
}

TEST_F(UpdateControllerTest, CancelWritesTheWaitingFilesAndAWrongOneFailsTheUpdate) {
    auto controller = StartCached(ManifestText(2), CUpdateController::kModeUpdate);
    controller->Frame();
    ASSERT_EQ(controller->GetState(), CUpdateController::kStateInstalling);
    // A download whose content is not the one both entries wait for.
    CBuffer content;
    content.Write("not the content", 15);
    controller->OnFileReady(CHash160(), std::make_unique<CCompressedFile>(CCompressedFile::kMethodDeflate, content,
                                                                           CCompressedFile::kLevelBest,
                                                                           CCompressedFile::kModeGzip));
    ASSERT_FALSE(controller->GetWriter().IsQueueEmpty());

    controller->Cancel(true);
    EXPECT_EQ(controller->GetState(), CUpdateController::kStateFailed);
    EXPECT_EQ(controller->GetErrorText(), "Downloaded file's hash is incorrect");
    EXPECT_EQ(controller->notified, 1);
    EXPECT_EQ(controller->events.size(), 1u);
    EXPECT_TRUE(controller->GetWriter().IsQueueEmpty());
    EXPECT_FALSE(fs::exists(game_ + "file0.txt.1.3.0.0.tmp"));
}

TEST_F(UpdateControllerTest, FailurePostsTheUpdateFailEvent) {
    auto controller = StartCached(ManifestText(1), CUpdateController::kModeUpdate);
    controller->Fail("Error decrypting file", false);
    ASSERT_EQ(controller->events.size(), 1u);
    // Tests run without the first-run marker.
    EXPECT_EQ(controller->events[0].first, "updater/update_fail");
    EXPECT_EQ(controller->events[0].second, "Error decrypting file");
    EXPECT_EQ(controller->GetStatusText(), "update_error");
}

TEST_F(UpdateControllerTest, UpdateLogHoldsTheLinesOfThisUpdateOnly) {
    {
        auto controller = StartCached(ManifestText(1), CUpdateController::kModeUpdate);
        controller->Log("first line");
        controller->Log("second line");
        // Flushed at once: readable while the update runs.
        EXPECT_EQ(UpdateLog(), "first line\nsecond line\n");
    }
    auto controller = StartCached(ManifestText(1), CUpdateController::kModeUpdate);
    controller->Fail("Manifest hash does not match", false);
    EXPECT_EQ(UpdateLog(), "Updater Error: Manifest hash does not match\n");
}

TEST_F(UpdateControllerTest, UpdaterDrivesItsControllerUntilTheUpdateHasEnded) {
    struct Case {
        const char* name;
        std::vector<std::string> hosts;
        std::string word;
        std::string logged;
    };
    const std::vector<Case> cases = {
        // Every file is named by a host: without one the update cannot start.
        {"NoHosts", {}, "update_error", "Updater Error: No download hosts\n"},
        // A host that refuses every connection: the files cannot be fetched.
        {"OneHost", {"http://127.0.0.1:9/archives/"}, "update_error", "Updater Error: Error downloading file"},
    };
    for (const Case& c : cases) {
        Cache(ManifestText(2));
        CUpdater updater;
        const CVersionInfo info("vellmark", "main", "client", "windows", "x86", "1.2.0.0");
        updater.CreateController(info, CPath("/"), digest_, CHash32(checksum_), c.hosts, CUpdater::kModeUpdate);
        ASSERT_TRUE(updater.HasController()) << c.name;
        // A second update while one runs is refused.
        CUpdateController* first = updater.GetController();
        updater.CreateController(info, CPath("/"), digest_, CHash32(checksum_), c.hosts, CUpdater::kModeRepair);
        EXPECT_EQ(updater.GetController(), first) << c.name;

        // Frames never wait on the transfers, which run on their own thread: the update
        // runs until it has ended, within a limit that only catches a hang.
        update_test::RunUntil([&] { updater.Frame(); },
                              [&] { return !updater.HasController() || !updater.GetController()->IsBusy(); },
                              std::chrono::seconds(60));
        EXPECT_EQ(updater.GetStatusWord(), c.word) << c.name;
        EXPECT_EQ(updater.GetProgress(), 0.0f) << c.name;
        // The frame after the final state deletes the controller.
        updater.Frame();
        EXPECT_FALSE(updater.HasController()) << c.name;
        // The window goes on showing how the update ended.
        EXPECT_EQ(updater.GetStatusWord(), c.word) << c.name;
        const std::string log = UpdateLog();
        const size_t last = log.rfind('\n', log.size() >= 2 ? log.size() - 2 : 0);
        EXPECT_EQ(log.substr(last == std::string::npos ? 0 : last + 1, c.logged.size()), c.logged) << c.name << log;
    }
}

// An installed game whose files are mostly archived, with the manifest that lists each
// of them as it is: a repair reads every entry on the checking pass's workers.
std::string ArchivedReleaseManifest(const std::string& game) {
    constexpr size_t kKiB = 1024;
    struct Item {
        std::string name;
        std::string content;
        int32_t method;
    };
    // All-zero, repetitive, text and random content, stored and deflated, at sizes around
    // the chunks the check reads and the windows it inflates in (1 to 3.5 MiB at full
    // size, scaled as those are); large enough that the workers are still reading while
    // the steps take the first findings.
    std::vector<Item> items;
    for (int i = 0; i < 6; ++i) {
        const size_t size = update_size::Scaled((1024 + 512 * i) * kKiB) + static_cast<size_t>(i) - 3;
        items.push_back({"zero" + std::to_string(i) + ".bin", update_test::RepeatedContent(size),
                         CCompressedFile::kMethodDeflate});
        items.push_back({"tile" + std::to_string(i) + ".dat", update_test::RepeatedContent(size, "tile"),
                         i % 2 == 0 ? CCompressedFile::kMethodDeflate : CCompressedFile::kMethodStored});
        items.push_back({"text" + std::to_string(i) + ".txt", update_test::TextContent(size, 20 + i),
                         CCompressedFile::kMethodDeflate});
        items.push_back({"noise" + std::to_string(i) + ".raw", update_test::PatternContent(size, 40 + i),
                         i % 2 == 0 ? CCompressedFile::kMethodStored : CCompressedFile::kMethodDeflate});
    }
    const std::string archive = game + "data/res0.q5z";
    fs::create_directories(game + "data");
    {
        CZipWriter writer(CPath(archive, CPath::kSystem), 0, false);
        EXPECT_TRUE(writer.IsOpen());
        for (const Item& item : items) {
            CBuffer content;
            content.Write(item.content.data(), static_cast<uint32_t>(item.content.size()));
            EXPECT_TRUE(writer.AddFile(item.name, CCompressedFile(item.method, content, CCompressedFile::kLevelBest,
                                                                  CCompressedFile::kModeBare)));
        }
        EXPECT_TRUE(writer.Finish());
    }
    const CZipReader reader(CPath(archive, CPath::kSystem), true);
    EXPECT_TRUE(reader.IsOpen());
    std::string text = R"(<manifest product="vellmark" version="1.3.0.0">)";
    for (size_t i = 0; i < items.size(); ++i) {
        const Item& item = items[i];
        CCompressedFile file;
        EXPECT_TRUE(reader.GetCompressedFile(item.name, file)) << item.name;
        CHash160 digest;
        digest.ComputeSHA1(item.content.data(), static_cast<uint32_t>(item.content.size()));
        CHash32 crc;
        crc.ComputeCRC32(item.content.data(), static_cast<uint32_t>(item.content.size()));
        // Every third entry is listed with the size of another gzip form than the one
        // archived: its content is inflated and digested instead of its CRC-32 read.
        const uint32_t size = file.GetFileSize() + (i % 3 == 2 ? 1 : 0);
        text += R"(<file path=")" + item.name + R"(" mod="data" archive="res" size=")" + std::to_string(size) +
                R"(" uncompressedSize=")" + std::to_string(item.content.size()) + R"(" checksum=")" +
                file.GetFileCRC32().ToHex() + R"(" hash=")" + digest.ToHex() + R"(" sc=")" + crc.ToHex() + R"("/>)";
    }
    return text + "</manifest>";
}

// A repair stopped at any frame of its check over archives, by a cancel, a failure or
// the deletion of the controller: the workers that read the entries are stopped before
// the archives they read through (and the manifest) go away.
TEST_F(UpdateControllerTest, StoppingTheCheckOfArchivesAtAnyFrameWaitsForItsWorkers) {
    const std::string manifest = ArchivedReleaseManifest(game_);
    ASSERT_FALSE(HasFailure());
    enum class EStop { kCancel, kFail, kDelete };
    const std::vector<std::pair<const char*, EStop>> stops = {
        {"Cancel", EStop::kCancel}, {"Fail", EStop::kFail}, {"Delete", EStop::kDelete}};
    for (const auto& [name, stop] : stops) {
        // Each frame takes one finding (the clock spends the budget at every reading),
        // while the workers read ahead.
        for (int frames = 0;; ++frames) {
            tick_ = 0;
            auto controller = StartCached(manifest, CUpdateController::kModeRepair);
            ASSERT_EQ(controller->GetState(), CUpdateController::kStateCheckingFiles) << controller->GetErrorText();
            tick_ = 100;
            for (int frame = 0; frame < frames; ++frame) {
                controller->Frame();
            }
            if (controller->GetState() != CUpdateController::kStateCheckingFiles) {
                // Past the check's last frame: every entry was found as it is listed.
                EXPECT_EQ(controller->GetFileCheck().GetCheckedCount(), controller->GetManifest().entries.size());
                EXPECT_EQ(UpdateLog().find("Unable to read"), std::string::npos) << UpdateLog();
                EXPECT_GT(frames, 1) << name;
                break;
            }
            const std::string at = std::string(name) + " after " + std::to_string(frames) + " frames";
            switch (stop) {
            case EStop::kCancel:
                controller->Cancel(true);
                EXPECT_EQ(controller->GetState(), CUpdateController::kStateCanceled) << at;
                break;
            case EStop::kFail:
                controller->Fail("broken", false);
                EXPECT_EQ(controller->GetState(), CUpdateController::kStateFailed) << at;
                break;
            case EStop::kDelete:
                break;
            }
            if (stop != EStop::kDelete) {
                EXPECT_FALSE(controller->GetFileCheck().HasCheckWorkers()) << at;
                // A stopped update stays stopped: no frame goes back to the check.
                controller->Frame();
                EXPECT_FALSE(controller->IsBusy()) << at;
            }
            controller.reset();
        }
    }
}

}  // namespace
