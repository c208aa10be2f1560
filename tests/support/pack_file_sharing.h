#pragma once

// What the tests of a pack file shared between processes use: a process that holds the
// file's lock, a call timed while it holds it, and the files that lie beside the pack file.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// A process of its own that holds the exclusive flock of a file, as another game instance
// does in the middle of an operation, or one stopped in a debugger while it holds it.
class CLockHoldingProcess {
public:
    // Starts the process and waits (at most 30 s) until it holds the lock; the file is
    // made (empty, 0600) when it is missing.
    explicit CLockHoldingProcess(const std::string& path) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only calls that are safe after a fork of a process with threads.
            ::close(ready[0]);
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(ready[1], "l", 1) != 1) {
                ::_exit(1);
            }
            for (;;) {
                ::pause();
            }
        }
        ::close(ready[1]);
        if (pid_ > 0) {
            pollfd wait{ready[0], POLLIN, 0};
            char byte = 0;
            holds_ = ::poll(&wait, 1, 30000) == 1 && ::read(ready[0], &byte, 1) == 1;
        }
        ::close(ready[0]);
    }
    ~CLockHoldingProcess() { Release(); }
    CLockHoldingProcess(const CLockHoldingProcess&) = delete;
    CLockHoldingProcess& operator=(const CLockHoldingProcess&) = delete;

    bool Holds() const { return holds_; }

    // Ends the process; the lock goes with it.
    void Release() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
        holds_ = false;
    }

private:
    pid_t pid_ = -1;
    bool holds_ = false;
};

// Runs call while the holder holds its file and gives the time it took. A call that has not
// returned after limit is taken for one that waits for the file: the holder lets it go, so
// that the call ends and the test can tell, rather than hang.
template <class Call>
std::chrono::milliseconds TimeWhileHeld(CLockHoldingProcess& holder, std::chrono::milliseconds limit, Call call) {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, limit, [&] { return done; })) {
            holder.Release();
        }
    });
    const auto start = std::chrono::steady_clock::now();
    call();
    const auto spent = std::chrono::steady_clock::now() - start;
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    changed.notify_all();
    watchdog.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(spent);
}

// The names in the folder of a file that begin with the file's name: the file itself and
// whatever lies beside it for it.
inline std::vector<std::string> NamesBeside(const std::string& path) {
    const std::filesystem::path file(path);
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(file.filename().string(), 0) == 0) {
            names.push_back(name);
        }
    }
    return names;
}

// What a symbolic link at path points to; empty when path is no link.
inline std::string LinkTarget(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
        return std::string();
    }
    return std::filesystem::read_symlink(path).string();
}

}  // namespace test_support
