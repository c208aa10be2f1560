/*
 * Exercises the system layer against the real operating system: folders and paths, key
 * translation, clocks, the message pump, the directory watch, file operations, started programs,
 * dialogs, memory figures and dumps. The fixture gives each test a temporary home and working
 * folder, set before a CSystem is built because its constructor derives the user and root folders
 * from them, and puts environment, working folder and log output back afterwards. Effects that
 * arrive later, such as watch reports or the output of started programs, are polled with
 * Eventually.
 */
#include "system/c_system.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/files/c_path.h"
#include "foundation/text/c_logline.h"
#include "platform/c_messagepump.h"
#include "platform/desktop_services.h"

namespace {

namespace fs = std::filesystem;

// Log lines of the code under test, collected instead of going to stderr.
std::string g_log;
void CollectLog(const std::string& text) {
    g_log += text;
}
bool SystemNoHeader() {
    return false;
}
const LogOutput kCollectingLog{&CollectLog, &SystemNoHeader};

// A file that cannot be opened reads as an empty string, so a comparison with the expected text
// fails instead of the test crashing.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The execute bit is set besides writing the #! line, because the tests start the script directly
// as a program.
void WriteScript(const std::string& path, const std::string& body) {
    WriteFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
}

// Waits (by polling, with a limit generous enough for a started program on a loaded
// machine) until condition holds.
template <typename Condition>
bool Eventually(Condition condition) {
    // The steady clock is used so that a change of the system time cannot shorten or stretch the
    // limit.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A private home, documents and working folder for each test; the system layer is built
// against them, so nothing outside the temporary folder is touched.
class SystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, hence a writable array and not a pointer
        // to a literal.
        char pattern[] = "/tmp/vm_system_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base_ = pattern;
        home_ = base_ + "/home";
        work_ = base_ + "/work";
        fs::create_directories(home_);
        fs::create_directories(work_);
        // All four variables are saved before the first one is changed. TearDown can restore only
        // what savedEnv_ holds, so a variable that a new test sets has to be added here.
        SaveEnv("HOME");
        SaveEnv("XDG_CONFIG_HOME");
        SaveEnv("PATH");
        SaveEnv(kMessageBoxAnswerVariable);
        ::setenv("HOME", home_.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        oldWorkingDirectory_ = fs::current_path();
        // The working folder is moved before a CSystem is built: the root word "process" takes it
        // as the root folder.
        fs::current_path(work_);
        g_log.clear();
        SetLogOutput(&kCollectingLog);
    }

    void TearDown() override {
        SetLogOutput(nullptr);
        // The working folder must be left before base_ is deleted, since it lies inside it.
        fs::current_path(oldWorkingDirectory_);
        for (const auto& [name, value] : savedEnv_) {
            if (value.second) {
                ::setenv(name.c_str(), value.first.c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        std::error_code ignored;
        fs::remove_all(base_, ignored);
    }

    void SaveEnv(const std::string& name) {
        const char* value = std::getenv(name.c_str());
        // The flag tells a variable that was unset from one set to empty text, so TearDown can
        // remove the first and restore the second.
        savedEnv_.push_back({name, {value ? value : "", value != nullptr}});
    }

    std::string UserFolder() const { return home_ + "/Documents/Rathen/Updater/"; }

    std::string base_;
    std::string home_;
    std::string work_;
    fs::path oldWorkingDirectory_;
    std::vector<std::pair<std::string, std::pair<std::string, bool>>> savedEnv_;
};

// ---- Construction, folders and paths ----------------------------------------------------

TEST_F(SystemTest, ConstructionBuildsAndCreatesUserFolder) {
    // The backslash in the second argument is turned into a folder separator, and the folder is
    // created together with its missing parents: the fresh home does not even contain Documents.
    CSystem system("process", "Rathen\\Updater");
    EXPECT_EQ(system.GetUserDirectory(), UserFolder());
    EXPECT_TRUE(fs::is_directory(UserFolder()));
    EXPECT_EQ(GetPathUserFolder(), UserFolder());
    EXPECT_EQ(system.GetRootDirectory(), work_ + "/");
    EXPECT_EQ(GetPathRootFolder(), work_ + "/");
    EXPECT_FALSE(system.IsQuitting());
    EXPECT_EQ(system.GetExitCode(), 0);
    EXPECT_TRUE(system.GetLaunchList().empty());
    EXPECT_EQ(system.GetRememberedRootWord(), "");
}

TEST_F(SystemTest, UserFolderFollowsDocumentsFolderOfUserDirs) {
    fs::create_directories(home_ + "/.config");
    // $HOME is written literally, so the system layer has to expand it to the test's home. With
    // XDG_CONFIG_HOME unset, the file is looked for under .config in the home folder.
    WriteFile(home_ + "/.config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
    CSystem system("process", "Rathen\\Updater");
    EXPECT_EQ(system.GetUserDirectory(), home_ + "/Dokumente/Rathen/Updater/");
    EXPECT_TRUE(fs::is_directory(home_ + "/Dokumente/Rathen/Updater"));
}

TEST_F(SystemTest, NormalizePathTable) {
    CSystem system("process", "Rathen\\Updater");
    const std::string user = UserFolder();
    const struct {
        std::string path;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"a/b/../c", work_ + "/a/c"},
        {"/x/./y/", "/x/y/"},
        {"/x/..", "/x"},  // a final ".." does not climb
        {"/x/.", "/x"},
        {"/.", "/"},
        {"/", "/"},
        {"/a//b///c", "/a/b/c"},
        {"/a/b/../../c", "/c"},
        {"/../x", "/x"},
        {"/a/./././b", "/a/b"},
        {"\\x\\y\\z", "/x/y/z"},
        {"/data/http://host//file", "/data/http://host/file"},  // the scheme's "//" stays
        {"/data/http:///file", "/data/http://file"},
        {"~", user},
        {"~/cfg.txt", user + "cfg.txt"},
        {"~cfg.txt", user + "cfg.txt"},
        {"~/a/../b", user + "b"},
        {"./a", work_ + "/a"},
        {"Bin/x", work_ + "/Bin/x"},
        {"../x", base_ + "/x"},  // climbs out of the current directory
        {"a\\..\\b\\", work_ + "/b/"},
    };
    // The rows show the rules at work: backslashes become '/', a relative path is put behind the
    // current folder, a leading '~' stands for the user folder, and "." and ".." are resolved. So
    // "a\..\b\" becomes work_ + "/a/../b/" and ends as work_ + "/b/", with the trailing separator
    // kept.
    for (const auto& c : cases) {
        EXPECT_EQ(system.NormalizePath(c.path), c.expected) << "'" << c.path << "'";
    }
}

TEST_F(SystemTest, RootWordsResolveAgainstProgramAndWorkingDirectory) {
    const struct {
        std::string word;
        std::string program;
        std::string expected;
    } cases[] = {
        {"process", "/opt/game/bin/updater", "/srv/cwd/"},
        {"", "/opt/game/bin/updater", "/srv/cwd/"},
        {"bin", "/opt/game/bin/updater", "/opt/game/bin/"},
        {"bin2", "/opt/game/bin/updater", "/opt/game/"},
        {"bin", "/updater", "/"},
        {"bin2", "/updater", "/"},  // no parent folder: the file system's root
        {"bin2", "/game/updater", "/"},
        {"Bin", "/opt/game/bin/updater", "Bin/"},  // words are case-sensitive
        {"BIN2", "/opt/game/bin/updater", "BIN2/"},
        {"/abs/folder", "/opt/game/bin/updater", "/abs/folder/"},
        {"~/game", "/opt/game/bin/updater", "~/game/"},
    };
    // The function works on text, so the folders named need not exist. "bin" is the program's
    // folder and "bin2" the one above it: /opt/game/bin/updater gives /opt/game/bin/ and
    // /opt/game/. A word that is none of the known ones is returned with a '/' added, and '~' is
    // still unexpanded at this point.
    for (const auto& c : cases) {
        EXPECT_EQ(CSystem::ResolveRootWord(c.word, c.program, "/srv/cwd"), c.expected) << "'" << c.word << "'";
    }
}

TEST_F(SystemTest, SetRootDirectoryTable) {
    CSystem system("bin2", "Rathen\\Updater");
    // Resolving the link /proc/self/exe gives the path of the test program, from which the folders
    // for "bin" and "bin2" are derived independently of CSystem.
    const fs::path program = fs::canonical("/proc/self/exe");
    const std::string binFolder = program.parent_path().string() + "/";
    const std::string bin2Folder = program.parent_path().parent_path().string() + "/";
    EXPECT_EQ(system.GetRootDirectory(), bin2Folder);

    std::vector<std::string> announced;
    system.SetRootChangedHandler([&announced](const std::string& root) { announced.push_back(root); });
    const struct {
        std::string word;
        bool remember;
        std::string expectedRoot;
        std::string expectedRemembered;
    } cases[] = {
        {"process", false, work_ + "/", ""},
        {"bin", true, binFolder, "bin"},
        {"Bin", false, work_ + "/Bin/", "bin"},
        {"rel/dir", false, work_ + "/rel/dir/", "bin"},
        {"/opt/x/../game", true, "/opt/game/", "/opt/x/../game"},
        {"~/portable", false, UserFolder() + "portable/", "/opt/x/../game"},
        {"", false, bin2Folder, "/opt/x/../game"},
        {"process", true, work_ + "/", "process"},
        {"", true, bin2Folder, ""},  // back to the default, and nothing remembered
    };
    std::vector<std::string> expectedAnnouncements;
    // The rows run in order on one object and build on each other. An empty word goes back to the
    // one given to the constructor, "bin2". A row with remember false changes the root but leaves
    // the remembered word, so "Bin" keeps "bin". The word is remembered as given: "/opt/x/../game"
    // keeps its dots while the root becomes /opt/game/.
    for (const auto& c : cases) {
        system.SetRootDirectory(c.word, c.remember);
        EXPECT_EQ(system.GetRootDirectory(), c.expectedRoot) << "'" << c.word << "'";
        EXPECT_EQ(GetPathRootFolder(), c.expectedRoot) << "'" << c.word << "'";
        EXPECT_EQ(system.GetRememberedRootWord(), c.expectedRemembered) << "'" << c.word << "'";
        expectedAnnouncements.push_back(c.expectedRoot);
    }
    // The handler must have been told the finished path once for each call, in call order,
    // including the calls that return to an earlier root.
    EXPECT_EQ(announced, expectedAnnouncements);
}

// ---- Keys, errors, clocks ---------------------------------------------------------------------

TEST_F(SystemTest, TranslateKeyTable) {
    CSystem system("process", "Rathen\\Updater");
    const struct {
        uint32_t virtualKey;
        uint32_t lParam;
        int32_t expected;
    } cases[] = {
        {0x00, 0, -1},   {0x01, 0, -1},  {0x03, 0, 7},    {0x08, 0, 8},    {0x09, 0, 9},    {0x0C, 0, 10},
        {0x0D, 0, 11},   {0x10, 0, 12},  {0x11, 0, 13},   {0x12, 0, 14},   {0x13, 0, 16},   {0x14, 0, 17},
        {0x1B, 0, 18},   {0x20, 0, 19},  {0x25, 0, 24},   {0x29, 0, 28},   {0x2A, 0, -1},   {0x2B, 0, 30},
        {0x2C, 0, 29},   {0x2D, 0, 31},  {0x2E, 0, 32},   {0x2F, 0, 33},   {0x30, 0, 34},   {0x39, 0, 43},
        {0x3A, 0, -1},   {0x40, 0, -1},  {0x41, 0, 44},   {0x5A, 0, 69},   {0x5B, 0, 70},   {0x5C, 0, 71},
        {0x5D, 0, -1},   {0x60, 0, 72},  {0x69, 0, 81},   {0x6A, 0, 82},   {0x6F, 0, 87},   {0x70, 0, 88},
        {0x87, 0, 111},  {0x88, 0, -1},  {0x90, 0, 112},  {0x91, 0, 113},  {0xA0, 0, 114},  {0xA5, 0, 119},
        {0xA6, 0, -1},   {0xBA, 0, 120}, {0xBB, 0, 121},  {0xC0, 0, 126},  {0xDB, 0, 127},  {0xDC, 0, 129},
        {0xDD, 0, 128},  {0xDE, 0, 130}, {0xDF, 0, -1},   {0xFF, 0, -1},   {256, 0, -1},    {300, 0, -1},
        {0xFFFFFFFF, 0, -1},
        // The input method's key stands for the key of the scan code in bits 16 to 23.
        {229, 0x1E << 16, 44},           // A
        {229, 0x01 << 16, 18},           // escape
        {229, 0x1C << 16, 11},           // return
        {229, 0x3B << 16, 88},           // F1
        {229, 0xC01E0001u, 44},          // other bits of lParam do not count
        {229, 0x59 << 16, -1},           // a scan code without a key
        {229, 0, -1},
    };
    // For key 229 the scan code is taken from lParam: 0xC01E0001 holds 0x1E in bits 16 to 23, just
    // as 0x1E << 16 does, so both give 44. In the other rows lParam is 0 and the virtual key alone
    // decides.
    for (const auto& c : cases) {
        EXPECT_EQ(system.TranslateKey(c.virtualKey, c.lParam), c.expected)
            << std::hex << "key 0x" << c.virtualKey << " lParam 0x" << c.lParam;
    }
}

TEST_F(SystemTest, KeyTableGivesEachCodeOnceFrom7To130Except15) {
    CSystem system("process", "Rathen\\Updater");
    // A multiset keeps repeats, so two virtual keys leading to one code would make the comparison
    // fail; a plain set would hide them.
    std::multiset<int32_t> codes;
    for (uint32_t key = 0; key < 256; ++key) {
        const int32_t code = system.TranslateKey(key, 0);
        if (code != -1 && key != 229) {
            codes.insert(code);
        }
    }
    std::multiset<int32_t> expected;
    // 7 to 130 without 15 makes 123 codes. Codes 0 to 6 are left out because no virtual key may
    // lead to them.
    for (int32_t code = 7; code <= 130; ++code) {
        if (code != 15) {
            expected.insert(code);
        }
    }
    EXPECT_EQ(codes, expected);
}

TEST_F(SystemTest, ErrorTexts) {
    const struct {
        uint32_t code;
        std::string expected;
    } cases[] = {
        {0, "Success"},
        {ENOENT, "No such file or directory"},
        {EACCES, "Permission denied"},
        {99999, "Unknown error."},
        {0x80000000u, "Unknown error."},
        {0xFFFFFFFFu, "Unknown error."},
    };
    // Codes from 0x80000000 up would turn negative as a signed 32-bit number and must still end in
    // the fallback text, like the unassigned 99999.
    for (const auto& c : cases) {
        EXPECT_EQ(CSystem::FormatErrorText(c.code), c.expected) << c.code;
    }
    errno = ENOSPC;
    EXPECT_EQ(CSystem::GetLastErrorText(), "No space left on device");
}

TEST_F(SystemTest, ClocksCountFromConstruction) {
    CSystem system("process", "Rathen\\Updater");
    EXPECT_EQ(CSystem::GetPerformanceFrequency(), 1000000000u);
    const uint64_t before = system.GetMilliseconds();
    const uint64_t beforeCounter = CSystem::GetPerformanceCounter();
    // The frequency is 1000000000 ticks a second, so the 20 ms slept here must show as at least
    // 20000000 counter ticks, 20000 microseconds and 20 milliseconds. The elapsed time has no
    // upper limit in the checks, because a loaded machine may wake the thread much later.
    CSystem::Sleep(20);
    const uint64_t afterMicro = system.GetMicroseconds();
    const uint64_t after = system.GetMilliseconds();
    EXPECT_GE(after, before + 20);
    EXPECT_GE(afterMicro, (before + 20) * 1000);
    EXPECT_GE(CSystem::GetPerformanceCounter() - beforeCounter, 20000000u);
    EXPECT_LT(before, 10000u) << "counted from construction, not from boot";
}

// ---- Message pump --------------------------------------------------------------------------

// The pump belongs to the thread that built the system layer: each of these tests builds
// its own on a fresh thread.
template <typename Body>
void OnFreshThread(Body body) {
    std::thread thread(body);
    thread.join();
}

TEST_F(SystemTest, QuitMessageSetsQuitWithExitCodeZeroAndLeavesLaterMessages) {
    OnFreshThread([] {
        CSystem system("process", "Rathen\\Updater");
        std::vector<uint32_t> seen;
        system.GetMessagePump().SetDispatcher([&seen](const SPumpMessage& m) { seen.push_back(m.message); });
        SPumpMessage message;
        message.message = 0x400;
        system.GetMessagePump().Post(message);
        message.message = kQuitMessage;
        message.wParam = 5;  // not used: the exit code is 0
        system.GetMessagePump().Post(message);
        message.message = 0x401;
        system.GetMessagePump().Post(message);

        system.PumpMessages();
        EXPECT_TRUE(system.IsQuitting());
        EXPECT_EQ(system.GetExitCode(), 0);
        EXPECT_EQ(seen, std::vector<uint32_t>{0x400});
        // The pump stops at the quit message: 0x400 before it was dispatched, while 0x401 behind
        // it stays queued until the next PumpMessages.
        EXPECT_EQ(system.GetMessagePump().GetQueuedCount(), 1u);
        system.PumpMessages();
        EXPECT_EQ(seen, (std::vector<uint32_t>{0x400, 0x401}));
        EXPECT_TRUE(system.IsQuitting()) << "the quit flag is never reset";
    });
}

TEST_F(SystemTest, PostQuitMessageBecomesQuitWithExitCodeZero) {
    OnFreshThread([] {
        CSystem system("process", "Rathen\\Updater");
        // A code of 9 with the flag off is stored first, so the 0 found later proves that the quit
        // message overwrote it. The 4 given to PostQuitMessage is likewise not taken over.
        system.SetQuit(false, 9);
        system.PumpMessages();
        EXPECT_FALSE(system.IsQuitting());
        CMessagePump::PostQuitMessage(4);
        system.PumpMessages();
        EXPECT_TRUE(system.IsQuitting());
        EXPECT_EQ(system.GetExitCode(), 0);
    });
}

TEST_F(SystemTest, SetQuitStoresFlagAndCode) {
    CSystem system("process", "Rathen\\Updater");
    system.SetQuit(true, 1);
    EXPECT_TRUE(system.IsQuitting());
    EXPECT_EQ(system.GetExitCode(), 1);
}

TEST_F(SystemTest, PumpHooksTimersAndOtherThreadsPostsRunOnPump) {
    OnFreshThread([] {
        CSystem system("process", "Rathen\\Updater");
        int hookRuns = 0;
        const uint32_t hook = system.AddPumpHook([&hookRuns] { ++hookRuns; });
        int timerRuns = 0;
        system.GetMessagePump().SetTimer(10, [&timerRuns](uint32_t) { ++timerRuns; });
        std::vector<uint64_t> payloads;
        system.GetMessagePump().SetDispatcher([&payloads](const SPumpMessage& m) { payloads.push_back(m.wParam); });

        const uint32_t mainThread = system.GetMainThreadId();
        EXPECT_EQ(mainThread, CMessagePump::CurrentThreadId());
        std::thread poster([mainThread] {
            SPumpMessage message;
            message.message = 0xE100;
            message.wParam = 42;
            CMessagePump::PostThreadMessage(mainThread, message);
        });
        // After the join the message is already in the main thread's queue, so a single pump is
        // enough to see it.
        poster.join();

        system.PumpMessages();
        EXPECT_EQ(hookRuns, 1);
        EXPECT_EQ(payloads, std::vector<uint64_t>{42});
        // Timers run from within PumpMessages, so the condition itself has to pump; waiting alone
        // would never raise timerRuns.
        EXPECT_TRUE(Eventually([&] {
            system.PumpMessages();
            return timerRuns >= 1;
        }));
        EXPECT_TRUE(system.RemovePumpHook(hook));
        // The count is read anew because the polling above pumped, and so ran the hook, an unknown
        // number of times.
        const int runs = hookRuns;
        system.PumpMessages();
        EXPECT_EQ(hookRuns, runs);
    });
}

// ---- Directory watch ----------------------------------------------------------------------

TEST_F(SystemTest, DirectoryChangesAreCollectedAndDeliveredToEveryCallback) {
    CSystem system("process", "Rathen\\Updater");
    fs::create_directories(work_ + "/data");
    ASSERT_TRUE(system.StartDirectoryWatch());
    std::vector<std::string> first;
    std::vector<std::string> second;
    system.AddChangeCallback([&first](const std::string& path) { first.push_back(path); });
    system.AddChangeCallback([&second](const std::string& path) { second.push_back(path); });

    WriteFile(work_ + "/data/new.txt", "x");
    // A file change may be reported with a delay, so the pump is run until the path shows up.
    // Pumping collects paths into the set; handing them to the callbacks is the separate step
    // below.
    ASSERT_TRUE(Eventually([&] {
        system.PumpMessages();
        return system.GetChangedPaths().count(work_ + "/data/new.txt") == 1;
    }));
    system.DispatchDirectoryChanges();
    EXPECT_TRUE(first.empty()) << "nothing is delivered while delivery is off";
    EXPECT_FALSE(system.GetChangedPaths().empty());

    system.SetDeliverChanges(true);
    // An added path is normalized: data/../other.txt arrives as other.txt in the working folder.
    // No such file is ever written, so adding a path does not depend on the file being there.
    system.AddChangedPath("data/../other.txt");
    system.DispatchDirectoryChanges();
    // One call hands both changes to each callback and then empties the set. The first path was
    // collected while delivery was off, so it was kept and not lost.
    EXPECT_EQ(first, (std::vector<std::string>{work_ + "/data/new.txt", work_ + "/other.txt"}));
    EXPECT_EQ(second, first);
    EXPECT_TRUE(system.GetChangedPaths().empty());
    system.DispatchDirectoryChanges();
    EXPECT_EQ(first.size(), 2u) << "each change is delivered once";

    system.CloseHandles();
    // Written after CloseHandles, so the pump below would collect it if the watch were still open.
    WriteFile(work_ + "/data/after.txt", "y");
    system.PumpMessages();
    EXPECT_TRUE(system.GetChangedPaths().empty()) << "a closed watch reports nothing";
}

TEST_F(SystemTest, WatchOfMissingRootFailsWithLogLine) {
    CSystem system("/nonexistent/vm_root", "Rathen\\Updater");
    EXPECT_FALSE(system.StartDirectoryWatch());
    EXPECT_NE(g_log.find("Cannot watch '/nonexistent/vm_root/'"), std::string::npos) << g_log;
    system.PumpMessages();  // nothing to drain, nothing breaks
}

// ---- Files and directories -----------------------------------------------------------------

TEST_F(SystemTest, MakeDirectoryCreatesUpToLastSeparator) {
    const struct {
        std::string path;
        bool expected;
        std::vector<std::string> created;
        std::vector<std::string> notCreated;
    } cases[] = {
        {base_ + "/a/b/c/", true, {base_ + "/a", base_ + "/a/b", base_ + "/a/b/c"}, {}},
        {base_ + "/a/b/c/", true, {base_ + "/a/b/c"}, {}},  // existing folders are fine
        {base_ + "/d/e/f", true, {base_ + "/d", base_ + "/d/e"}, {base_ + "/d/e/f"}},
        {"", true, {}, {}},
        {"/", true, {}, {}},
    };
    // What follows the last '/' is taken as a file name and is not created: /d/e/f makes d and
    // d/e, while /a/b/c/ makes all three. Paths that leave nothing to create, "" and "/", count as
    // success.
    for (const auto& c : cases) {
        EXPECT_EQ(CSystem::MakeDirectory(c.path), c.expected) << c.path;
        for (const std::string& dir : c.created) {
            EXPECT_TRUE(fs::is_directory(dir)) << dir;
        }
        for (const std::string& dir : c.notCreated) {
            EXPECT_FALSE(fs::exists(dir)) << dir;
        }
    }
    // A plain file in the place of a parent folder makes creation impossible even for a user with
    // full rights, which a case built on permissions would not.
    WriteFile(base_ + "/plain", "");
    EXPECT_FALSE(CSystem::MakeDirectory(base_ + "/plain/sub/"));
    EXPECT_NE(g_log.find("Failed to create directory " + base_ + "/plain/sub/"), std::string::npos) << g_log;
}

TEST_F(SystemTest, CopyFileReplacesTargetAndReportsFailure) {
    WriteFile(base_ + "/src", "new content");
    WriteFile(base_ + "/dst", "old");
    ::chmod((base_ + "/src").c_str(), 0755);
    EXPECT_TRUE(CSystem::CopyFile(base_ + "/src", base_ + "/dst"));
    EXPECT_EQ(ReadFile(base_ + "/dst"), "new content");
    // The target existed before without an execute bit, so the one found here came over from the
    // source.
    EXPECT_EQ(fs::status(base_ + "/dst").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

    const struct {
        std::string from;
        std::string to;
    } failures[] = {
        {"", base_ + "/dst"},
        {base_ + "/src", ""},
        {base_ + "/missing", base_ + "/dst"},
        {base_ + "/src", base_ + "/no/such/folder/dst"},
        {base_ + "/src", base_ + "/src"},  // onto itself: refused, not emptied
    };
    for (const auto& f : failures) {
        EXPECT_FALSE(CSystem::CopyFile(f.from, f.to)) << f.from << " -> " << f.to;
    }
    EXPECT_EQ(ReadFile(base_ + "/src"), "new content");
    // A failed copy must leave an existing target alone: the row with the missing source names
    // dst, which still holds the earlier content.
    EXPECT_EQ(ReadFile(base_ + "/dst"), "new content");
}

TEST_F(SystemTest, SyncFileCopiesOnlyWhatDiffersAndReportsFailedCopy) {
    const std::string from = base_ + "/from.bin";
    const std::string to = base_ + "/to.bin";
    WriteFile(from, "version two");
    EXPECT_TRUE(CSystem::SyncFile(from, to));
    EXPECT_EQ(ReadFile(to), "version two");
    EXPECT_EQ(fs::last_write_time(to), fs::last_write_time(from)) << "the copy takes the source's times";

    // Same size and write time: taken as equal, so a same-sized change is not copied over.
    const auto stamp = fs::last_write_time(to);
    // Both texts are 11 bytes long, and the write time is set back because writing changed it.
    // Size and time are thus equal, and the upper case text surviving shows that contents are not
    // compared.
    WriteFile(to, "VERSION TWO");
    fs::last_write_time(to, stamp);
    EXPECT_TRUE(CSystem::SyncFile(from, to));
    EXPECT_EQ(ReadFile(to), "VERSION TWO");

    // A different write time makes it copy.
    fs::last_write_time(to, stamp - std::chrono::hours(1));
    EXPECT_TRUE(CSystem::SyncFile(from, to));
    EXPECT_EQ(ReadFile(to), "version two");

    EXPECT_FALSE(CSystem::SyncFile("", to));
    EXPECT_FALSE(CSystem::SyncFile(from, ""));
    EXPECT_FALSE(CSystem::SyncFile(base_ + "/missing", to)) << "a copy that cannot happen is a failure";
    EXPECT_FALSE(CSystem::SyncFile(from, base_ + "/no/folder/to.bin"));
}

TEST_F(SystemTest, SizeAndExistenceOperations) {
    const std::string file = base_ + "/sized";
    EXPECT_FALSE(CSystem::TruncateFile(file, 10)) << "truncate needs an existing file";
    EXPECT_FALSE(fs::exists(file));
    // ResizeFile creates a missing file while TruncateFile refuses one, so the file comes into
    // being here and not in the call above.
    EXPECT_TRUE(CSystem::ResizeFile(file, 10));
    EXPECT_EQ(CSystem::GetFileSize(file), 10u);
    EXPECT_TRUE(CSystem::TruncateFile(file, 3));
    EXPECT_EQ(CSystem::GetFileSize(file), 3u);
    // 5000000000 is above 4294967295, the largest 32-bit value; cut to 32 bits it would read
    // 705032704.
    EXPECT_TRUE(CSystem::ResizeFile(file, 5000000000ull)) << "sizes beyond 32 bits";
    EXPECT_EQ(CSystem::GetFileSize(file), 5000000000ull);
    EXPECT_TRUE(CSystem::TruncateFile(file, 0));

    EXPECT_TRUE(CSystem::FileExists(file));
    EXPECT_TRUE(CSystem::FileExists(base_)) << "folders exist too";
    EXPECT_TRUE(CSystem::DirectoryExists(base_));
    EXPECT_FALSE(CSystem::DirectoryExists(file));
    EXPECT_FALSE(CSystem::DeleteFile(base_));
    EXPECT_TRUE(CSystem::DeleteFile(file));
    EXPECT_FALSE(CSystem::FileExists(file));
    EXPECT_FALSE(CSystem::DeleteFile(file));

    for (const auto& emptyCheck : {CSystem::FileExists, CSystem::DirectoryExists, CSystem::DeleteFile,
                                   CSystem::SetExecutable}) {
        EXPECT_FALSE(emptyCheck(""));
    }
    EXPECT_FALSE(CSystem::TruncateFile("", 1));
    EXPECT_FALSE(CSystem::ResizeFile("", 1));
    EXPECT_EQ(CSystem::GetFileSize(""), 0u);
    EXPECT_EQ(CSystem::GetDiskFreeSpace(""), 0u);
    EXPECT_GT(CSystem::GetDiskFreeSpace(base_), 0u);
}

TEST_F(SystemTest, SetExecutableSetsExecuteBits) {
    const std::string file = base_ + "/tool";
    WriteFile(file, "#!/bin/sh\n");
    ::chmod(file.c_str(), 0644);
    EXPECT_TRUE(CSystem::SetExecutable(file));
    EXPECT_EQ(::access(file.c_str(), X_OK), 0);
    EXPECT_FALSE(CSystem::SetExecutable(base_ + "/missing"));
}

class SystemListingTest : public SystemTest {
protected:
    void SetUp() override {
        SystemTest::SetUp();
        tree_ = work_ + "/tree";
        // sub1.txt is a folder whose name fits the pattern *.txt, which lets the tests see that
        // file lists leave folders out. Creating sub1/deeper creates sub1 as well.
        for (const char* dir : {"sub2", "sub1/deeper", ".hiddendir", "sub1.txt"}) {
            fs::create_directories(tree_ + "/" + dir);
        }
        for (const char* file : {"b.txt", "a.txt", ".hidden.txt", "c.log", "sub2/z.txt", "sub1/y.txt",
                                 "sub1/deeper/x.txt", ".hiddendir/h.txt", "sub1/deeper/w.log"}) {
            WriteFile(tree_ + "/" + file, "");
        }
    }
    std::string tree_;
};

TEST_F(SystemListingTest, FileListsAreSortedPerFolderAndSkipHiddenEntries) {
    CSystem system("process", "Rathen\\Updater");
    const struct {
        std::string directory;
        std::string pattern;
        bool recursive;
        std::vector<std::string> expected;  // relative to the tree
    } cases[] = {
        {tree_, "*.txt", false, {"a.txt", "b.txt"}},
        {tree_ + "/", "*.txt", true, {"a.txt", "b.txt", "sub1/y.txt", "sub1/deeper/x.txt", "sub2/z.txt"}},
        {"tree", "*", false, {"a.txt", "b.txt", "c.log"}},  // relative to the current directory
        {tree_, "*.*", true,
         {"a.txt", "b.txt", "c.log", "sub1/y.txt", "sub1/deeper/w.log", "sub1/deeper/x.txt", "sub2/z.txt"}},
        {tree_, "?.log", true, {"c.log", "sub1/deeper/w.log"}},
        {tree_ + "/missing", "*", true, {}},
    };
    // Within a folder the files come first, then the subfolders in turn: sub1/y.txt stands before
    // sub1/deeper/x.txt although 'd' sorts before 'y'.
    for (const auto& c : cases) {
        // The entry already present must stay in front, since GetFileList appends. If the whole
        // list were sorted, "kept" would move to the end, because '/' sorts before 'k'.
        std::vector<std::string> list = {"kept"};
        system.GetFileList(list, c.directory, c.pattern, c.recursive);
        std::vector<std::string> expected = {"kept"};
        for (const std::string& name : c.expected) {
            expected.push_back(tree_ + "/" + name);
        }
        EXPECT_EQ(list, expected) << c.directory << " " << c.pattern << " " << c.recursive;
    }
}

TEST_F(SystemListingTest, DirectoryListsGoDepthFirst) {
    CSystem system("process", "Rathen\\Updater");
    std::vector<std::string> flat;
    system.GetDirectoryList(flat, tree_, false);
    EXPECT_EQ(flat, (std::vector<std::string>{tree_ + "/sub1", tree_ + "/sub1.txt", tree_ + "/sub2"}));

    std::vector<std::string> deep;
    // Each folder is followed at once by its subfolders, so the result is not a plain sort of full
    // paths: '.' comes before '/', which would put sub1.txt ahead of sub1/deeper.
    system.GetDirectoryList(deep, "tree/", true);
    EXPECT_EQ(deep, (std::vector<std::string>{tree_ + "/sub1", tree_ + "/sub1/deeper", tree_ + "/sub1.txt",
                                              tree_ + "/sub2"}));
}

// ---- Programs and processes ----------------------------------------------------------------

TEST_F(SystemTest, ProgramPathAndFolder) {
    const std::string program = CSystem::GetProgramPath();
    EXPECT_EQ(program, fs::canonical("/proc/self/exe").string());
    EXPECT_EQ(CSystem::GetProgramDirectory(), fs::path(program).parent_path().string());
}

TEST_F(SystemTest, FindProcessesByPathFindsStartedCopiesOnly) {
    CSystem system("process", "Rathen\\Updater");
    const std::string program = work_ + "/Sleeper";
    // A private copy of sleep has a path that other processes do not run from, so the ids found
    // belong to the two programs started here.
    fs::copy_file("/bin/sleep", program);
    ::chmod(program.c_str(), 0755);

    EXPECT_TRUE(system.FindProcessesByPath(program).empty());
    ASSERT_TRUE(CSystem::StartProcess(std::vector<std::string>{program, "30"}));
    ASSERT_TRUE(CSystem::StartProcess(std::vector<std::string>{program, "30"}));

    std::set<uint32_t> found;
    EXPECT_TRUE(Eventually([&] {
        found = system.FindProcessesByPath(program);
        return found.size() == 2;
    }));
    EXPECT_EQ(system.FindProcessesByPath("Sleeper"), found) << "relative paths resolve first";
    EXPECT_EQ(system.FindProcessesByPath(work_ + "/./Sleeper"), found);
    EXPECT_TRUE(system.FindProcessesByPath(work_ + "/sleeper").empty()) << "letter case counts";
    fs::create_directory_symlink(work_, base_ + "/linked");
    EXPECT_EQ(system.FindProcessesByPath(base_ + "/linked/Sleeper"), found) << "a linked folder leads to the program";
    EXPECT_EQ(system.FindProcessesByPath(CSystem::GetProgramPath()).count(static_cast<uint32_t>(::getpid())), 1u);

    // StartProcess answers only whether the start worked, so the sleepers are ended by the ids
    // found; otherwise they would run on for their 30 seconds and the last check would have to
    // wait for that.
    for (const uint32_t pid : found) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    EXPECT_TRUE(Eventually([&] { return system.FindProcessesByPath(program).empty(); }));
}

TEST_F(SystemTest, StartProcessPassesArgumentsVerbatimWithoutShell) {
    const std::string script = work_ + "/echo args.sh";
    const std::string out = work_ + "/args.out";
    // The script writes to a temporary name and renames at the end. A rename within one folder is
    // atomic, so once the file exists under its final name it is complete and can be read at once.
    WriteScript(script, "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"" + out + ".tmp\"\nmv \"" + out +
                            ".tmp\" \"" + out + "\"\n");
    const struct {
        std::vector<std::string> arguments;
        std::string expected;
    } vectors[] = {
        {{script, "plain", "two words", "semi;colon", "$HOME", "`id`", "", "quote\"d"},
         "[plain]\n[two words]\n[semi;colon]\n[$HOME]\n[`id`]\n[]\n[quote\"d]\n"},
    };
    for (const auto& v : vectors) {
        // The old output is removed first; otherwise the wait below would be satisfied by the file
        // of an earlier run.
        fs::remove(out);
        ASSERT_TRUE(CSystem::StartProcess(v.arguments));
        ASSERT_TRUE(Eventually([&] { return fs::exists(out); }));
        EXPECT_EQ(ReadFile(out), v.expected);
    }

    // A command line is split at unquoted blanks with the usual quote and backslash rules.
    const struct {
        std::string tail;
        std::string expected;
    } lines[] = {
        {"", ""},
        {" a  b ", "[a]\n[b]\n"},
        {"\"two words\" x;y", "[two words]\n[x;y]\n"},
        {"a\\\"b \"c\\\\\"", "[a\"b]\n[c\\]\n"},
        {"back\\slash \"\" end", "[back\\slash]\n[]\n[end]\n"},
        {"\"in \"\"quotes\"\"\"", "[in \"quotes\"]\n"},
    };
    for (const auto& l : lines) {
        fs::remove(out);
        ASSERT_TRUE(CSystem::StartProcess("\"" + script + "\" " + l.tail)) << l.tail;
        ASSERT_TRUE(Eventually([&] { return fs::exists(out); })) << l.tail;
        EXPECT_EQ(ReadFile(out), l.expected) << l.tail;
    }
}

TEST_F(SystemTest, StartedProgramLeadsASessionOfItsOwn) {
    // A started program outlives the updater, also when the updater leads a terminal's
    // session and its end hangs that session up.
    const std::string script = work_ + "/session.sh";
    const std::string out = work_ + "/session.out";
    // $$ is the shell's own id. Fields 1 and 6 of its stat line are the process id and the session
    // id. awk counts by blanks and the line includes the script's name, so a blank in that name
    // would move the later fields.
    WriteScript(script, "awk '{ print $1, $6 }' /proc/$$/stat > \"" + out + ".tmp\"\nmv \"" + out + ".tmp\" \"" +
                            out + "\"\n");
    ASSERT_TRUE(CSystem::StartProcess(std::vector<std::string>{script}));
    ASSERT_TRUE(Eventually([&] { return fs::exists(out); }));
    std::istringstream fields(ReadFile(out));
    pid_t pid = 0;
    pid_t session = 0;
    ASSERT_TRUE(fields >> pid >> session);
    // The leader of a session has the session's id as its process id, so equality proves that the
    // program was given a session of its own.
    EXPECT_EQ(session, pid);
    EXPECT_NE(session, ::getsid(0));
}

TEST_F(SystemTest, StartProcessFailureIsLogged) {
    EXPECT_FALSE(CSystem::StartProcess(std::vector<std::string>{work_ + "/no-such-program"}));
    EXPECT_NE(g_log.find("Error while creating process"), std::string::npos);
    // The log is cleared so that the text found below comes from the two calls that name no
    // program: an empty list and a command line of blanks.
    g_log.clear();
    EXPECT_FALSE(CSystem::StartProcess(std::vector<std::string>{}));
    EXPECT_FALSE(CSystem::StartProcess(std::string("   ")));
    EXPECT_NE(g_log.find("Error while creating process"), std::string::npos);
}

// ---- Dialogs, clipboard, random, memory ---------------------------------------------------

TEST_F(SystemTest, MessageBoxAnswersFromEnvironment) {
    const struct {
        const char* answer;
        int32_t kind;
        bool expected;  // true: No or Cancel
    } cases[] = {
        {"retry", CSystem::kMessageBoxRetryCancel, false}, {"cancel", CSystem::kMessageBoxRetryCancel, true},
        {"yes", CSystem::kMessageBoxYesNo, false},         {"no", CSystem::kMessageBoxYesNo, true},
        {"ok", CSystem::kMessageBoxOk, false},             {"cancel", CSystem::kMessageBoxOk, false},
        {"no", 7, false},  // an unknown kind shows OK only
    };
    // The preset answer counts only when the box has such a button: "cancel" on an OK box and "no"
    // on an unknown kind both come back false.
    for (const auto& c : cases) {
        ::setenv(kMessageBoxAnswerVariable, c.answer, 1);
        EXPECT_EQ(CSystem::ShowMessageBox("updater", "text", c.kind), c.expected) << c.answer << " " << c.kind;
    }
    ::unsetenv(kMessageBoxAnswerVariable);
    // With no preset answer and nobody to ask, the text goes to stderr, so stderr is captured to
    // find it there.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(CSystem::ShowMessageBox("", "Close the game and retry", CSystem::kMessageBoxRetryCancel))
        << "unattended, a retry box cancels";
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Close the game and retry"), std::string::npos);
}

TEST_F(SystemTest, ClipboardAndCursorWithoutDisplay) {
    CSystem system("process", "Rathen\\Updater");
    CSystem::SetClipboardText("ignored");
    EXPECT_EQ(CSystem::GetClipboardText(), "");
    // The stored position is made nonzero first, so finding 0, 0 afterwards proves that
    // UpdateCursorPosition wrote it.
    system.SetStoredCursorPosition({7, 8});
    system.UpdateCursorPosition();
    EXPECT_EQ(system.GetStoredCursorPosition().x, 0);
    EXPECT_EQ(system.GetStoredCursorPosition().y, 0);
}

TEST_F(SystemTest, RandomValuesComeFromSecureGenerator) {
    std::set<uint32_t> values;
    for (int i = 0; i < 16; ++i) {
        uint32_t value = 0;
        ASSERT_TRUE(CSystem::GetRandom(value));
        values.insert(value);
    }
    // A repeat among the 16 values is possible and allowed, while 16 equal ones point to a
    // constant; with 32 random bits each, that has practically no chance of happening by accident.
    EXPECT_GT(values.size(), 1u);
}

TEST_F(SystemTest, MemoryFiguresAreConsistent) {
    CSystem system("process", "Rathen\\Updater");
    EXPECT_EQ(system.GetAllocationGranularity(), static_cast<uint32_t>(::sysconf(_SC_PAGESIZE)));
    // The address space of a 64-bit process is far above 4 GiB, so a figure cut to 32 bits would
    // fail here.
    EXPECT_GT(system.GetTotalVirtualMemory(), 1ull << 32);
    EXPECT_EQ(system.GetTotalVirtualMemory(), CSystem::GetTotalVirtualMemoryNow());
    EXPECT_LE(CSystem::GetAvailableVirtualMemory(), CSystem::GetTotalVirtualMemoryNow());
    EXPECT_GT(CSystem::GetWorkingSetSize(), 0u);
    EXPECT_GT(CSystem::GetPagefileUsage(), 0u);
    EXPECT_GT(CSystem::GetTotalPhysicalMemory(), 0u);
    EXPECT_LE(CSystem::GetAvailablePhysicalMemory(), CSystem::GetTotalPhysicalMemory());
    EXPECT_GE(CSystem::GetTotalPageFile(), CSystem::GetTotalPhysicalMemory());
    EXPECT_LE(CSystem::GetAvailablePageFile(), CSystem::GetTotalPageFile());
}

// ---- Dumps -------------------------------------------------------------------------------------

TEST_F(SystemTest, DumpsGoToNextFreeNumberInUserFolder) {
    CSystem system("process", "Rathen\\Updater");
    fs::create_directories(base_ + "/tools");
    // The script drops an optional -a, then takes an option, a name prefix and a process id, and
    // writes to prefix.id, the naming used by the real gcore. The commands [ and printf are built
    // into the usual sh, so it works with PATH holding just this folder.
    WriteScript(base_ + "/tools/gcore", "[ \"$1\" = -a ] && shift\nprintf 'core' > \"$2.$3\"\n");
    ::setenv("PATH", (base_ + "/tools").c_str(), 1);

    system.WriteMiniDump(false, "1.2");
    // This call finds number 0000 taken and moves on to 0001; the first dump must not be
    // overwritten.
    system.WriteMiniDump(true, "1.2");
    EXPECT_EQ(ReadFile(UserFolder() + "dump_1.2_0000.dmp"), "core");
    EXPECT_EQ(ReadFile(UserFolder() + "dump_1.2_0001.dmp"), "core");
    EXPECT_NE(g_log.find("Wrote '" + UserFolder() + "dump_1.2_0000.dmp'"), std::string::npos) << g_log;
    EXPECT_NE(g_log.find("Wrote '" + UserFolder() + "dump_1.2_0001.dmp'"), std::string::npos) << g_log;

    g_log.clear();
    // The version text becomes part of a file name. For one that contains path separators no file
    // may appear at the two places checked, and no success line may be logged.
    system.WriteMiniDump(false, "../../escape");
    EXPECT_FALSE(fs::exists(UserFolder() + "dump_../../escape_0000.dmp"));
    EXPECT_FALSE(fs::exists(home_ + "/Documents/escape_0000.dmp"));
    EXPECT_EQ(g_log.find("Wrote"), std::string::npos);
}

TEST_F(SystemTest, NoDumpToolMeansNoDumpAndNoMessage) {
    CSystem system("process", "Rathen\\Updater");
    fs::create_directories(base_ + "/empty");
    ::setenv("PATH", (base_ + "/empty").c_str(), 1);
    // PATH names an empty folder, so no dump program can be found. The call then ends silently:
    // not even a failure line is logged, as the exact comparison with an empty log shows.
    system.WriteMiniDump(false, "1.2");
    EXPECT_FALSE(fs::exists(UserFolder() + "dump_1.2_0000.dmp"));
    EXPECT_EQ(g_log, "");
}

}  // namespace
