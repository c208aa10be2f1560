// The crash-safe swap on its own: the journal's text and name escaping, the renames and
// their Retry/Cancel box, the undo of a swap that failed half-way, and a later run's
// recovery after the process was killed at every crash point of a swap.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/files/c_filemanager.h"
#include "foundation/files/c_path.h"
#include "launcher/update/c_swapjournal.h"
#include "launcher/update/update_test_support.h"
#include "platform/desktop_services.h"
#include "support/stand_in_server.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kVersion = "1.3.0.0";
// Set in the child process that runs one swap to be killed at a crash point.
constexpr const char* kChildFolderVariable = "SWAP_JOURNAL_TEST_CHILD_FOLDER";
// Set in the child process whose swap meets a failed flush: where it writes the failure.
constexpr const char* kChildOutcomeVariable = "SWAP_JOURNAL_TEST_CHILD_OUTCOME";

// The owner of a swap: the game folder is the path root set by the fixture.
class CSwapOwner : public update_test::CRecordingOwner {
public:
    CPath GetGameFolder() const override { return CPath("/"); }
};

// Answers every box by running a hook, then with the hook's answer; counts the boxes.
class CScriptedBoxes : public IDesktopServices {
public:
    explicit CScriptedBoxes(std::function<EMessageBoxAnswer(int)> answer) : answer_(std::move(answer)) {}
    std::optional<EMessageBoxAnswer> ShowMessageBox(const std::string&, const std::string& text,
                                                    EMessageBoxButtons) override {
        texts.push_back(text);
        return answer_(static_cast<int>(texts.size()));
    }
    bool GetClipboardText(std::string&) override { return false; }
    bool SetClipboardText(const std::string&) override { return false; }
    bool GetCursorPosition(int32_t&, int32_t&) override { return false; }

    std::vector<std::string> texts;

private:
    std::function<EMessageBoxAnswer(int)> answer_;
};

// Every regular file below a folder with its content, by relative path.
std::map<std::string, std::string> FilesBelow(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        if (item.is_regular_file()) {
            files[fs::relative(item.path(), folder).string()] = update_test::ReadFile(item.path().string());
        }
    }
    return files;
}

// The game folder of the swap fixture: a replaced file, a removed file, a new file and a
// replaced file in a subfolder whose name needs escaping, with their temporary files.
struct SSwapFixture {
    std::vector<std::string> backups = {"keep.txt", "gone.txt", "sub/100%.txt"};
    std::vector<std::string> installs = {"keep.txt", "new.txt", "sub/100%.txt"};

    void Lay(const std::string& game) const {
        update_test::WriteFile(game + "keep.txt", "old keep");
        update_test::WriteFile(game + "gone.txt", "old gone");
        update_test::WriteFile(game + "sub/100%.txt", "old percent");
        update_test::WriteFile(game + "untouched.txt", "stays");
        update_test::WriteFile(game + "keep.txt." + kVersion + ".tmp", "new keep");
        update_test::WriteFile(game + "new.txt." + kVersion + ".tmp", "new new");
        update_test::WriteFile(game + "sub/100%.txt." + kVersion + ".tmp", "new percent");
    }
    static std::map<std::string, std::string> Old() {
        return {{"keep.txt", "old keep"}, {"gone.txt", "old gone"}, {"sub/100%.txt", "old percent"},
                {"untouched.txt", "stays"}};
    }
    static std::map<std::string, std::string> New() {
        return {{"keep.txt", "new keep"}, {"new.txt", "new new"}, {"sub/100%.txt", "new percent"},
                {"untouched.txt", "stays"}};
    }
};

class SwapJournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.IsValid());
        game_ = temp_.Path() + "game/";
        fs::create_directories(game_ + "updater_resume_data");
        SetPathRoots(game_, temp_.Path() + "user/");
        CFileManager::CreateInstance();
        ::unsetenv(kMessageBoxAnswerVariable);
    }
    void TearDown() override { SetDesktopServices(nullptr); }

    std::string JournalPath() const { return game_ + "updater_resume_data/swap.journal"; }
    // The game files, without the resume folder.
    std::map<std::string, std::string> GameFiles() const {
        std::map<std::string, std::string> files = FilesBelow(game_);
        for (auto it = files.begin(); it != files.end();) {
            it = it->first.rfind("updater_resume_data/", 0) == 0 ? files.erase(it) : std::next(it);
        }
        return files;
    }
    bool Swap(SSwapFixture& fixture, std::vector<std::string>& moved) {
        return swap_.Swap(kVersion, fixture.backups, fixture.installs, moved);
    }

    test_support::TempDirectory temp_;
    std::string game_;
    CSwapOwner owner_;
    CSwapJournal swap_{owner_};
};

TEST(SwapJournalNames, EscapingRoundTripsEveryByteThatMatters) {
    struct SCase {
        std::string name;
        std::string escaped;
    };
    const std::vector<SCase> cases = {
        {"plain/name.txt", "plain/name.txt"},
        {"100%.txt", "100%25.txt"},
        {"a\nb", "a%0Ab"},
        {"a\rb", "a%0Db"},
        {"%0A", "%250A"},
        {"%%\r\n%", "%25%25%0D%0A%25"},
        {"", ""},
    };
    for (const SCase& c : cases) {
        EXPECT_EQ(CSwapJournal::EscapeName(c.name), c.escaped) << c.name;
        EXPECT_EQ(CSwapJournal::UnescapeName(c.escaped), c.name) << c.escaped;
        EXPECT_EQ(CSwapJournal::EscapeName(c.name).find_first_of("\r\n"), std::string::npos);
    }
    // Text that is no escape stays as it is, including a '%' too close to the end.
    for (const std::string text : {"%41", "%zz", "%", "%2", "a%0a", "%25"}) {
        const std::string once = CSwapJournal::UnescapeName(text);
        EXPECT_EQ(once, text == std::string("%25") ? "%" : text) << text;
    }
}

TEST(SwapJournalNames, VersionTextMustBeAPlainName) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"1.3.0.0", true},  {"release-2_b", true}, {std::string(64, '1'), true}, {std::string(65, '1'), false},
        {"", false},        {".hidden", false},    {"a/b", false},              {"a b", false},
        {"a\nb", false},    {"..", false},
    };
    for (const auto& [text, safe] : cases) {
        EXPECT_EQ(CSwapJournal::IsSafeVersionText(text), safe) << text;
    }
}

TEST_F(SwapJournalTest, JournalPathLiesInTheResumeFolder) {
    EXPECT_EQ(CSwapJournal::GetPath(CPath("/")).GetSystemPathString(), JournalPath());
}

TEST_F(SwapJournalTest, SwapWritesTheJournalThenLeavesOnlyTheNewFiles) {
    SSwapFixture fixture;
    fixture.Lay(game_);
    std::vector<std::string> moved;
    ASSERT_TRUE(Swap(fixture, moved)) << ::testing::PrintToString(owner_.logs);
    // The journal names the build and both lists, escaped, in this order.
    EXPECT_EQ(update_test::ReadFile(JournalPath()),
              "version 1.3.0.0\nbackup keep.txt\nbackup gone.txt\nbackup sub/100%25.txt\n"
              "install keep.txt\ninstall new.txt\ninstall sub/100%25.txt\n");
    EXPECT_TRUE(fixture.backups.empty());
    EXPECT_TRUE(fixture.installs.empty());
    EXPECT_EQ(moved, (std::vector<std::string>{"keep.txt", "gone.txt", "sub/100%.txt"}));
    EXPECT_EQ(update_test::ReadFile(game_ + "keep.txt.bak"), "old keep");
    EXPECT_EQ(update_test::ReadFile(game_ + "gone.txt.bak"), "old gone");

    swap_.DeleteBackups(moved, std::string(), std::string());
    EXPECT_EQ(GameFiles(), SSwapFixture::New());
    EXPECT_FALSE(fs::exists(JournalPath()));
    EXPECT_TRUE(owner_.failures.empty());
}

