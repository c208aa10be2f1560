/*
 * Checks the platform queries about processes, memory, random bytes and the documents folder,
 * partly against the live Linux system and partly against prepared files. Fixtures live in a
 * temporary folder that each test makes for itself, so a faked proc root, status file or home
 * folder can hold exact, known values. Environment changes go through a scoped guard, since the
 * environment is shared by the whole process and would otherwise leak into later tests. Where live
 * values can't be predicted, the tests check relations between them instead.
 */
#include "platform/proc_info.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A temporary folder that goes away with the test.
class CTempFolder {
public:
    CTempFolder() {
        // mkdtemp overwrites the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal. If it fails, path_ stays empty.
        char pattern[] = "/tmp/vm_proc_XXXXXX";
        if (::mkdtemp(pattern) != nullptr) {
            path_ = pattern;
        }
    }
    ~CTempFolder() {
        // The error_code overload reports a failed removal here instead of throwing
        // filesystem_error out of a destructor. Symbolic links inside are removed themselves,
        // their targets left alone.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

void WriteText(const std::string& path, const std::string& text) {
    // Truncating lets a test rewrite the same file with shorter text and leave no old tail. The
    // stream closes on return, so the text is on file before the code under test reads it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Sets or removes an environment variable for one scope and restores it afterwards.
class CScopedEnv {
public:
    CScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        // The old value is copied before Apply runs, because setenv and unsetenv may invalidate
        // the pointer getenv returned.
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        Apply(value);
    }
    // An empty old_ means the variable was not set before, so it is removed again rather than left
    // as an empty string.
    ~CScopedEnv() { Apply(old_); }

private:
    void Apply(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // Only the pointer is kept, so the name must outlive this object; the callers pass literals.
    const char* name_;
    std::optional<std::string> old_;
};

pid_t SpawnSleeper(const std::string& program) {
    const std::string seconds = "30";
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(seconds.c_str()), nullptr};
    pid_t pid = -1;
    // ASSERT macros work only in functions returning void. A failed spawn is therefore recorded
    // here, and the caller checks the pid before going on.
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    return pid;
}

TEST(ProcInfoTest, ProgramPathIsThisTestProgram) {
    const std::string path = ReadProgramPath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path[0], '/');
    EXPECT_EQ(fs::canonical("/proc/self/exe").string(), path);
}

TEST(ProcInfoTest, FindsRunningCopiesOfAProgramByExactPath) {
    CTempFolder folder;
    const std::string program = folder.Path() + "/Sleeper";
    // A private copy gives the program a path no other process runs from, so unrelated sleep
    // processes on the machine can't enter the result.
    fs::copy_file("/bin/sleep", program);
    fs::permissions(program, fs::perms::owner_all);

    std::set<uint32_t> started;
    for (int i = 0; i < 3; ++i) {
        const pid_t pid = SpawnSleeper(program);
        ASSERT_GT(pid, 0);
        started.insert(static_cast<uint32_t>(pid));
    }
    // The exe link is set once the child's exec is through; wait for it without a clock.
    std::set<uint32_t> found;
    // At most 1000 rounds of 5 ms, about five seconds of waiting, which is well inside the 30
    // seconds the children sleep.
    for (int tries = 0; tries < 1000 && found != started; ++tries) {
        found = FindProcessIdsByExecutable(program);
        if (found != started) {
            ::usleep(5000);
        }
    }
    EXPECT_EQ(found, started);
    EXPECT_TRUE(FindProcessIdsByExecutable(folder.Path() + "/sleeper").empty()) << "letter case counts";
    EXPECT_TRUE(FindProcessIdsByExecutable(folder.Path() + "/Sleepe").empty());
    EXPECT_TRUE(FindProcessIdsByExecutable("").empty());

    // The kill comes first, or waitpid would block until the sleep runs out. Collecting each child
    // also removes its /proc entry before the final search.
    for (const uint32_t pid : started) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
    }
    EXPECT_TRUE(FindProcessIdsByExecutable(program).empty());
}

TEST(ProcInfoTest, FindsThisProcess) {
    EXPECT_EQ(FindProcessIdsByExecutable(ReadProgramPath()).count(static_cast<uint32_t>(::getpid())), 1u);
}

TEST(ProcInfoTest, ProcessListHasNoFixedLimit) {
    // A process table larger than any fixed buffer would hold, in a stand-in proc root.
    CTempFolder proc;
    constexpr uint32_t kCount = 3000;
    // Each process entry is a link to one of two prepared process folders, which keeps the
    // fixture cheap to build and remove.
    fs::create_directory(proc.Path() + "/game");
    // A symbolic link stores its target as plain text and may dangle, so neither program has to be
    // installed.
    fs::create_symlink("/opt/game/vellmark.exe", proc.Path() + "/game/exe");
    fs::create_directory(proc.Path() + "/other");
    fs::create_symlink("/usr/bin/other", proc.Path() + "/other/exe");
    for (uint32_t id = 1; id <= kCount; ++id) {
        // The relative target resolves against the folder holding the link, here the fake proc
        // root. Ids 3, 6, ... 3000 get the matching program, which makes 1000 of the 3000.
        fs::create_directory_symlink(id % 3 == 0 ? "game" : "other", proc.Path() + "/" + std::to_string(id));
    }
    // This entry leads to the matching program, so accepting id 0 would raise the count to 1001
    // and make 0 the smallest id found.
    fs::create_directory_symlink("game", proc.Path() + "/0");
    fs::create_directory_symlink("game", proc.Path() + "/12a");

    const std::set<uint32_t> found = FindProcessIdsByExecutable("/opt/game/vellmark.exe", proc.Path());
    EXPECT_EQ(found.size(), kCount / 3);
    EXPECT_EQ(found.count(0), 0u) << "id 0 is no process";
    // The set is ordered, so its first and last elements are the lowest and highest match. 3000
    // divides by 3, so the very last entry has to be found too.
    EXPECT_EQ(*found.begin(), 3u);
    EXPECT_EQ(*found.rbegin(), kCount);
}

