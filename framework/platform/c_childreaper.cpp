#include "platform/c_childreaper.h"

#include <csignal>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/process_posix.h"

namespace {

// How often children without a pidfd are looked at (milliseconds).
constexpr int kPollIntervalWithoutPidFd = 50;

void BlockAsynchronousSignals() {
    // Signals meant for the program are handled on its own threads, not here; the
    // synchronous ones stay open so that a fault in this thread still crashes loudly.
    sigset_t set;
    sigfillset(&set);
    for (const int synchronous : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP}) {
        sigdelset(&set, synchronous);
    }
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

CChildReaper& CChildReaper::Get() {
    alignas(CChildReaper) static unsigned char storage[sizeof(CChildReaper)];
    static CChildReaper* const instance = ::new (storage) CChildReaper();
    return *instance;
}

void CChildReaper::Adopt(pid_t pid, CFileHandle pidfd) {
    if (pid <= 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    orphans_.push_back(Orphan{pid, std::move(pidfd)});
    EnsureThread();
    if (wakeFd_.IsValid()) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wakeFd_.Get(), &one, sizeof(one));
    }
}

size_t CChildReaper::GetPendingCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return orphans_.size();
}

void CChildReaper::EnsureThread() {
    if (threadStarted_) {
        return;
    }
    wakeFd_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Without an eventfd the thread still works, looking at its list on a timer.
    try {
        std::thread(&CChildReaper::Run, this).detach();
        threadStarted_ = true;
    } catch (const std::system_error&) {
        // No thread: the next Adopt tries again; until then the orphans wait.
    }
}

bool CChildReaper::CollectEnded() {
    std::lock_guard<std::mutex> lock(mutex_);
    bool needsTimer = !wakeFd_.IsValid();
    for (auto it = orphans_.begin(); it != orphans_.end();) {
        siginfo_t info;
        const int result = WaitForChild(it->pid, it->pidfd, WEXITED | WNOHANG, info);
        // ECHILD: someone else collected it already; nothing is left to wait for.
        if ((result == 0 && info.si_pid != 0) || (result != 0 && errno == ECHILD)) {
            it = orphans_.erase(it);
            continue;
        }
        if (!it->pidfd.IsValid()) {
            needsTimer = true;
        }
        ++it;
    }
    return needsTimer;
}

void CChildReaper::Run() {
    BlockAsynchronousSignals();
    std::vector<pollfd> fds;
    for (;;) {
        const bool needsTimer = CollectEnded();
        fds.clear();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (wakeFd_.IsValid()) {
                fds.push_back(pollfd{wakeFd_.Get(), POLLIN, 0});
            }
            for (const Orphan& orphan : orphans_) {
                if (orphan.pidfd.IsValid()) {
                    fds.push_back(pollfd{orphan.pidfd.Get(), POLLIN, 0});
                }
            }
        }
        // A pidfd is readable once its process has ended. The descriptors polled here
        // stay open: only this thread erases orphans, and Adopt only appends.
        ::poll(fds.data(), fds.size(), needsTimer ? kPollIntervalWithoutPidFd : -1);
        if (!fds.empty() && fds[0].fd == wakeFd_.Get() && (fds[0].revents & POLLIN) != 0) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = ::read(wakeFd_.Get(), &count, sizeof(count));
        }
    }
}