TEST_F(SwapJournalTest, ProgramBackupBecomesTheOldProgramCopy) {
    update_test::WriteFile(game_ + "bin/updater", "old program");
    update_test::WriteFile(game_ + "bin/updater." + std::string(kVersion) + ".tmp", "new program");
    std::vector<std::string> backups = {"bin/updater"};
    std::vector<std::string> installs = {"bin/updater"};
    std::vector<std::string> moved;
    ASSERT_TRUE(swap_.Swap(kVersion, backups, installs, moved));
    swap_.DeleteBackups(moved, "bin/updater", game_ + "bin/updater.bak.exe");
    EXPECT_EQ(GameFiles(), (std::map<std::string, std::string>{{"bin/updater", "new program"},
                                                               {"bin/updater.bak.exe", "old program"}}));
    EXPECT_FALSE(fs::exists(JournalPath()));
}

// A rename that fails asks Retry/Cancel; a missing source fails at once.
struct SRetryCase {
    const char* name;
    // Breaks the fixture before the swap.
    std::function<void(const std::string& game)> breakIt;
    // What the box does before it answers (game folder, box number).
    std::function<EMessageBoxAnswer(const std::string& game, int box)> answer;
    int boxes;
    bool swapped;
    const char* failure;
};

class SwapRetryTest : public SwapJournalTest, public ::testing::WithParamInterface<SRetryCase> {};

TEST_P(SwapRetryTest, RenameFailures) {
    const SRetryCase& c = GetParam();
    SSwapFixture fixture;
    fixture.Lay(game_);
    c.breakIt(game_);
    const std::map<std::string, std::string> broken = GameFiles();
    const std::string game = game_;
    CScriptedBoxes boxes([&](int box) { return c.answer(game, box); });
    SetDesktopServices(&boxes);
    std::vector<std::string> moved;
    EXPECT_EQ(Swap(fixture, moved), c.swapped) << ::testing::PrintToString(owner_.logs);
    EXPECT_EQ(static_cast<int>(boxes.texts.size()), c.boxes) << ::testing::PrintToString(boxes.texts);
    if (c.swapped) {
        swap_.DeleteBackups(moved, std::string(), std::string());
        EXPECT_EQ(GameFiles(), SSwapFixture::New());
        EXPECT_TRUE(owner_.failures.empty());
    } else {
        // Every file is back where it was, the new ones under their temporary names.
        EXPECT_EQ(GameFiles(), broken);
        ASSERT_EQ(owner_.failures.size(), 1u);
        EXPECT_EQ(owner_.failures[0].rfind(c.failure, 0), 0u) << owner_.failures[0];
    }
    EXPECT_FALSE(fs::exists(JournalPath()));
}

// A folder where the old "keep.txt" should be refuses its ".bak".
void FolderInPlaceOfKeep(const std::string& game) {
    fs::remove(game + "keep.txt");
    fs::create_directories(game + "keep.txt/inside");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SwapRetryTest,
    ::testing::Values(
        SRetryCase{"RetryAfterTheCauseIsGone", FolderInPlaceOfKeep,
                   [](const std::string& game, int box) {
                       if (box == 2) {
                           fs::remove_all(game + "keep.txt");
                           update_test::WriteFile(game + "keep.txt", "old keep");
                       }
                       return EMessageBoxAnswer::Retry;
                   },
                   2, true, ""},
        SRetryCase{"CancelRestoresTheOldFiles", FolderInPlaceOfKeep,
                   [](const std::string&, int) { return EMessageBoxAnswer::Cancel; }, 1, false, "Update canceled."},
        SRetryCase{"MissingTemporaryFileFailsWithoutABox",
                   [](const std::string& game) { fs::remove(game + "new.txt." + std::string(kVersion) + ".tmp"); },
                   [](const std::string&, int) { return EMessageBoxAnswer::Retry; }, 0, false,
                   "Error: Failed to rename "}),
    [](const ::testing::TestParamInfo<SRetryCase>& info) { return std::string(info.param.name); });

