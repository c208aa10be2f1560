// Init called from several threads at the same moment, in a process that uses the shared
// library as the updater does: exactly one call makes the session, every other one answers
// false with its warning line, and the process goes on. Each round is a process of its own
// (the library has one front object per process).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/child_processes.h"
#include "support/pack_file_sharing.h"
#include "support/stand_in_server.h"

extern char** environ;

namespace init_race {

constexpr int kRounds = 20;
constexpr int kThreads = 8;
constexpr const char* kRefused = "refused Init while a session runs: a process has one session";

// Runs one round's program; its wait status, or -1.
int RunRound(const std::string& folder, bool withPackFile) {
    // The round's program ends right after its calls, while the library's threads still
    // run, as a game that quits does (see exit_race_test).
    const std::string extraOptions = " atexit_sleep_ms=0 report_thread_leaks=0";
    std::string sanitizerOptions = "TSAN_OPTIONS=" + extraOptions;
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (text.rfind("TSAN_OPTIONS=", 0) == 0) {
            sanitizerOptions = text + extraOptions;
        } else {
            environment.push_back(text);
        }
    }
    environment.push_back(sanitizerOptions);
    // The session is never run: nothing is sent, and no name is looked up.
    for (const char* name : {"QXDATA_REPORT_REPORT_HOST", "QXDATA_REPORT_STRATEGY_HOST", "QXDATA_REPORT_DEVICE_HOST",
                             "QXDATA_REPORT_GET_FALLBACK", "QXDATA_REPORT_POST_FALLBACK"}) {
        environment.push_back(std::string(name) + "=127.0.0.1");
    }
    environment.push_back("QXDATA_REPORT_LOG_FOLDER=" + folder + "reports/");
    environment.push_back("XDG_CONFIG_HOME=" + folder + "config");
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    const std::string threads = std::to_string(kThreads);
    const std::string pack = withPackFile ? folder + "session.pack" : std::string("-");
    std::vector<char*> argv = {const_cast<char*>(VM_REPORT_INIT_HELPER), const_cast<char*>(threads.c_str()),
                               const_cast<char*>(pack.c_str()), nullptr};
    const std::string out = folder + "out";
    const std::string err = folder + "err";
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int started = ::posix_spawn(&pid, VM_REPORT_INIT_HELPER, &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (started != 0) {
        return -1;
    }
    int status = 0;
    // A round takes well under a second; the limit only catches a hang.
    if (!test_support::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) > 0; }, std::chrono::seconds(120))) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return status;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        ++count;
    }
    return count;
}

TEST(InitRaceTest, OneOfManyThreadsCallingInitAtOnceMakesTheSessionAndTheOthersAreRefused) {
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        test_support::TempDirectory folder;
        const int status = RunRound(folder.Path(), round % 2 == 0);
        const std::string err = test_support::ReadWholeFile(folder.Path() + "err");
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the process ended badly (" << status << "): " << err;
        EXPECT_EQ(test_support::ReadWholeFile(folder.Path() + "out"), "1\n") << "calls that made a session";
        EXPECT_EQ(Count(err, kRefused), static_cast<size_t>(kThreads - 1)) << err;
    }
}

}  // namespace init_race
