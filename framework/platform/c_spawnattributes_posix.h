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
    // a fresh program does. Returns 0 or an errno value.
    int StartWithDefaultSignals() {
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
        if (error == 0) {
            error = ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        }
        return error;
    }

private:
    posix_spawnattr_t attributes_;
    bool ok_ = false;
};
