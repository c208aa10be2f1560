#pragma once

#include <csignal>
#include <spawn.h>

// Owns a posix_spawnattr_t: how a started program begins.
class CSpawnAttributes {
public:
    CSpawnAttributes() { ok_ = ::posix_spawnattr_init(&attributes_) == 0; }
    ~CSpawnAttributes() {
        if (ok_) {
            ::posix_spawnattr_destroy(&attributes_);
        }
    }
    CSpawnAttributes(const CSpawnAttributes&) = delete;
    CSpawnAttributes& operator=(const CSpawnAttributes&) = delete;

    bool IsValid() const { return ok_; }
    posix_spawnattr_t* Get() { return &attributes_; }
    const posix_spawnattr_t* Get() const { return &attributes_; }

    // This process ignores SIGPIPE, catches crash signals and its threads may block
    // signals; the program starts with every signal at its default and none blocked, as
    // a fresh program does; with ownSession it also leads a session of its own, so that
    // the end of ours (a terminal's hang-up) does not reach it. Returns 0 or an errno
    // value.
    int StartWithDefaultSignals(bool ownSession = false) {
        sigset_t none;
        sigemptyset(&none);
        sigset_t all;
        sigfillset(&all);
        sigdelset(&all, SIGKILL);
        sigdelset(&all, SIGSTOP);
        int error = ::posix_spawnattr_setsigmask(&attributes_, &none);
        if (error == 0) {
            error = ::posix_spawnattr_setsigdefault(&attributes_, &all);
        }
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (ownSession) {
            flags |= POSIX_SPAWN_SETSID;
        }
        if (error == 0) {
            error = ::posix_spawnattr_setflags(&attributes_, flags);
        }
        return error;
    }

private:
    posix_spawnattr_t attributes_;
    bool ok_ = false;
};
