#include "platform/c_inspectorprocess_posix.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process_posix.h"

extern char** environ;

#ifndef PR_SET_PTRACER
#define PR_SET_PTRACER 0x59616d61
#endif

namespace {

// While no pidfd can be had, how often the program's end is looked for (milliseconds).
constexpr int kPollWithoutPidFd = 100;

}  // namespace

bool CInspectorProcess::Prepare() {
    if (prepared_) {
        return true;
    }
    // Auto-reset: a read takes the signal back. Close-on-exec: only the program we start
    // gets it, under its fixed number.
    event_.Reset(::eventfd(0, EFD_CLOEXEC));
    if (!event_.IsValid() || !actions_.IsValid() || !attributes_.IsValid() ||
        attributes_.StartWithDefaultSignals() != 0) {
        return false;
    }
    posix_spawn_file_actions_t* actions = actions_.Get();
    if (::posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0 ||
        ::posix_spawn_file_actions_addopen(actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) != 0 ||
        ::posix_spawn_file_actions_addopen(actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) != 0 ||
        ::posix_spawn_file_actions_adddup2(actions, event_.Get(), kEventDescriptor) != 0 ||
        ::posix_spawn_file_actions_addclosefrom_np(actions, kEventDescriptor + 1) != 0) {
        return false;
    }
    prepared_ = true;
    return true;
}

bool CInspectorProcess::Start(const char* path, char* const argv[]) {
    if (!prepared_ || path == nullptr || path[0] != '/') {
        return false;
    }
    // Where Yama limits reading another process's memory to its ancestors, our children
    // may read ours only once we name a reader. Our descendants are named until the
    // program's id is known, so that it may read from its first instruction; then the
    // program alone (with its own children).
    ::prctl(PR_SET_PTRACER, static_cast<unsigned long>(::getpid()), 0, 0, 0);
    pid_t pid = -1;
    if (::posix_spawn(&pid, path, actions_.Get(), attributes_.Get(), argv, environ) != 0) {
        ::prctl(PR_SET_PTRACER, 0, 0, 0, 0);
        return false;
    }
    ::prctl(PR_SET_PTRACER, static_cast<unsigned long>(pid), 0, 0, 0);
    pid_ = pid;
    return true;
}

bool CInspectorProcess::WaitUntilDone() {
    if (pid_ <= 0) {
        return false;
    }
    const CFileHandle pidfd = OpenProcessFd(pid_);
    pollfd watched[2] = {{event_.Get(), POLLIN, 0}, {pidfd.Get(), POLLIN, 0}};
    const nfds_t count = pidfd.IsValid() ? 2 : 1;
    const int timeout = pidfd.IsValid() ? -1 : kPollWithoutPidFd;
    siginfo_t info;
    for (;;) {
        const int ready = ::poll(watched, count, timeout);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready > 0 && (watched[0].revents & POLLIN) != 0) {
            uint64_t signalled = 0;
            [[maybe_unused]] const ssize_t got = ::read(event_.Get(), &signalled, sizeof(signalled));
            break;
        }
        // The program's end: a pidfd that became readable, or a look without one.
        if (WaitForChild(pid_, pidfd, WEXITED | WNOHANG, info) != 0 || info.si_pid != 0) {
            break;
        }
    }
    // An ended program is collected (one that still runs lives on without us).
    WaitForChild(pid_, pidfd, WEXITED | WNOHANG, info);
    pid_ = -1;
    return true;
}
