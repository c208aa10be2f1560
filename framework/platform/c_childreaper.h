#pragma once

#include <cstddef>
#include <mutex>
#include <sys/types.h>
#include <vector>

#include "foundation/files/c_filehandle.h"

// Collects the children that nobody watches any more (detached or killed), so that
// none of them stays a zombie. Its thread sleeps until one of them ends.
class CChildReaper {
public:
    // The one reaper. It lives in static storage and is never destroyed: children
    // can be handed over during static destruction, and its thread may still run then.
    static CChildReaper& Get();

    CChildReaper(const CChildReaper&) = delete;
    CChildReaper& operator=(const CChildReaper&) = delete;

    // Takes a child that has not been collected; pidfd may be invalid.
    void Adopt(pid_t pid, CFileHandle pidfd);

    // Children handed over and not collected yet.
    size_t GetPendingCount();

private:
    struct Orphan {
        pid_t pid;
        CFileHandle pidfd;
    };

    CChildReaper() = default;
    ~CChildReaper() = default;

    void EnsureThread();
    void Run();
    // Collects every orphan that has ended; answers whether one lacks a pidfd and so
    // has to be looked at again after a while.
    bool CollectEnded();

    std::mutex mutex_;
    std::vector<Orphan> orphans_;
    CFileHandle wakeFd_;
    bool threadStarted_ = false;
};
