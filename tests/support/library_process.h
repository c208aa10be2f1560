#pragma once

// A process of its own that uses the analytics library as the updater does (the shared
// library, its exported functions), for the tests of what the library does once per
// process (one front object, one session).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/child_processes.h"

extern char** environ;

namespace test_support {

// The environment of such a process: this one's, with the library's hosts at host (its
// fallbacks at 127.0.0.1, where nothing answers), its report folder and configuration in
// folder. The process ends right after its work, while the library's threads still run,
// as a game that quits does: neither ThreadSanitizer's pause at a program's end (a
// second, for threads to finish) nor its report of threads that ended and were not joined
// yet is wanted there. Races are still reported.
inline std::vector<std::string> LibraryProcessEnvironment(const std::string& folder, const std::string& host) {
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
    for (const char* name : {"QXDATA_REPORT_REPORT_HOST", "QXDATA_REPORT_STRATEGY_HOST", "QXDATA_REPORT_DEVICE_HOST"}) {
        environment.push_back(std::string(name) + "=" + host);
    }
    environment.push_back("QXDATA_REPORT_GET_FALLBACK=127.0.0.1");
    environment.push_back("QXDATA_REPORT_POST_FALLBACK=127.0.0.1");
    environment.push_back("QXDATA_REPORT_LOG_FOLDER=" + folder + "reports/");
    environment.push_back("XDG_CONFIG_HOME=" + folder + "config");
    return environment;
}

// Runs program with its arguments and environment, its standard output and error to the
// files given (when given); waits for it at most the limit (which only catches a hang:
// it is then killed). Answers its wait status, or -1.
inline int RunLibraryProcess(const char* program, std::vector<std::string> arguments,
                             std::vector<std::string> environment, const std::string& out = std::string(),
                             const std::string& err = std::string(),
                             std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::vector<char*> argv = {const_cast<char*>(program)};
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (!out.empty()) {
        ::posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    if (!err.empty()) {
        ::posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    pid_t pid = 0;
    const int started = ::posix_spawn(&pid, program, &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (started != 0) {
        return -1;
    }
    int status = 0;
    if (!WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) > 0; }, limit)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return status;
}

}  // namespace test_support
