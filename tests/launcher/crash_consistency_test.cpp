// Runs crash_consistency.py: the real updater is killed at every crash point of an
// update (and at random instants), rerun, and the game folder compared with the
// manifest by an independent reader. The script's output is printed in full.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Quotes text for /bin/sh: the paths come from the build, not from outside input, but
// a build folder may still hold spaces.
std::string ShellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// Runs the command, echoing and collecting its output; answers its exit code (-1 when
// it did not exit normally).
int RunAndEcho(const std::string& command, std::string& output) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    char chunk[4096];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
        output.append(chunk, got);
        std::cout.write(chunk, static_cast<std::streamsize>(got));
        std::cout.flush();
    }
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The run is made in shares, one case each (as many as the program's sharded entries),
// so that the shares spread over the cores; a run of the whole program makes them one
// after the other. The shares take one fixture, made by the first, from the build folder.
constexpr int kShares = VM_CRASH_SHARES;

class CrashConsistencyTest : public ::testing::TestWithParam<int> {};

TEST_P(CrashConsistencyTest, EveryKillIsRepairedByTheNextRuns) {
    const fs::path script = fs::path(VM_TEST_SERVERS_DIR).parent_path() / "launcher" / "crash_consistency.py";
    ASSERT_TRUE(fs::exists(script)) << script;
    ASSERT_TRUE(fs::exists(VM_UPDATER_BINARY)) << VM_UPDATER_BINARY;
    const std::string share = std::to_string(GetParam()) + "/" + std::to_string(kShares);
    const std::string command = "python3 -u " + ShellQuoted(script.string()) + " --binary " +
                                ShellQuoted(VM_UPDATER_BINARY) + " --servers " +
                                ShellQuoted(VM_TEST_SERVERS_DIR) + " --share " + share + " --fixture " +
                                ShellQuoted(VM_CRASH_FIXTURE_DIR) + " 2>&1";
    std::string output;
    const int code = RunAndEcho(command, output);
    EXPECT_EQ(code, 0) << "the crash-consistency run failed; its output is above";
    // The kills include the transfer thread writing a ".part" block.
    EXPECT_NE(output.find("download.part_written"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Shares, CrashConsistencyTest, ::testing::Range(0, kShares));

}  // namespace
