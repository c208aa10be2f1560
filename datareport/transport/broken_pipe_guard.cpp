/*
 * Blocks SIGPIPE on the calling thread for the guard's lifetime, so construction and destruction
 * must happen on the same thread.
 */
#include "datareport/transport/broken_pipe_guard.h"

#include <cerrno>
#include <ctime>
#include <pthread.h>

namespace datareport {

namespace {

sigset_t BrokenPipeSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

bool BrokenPipePending() {
    sigset_t pending;
    sigemptyset(&pending);
    return ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

CBrokenPipeGuard::CBrokenPipeGuard() {
    const sigset_t set = BrokenPipeSet();
    sigemptyset(&previousMask_);
    if (pthread_sigmask(SIG_BLOCK, &set, &previousMask_) != 0) {
        return;
    }
    // When SIGPIPE was blocked already, this stays false and the destructor touches neither the
    // mask nor a pending signal.
    blockedHere_ = sigismember(&previousMask_, SIGPIPE) == 0;
    if (blockedHere_) {
        pendingBefore_ = BrokenPipePending();
    }
}

CBrokenPipeGuard::~CBrokenPipeGuard() {
    if (!blockedHere_) {
        return;
    }
    // A new SIGPIPE is consumed before the mask is restored, since unblocking would deliver it;
    // one pending earlier stays.
    if (!pendingBefore_ && BrokenPipePending()) {
        const sigset_t set = BrokenPipeSet();
        const timespec immediately{0, 0};
        while (::sigtimedwait(&set, nullptr, &immediately) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
}

}  // namespace datareport