// A journal that an earlier run left, read by the next one.
struct SRecoveryCase {
    const char* name;
    const char* journalVersion;
    std::string programName;
    std::map<std::string, std::string> expected;
    bool programReplaced;
};

class SwapRecoveryTest : public SwapJournalTest, public ::testing::WithParamInterface<SRecoveryCase> {};

TEST_P(SwapRecoveryTest, HalfDoneSwap) {
    const SRecoveryCase& c = GetParam();
    // Half-way: keep.txt has its ".bak" and its successor, gone.txt is moved away, the
    // rest is untouched.
    update_test::WriteFile(game_ + "keep.txt", "new keep");
    update_test::WriteFile(game_ + "keep.txt.bak", "old keep");
    update_test::WriteFile(game_ + "gone.txt.bak", "old gone");
    update_test::WriteFile(game_ + "sub/100%.txt", "old percent");
    update_test::WriteFile(game_ + "untouched.txt", "stays");
    update_test::WriteFile(game_ + "new.txt." + std::string(kVersion) + ".tmp", "new new");
    update_test::WriteFile(game_ + "sub/100%.txt." + std::string(kVersion) + ".tmp", "new percent");
    update_test::WriteFile(JournalPath(), std::string("version ") + c.journalVersion +
                                              "\nbackup keep.txt\nbackup gone.txt\nbackup sub/100%25.txt\n"
                                              "install keep.txt\ninstall new.txt\ninstall sub/100%25.txt\n"
                                              "junk\nbackup ../outside.txt\n");
    update_test::WriteFile(temp_.Path() + "outside.txt.bak", "not ours");
    EXPECT_EQ(swap_.Recover(kVersion, c.programName), c.programReplaced);
    EXPECT_EQ(GameFiles(), c.expected);
    EXPECT_FALSE(fs::exists(JournalPath()));
    EXPECT_EQ(update_test::ReadFile(temp_.Path() + "outside.txt.bak"), "not ours");
    EXPECT_TRUE(owner_.failures.empty());
    // Nothing left: a second run finds no journal.
    EXPECT_FALSE(swap_.Recover(kVersion, c.programName));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SwapRecoveryTest,
    ::testing::Values(
        SRecoveryCase{"SameBuildCompletes", kVersion, "", SSwapFixture::New(), false},
        SRecoveryCase{"SameBuildReportsTheProgram", kVersion, "new.txt", SSwapFixture::New(), true},
        // Another build: what has no file of its own gets its ".bak" back; the check that
        // follows deals with the rest.
        SRecoveryCase{"OtherBuildPutsMovedFilesBack", "1.2.0.0", "new.txt",
                      {{"keep.txt", "new keep"},
                       {"gone.txt", "old gone"},
                       {"sub/100%.txt", "old percent"},
                       {"untouched.txt", "stays"},
                       {"new.txt.1.3.0.0.tmp", "new new"},
                       {"sub/100%.txt.1.3.0.0.tmp", "new percent"}},
                      false},
        SRecoveryCase{"UnsafeVersionUndoes", "../x", "",
                      {{"keep.txt", "new keep"},
                       {"gone.txt", "old gone"},
                       {"sub/100%.txt", "old percent"},
                       {"untouched.txt", "stays"},
                       {"new.txt.1.3.0.0.tmp", "new new"},
                       {"sub/100%.txt.1.3.0.0.tmp", "new percent"}},
                      false}),
    [](const ::testing::TestParamInfo<SRecoveryCase>& info) { return std::string(info.param.name); });

