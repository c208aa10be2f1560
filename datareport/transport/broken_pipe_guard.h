#pragma once

#include <csignal>

namespace datareport {

// Keeps SIGPIPE from ending the process while a TLS call writes to a connection that
// the peer closed: the signal is blocked for the scope, and one that the scope raised is
// taken off the thread again. On library threads SIGPIPE is blocked already and this
// costs one mask read.
class CBrokenPipeGuard {
public:
    CBrokenPipeGuard();
    ~CBrokenPipeGuard();
    CBrokenPipeGuard(const CBrokenPipeGuard&) = delete;
    CBrokenPipeGuard& operator=(const CBrokenPipeGuard&) = delete;

private:
    bool blockedHere_ = false;
    bool pendingBefore_ = false;
    sigset_t previousMask_;
};

}  // namespace datareport