TEST(ProcInfoTest, ReadsMemoryFiguresFromStatusFile) {
    CTempFolder folder;
    const std::string status = folder.Path() + "/status";
    // VmRSSx stands before VmRSS to catch a match on the key's beginning alone, which would give 1
    // kB instead of 300. Tabs and varying runs of spaces before the numbers must be skipped.
    WriteText(status,
              "Name:\tupdater\nVmPeak:\t  999 kB\nVmSize:\t  2048 kB\nVmData:\t 512 kB\n"
              "VmRSSx:\t 1 kB\nVmRSS:\t     300 kB\nThreads:\t4\n");
    SProcessMemory memory;
    ASSERT_TRUE(ReadProcessMemory(memory, status));
    EXPECT_EQ(memory.virtualSize, 2048u * 1024);
    EXPECT_EQ(memory.privateData, 512u * 1024);
    EXPECT_EQ(memory.residentSize, 300u * 1024);

    SProcessMemory missing;
    EXPECT_FALSE(ReadProcessMemory(missing, folder.Path() + "/absent"));
    EXPECT_EQ(missing.virtualSize, 0u);

    SProcessMemory own;
    ASSERT_TRUE(ReadProcessMemory(own));
    EXPECT_GT(own.residentSize, 0u);
    EXPECT_GE(own.virtualSize, own.residentSize);
}

TEST(ProcInfoTest, SystemMemoryFiguresAreConsistent) {
    SSystemMemory memory;
    ASSERT_TRUE(ReadSystemMemory(memory));
    EXPECT_GT(memory.totalPhysical, 0u);
    EXPECT_LE(memory.availablePhysical, memory.totalPhysical);
    EXPECT_LE(memory.freeSwap, memory.totalSwap);
    EXPECT_GT(GetAddressSpaceSize(), 1ull << 32) << "64-bit address space";
    EXPECT_EQ(GetPageSize(), static_cast<uint32_t>(::sysconf(_SC_PAGESIZE)));
}

TEST(ProcInfoTest, SecureRandomFillsWholeBuffer) {
    std::vector<unsigned char> first(4096, 0);
    std::vector<unsigned char> second(4096, 0);
    ASSERT_TRUE(FillSecureRandom(first.data(), first.size()));
    ASSERT_TRUE(FillSecureRandom(second.data(), second.size()));
    // Two random draws of 4096 bytes are equal with negligible probability, so equality would mean
    // a constant or untouched buffer.
    EXPECT_NE(first, second);
    // A 4096-byte draw with no non-zero byte in its last 64 bytes means the tail was never written.
    bool tailWritten = false;
    for (size_t i = first.size() - 64; i < first.size(); ++i) {
        tailWritten = tailWritten || first[i] != 0;
    }
    EXPECT_TRUE(tailWritten);
    // A request for zero bytes succeeds even with a null pointer.
    EXPECT_TRUE(FillSecureRandom(nullptr, 0));
}

TEST(ProcInfoTest, DocumentsFolderFollowsUserDirsFileElseHome) {
    CTempFolder folder;
    const std::string home = folder.Path() + "/home";
    const std::string config = folder.Path() + "/config";
    fs::create_directories(home + "/.config");
    fs::create_directories(config);
    const struct {
        const char* description;
        // nullopt removes XDG_CONFIG_HOME, so the lookup falls back to $HOME/.config.
        std::optional<std::string> configHome;
        std::string homeDirsFile;  // written to $HOME/.config/user-dirs.dirs
        std::string configDirsFile;  // written to the custom config folder
        std::string expected;
    } cases[] = {
        {"no file", std::nullopt, "", "", home + "/Documents"},
        {"home-relative entry", std::nullopt, "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", "", home + "/Docs"},
        {"absolute entry with slash", std::nullopt, "XDG_DOCUMENTS_DIR=\"/srv/docs/\"\n", "", "/srv/docs"},
        {"last entry wins", std::nullopt,
         "XDG_DOCUMENTS_DIR=\"$HOME/A\"\nXDG_DESKTOP_DIR=\"$HOME/D\"\nXDG_DOCUMENTS_DIR=\"$HOME/B\"\n", "",
         home + "/B"},
        {"relative entry ignored", std::nullopt, "XDG_DOCUMENTS_DIR=\"docs\"\n", "", home + "/Documents"},
        {"other keys only", std::nullopt, "XDG_DOCUMENTS_DIRX=\"/x\"\nXDG_MUSIC_DIR=\"/m\"\n", "",
         home + "/Documents"},
        {"escaped quote", std::nullopt, "XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Docs\\\"\"\n", "",
         home + "/My \"Docs\""},
        {"config home from environment", config, "XDG_DOCUMENTS_DIR=\"/wrong\"\n",
         "XDG_DOCUMENTS_DIR=\"$HOME/Right\"\n", home + "/Right"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        // Both files are rewritten for each case, so no entry carries over from the one before. In
        // the last case they disagree, which shows that the custom config folder takes precedence.
        WriteText(home + "/.config/user-dirs.dirs", c.homeDirsFile);
        WriteText(config + "/user-dirs.dirs", c.configDirsFile);
        CScopedEnv homeEnv("HOME", home);
        CScopedEnv configEnv("XDG_CONFIG_HOME", c.configHome);
        EXPECT_EQ(GetDocumentsDirectory(), c.expected);
    }
}

}  // namespace