TEST_F(SwapJournalTest, NoJournalNothingToRecover) {
    SSwapFixture fixture;
    fixture.Lay(game_);
    const std::map<std::string, std::string> before = GameFiles();
    EXPECT_FALSE(swap_.Recover(kVersion, "keep.txt"));
    EXPECT_EQ(GameFiles(), before);
    EXPECT_TRUE(owner_.logs.empty());
}

// ---- Killed at every crash point --------------------------------------------------------

// The child's side of RunChild: the path roots set to the folder the parent names, then
// one swap of the fixture's files.
void EnterChildFolder(const char* folder) {
    SetPathRoots(folder, std::string(folder) + "../user/");
    CFileManager::CreateInstance();
}

struct SChildSwap {
    bool Run() { return swap.Swap(kVersion, fixture.backups, fixture.installs, moved); }

    CSwapOwner owner;
    CSwapJournal swap{owner};
    SSwapFixture fixture;
    std::vector<std::string> moved;
};

// Runs this program's child case on folder (the swap and the removal of its backups),
// with the given environment; answers the wait status.
int RunChild(const std::string& folder, const std::vector<std::pair<std::string, std::string>>& environment,
             const char* child = "SwapJournalKillTest.ChildRunsOneSwap") {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::setenv(kChildFolderVariable, folder.c_str(), 1);
        for (const auto& [name, value] : environment) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        const std::string filter = std::string("--gtest_filter=") + child;
        char* argv[] = {const_cast<char*>("swapjournal_test"), const_cast<char*>(filter.c_str()), nullptr};
        ::execv("/proc/self/exe", argv);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// Only does something in the child that RunChild starts.
TEST(SwapJournalKillTest, ChildRunsOneSwap) {
    const char* folder = std::getenv(kChildFolderVariable);
    if (folder == nullptr) {
        GTEST_SKIP() << "run by KilledAtEveryPointTheNextRunConverges";
    }
    EnterChildFolder(folder);
    SChildSwap child;
    ASSERT_TRUE(child.Run());
    child.swap.DeleteBackups(child.moved, std::string(), std::string());
}

TEST_F(SwapJournalTest, KilledAtEveryPointTheNextRunConverges) {
    // A clean run names the points in the order the swap passes them.
    SSwapFixture fixture;
    fixture.Lay(game_);
    const std::string pointsLog = temp_.Path() + "points.log";
    const int clean = RunChild(game_, {{"UPDATER_FAILPOINT_LOG", pointsLog}});
    ASSERT_TRUE(WIFEXITED(clean) && WEXITSTATUS(clean) == 0) << clean;
    ASSERT_EQ(GameFiles(), SSwapFixture::New());
    std::vector<std::string> points;
    std::istringstream lines(update_test::ReadFile(pointsLog));
    for (std::string line; std::getline(lines, line);) {
        points.push_back(line);
    }
    ASSERT_FALSE(points.empty());
    EXPECT_EQ(points.front(), "finish.journal_written");
    for (const char* name : {"finish.before_rename", "finish.after_rename", "finish.before_unlink",
                             "finish.after_unlink"}) {
        EXPECT_NE(std::find(points.begin(), points.end(), name), points.end()) << name;
    }

    std::map<std::string, int> passes;
    for (const std::string& point : points) {
        const std::string target = point + ":" + std::to_string(++passes[point]);
        SCOPED_TRACE(target);
        fs::remove_all(game_);
        fs::create_directories(game_ + "updater_resume_data");
        fixture.Lay(game_);
        const int status = RunChild(game_, {{"UPDATER_FAILPOINT", target}});
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        // Killed after the journal was written: the next run of the same build finishes.
        ASSERT_TRUE(fs::exists(JournalPath()));
        CSwapOwner owner;
        CSwapJournal next(owner);
        next.Recover(kVersion, std::string());
        EXPECT_EQ(GameFiles(), SSwapFixture::New());
        EXPECT_FALSE(fs::exists(JournalPath()));
    }
}

// ---- A flush that fails -----------------------------------------------------------------

// Only does something in the child that RunChild starts: one swap, whose outcome (the
// failure texts, or "swapped") goes to the file the parent names.
TEST(SwapJournalFlushTest, ChildRunsOneSwapAndTellsHowItWent) {
    const char* folder = std::getenv(kChildFolderVariable);
    const char* outcome = std::getenv(kChildOutcomeVariable);
    if (folder == nullptr || outcome == nullptr) {
        GTEST_SKIP() << "run by AFailedFlushStopsTheSwapBeforeTheJournal";
    }
    EnterChildFolder(folder);
    SChildSwap child;
    std::string text = child.Run() ? "swapped\n" : "";
    for (const std::string& failure : child.owner.failures) {
        text += failure + "\n";
    }
    update_test::WriteFile(outcome, text);
}

// A write-back error on any temporary file or folder of the swap ends the update with the
// name of what failed, before the journal exists and before anything moved; a temporary
// file whose flush failed is gone (its bytes cannot be trusted), the others stay.
TEST_F(SwapJournalTest, AFailedFlushStopsTheSwapBeforeTheJournal) {
    struct SCase {
        const char* point;
        // The path (relative to the game folder) named by the failure; empty: the game folder.
        std::string failed;
        bool fileGone;
    };
    const std::string tmp = std::string(".") + kVersion + ".tmp";
    // The temporary files are flushed in install order, the folders in name order.
    const std::vector<SCase> cases = {
        {"finish.flush_file:1", "keep.txt" + tmp, true},
        {"finish.flush_file:3", "sub/100%.txt" + tmp, true},
        {"finish.flush_folder:1", "", false},
        {"finish.flush_folder:2", "sub", false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.point);
        fs::remove_all(game_);
        fs::create_directories(game_ + "updater_resume_data");
        SSwapFixture fixture;
        fixture.Lay(game_);
        std::map<std::string, std::string> expected = GameFiles();
        const std::string outcome = temp_.Path() + "outcome.txt";
        fs::remove(outcome);
        const int status = RunChild(game_, {{"UPDATER_FAILPOINT_ERROR", c.point}, {kChildOutcomeVariable, outcome}},
                                    "SwapJournalFlushTest.ChildRunsOneSwapAndTellsHowItWent");
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const std::string failedPath = game_ + c.failed;
        EXPECT_EQ(update_test::ReadFile(outcome),
                  "Failed to flush " + failedPath + " to the disk: Input/output error\n");
        EXPECT_FALSE(fs::exists(JournalPath()));
        if (c.fileGone) {
            expected.erase(c.failed);
        }
        EXPECT_EQ(GameFiles(), expected);
    }
    // A name that only goes, in a folder that is gone already, has nothing to flush: the
    // same child swaps.
    fs::remove_all(game_);
    fs::create_directories(game_ + "updater_resume_data");
    {
        SSwapFixture fixture;
        fixture.Lay(game_);
        std::vector<std::string> backups = fixture.backups;
        backups.push_back("removed-folder/old.txt");
        std::vector<std::string> installs = fixture.installs;
        std::vector<std::string> moved;
        EXPECT_TRUE(swap_.Swap(kVersion, backups, installs, moved)) << ::testing::PrintToString(owner_.failures);
        swap_.DeleteBackups(moved, std::string(), std::string());
        EXPECT_EQ(GameFiles(), SSwapFixture::New());
    }
    // Without a failure the same child swaps.
    fs::remove_all(game_);
    fs::create_directories(game_ + "updater_resume_data");
    SSwapFixture fixture;
    fixture.Lay(game_);
    const std::string outcome = temp_.Path() + "outcome.txt";
    const int status = RunChild(game_, {{kChildOutcomeVariable, outcome}},
                                "SwapJournalFlushTest.ChildRunsOneSwapAndTellsHowItWent");
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(update_test::ReadFile(outcome), "swapped\n");
    EXPECT_TRUE(fs::exists(JournalPath()));
}

}  // namespace
