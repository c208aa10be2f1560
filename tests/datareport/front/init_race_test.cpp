// Init called from several threads at the same moment, in a process that uses the shared
// library as the updater does: exactly one call makes the session, every other one answers
// false with its warning line, and the process goes on. Each round is a process of its own
// (the library has one front object per process).

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>

#include "support/library_process.h"
#include "support/pack_file_sharing.h"
#include "support/stand_in_server.h"

namespace init_race {

constexpr int kRounds = 20;
constexpr int kThreads = 8;
constexpr const char* kRefused = "refused Init while a session runs: a process has one session";

// Runs one round's program; its wait status, or -1. The session is never run: nothing is
// sent, and no name is looked up.
int RunRound(const std::string& folder, bool withPackFile) {
    return test_support::RunLibraryProcess(
        VM_REPORT_INIT_HELPER, {std::to_string(kThreads), withPackFile ? folder + "session.pack" : std::string("-")},
        test_support::LibraryProcessEnvironment(folder, "127.0.0.1"), folder + "out", folder + "err");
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
