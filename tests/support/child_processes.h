#pragma once

// Test helpers that look at this process's children through /proc.

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace test_support {

struct ProcessStatus {
    char state = 0;  // 0 when the process does not exist
    pid_t parent = 0;
};

inline ProcessStatus ReadProcessStatus(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(file, line)) {
        return {};
    }
    // "pid (name) S ppid ...": the name may hold spaces and parentheses.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) {
        return {};
    }
    std::istringstream rest(line.substr(close + 1));
    ProcessStatus status;
    rest >> status.state >> status.parent;
    return status;
}

// The children of this process that have ended and were never collected.
inline std::vector<pid_t> ZombieChildren() {
    std::vector<pid_t> zombies;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return zombies;
    }
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') {
            continue;
        }
        const ProcessStatus status = ReadProcessStatus(static_cast<pid_t>(pid));
        if (status.parent == self && status.state == 'Z') {
            zombies.push_back(static_cast<pid_t>(pid));
        }
    }
    ::closedir(proc);
    return zombies;
}

// True while pid names a child of ours that has not been collected (running or zombie).
inline bool IsUncollectedChild(pid_t pid) {
    const ProcessStatus status = ReadProcessStatus(pid);
    return status.state != 0 && status.parent == ::getpid();
}

inline bool IsRunningChild(pid_t pid) {
    const ProcessStatus status = ReadProcessStatus(pid);
    return status.state != 0 && status.state != 'Z' && status.parent == ::getpid();
}

// Polls condition every millisecond until it holds or the time is up.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace test_support
