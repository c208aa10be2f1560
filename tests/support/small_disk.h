#pragma once

// A small disk for one step of a test of the pack file: a real file system of a given size
// (a tmpfs), mounted on a folder by a child process in a mount namespace of its own (and a
// user namespace where the test does not run as root), so that nothing outside the child
// sees the mount and it goes away with the child. Where the system allows no such
// namespace, the step runs in this process on the folder itself, with the stand-ins of
// file_faults.cpp (linked into the program) holding its files to the same number of bytes.
// The step runs in the child: it reports what the test checks as a text, which comes back
// here, and makes no assertions of its own.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>

#include "support/file_faults.h"

namespace test_support {

enum class EDisk {
    kTmpfs,      // the step ran on a tmpfs of its own
    kSimulated,  // no namespace could be had: the step ran here, its files held to the size
    kFailed,     // the child did not end well
};

namespace small_disk_detail {

inline bool WriteProcFile(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

// The exit status of a child that could not have the disk.
constexpr int kNoDisk = 77;

}  // namespace small_disk_detail

// Runs step with folder (an empty folder, its path ending in "/") on a disk that holds
// bytes in all (a multiple of the page size); result gets what the step answers.
inline EDisk RunOnSmallDisk(const std::string& folder, uint64_t bytes,
                            const std::function<std::string(const std::string&)>& step, std::string& result) {
    using small_disk_detail::kNoDisk;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return EDisk::kFailed;
    }
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        const bool root = uid == 0;
        if (::unshare(CLONE_NEWNS | (root ? 0 : CLONE_NEWUSER)) != 0) {
            ::_exit(kNoDisk);
        }
        // The same user inside as outside: the files it makes are its own.
        if (!root && !(small_disk_detail::WriteProcFile("/proc/self/setgroups", "deny") &&
                       small_disk_detail::WriteProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
                       small_disk_detail::WriteProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))) {
            ::_exit(kNoDisk);
        }
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            ::_exit(kNoDisk);
        }
        const std::string answer = step(folder);
        size_t sent = 0;
        while (sent < answer.size()) {
            const ssize_t wrote = ::write(out[1], answer.data() + sent, answer.size() - sent);
            if (wrote <= 0 && errno != EINTR) {
                ::_exit(1);
            }
            sent += wrote > 0 ? static_cast<size_t>(wrote) : 0;
        }
        ::_exit(0);
    }
    ::close(out[1]);
    if (child < 0) {
        ::close(out[0]);
        return EDisk::kFailed;
    }
    result.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(out[0], buffer, sizeof(buffer));
        if (got > 0) {
            result.append(buffer, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return EDisk::kFailed;
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return EDisk::kTmpfs;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != kNoDisk) {
        return EDisk::kFailed;
    }
    CScopedDiskFaults faults(folder, static_cast<int64_t>(bytes));
    result = step(folder);
    return EDisk::kSimulated;
}

// How a step ran, for the test's output.
inline const char* DiskName(EDisk disk) {
    return disk == EDisk::kTmpfs ? "a tmpfs of its own" : disk == EDisk::kSimulated ? "a simulated disk" : "no disk";
}

}  // namespace test_support
