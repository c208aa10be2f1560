#pragma once

// Runs one case of this test program in a process of its own: for crash and failure points,
// which a process reads from its environment once, and for kills that must not take the
// test itself down.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/temp_directory.h"

extern char** environ;

namespace test_support {

// Starts this program on the one case named (disabled cases included), with the
// environment of this process less its crash and failure points and its GoogleTest
// settings (a shard of the parent must not skip the case), plus the entries given
// ("NAME=value"). Its output goes to outputPath when given. Its temporary folder (TMPDIR)
// is one made for it here and removed once it has ended, so that what it made there goes
// even when it was killed or gave up the user that made it. Answers the wait status, or
// -1 when the program could not be started.
inline int RunCaseInChild(const std::string& testCase, const std::vector<std::string>& environment,
                          const std::string& outputPath = std::string()) {
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) {
        return -1;
    }
    const TempDirectory childTemporary;
    if (!childTemporary.IsValid()) {
        return -1;
    }
    std::vector<std::string> entries = environment;
    entries.push_back("TMPDIR=" + childTemporary.Path());
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string entry(*variable);
        if (entry.rfind("UPDATER_FAILPOINT", 0) != 0 && entry.rfind("GTEST_", 0) != 0 &&
            entry.rfind("TMPDIR=", 0) != 0) {
            entries.push_back(entry);
        }
    }
    std::vector<char*> envp;
    for (std::string& entry : entries) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=" + testCase;
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {self, filter.data(), disabled.data(), nullptr};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (!outputPath.empty()) {
        ::posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    pid_t child = 0;
    const int started = ::posix_spawn(&child, self, &actions, nullptr, argv, envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (started != 0) {
        return -1;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

}  // namespace test_support
