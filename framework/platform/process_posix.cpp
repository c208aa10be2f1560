#include "platform/process_posix.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

CFileHandle OpenProcessFd(pid_t pid) {
#ifdef SYS_pidfd_open
    // pidfd_open always sets close-on-exec on the new descriptor.
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        return CFileHandle(static_cast<int>(fd));
    }
#else
    (void)pid;
#endif
    return CFileHandle();
}

int WaitForChild(pid_t pid, const CFileHandle& pidfd, int flags, siginfo_t& info) {
    for (;;) {
        std::memset(&info, 0, sizeof(info));
        const int result = pidfd.IsValid()
                               ? ::waitid(static_cast<idtype_t>(P_PIDFD),
                                          static_cast<id_t>(pidfd.Get()), &info, flags)
                               : ::waitid(P_PID, static_cast<id_t>(pid), &info, flags);
        if (result == 0 || errno != EINTR) {
            return result;
        }
    }
}

int32_t ExitCodeFromWaitInfo(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) {
        return info.si_status;
    }
    // Killed or dumped: the shell's convention, so a signal never reads as success.
    return 128 + info.si_status;
}

bool SignalChild(pid_t pid, const CFileHandle& pidfd, int signal) {
#ifdef SYS_pidfd_send_signal
    if (pidfd.IsValid()) {
        return ::syscall(SYS_pidfd_send_signal, pidfd.Get(), signal, nullptr, 0) == 0;
    }
#endif
    return pid > 0 && ::kill(pid, signal) == 0;
}

int64_t PeekPipe(int fd, bool& writersGone) {
    writersGone = false;
    if (fd < 0) {
        return -1;
    }
    // Looked at before counting: a hang-up seen here means the count below is final.
    pollfd state{fd, POLLIN, 0};
    if (::poll(&state, 1, 0) < 0 || (state.revents & POLLNVAL) != 0) {
        return -1;
    }
    writersGone = (state.revents & (POLLHUP | POLLERR)) != 0;
    int waiting = 0;
    if (::ioctl(fd, FIONREAD, &waiting) != 0) {
        return -1;
    }
    return waiting;
}

int64_t ReadPipe(int fd, void* dst, size_t len) {
    for (;;) {
        const ssize_t got = ::read(fd, dst, len);
        if (got >= 0) {
            return got;
        }
        if (errno == EINTR) {
            continue;
        }
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    }
}

std::string ErrorNumberText(int code) {
    char buffer[256] = {};
    // The GNU strerror_r answers a pointer that may or may not be the buffer.
    const char* text = ::strerror_r(code, buffer, sizeof(buffer));
    return text != nullptr ? std::string(text) : std::string("Unknown error.");
}
