/*
 * Collects descriptors and a time limit, then blocks the thread in one poll() call over all of
 * them. Add and Limit must come before Wait, which builds its poll list afresh from them and
 * changes neither, so a repeated Wait starts with the full limit again.
 */
#include "platform/c_waitset.h"

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <limits>

namespace {

// The monotonic clock keeps a deadline valid when the system time is set.
int64_t WaitSetNowMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + static_cast<int64_t>(now.tv_nsec) / 1000000;
}

}  // namespace

void CWaitSet::Add(int fd, bool read, bool write) {
    if (fd < 0 || (!read && !write)) {
        return;
    }
    descriptors_.push_back(SDescriptor{fd, read, write});
}

void CWaitSet::Limit(uint32_t milliseconds) {
    // Capped before the cast: 3000000000 would otherwise turn negative, which means no limit.
    const int32_t limit = milliseconds > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())
                              ? std::numeric_limits<int32_t>::max()
                              : static_cast<int32_t>(milliseconds);
    // A set without a limit takes any; otherwise the smaller wins: 100 stays at Limit(250) and
    // drops to 40 at Limit(40).
    if (timeoutMs_ < 0 || limit < timeoutMs_) {
        timeoutMs_ = limit;
    }
}

bool CWaitSet::Wait() const {
    std::vector<pollfd> fds;
    fds.reserve(descriptors_.size());
    for (const SDescriptor& descriptor : descriptors_) {
        pollfd entry{};
        entry.fd = descriptor.fd;
        entry.events = static_cast<short>((descriptor.read ? POLLIN : 0) | (descriptor.write ? POLLOUT : 0));
        fds.push_back(entry);
    }
    // A signal handled on this thread must not cut the wait short into a busy loop, nor
    // stretch it: the time left is worked out again after each interruption.
    const int64_t deadline = timeoutMs_ < 0 ? -1 : WaitSetNowMilliseconds() + timeoutMs_;
    int timeout = timeoutMs_;
    for (;;) {
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready >= 0) {
            // poll() also counts descriptors with an error or hang-up, so true does not promise
            // readable data.
            return ready > 0;
        }
        if (errno != EINTR) {
            return false;
        }
        if (deadline >= 0) {
            const int64_t left = deadline - WaitSetNowMilliseconds();
            // A negative rest passed to poll() would block without limit.
            if (left <= 0) {
                return false;
            }
            // With a limit of 100, an interruption after 30 ms leaves 70.
            timeout = static_cast<int>(left);
        }
    }
}
